// verdict.h: the per-packet decision.
#pragma once

#include <cstdint>

namespace qm {

// 1 pass, 0 drop, for the packet AnalysePacket analysed last.
int32_t PacketVerdict() noexcept;

// Analyses one IPv4 packet of `capturedLength` bytes (the frame length minus 14) and sets
// PacketVerdict. Caller holds EngineLock.
void AnalysePacket(const uint8_t* ip, int capturedLength) noexcept;

}  // namespace qm
