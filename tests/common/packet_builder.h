// packet_builder.h: IPv4 packets, Ethernet frames and pcap files made up for tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::test {

struct Endpoint {
  uint8_t address[4];
  uint16_t port;
};

// An IPv4 packet (20-byte header, total length filled in) carrying a TCP segment with a 20-byte
// header, the given sequence number, flags PSH|ACK, and `payload`.
std::vector<uint8_t> TcpPacket(const Endpoint& from, const Endpoint& to, uint32_t sequence,
                               std::string_view payload);

// An IPv4 packet carrying a UDP datagram with `payload`.
std::vector<uint8_t> UdpPacket(const Endpoint& from, const Endpoint& to,
                               std::string_view payload);

// The packet behind a 14-byte Ethernet head with EtherType `etherType`.
std::vector<uint8_t> EthernetFrame(const std::vector<uint8_t>& ip, uint16_t etherType = 0x0800);

struct TimedFrame {
  int64_t seconds;
  std::vector<uint8_t> bytes;
};

// Writes a classic little-endian pcap file with link type 1 (Ethernet).
void WritePcap(const std::string& path, const std::vector<TimedFrame>& frames);

// gzip-compresses `text` (one member, default level).
std::string Gzip(std::string_view text);

// HTML text of at least `bytes` bytes with no keywords, made of common words picked by a
// pseudo-random walk from `seed`, so that it compresses poorly enough to fill a few segments.
std::string QuietText(size_t bytes, uint32_t seed);

// Frames `body` as chunks of at most `chunkSize` bytes, with the closing "0\r\n\r\n".
std::string Chunked(std::string_view body, size_t chunkSize);

// A TCP segment described field by field, with room for IPv4 and TCP options.
struct TcpFrameSpec {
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
std::vector<uint8_t> BuildFrame(const TcpFrameSpec& packet);

// The same packet seen in the other direction (addresses and ports swapped).
TcpFrameSpec Reply(const TcpFrameSpec& packet, const std::string& payload);

}  // namespace qm::test
