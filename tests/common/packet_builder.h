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
std::vector<uint8_t> UdpPacket(const Endpoint& from, const Endpoint& to, std::string_view payload);

// The 16 bytes of an IPv6 address in text form ("2001:db8::1"); throws on bad text.
std::array<uint8_t, 16> Ipv6Address(const std::string& text);

// A TCP header of 20 bytes (PSH|ACK, the sequence number given) followed by `payload`, and a
// UDP header (length filled in) followed by `payload`: the transport part of a packet.
std::vector<uint8_t> TcpSegment(uint16_t fromPort, uint16_t toPort, uint32_t sequence,
                                std::string_view payload);
std::vector<uint8_t> UdpDatagram(uint16_t fromPort, uint16_t toPort, std::string_view payload);

// An IPv6 extension header whose next header is `next`: 8 * (units + 1) bytes, its length
// byte set to `units` (hop-by-hop, routing and destination options carry padding options);
// `fragmentOffset` >= 0 makes an 8-byte fragment header instead (offset in 8-byte units,
// more-fragments flag set).
std::vector<uint8_t> Ipv6Extension(uint8_t next, int units = 0, int fragmentOffset = -1);

// An IPv6 packet: the 40-byte header (next header `next`, payload length = the size of `body`
// unless `payloadLength` >= 0 says otherwise) followed by `body`.
std::vector<uint8_t> Ipv6Packet(const std::string& from, const std::string& to, uint8_t next,
                                const std::vector<uint8_t>& body, int payloadLength = -1);

// A TCP segment over IPv6 without extension headers.
std::vector<uint8_t> Tcp6Packet(const std::string& from, uint16_t fromPort, const std::string& to,
                                uint16_t toPort, uint32_t sequence, std::string_view payload);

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
struct TcpFrameRecipe {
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
std::vector<uint8_t> BuildFrame(const TcpFrameRecipe& packet);

// The same packet seen in the other direction (addresses and ports swapped).
TcpFrameRecipe Reply(const TcpFrameRecipe& packet, const std::string& payload);

}  // namespace qm::test
