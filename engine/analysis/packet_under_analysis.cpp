// packet_under_analysis.cpp: the packet whose source address URL log rows record.
#include "engine/analysis/packet_under_analysis.h"

#include <cstring>

namespace qm {
namespace {
struct PacketUnderAnalysisState {
  uint8_t source[16] = {};  // copied: the frame buffer is reused by the next read
  int addressLength = 4;
};
PacketUnderAnalysisState g_packet;
}  // namespace

void SetPacketUnderAnalysis(const PacketView& packet) noexcept {
  if (packet.sourceAddress != nullptr && packet.addressLength == 16) {
    std::memcpy(g_packet.source, packet.sourceAddress, 16);
    g_packet.addressLength = 16;
    return;
  }
  if (packet.sourceAddress != nullptr) std::memcpy(g_packet.source, packet.sourceAddress, 4);
  else std::memset(g_packet.source, 0, 4);
  g_packet.addressLength = 4;
}

const uint8_t* PacketUnderAnalysisSource() noexcept { return g_packet.source; }

int PacketUnderAnalysisAddressLength() noexcept { return g_packet.addressLength; }

void ClearPacketUnderAnalysis() noexcept { g_packet = PacketUnderAnalysisState{}; }

}  // namespace qm
