// request_inspect.h: the one entry for every text the engine looks at, and the request
// inspection.
#pragma once

#include <cstdint>

#include "engine/judge/content/scan_context.h"
#include "engine/packet/frame_decode.h"
#include "engine/proto/http/response_header.h"

namespace qm {

inline constexpr int kMaxScanBytes = 32768;

// Lowercases a private copy of `text` (1..32768 bytes, otherwise ignored) and dispatches it:
// GET requests, response headers, words, attribute values and notice terms are tallied into
// `context`. The caller's text is not changed; nothing is allocated. `packet` is the packet
// under analysis: URL log rows take its source address. Caller holds EngineLock.
void ScanSegment(const uint8_t* text, int length, ScanContext* context,
                 const PacketView& packet) noexcept;

// The pieces of ScanSegment; each works on the lowercased copy and reads only inside it.

// The dispatch: a copy below 9 bytes or binary in its first 32 bytes is left alone; otherwise
// a GET request is inspected (and nothing more when it settles the domain verdict), a response
// header is parsed (continued or new), and words, notice terms and attribute values are
// tallied. Header fields found go to `findings`.
void InspectText(const uint8_t* copy, int length, ScanContext* context, HeaderFindings* findings,
                 const PacketView& packet) noexcept;

// True for binary data: a zero byte, or a third byte outside 0x20..0x7E that is not TAB, LF
// or CR.
bool LooksBinary(const uint8_t* bytes, int count) noexcept;

// A copy that begins with "get /": path, Host line (a block by JudgeName, as the request head
// was judged already; a listed name ends the inspection without a URL; else the URL and its
// type-0 log row with the source address of `packet`), Cookie and Referer (stub-matched; a
// Referer naming a recently blocked URL sets refererBlocked).
void InspectRequest(const uint8_t* copy, int length, ScanContext* context,
                    const PacketView& packet) noexcept;

// Hands every run of 3 to 11 letters 'a'..'z' that some other byte follows to MatchWord.
void ScanWords(const uint8_t* copy, int length, ScanContext* context) noexcept;

// Stub-matches the value of the attribute whose name (`nameLength` bytes) starts at `position`,
// looking at most 128 bytes past the name.
void ScanAttributeValue(const uint8_t* copy, int length, int position, int nameLength,
                        ScanContext* context) noexcept;

// The record-keeping notice terms wholly inside `window`, overlapping ones included.
int CountComplianceTerms(const uint8_t* window, int length) noexcept;

}  // namespace qm
