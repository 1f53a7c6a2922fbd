// blocked_flows.h: conversations that were blocked, remembered for a while after their flow
// record is given up, so that a late retransmission or a resumed transfer on the same addresses
// and ports is still dropped instead of starting a fresh, unjudged record.
#pragma once

#include <cstdint>

#include "engine/packet/frame_decode.h"

namespace qm {

struct FlowRecord;

inline constexpr int kBlockedFlowSlots = 4096;       // conversations remembered at once
inline constexpr int64_t kBlockedFlowSeconds = 600;  // how long after the record was given up

// Remembers the conversation of `key` (a flow key of flow_table.h, `length` bytes) as blocked
// until now + 10 minutes. When its probe window is full, the entry that ends soonest gives way.
void RememberBlockedFlow(const uint8_t* key, int length) noexcept;

// True when the conversation of `key` was blocked and its 10 minutes have not run out.
bool IsRememberedBlocked(const uint8_t* key, int length) noexcept;

// True when the conversation of TCP segment `packet`, either side first, is remembered as
// blocked. Costs one comparison while nothing is remembered.
bool IsPacketRememberedBlocked(const PacketView& packet) noexcept;

// The flow table's release hook: a TCP conversation that was blocked (by its name, its content or
// a peer-to-peer signature), or that a reader holds undecided (FlowRecord::undecided), is
// remembered as its record is given up.
void RememberIfBlocked(FlowRecord* flow) noexcept;

// The release hook of a flow table reset: every blocked conversation still on a user's flow list
// is remembered.
void RememberBlockedFlowsAtReset() noexcept;

// A TCP segment with SYN set and ACK clear opens a new conversation on its addresses and
// ports: what was remembered of an older one there is forgotten. Other packets change nothing.
void ForgetBlockedOnSyn(const PacketView& packet) noexcept;

// Entries remembered and not run out (tests).
int RememberedBlockedFlows() noexcept;

// Nothing remembered (start state; tests).
void BlockedFlowsStartState() noexcept;

}  // namespace qm
