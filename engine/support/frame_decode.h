// frame_decode.h: where the Ethernet, IPv4 and TCP fields sit, and the two lengths that drive
// the analysis. Every read is checked against the captured bytes first; nothing is rewritten.
#pragma once

#include <cstdint>

namespace qm {

inline constexpr int kEthernetHeaderLength = 14;
inline constexpr uint16_t kEtherTypeIpv4 = 0x0800;
inline constexpr uint8_t kProtocolTcp = 6;

inline uint16_t ReadBigEndian16(const uint8_t* p) noexcept {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t ReadBigEndian32(const uint8_t* p) noexcept {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// EtherType of a frame in host order, or 0 when the frame is shorter than its Ethernet head.
inline uint16_t FrameEtherType(const uint8_t* frame, int frameLength) noexcept {
  if (frame == nullptr || frameLength < kEthernetHeaderLength) return 0;
  return ReadBigEndian16(frame + 12);
}

// One IPv4 packet as the analysis sees it: views into the caller's bytes, never copies.
struct PacketView {
  const uint8_t* ip = nullptr;   // the IPv4 packet (frame + 14)
  int capturedLength = 0;        // L: frame length minus 14
  int ipHeaderLength = 0;        // low nibble of byte 0, times 4
  uint16_t totalLength = 0;      // IPv4 total length field (only the peer-to-peer check reads it)
  uint8_t protocol = 0;          // byte 9
  const uint8_t* sourceAddress = nullptr;       // 4 raw bytes
  const uint8_t* destinationAddress = nullptr;  // 4 raw bytes
  bool tcp = false;              // protocol 6 and the whole TCP header lies within L
  const uint8_t* sourcePort = nullptr;       // 2 raw bytes (tcp only)
  const uint8_t* destinationPort = nullptr;  // 2 raw bytes (tcp only)
  uint32_t sequence = 0;         // TCP sequence number, host order (tcp only)
  int headerTotal = 0;           // H: IPv4 header length + TCP header length (tcp only)
  const uint8_t* payload = nullptr;  // ip + H (tcp only)
  int payloadLength = 0;         // P = L - H (tcp only)
};

// Results of DecodePacket.
inline constexpr int kDecodeOk = 1;
inline constexpr int kDecodeNoIpv4Header = -1;   // L below 20 or the IPv4 header length
inline constexpr int kDecodeNotTcp = -2;         // protocol other than 6: no TCP fields
inline constexpr int kDecodeTruncatedTcp = -3;   // protocol 6 but L below H (or below 20 + 20)

// Decodes the IPv4 packet of L captured bytes. Lengths are checked in a fixed order before
// each field is read: the IPv4 header (20 bytes, then its own length), then, for TCP, the
// fixed 20-byte TCP header, then the TCP header's own length. Fields already checked are
// filled even when a later check refuses. Returns kDecodeOk for a readable TCP packet.
inline int DecodePacket(const uint8_t* ip, int capturedLength, PacketView* out) noexcept {
  *out = PacketView{};
  out->ip = ip;
  out->capturedLength = capturedLength;
  if (ip == nullptr || capturedLength < 20) return kDecodeNoIpv4Header;
  const int ipHeaderLength = (ip[0] & 0x0F) * 4;
  if (ipHeaderLength < 20 || ipHeaderLength > capturedLength) return kDecodeNoIpv4Header;
  out->ipHeaderLength = ipHeaderLength;
  out->totalLength = ReadBigEndian16(ip + 2);
  out->protocol = ip[9];
  out->sourceAddress = ip + 12;
  out->destinationAddress = ip + 16;
  if (out->protocol != kProtocolTcp) return kDecodeNotTcp;
  if (capturedLength - ipHeaderLength < 20) return kDecodeTruncatedTcp;
  const uint8_t* tcp = ip + ipHeaderLength;
  const int tcpHeaderLength = (tcp[12] >> 4) * 4;
  if (tcpHeaderLength < 20 || ipHeaderLength + tcpHeaderLength > capturedLength) {
    return kDecodeTruncatedTcp;
  }
  out->tcp = true;
  out->sourcePort = tcp;
  out->destinationPort = tcp + 2;
  out->sequence = ReadBigEndian32(tcp + 4);
  out->headerTotal = ipHeaderLength + tcpHeaderLength;
  out->payload = ip + out->headerTotal;
  out->payloadLength = capturedLength - out->headerTotal;
  return kDecodeOk;
}

}  // namespace qm
