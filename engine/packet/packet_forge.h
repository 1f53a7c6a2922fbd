// packet_forge.h: writing the packets the engine sends of its own: IP headers, checksums, TCP
// resets and ICMP "port unreachable", each from the packet it answers. Nothing is allocated; the
// caller gives the buffer.
#pragma once

#include <cstdint>

#include "engine/packet/frame_decode.h"

namespace qm {

// Bytes WritePortUnreachable may write: the 1280-byte minimum MTU of IPv6 (576 for IPv4).
inline constexpr int kForgedUnreachableCapacity = 1280;
// Bytes WriteTcpReset writes at most: an IPv6 header and a TCP header.
inline constexpr int kForgedResetCapacity = kIpv6HeaderLength + 20;
// The most data WriteTcpSegment carries: what fits a 1,280-byte packet (the smallest IPv6 MTU)
// with its IPv6 and TCP headers; and the bytes it writes at most.
inline constexpr int kForgedDataCapacity = 1280 - kIpv6HeaderLength - 20;
inline constexpr int kForgedSegmentCapacity = 1280;
// The receive window a forged segment with data offers.
inline constexpr uint16_t kForgedWindow = 1024;

// The ones' complement sum of `n` bytes added to `sum`, and its folded complement: the Internet
// checksum.
uint32_t AddToSum(uint32_t sum, const uint8_t* p, int n) noexcept;
uint16_t FoldSum(uint32_t sum) noexcept;

// The destination a transport checksum's pseudo header takes for `packet`: the final one (RFC
// 8200, 8.1). That is the IPv6 header's own until a routing header has segments left; then it is
// the last address of a type 0 header, the one address of a type 2 (home address) header, or the
// first of a type 4 (segment routing) header's list. nullptr for a routing header of another type
// with segments left, whose final address is not read here. The decoder has checked every
// extension header whole within ipHeaderLength.
const uint8_t* FinalDestination(const PacketView& packet) noexcept;

// Writes the IP header of a packet from `packet`'s final destination to its source (or,
// `onward`, from its source to its final destination) carrying `transportLength` bytes of
// `protocol`; returns its length, or 0 when the final destination is not known.
int WriteIpHeader(const PacketView& packet, uint8_t protocol, int transportLength, uint8_t* out,
                  bool onward = false) noexcept;

// The transport checksum over the pseudo header of the IP header at `ip` (version `ipVersion`),
// whose addresses it takes, the destination from `destination` when given (a packet with a
// routing header: see FinalDestination).
uint16_t TransportChecksum(const uint8_t* ip, int ipVersion, uint8_t protocol,
                           const uint8_t* transport, int transportLength,
                           const uint8_t* destination = nullptr) noexcept;

// Writes into `out` (kForgedSegmentCapacity bytes) a TCP segment between the ports of `packet`
// with `flags`, carrying `dataLength` bytes of `data` (at most kForgedDataCapacity): from its
// destination to its source, or (`onward`) from its source to its destination, at `sequence`,
// acknowledging `acknowledged`; checksums written. Returns its length, or 0 when the IP header
// cannot be written or the data does not fit.
int WriteTcpSegment(const PacketView& packet, bool onward, uint32_t sequence, uint32_t acknowledged,
                    uint8_t flags, const uint8_t* data, int dataLength, uint8_t* out) noexcept;

// Writes into `out` (kForgedResetCapacity bytes) a TCP reset (RST, ACK) between the ports of
// `packet`: from its destination to its source, or (`onward`) from its source to its
// destination, at `sequence`, acknowledging `acknowledged`. Returns its length, or 0 when the IP
// header cannot be written.
int WriteTcpReset(const PacketView& packet, bool onward, uint32_t sequence, uint32_t acknowledged,
                  uint8_t* out) noexcept;

// Writes into `out` (kForgedUnreachableCapacity bytes) the ICMP or ICMPv6 "port unreachable"
// answering the UDP datagram in `packet`, as a host with nothing on the port answers it,
// quoting the start of the datagram as far as the smallest MTU of its family allows. Returns its
// length.
int WritePortUnreachable(const PacketView& packet, uint8_t* out) noexcept;

}  // namespace qm
