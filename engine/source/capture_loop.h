// capture_loop.h: what the capture loop does with each packet it reads from the packet source.
#pragma once

#include "engine/source/packet_source.h"

namespace qm {

// Results of HandlePacket.
inline constexpr int kPacketHandledDropped = 0;
inline constexpr int kPacketHandledPassed = 1;

// Gives a verdict to the packet that source.NextPacket just delivered. An IPv4 or IPv6 packet
// is analysed under EngineLock (Analyse with the current engine); the packets the analysis
// forged are sent after the lock is released, then the packet is dropped when the outcome says
// so, else passed (with its bytes replaced when the analysis rewrote it and the source can
// change packets). A packet of any other version is passed unanalysed. Takes EngineLock
// itself; allocates nothing.
int HandlePacket(PacketSource& source, const SourcePacket& packet) noexcept;

// Reads and handles every packet queued for `interface`. Returns the packets handled.
int DrainInterface(PacketSource& source, InterfaceIndex interface) noexcept;

}  // namespace qm
