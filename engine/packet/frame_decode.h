// frame_decode.h: where the Ethernet, IPv4, IPv6, TCP and UDP fields sit, and the two lengths
// that drive the analysis. Every read is checked against the captured bytes first; nothing is
// rewritten.
#pragma once

#include <cstdint>

#include "engine/support/byte_order.h"

namespace qm {

inline constexpr int kEthernetHeaderLength = 14;
inline constexpr uint16_t kEtherTypeIpv4 = 0x0800;
inline constexpr uint16_t kEtherTypeIpv6 = 0x86DD;
inline constexpr uint8_t kProtocolTcp = 6;
inline constexpr uint8_t kProtocolUdp = 17;
inline constexpr int kIpv6HeaderLength = 40;
// TCP header flags (byte 13 of the header, TcpFlags below).
inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpPsh = 0x08;
inline constexpr uint8_t kTcpAck = 0x10;
inline constexpr uint8_t kTcpUrg = 0x20;
inline constexpr int kMaxIpv6ExtensionHeaders = 8;  // a longer chain is refused, not walked
inline constexpr uint8_t kProtocolIpv4InIp = 4;     // IP-in-IP, 4in6
inline constexpr uint8_t kProtocolIpv6InIp = 41;    // 6in4, 6in6
inline constexpr int kMaxTunnelDepth = 4;           // deeper nesting is judged as it stands

// EtherType of a frame in host order, or 0 when the frame is shorter than its Ethernet head.
inline uint16_t FrameEtherType(const uint8_t* frame, int frameLength) noexcept {
  if (frame == nullptr || frameLength < kEthernetHeaderLength) return 0;
  return ReadBigEndian16(frame + 12);
}

// One IP packet as the analysis sees it: views into the caller's bytes, never copies.
struct PacketView {
  const uint8_t* ip = nullptr;  // the IP packet (frame + 14)
  int capturedLength = 0;       // L: frame length minus 14
  uint8_t ipVersion = 0;        // 4 or 6: which decoder read the packet (0 before either)
  int ipHeaderLength = 0;       // IPv4: low nibble of byte 0, times 4; IPv6: 40 plus the
                                // extension headers walked
  int totalLength = 0;          // IPv4 total length field; IPv6 40 + payload length (the
                                // captured length for a jumbogram). Only the peer-to-peer
                                // check reads it.
  uint8_t protocol = 0;         // IPv4 byte 9; IPv6 the next header after the extensions
  int addressLength = 0;        // 4 (IPv4) or 16 (IPv6) once the addresses are set
  const uint8_t* sourceAddress = nullptr;       // addressLength raw bytes
  const uint8_t* destinationAddress = nullptr;  // addressLength raw bytes
  bool tcp = false;  // protocol 6 and the whole TCP header lies within the packet
  bool udp = false;  // protocol 17 and the 8-byte UDP header lies within the packet
  const uint8_t* sourcePort = nullptr;       // 2 raw bytes (tcp or udp)
  const uint8_t* destinationPort = nullptr;  // 2 raw bytes (tcp or udp)
  uint32_t sequence = 0;                     // TCP sequence number, host order (tcp only)
  int headerTotal = 0;               // H: IP header length + TCP header length, or + 8 for UDP
  const uint8_t* payload = nullptr;  // ip + H (tcp or udp)
  int payloadLength = 0;             // TCP: P = L - H. UDP: the datagram's own length (or the
                                     // captured bytes, if fewer) minus 8.
  bool forThisHost = false;  // the queue met it on its way in to this host, not sent by it nor
                             // forwarded (never set in a replay, which cannot tell)
};

// The flags byte of a TCP packet's header (kTcp* above); 0 for any other packet.
inline uint8_t TcpFlags(const PacketView& packet) noexcept {
  return packet.tcp ? packet.ip[packet.ipHeaderLength + 13] : 0;
}

// The acknowledgement number of a TCP packet's header, host order; 0 for any other packet.
inline uint32_t TcpAcknowledgement(const PacketView& packet) noexcept {
  return packet.tcp ? ReadBigEndian32(packet.ip + packet.ipHeaderLength + 8) : 0;
}

// The bytes of a TCP segment's own payload: Ethernet padding after a short packet (a bare ACK)
// is none of it. A total length below the headers (left 0 by segmentation offload) says nothing.
inline int SegmentPayloadLength(const PacketView& packet) noexcept {
  int n = packet.payloadLength;
  if (packet.totalLength >= packet.headerTotal && packet.totalLength - packet.headerTotal < n) {
    n = packet.totalLength - packet.headerTotal;
  }
  return n;
}

// Results of DecodePacket and DecodeIpv6Packet.
inline constexpr int kDecodeOk = 1;                   // a readable TCP or UDP packet
inline constexpr int kDecodeNoIpv4Header = -1;        // L below 20 or the IPv4 header length
inline constexpr int kDecodeOtherProtocol = -2;       // neither TCP nor UDP: no port fields
inline constexpr int kDecodeTruncatedTcp = -3;        // protocol 6 but the TCP header is cut
inline constexpr int kDecodeTruncatedUdp = -4;        // protocol 17 but under 8 bytes follow,
                                                      // or a UDP length below 8
inline constexpr int kDecodeNoIpv6Header = -5;        // L below 40
inline constexpr int kDecodeTruncatedExtension = -6;  // an extension header runs past the end
inline constexpr int kDecodeTooManyExtensions = -7;   // more than kMaxIpv6ExtensionHeaders

namespace decode_detail {

// The transport header at ip + ipHeaderLength within `end` bytes of the packet; fills the port
// fields. `end` bounds the headers; the TCP payload runs to the captured length as P = L - H.
// A UDP length of 0 is taken only in a jumbogram, where it means the datagram runs to the end.
inline int DecodeTransport(const uint8_t* ip, int end, bool jumbogram, PacketView* out) noexcept {
  const int ipHeaderLength = out->ipHeaderLength;
  const uint8_t* transport = ip + ipHeaderLength;
  if (out->protocol == kProtocolTcp) {
    if (end - ipHeaderLength < 20) return kDecodeTruncatedTcp;
    const int tcpHeaderLength = (transport[12] >> 4) * 4;
    if (tcpHeaderLength < 20 || ipHeaderLength + tcpHeaderLength > end) return kDecodeTruncatedTcp;
    out->tcp = true;
    out->sourcePort = transport;
    out->destinationPort = transport + 2;
    out->sequence = ReadBigEndian32(transport + 4);
    out->headerTotal = ipHeaderLength + tcpHeaderLength;
    out->payload = ip + out->headerTotal;
    out->payloadLength = out->capturedLength - out->headerTotal;
    return kDecodeOk;
  }
  if (out->protocol == kProtocolUdp) {
    if (end - ipHeaderLength < 8) return kDecodeTruncatedUdp;
    const int udpLength = ReadBigEndian16(transport + 4);
    if (udpLength < 8 && !(udpLength == 0 && jumbogram)) return kDecodeTruncatedUdp;
    const int available = end - ipHeaderLength;
    out->udp = true;
    out->sourcePort = transport;
    out->destinationPort = transport + 2;
    out->headerTotal = ipHeaderLength + 8;
    out->payload = ip + out->headerTotal;
    out->payloadLength = (udpLength != 0 && udpLength < available ? udpLength : available) - 8;
    return kDecodeOk;
  }
  return kDecodeOtherProtocol;
}

}  // namespace decode_detail

// Decodes the IPv4 packet of L captured bytes. Lengths are checked in a fixed order before
// each field is read: the IPv4 header (20 bytes, then its own length), then, for TCP, the
// fixed 20-byte TCP header, then the TCP header's own length; for UDP, the 8-byte UDP header,
// then its length field. Fields already checked are filled even when a later check refuses.
// The version, checksums and fragment fields are not examined: a fragment is read as though
// its transport header began right after the IPv4 header. Returns kDecodeOk for a readable TCP
// or UDP packet.
inline int DecodePacket(const uint8_t* ip, int capturedLength, PacketView* out) noexcept {
  *out = PacketView{};
  out->ip = ip;
  out->capturedLength = capturedLength;
  if (ip == nullptr || capturedLength < 20) return kDecodeNoIpv4Header;
  const int ipHeaderLength = (ip[0] & 0x0F) * 4;
  if (ipHeaderLength < 20 || ipHeaderLength > capturedLength) return kDecodeNoIpv4Header;
  out->ipVersion = 4;
  out->ipHeaderLength = ipHeaderLength;
  out->totalLength = ReadBigEndian16(ip + 2);
  out->protocol = ip[9];
  out->addressLength = 4;
  out->sourceAddress = ip + 12;
  out->destinationAddress = ip + 16;
  return decode_detail::DecodeTransport(ip, capturedLength, false, out);
}

// Decodes the IPv6 packet of L captured bytes, in the same fixed order: the 40-byte fixed
// header, then the extension headers (hop-by-hop 0, routing 43, fragment 44, destination
// options 60), at most kMaxIpv6ExtensionHeaders of them, each checked whole before its next
// header is read; then TCP or UDP as for IPv4. The packet ends at 40 + its payload length or
// at L, whichever comes first; a payload length of 0 ahead of a hop-by-hop header is a
// jumbogram, which ends at L, and any other payload length of 0 leaves nothing after the fixed
// header. Every other next header (ICMPv6, ESP, authentication, no next header) ends the walk
// as the packet's protocol. Fragments are read as the IPv4 decoder reads them: the fragment
// header is stepped over and its offset is not examined, so a fragment's bytes are read as
// though the transport header began right after it.
inline int DecodeIpv6Packet(const uint8_t* ip, int capturedLength, PacketView* out) noexcept {
  *out = PacketView{};
  out->ip = ip;
  out->capturedLength = capturedLength;
  if (ip == nullptr || capturedLength < kIpv6HeaderLength) return kDecodeNoIpv6Header;
  out->ipVersion = 6;
  const int payloadLength = ReadBigEndian16(ip + 4);
  uint8_t next = ip[6];
  const bool jumbogram = payloadLength == 0 && next == 0;
  out->totalLength = jumbogram ? capturedLength : kIpv6HeaderLength + payloadLength;
  const int end = out->totalLength < capturedLength ? out->totalLength : capturedLength;
  out->addressLength = 16;
  out->sourceAddress = ip + 8;
  out->destinationAddress = ip + 24;
  int offset = kIpv6HeaderLength;
  out->ipHeaderLength = offset;
  out->protocol = next;
  for (int walked = 0;; ++walked) {
    int length;
    if (next == 0 || next == 43 || next == 60) {
      if (end - offset < 2) return kDecodeTruncatedExtension;
      length = (ip[offset + 1] + 1) * 8;
    } else if (next == 44) {
      length = 8;
    } else {
      break;
    }
    if (walked == kMaxIpv6ExtensionHeaders) return kDecodeTooManyExtensions;
    if (end - offset < length) return kDecodeTruncatedExtension;
    next = ip[offset];
    offset += length;
    out->ipHeaderLength = offset;
    out->protocol = next;
  }
  return decode_detail::DecodeTransport(ip, end, jumbogram, out);
}

// DecodePacket or DecodeIpv6Packet as `ipVersion` says (6 for IPv6, anything else IPv4).
inline int DecodeIpPacket(int ipVersion, const uint8_t* ip, int capturedLength,
                          PacketView* out) noexcept {
  return ipVersion == 6 ? DecodeIpv6Packet(ip, capturedLength, out)
                        : DecodePacket(ip, capturedLength, out);
}

// A packet that carries another IP packet (protocol 4 or 41) stands for the packet it carries:
// `out` is decoded again from the inner packet, down to kMaxTunnelDepth levels, so a tunnelled
// conversation is judged like any other. The inner packet must be of the version its protocol
// names. Returns the result of the last decode; `out` is untouched when nothing is carried.
inline int DecodeTunnelledPacket(int result, PacketView* out) noexcept {
  for (int depth = 0; depth < kMaxTunnelDepth; ++depth) {
    if (result != kDecodeOtherProtocol) return result;
    const int version = out->protocol == kProtocolIpv4InIp   ? 4
                        : out->protocol == kProtocolIpv6InIp ? 6
                                                             : 0;
    const int innerLength = out->capturedLength - out->ipHeaderLength;
    if (version == 0 || innerLength < 1) return result;
    const uint8_t* inner = out->ip + out->ipHeaderLength;
    if (inner[0] >> 4 != version) return result;
    result = DecodeIpPacket(version, inner, innerLength, out);
  }
  return result;
}

}  // namespace qm
