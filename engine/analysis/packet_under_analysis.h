// packet_under_analysis.h: the engine-wide reference to the IP packet being analysed. URL log
// rows take their address from its source address field.
#pragma once

#include <cstdint>

#include "engine/support/frame_decode.h"

namespace qm {

// Set by AnalysePacket before anything else; valid until the next packet replaces it.
void SetPacketUnderAnalysis(const PacketView& packet) noexcept;

// The source-address bytes of the packet under analysis, PacketUnderAnalysisAddressLength()
// of them: 4 for IPv4, 16 for IPv6; 0.0.0.0 when there is none.
const uint8_t* PacketUnderAnalysisSource() noexcept;
int PacketUnderAnalysisAddressLength() noexcept;

// Forgets the packet (start state).
void ClearPacketUnderAnalysis() noexcept;

}  // namespace qm
