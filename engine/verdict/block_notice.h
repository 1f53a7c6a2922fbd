// block_notice.h: a blocked conversation says so at once. The packet that is dropped for a block
// is answered in its place, so that the client shows its error instead of waiting on a time-out
// and the server frees the connection:
// - a plain HTTP request blocked by its name, before any answer: the client gets a "403" block
//   page naming the site and the reason (then the connection is closed), the server a reset, so
//   it never reads the request;
// - any other TCP block (a TLS server name, the content score, a peer-to-peer signature): a reset
//   to each end, in its window;
// - a blocked QUIC conversation: the client's datagrams get "port unreachable", so the browser
//   falls back to TCP at once.
// Later packets of a blocked conversation are still dropped; a client that sends again (its
// reset was lost) is reset again. The forged packets answer only the packet in hand, carry no
// byte from the server, and are limited per second. The switch "silent" keeps plain drops.
#pragma once

#include <cstdint>

#include "engine/flow/flow_table.h"
#include "engine/packet/frame_decode.h"

namespace qm {

// Forged packets at most per second of the engine clock; more are counted and not made.
inline constexpr int kBlockNoticesPerSecond = 200;

enum class BlockCause { kName, kContent, kPeerToPeer };

// Answers `packet`, a packet of `flow` dropped because the flow is blocked. `decided`: the block
// was decided on this packet, for `cause`; for a name, `name` and `reason` say what and why
// ("block list", "category NAME", "name score", "default action"). Does nothing when the switch
// says silent. Caller holds EngineLock.
void TellBlocked(FlowRecord* flow, const PacketView& packet, bool decided, BlockCause cause,
                 const char* name, const char* reason) noexcept;

// The next packet forged for the packet analysed last (its bytes stay until the next packet's
// analysis): returns its length and sets `bytes` and `ipVersion`; 0 when none is left.
int TakeBlockNotice(const uint8_t** bytes, int* ipVersion) noexcept;

// Forgets the packets forged for the previous packet (the start of each analysis).
void ForgetBlockNotices() noexcept;

// Forged packets made and left unmade for the rate since the start state.
struct BlockNoticeCounts {
  int64_t made = 0;
  int64_t limited = 0;
};
BlockNoticeCounts BlockNotices() noexcept;

// Writes the block page for `name` blocked for `reason` (an HTTP/1.1 403 answer with a small
// self-contained HTML page that closes the connection) into `out` (`capacity` bytes); returns its
// length, or 0 when it does not fit.
int WriteBlockPage(const char* name, const char* reason, char* out, int capacity) noexcept;

// The switch: 1 say so (a first start, and settings saved before it existed), 0 silent.
int GetBlockNotice() noexcept;
// Sets it (0 or 1) and saves the settings: 1 stored; -1 another value (nothing changed, a message
// says why). Caller holds EngineLock.
int SetBlockNotice(int on) noexcept;

// Start state: nothing forged, counts 0, the rate's second forgotten.
void BlockNoticeStartState() noexcept;

// The unit's storage on the flows (registered with the flow table at start).
struct NoticeFlow {
  uint8_t told;  // what the flow's ends were told: 0 nothing yet, else kTold* of block_notice.cpp
};
FlowStorage<NoticeFlow>& NoticeFlows() noexcept;

}  // namespace qm
