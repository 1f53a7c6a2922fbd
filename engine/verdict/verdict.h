// verdict.h: the per-packet decision.
#pragma once

#include <cstdint>

namespace qm {

// 1 pass, 0 drop, for the packet AnalysePacket analysed last.
int32_t PacketVerdict() noexcept;

// Analyses one IP packet of `capturedLength` bytes (the frame length minus 14) and sets
// PacketVerdict: IPv6 when `ipVersion` is 6, else IPv4. An IPv6 packet belongs to no user (the
// users are IPv4 addresses), so the unauthenticated-user rule decides whether it is analysed.
// Caller holds EngineLock.
// `forThisHost`: the packet arrives for this host (the queue met it on its way in).
void AnalysePacket(const uint8_t* ip, int capturedLength, int ipVersion = 4,
                   bool forThisHost = false) noexcept;

// How often flows were marked since the start state: a domain verdict of 2 set, a content block
// (BlockFlow), a peer-to-peer match. Kept by AnalysePacket from the flow's state before and
// after each packet; read by hosts for their summaries.
struct VerdictTally {
  int64_t domainFlows = 0;
  int64_t contentFlows = 0;
  int64_t p2pFlows = 0;
};
const VerdictTally& VerdictCounts() noexcept;

// Start state for tests and replays: verdict pass, counts 0.
void VerdictStartState() noexcept;

}  // namespace qm
