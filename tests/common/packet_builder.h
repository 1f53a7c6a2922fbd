// packet_builder.h: Ethernet frames holding IPv4 TCP segments, built for tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qm::test {

struct TcpPacket {
  std::array<uint8_t, 4> source{10, 0, 0, 7};
  std::array<uint8_t, 4> destination{192, 0, 2, 80};
  uint16_t sourcePort = 40000;
  uint16_t destinationPort = 80;
  uint32_t sequence = 1;
  uint8_t protocol = 6;
  int ipOptions = 0;   // bytes, a multiple of 4
  int tcpOptions = 0;  // bytes, a multiple of 4
  std::string payload;
};

// The frame: 14-byte Ethernet head (EtherType 0x0800), IPv4 header, TCP header, payload.
std::vector<uint8_t> BuildFrame(const TcpPacket& packet);

// The same packet seen in the other direction (addresses and ports swapped).
TcpPacket Reply(const TcpPacket& packet, const std::string& payload);

}  // namespace qm::test
