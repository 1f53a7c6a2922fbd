// name_judgement.h: what the packet path does with a requested name, whoever meets it (a Host
// line, the server name of a TLS or QUIC ClientHello, a DNS question): it asks the name decision
// (name_decision.h) for the verdict, notes a block for the table of blocks, and logs a server
// name that passes.
#pragma once

#include <cstdint>

#include "engine/judge/content/scan_context.h"
#include "engine/packet/frame_decode.h"

namespace qm {

// Verdicts of JudgeName, as ScanContext::domainVerdict keeps them.
inline constexpr int32_t kNameUnjudged = 0;  // unlisted, and the default action lets it be:
                                             // the caller logs it and the content is scored
inline constexpr int32_t kNameAllowed = 1;   // on the allow list
inline constexpr int32_t kNameBlocked = 2;   // on the block list, or unlisted while the default
                                             // action blocks

// Judges `name` (NUL-terminated) in the lists' normal form (host_name.h) with DecideName at the
// stored filter strength, and notes a block for TakeNameBlock. Allocates nothing. Caller holds
// EngineLock.
int32_t JudgeName(const char* name) noexcept;

// The latest block JudgeName decided since the last call: the name and why ("block list",
// "category NAME", "name score", "default action", or a reason of NoteUnjudgedBlock). False
// when there was none, and `name` and `reason` are left as they were; either way the note is
// cleared. Caller holds EngineLock.
bool TakeNameBlock(const char** name, const char** reason) noexcept;

// Notes a block of a conversation that could not be judged (its name unread, its bytes not
// what the receiver reads) for TakeNameBlock: `name` as far as it is known (may be empty) and
// why.
void NoteUnjudgedBlock(const char* name, const char* reason) noexcept;

// Forgets a noted block (tests, and the start of each packet's analysis).
void NameJudgementStartState() noexcept;

// Judges a server name sent in a ClientHello (`length` bytes, cut to 255, in normal form): a
// verdict other than kNameUnjudged goes to context->domainVerdict; otherwise the flow's URL
// becomes "https://" + name + "/" and is logged (type 0) with the source address of `packet`.
// Caller holds EngineLock.
void JudgeServerName(const char* name, int length, ScanContext* context,
                     const PacketView& packet) noexcept;

}  // namespace qm
