// response_header.h: response headers that span segments, held in 8 slots shared by all flows,
// and what a header says about the body that follows.
#pragma once

#include <cstdint>

#include "engine/judge/content/scan_context.h"

namespace qm {

inline constexpr int kHeaderSlots = 8;
inline constexpr int kHeaderSlotBytes = 32768;

struct HeaderSlot {
  uint8_t data[kHeaderSlotBytes];  // the header text received so far
  int32_t length;                  // bytes held
  ScanContext* owner;              // the flow whose header this is; nullptr when free
};

// What the headers of one scanned segment said; cleared at every ScanSegment.
struct HeaderFindings {
  bool gzip;              // Content-Encoding: gzip
  bool chunked;           // Transfer-Encoding: chunked
  bool html;              // Content-Type containing "html"
  int32_t contentLength;  // the latest Content-Length value, 0 when none
};

// Reads the header fields of `copy` (already lowercased), joined first to the flow's held
// header when one is pending. An incomplete header is kept in a slot (the flow's own, or the
// next one in turn, taking it over from its owner) and headerPending is set; a complete one
// frees the flow's slot. Set-Cookie values are stub-matched. Allocates nothing.
void ParseResponseHeader(const uint8_t* copy, int length, ScanContext* context,
                         HeaderFindings* findings) noexcept;

// The slot `context` owns (the highest-numbered one), or nullptr.
HeaderSlot* FindHeaderSlot(const ScanContext* context) noexcept;

// Frees the header slot that `context` owns, if any, and clears its headerPending.
void ReleaseHeaderSlot(ScanContext* context) noexcept;

// Frees every slot (their bytes and the turn stay): the release of all flows at a flow table
// reset, when no context is left to own one.
void ReleaseAllHeaderSlots() noexcept;

// The offset just past the blank line that ends a header ("\n\n", "\n\r\n" or "\r\n\r\n"),
// or 0 when `bytes` hold no such line.
int FindHeaderEnd(const uint8_t* bytes, int length) noexcept;

// Inspection for tests: slot `index` (0..7).
const HeaderSlot* HeaderSlotAt(int index) noexcept;

// Every slot free and empty, the turn counter back to 0 (start state; tests).
void ResponseHeaderStartState() noexcept;

}  // namespace qm
