// packet_forge.cpp: writing the packets the engine sends of its own: IP headers, checksums, TCP
// resets and ICMP "port unreachable".
#include "engine/packet/packet_forge.h"

#include <cstring>

#include "engine/support/byte_order.h"

namespace qm {
namespace {

constexpr uint8_t kIpv6Fragment = 44;
constexpr uint8_t kIpv6Routing = 43;
constexpr uint8_t kProtocolIcmp = 1;
constexpr uint8_t kProtocolIcmp6 = 58;
// Longest ICMP error of each family: 576 bytes for IPv4, the 1280-byte minimum MTU for IPv6.
constexpr int kIcmpQuoteLimit4 = 576;
constexpr int kIcmpQuoteLimit6 = kForgedUnreachableCapacity;

}  // namespace

// Adds bytes as big-endian 16-bit words to an unfolded running sum, so calls can be chained over
// pieces; an odd last byte counts as a high byte, e.g. 01 02 03 adds 0x0102 + 0x0300 = 0x0402.
uint32_t AddToSum(uint32_t sum, const uint8_t* p, int n) noexcept {
  for (int i = 0; i + 1 < n; i += 2) sum += ReadBigEndian16(p + i);
  if (n % 2 == 1) sum += static_cast<uint32_t>(p[n - 1]) << 8;
  return sum;
}

// Folds carries back into the low 16 bits, then complements: 0x1FFFE folds to 0xFFFF and returns
// 0x0000.
uint16_t FoldSum(uint32_t sum) noexcept {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

// For IPv6, retraces the extension headers the decoder already checked (up to ipHeaderLength, so
// each read lies within the packet). A routing header with segments left names the final
// destination instead of the fixed header's address. An unreadable routing type gives nullptr,
// which makes WriteIpHeader refuse.
const uint8_t* FinalDestination(const PacketView& packet) noexcept {
  if (packet.ipVersion != 6) return packet.destinationAddress;
  const uint8_t* ip = packet.ip;
  uint8_t next = ip[6];
  for (int offset = kIpv6HeaderLength; offset < packet.ipHeaderLength;) {
    const int length = next == kIpv6Fragment ? 8 : (ip[offset + 1] + 1) * 8;
    // Byte 3 is segments left. Byte 1 counts 8-byte units after the first 8 bytes, so a value of 4
    // holds two addresses, and type 0 picks the second, at offset + 24.
    if (next == kIpv6Routing && ip[offset + 3] != 0) {
      const uint8_t type = ip[offset + 2];
      const int addresses = ip[offset + 1] / 2;  // 16-byte addresses after the first 8 bytes
      if (addresses < 1) return nullptr;
      if (type == 0) return ip + offset + 8 + 16 * (addresses - 1);
      if (type == 2 || type == 4) return ip + offset + 8;
      return nullptr;
    }
    next = ip[offset];
    offset += length;
  }
  return packet.destinationAddress;
}

// Returns the header length, 20 or 40, or 0 when there is no final destination. With `onward` the
// packet runs from the source to the final destination as the original did; otherwise the
// addresses are swapped to answer the sender.
int WriteIpHeader(const PacketView& packet, uint8_t protocol, int transportLength, uint8_t* out,
                  bool onward) noexcept {
  const uint8_t* destination = FinalDestination(packet);
  if (destination == nullptr) return 0;
  const uint8_t* from = onward ? packet.sourceAddress : destination;
  const uint8_t* to = onward ? destination : packet.sourceAddress;
  if (packet.ipVersion == 6) {
    std::memset(out, 0, kIpv6HeaderLength);
    out[0] = 0x60;
    WriteBigEndian16(out + 4, static_cast<uint16_t>(transportLength));
    out[6] = protocol;
    out[7] = 64;
    std::memcpy(out + 8, from, 16);
    std::memcpy(out + 24, to, 16);
    return kIpv6HeaderLength;
  }
  std::memset(out, 0, 20);
  out[0] = 0x45;
  WriteBigEndian16(out + 2, static_cast<uint16_t>(20 + transportLength));
  WriteBigEndian16(out + 6, 0x4000);  // don't fragment
  out[8] = 64;
  out[9] = protocol;
  std::memcpy(out + 12, from, 4);
  std::memcpy(out + 16, to, 4);
  // The checksum field is still zero from the memset, so summing the whole header yields its
  // checksum.
  WriteBigEndian16(out + 10, FoldSum(AddToSum(0, out, 20)));
  return 20;
}

// Sums the pseudo-header (both addresses, protocol, length) and the transport bytes, whose
// checksum field must be zero. A non-null `destination` replaces the fixed header's destination
// address.
uint16_t TransportChecksum(const uint8_t* ip, int ipVersion, uint8_t protocol,
                           const uint8_t* transport, int transportLength,
                           const uint8_t* destination) noexcept {
  uint32_t sum;
  if (ipVersion == 6) {
    sum = AddToSum(AddToSum(0, ip + 8, 16), destination != nullptr ? destination : ip + 24, 16);
  } else {
    sum = AddToSum(AddToSum(0, ip + 12, 4), destination != nullptr ? destination : ip + 16, 4);
  }
  sum += protocol;
  sum += static_cast<uint32_t>(transportLength);
  sum = AddToSum(sum, transport, transportLength);
  const uint16_t folded = FoldSum(sum);
  // A UDP checksum of 0 means none was sent, so a computed 0 is written as 0xFFFF.
  return protocol == kProtocolUdp && folded == 0 ? 0xFFFF : folded;
}

// Negative or oversized data returns 0, as does a missing final destination. Ports follow the same
// swap as the addresses.
int WriteTcpSegment(const PacketView& packet, bool onward, uint32_t sequence, uint32_t acknowledged,
                    uint8_t flags, const uint8_t* data, int dataLength, uint8_t* out) noexcept {
  if (dataLength < 0 || dataLength > kForgedDataCapacity) return 0;
  const int transportLength = 20 + dataLength;
  const int ipLength = WriteIpHeader(packet, kProtocolTcp, transportLength, out, onward);
  if (ipLength == 0) return 0;
  uint8_t* t = out + ipLength;
  std::memset(t, 0, 20);
  std::memcpy(t, onward ? packet.sourcePort : packet.destinationPort, 2);
  std::memcpy(t + 2, onward ? packet.destinationPort : packet.sourcePort, 2);
  WriteBigEndian32(t + 4, sequence);
  WriteBigEndian32(t + 8, acknowledged);
  // A data offset of 5 words means a 20-byte header with no options.
  t[12] = 5 << 4;
  t[13] = flags;
  WriteBigEndian16(t + 14, (flags & kTcpRst) != 0 ? 0 : kForgedWindow);  // a reset offers none
  if (dataLength > 0) std::memcpy(t + 20, data, static_cast<size_t>(dataLength));
  // Computed last, after the data is copied, while bytes 16-17 are still zero.
  WriteBigEndian16(t + 16,
                   TransportChecksum(out, packet.ipVersion, kProtocolTcp, t, transportLength));
  return ipLength + transportLength;
}

int WriteTcpReset(const PacketView& packet, bool onward, uint32_t sequence, uint32_t acknowledged,
                  uint8_t* out) noexcept {
  return WriteTcpSegment(packet, onward, sequence, acknowledged, kTcpRst | kTcpAck, nullptr, 0,
                         out);
}

// Quotes as much of the captured packet as fits the family's limit. For IPv4 that is at most 576 -
// 20 - 8 = 548 bytes. The ICMPv4 checksum covers only the ICMP message, while the ICMPv6 checksum
// also covers a pseudo-header.
int WritePortUnreachable(const PacketView& packet, uint8_t* out) noexcept {
  const bool v6 = packet.ipVersion == 6;
  const int ipLength = v6 ? kIpv6HeaderLength : 20;
  const int largest = v6 ? kIcmpQuoteLimit6 : kIcmpQuoteLimit4;
  const int quoted = packet.capturedLength < largest - ipLength - 8 ? packet.capturedLength
                                                                    : largest - ipLength - 8;
  const uint8_t protocol = v6 ? kProtocolIcmp6 : kProtocolIcmp;
  WriteIpHeader(packet, protocol, 8 + quoted, out);
  uint8_t* icmp = out + ipLength;
  std::memset(icmp, 0, 8);
  icmp[0] = v6 ? 1 : 3;  // destination unreachable
  icmp[1] = v6 ? 4 : 3;  // port unreachable
  std::memcpy(icmp + 8, packet.ip, static_cast<size_t>(quoted));
  WriteBigEndian16(icmp + 2, v6 ? TransportChecksum(out, 6, protocol, icmp, 8 + quoted)
                                : FoldSum(AddToSum(0, icmp, 8 + quoted)));
  return ipLength + 8 + quoted;
}

}  // namespace qm
