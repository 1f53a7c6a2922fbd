// fuzz_input.h: the record layout of the packet fuzzer's inputs.
//
// An input is a sequence of records: an op byte, a 16-bit little-endian length, then that many
// body bytes (a record cut short by the end of the input is dropped).
//   op & 0x80: the body is a whole IP packet, analysed as it stands: IPv6 when op & 0x40,
//   else IPv4.
//   otherwise: the body is a TCP sequence number (4 bytes, big-endian) and a payload; the packet
//   is built for flow (op & 3) of four fixed conversations, from the server when op & 4, and
//   the clock moves on by (op >> 3) & 7 seconds before it. With op & 0x40 the conversation runs
//   over IPv6, behind a destination-options header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm::fuzz {

inline constexpr uint8_t kRawPacket = 0x80;
inline constexpr uint8_t kIpv6 = 0x40;
inline constexpr int kFlows = 4;

struct FuzzRecord {
  uint8_t op;
  const uint8_t* body;
  int length;
};

// Calls fn(record) for every whole record of the input.
template <typename Fn>
void ForEachRecord(const uint8_t* data, size_t size, Fn&& fn) {
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t op = data[at];
    const int length = data[at + 1] | (data[at + 2] << 8);
    at += 3;
    if (static_cast<size_t>(length) > size - at) return;
    fn(FuzzRecord{op, data + at, length});
    at += static_cast<size_t>(length);
  }
}

// Appends a raw-packet record holding `ip` (cut to 65,535 bytes), an IPv6 one when `ipv6`.
void AppendRawRecord(std::string* input, const uint8_t* ip, size_t length, bool ipv6 = false);

}  // namespace qm::fuzz
