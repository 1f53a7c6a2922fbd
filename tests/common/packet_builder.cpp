// packet_builder.cpp: builds test frames byte by byte.
#include "tests/common/packet_builder.h"

namespace qm::test {

std::vector<uint8_t> BuildFrame(const TcpPacket& p) {
  const int ipHeader = 20 + p.ipOptions;
  const int tcpHeader = 20 + p.tcpOptions;
  const int total = ipHeader + tcpHeader + static_cast<int>(p.payload.size());
  std::vector<uint8_t> f(14 + static_cast<size_t>(total), 0);
  f[12] = 0x08;
  f[13] = 0x00;
  uint8_t* ip = f.data() + 14;
  ip[0] = static_cast<uint8_t>(0x40 | (ipHeader / 4));
  ip[2] = static_cast<uint8_t>(total >> 8);
  ip[3] = static_cast<uint8_t>(total);
  ip[8] = 64;
  ip[9] = p.protocol;
  for (int i = 0; i < 4; ++i) {
    ip[12 + i] = p.source[static_cast<size_t>(i)];
    ip[16 + i] = p.destination[static_cast<size_t>(i)];
  }
  uint8_t* tcp = ip + ipHeader;
  tcp[0] = static_cast<uint8_t>(p.sourcePort >> 8);
  tcp[1] = static_cast<uint8_t>(p.sourcePort);
  tcp[2] = static_cast<uint8_t>(p.destinationPort >> 8);
  tcp[3] = static_cast<uint8_t>(p.destinationPort);
  tcp[4] = static_cast<uint8_t>(p.sequence >> 24);
  tcp[5] = static_cast<uint8_t>(p.sequence >> 16);
  tcp[6] = static_cast<uint8_t>(p.sequence >> 8);
  tcp[7] = static_cast<uint8_t>(p.sequence);
  tcp[12] = static_cast<uint8_t>((tcpHeader / 4) << 4);
  tcp[13] = 0x18;  // PSH ACK
  for (size_t i = 0; i < p.payload.size(); ++i) {
    tcp[tcpHeader + static_cast<int>(i)] = static_cast<uint8_t>(p.payload[i]);
  }
  return f;
}

TcpPacket Reply(const TcpPacket& p, const std::string& payload) {
  TcpPacket r = p;
  r.source = p.destination;
  r.destination = p.source;
  r.sourcePort = p.destinationPort;
  r.destinationPort = p.sourcePort;
  r.payload = payload;
  return r;
}

}  // namespace qm::test
