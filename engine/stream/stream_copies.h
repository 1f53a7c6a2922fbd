// stream_copies.h: the first copy of the client bytes a conversation's readers judged, kept until
// the server acknowledges them. A receiver keeps the first copy of a byte it takes, but the
// filter cannot know that the copy it read ever reached the receiver: a short time-to-live, an
// old TCP timestamp or data on a SYN make a copy the receiver may drop, and the copy sent after
// it is the one read. So every later copy of a watched byte must bring the same byte, or the
// conversation can no longer be judged.
#pragma once

#include <cstdint>

#include "engine/flow/flow_table.h"
#include "engine/packet/frame_decode.h"

namespace qm {

inline constexpr int kCopyWindow = 16384;       // watched bytes kept per conversation (2^n)
inline constexpr int kCopySlots = 1024;         // conversations with watched bytes at once
inline constexpr int kCopySlotsPerClient = 64;  // of those, for one client address

// What a flow keeps of its watch; all zero for a new conversation.
struct CopyWatch {
  uint8_t watching;  // [first, end) holds watched bytes the server has not acknowledged
  uint8_t lost;      // some of them could not be kept: no copy of them can be compared
  uint16_t slot;     // 1 + the number of the slot holding them, 0 none
  uint32_t first;    // TCP sequence number of the first watched byte not acknowledged
  uint32_t end;      // one past the last watched byte
};

// The unit's storage on the flows (registered with the flow table at start).
FlowStorage<CopyWatch>& CopyWatches() noexcept;

// Keeps the first copy of the `n` client bytes at `sequence` of `flow`, sent by the client of
// `packet` (its source address takes the slot), as a reader takes them in stream order.
// `judged`: bytes a reader judges (a request head, a framing line, a ClientHello); bytes it only
// steps over (a body) are kept only while they join watched bytes and fit the window. Judged
// bytes that cannot be kept (no slot, past the window, after a hole) mark the watch lost.
void WatchCopy(FlowRecord* flow, const PacketView& packet, uint32_t sequence, const uint8_t* bytes,
               int n, bool judged) noexcept;

// Results of CompareCopy.
inline constexpr int kCopyNew = 1;       // no watched byte in the piece
inline constexpr int kCopySame = 0;      // watched bytes, each as its first copy
inline constexpr int kCopyDiffers = -1;  // a watched byte other than its first copy
inline constexpr int kCopyNotKept = -2;  // watched bytes whose first copy was not kept

// Compares a client piece (`n` bytes at `sequence`) with the first copies of the watched bytes
// it covers.
int CompareCopy(const FlowRecord* flow, uint32_t sequence, const uint8_t* bytes, int n) noexcept;

// The server acknowledged the client's bytes before `acknowledged`: they leave the watch (the
// receiver has them, and drops any later copy). An acknowledgement behind the watch, or more
// than a GiB ahead of it, changes nothing.
void AcknowledgeCopies(FlowRecord* flow, uint32_t acknowledged) noexcept;

// Frees the slot `flow` owns, if any (a release hook of the flow table).
void ReleaseCopySlot(const FlowRecord* flow) noexcept;

// Slots owned at present (tests).
int CopySlotsInUse() noexcept;

// Every slot free (start state; also the release hook of a flow table reset).
void StreamCopiesStartState() noexcept;

}  // namespace qm
