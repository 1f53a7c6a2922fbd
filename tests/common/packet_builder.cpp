// packet_builder.cpp: packets and captures made up for tests.
#include "tests/common/packet_builder.h"

#include <arpa/inet.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace qm::test {
namespace {

// Writes `x` at `at` and `at + 1` with the high byte first, which is network order. The caller
// must have sized `v` to hold both bytes.
void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = static_cast<uint8_t>(x >> 8);
  v[at + 1] = static_cast<uint8_t>(x);
}

// Gives a zeroed IPv4 header followed by `transportBytes` zero bytes for the caller to fill. The
// total length field counts the header too, so 20 header bytes plus a 28-byte transport part
// writes 48. Put16 keeps only the low 16 bits of that count.
std::vector<uint8_t> Ipv4(const Endpoint& from, const Endpoint& to, uint8_t protocol,
                          size_t transportBytes) {
  std::vector<uint8_t> p(20 + transportBytes, 0);
  // Version 4 in the high nibble and a header length of 5 four-byte words in the low nibble.
  p[0] = 0x45;
  Put16(p, 2, static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = protocol;
  std::memcpy(&p[12], from.address, 4);
  std::memcpy(&p[16], to.address, 4);
  return p;
}

// Appends the four bytes of `x` with the lowest first, the byte order the pcap header and records
// below are written in.
void PutLittle32(std::string& out, uint32_t x) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((x >> (8 * i)) & 0xFF));
}

}  // namespace

std::vector<uint8_t> TcpPacket(const Endpoint& from, const Endpoint& to, uint32_t sequence,
                               std::string_view payload) {
  // The transport part starts at byte 20. The sequence number fills bytes 24 to 27, the data
  // offset and flags sit at 32 and 33, the window at 34, and the payload starts at 40.
  std::vector<uint8_t> p = Ipv4(from, to, 6, 20 + payload.size());
  Put16(p, 20, from.port);
  Put16(p, 22, to.port);
  p[24] = static_cast<uint8_t>(sequence >> 24);
  p[25] = static_cast<uint8_t>(sequence >> 16);
  p[26] = static_cast<uint8_t>(sequence >> 8);
  p[27] = static_cast<uint8_t>(sequence);
  p[32] = 0x50;  // data offset 5 words
  p[33] = 0x18;  // PSH, ACK
  Put16(p, 34, 65535);
  if (!payload.empty()) std::memcpy(&p[40], payload.data(), payload.size());
  return p;
}

std::vector<uint8_t> UdpPacket(const Endpoint& from, const Endpoint& to, std::string_view payload) {
  std::vector<uint8_t> p = Ipv4(from, to, 17, 8 + payload.size());
  Put16(p, 20, from.port);
  Put16(p, 22, to.port);
  // The UDP length counts its own 8-byte header plus the payload. The payload starts at byte 28.
  Put16(p, 24, static_cast<uint16_t>(8 + payload.size()));
  if (!payload.empty()) std::memcpy(&p[28], payload.data(), payload.size());
  return p;
}

std::array<uint8_t, 16> Ipv6Address(const std::string& text) {
  std::array<uint8_t, 16> address{};
  // `inet_pton` returns 1 only on success, so both malformed text and an unsupported family end in
  // the exception.
  if (inet_pton(AF_INET6, text.c_str(), address.data()) != 1) {
    throw std::invalid_argument("not an IPv6 address: " + text);
  }
  return address;
}

std::vector<uint8_t> TcpSegment(uint16_t fromPort, uint16_t toPort, uint32_t sequence,
                                std::string_view payload) {
  std::vector<uint8_t> t(20 + payload.size(), 0);
  Put16(t, 0, fromPort);
  Put16(t, 2, toPort);
  // Splitting the sequence into two big-endian halves gives the same four bytes as TcpPacket
  // writes one by one.
  Put16(t, 4, static_cast<uint16_t>(sequence >> 16));
  Put16(t, 6, static_cast<uint16_t>(sequence));
  t[12] = 0x50;
  t[13] = 0x18;  // PSH, ACK
  Put16(t, 14, 65535);
  if (!payload.empty()) std::memcpy(&t[20], payload.data(), payload.size());
  return t;
}

std::vector<uint8_t> UdpDatagram(uint16_t fromPort, uint16_t toPort, std::string_view payload) {
  std::vector<uint8_t> u(8 + payload.size(), 0);
  Put16(u, 0, fromPort);
  Put16(u, 2, toPort);
  Put16(u, 4, static_cast<uint16_t>(u.size()));
  if (!payload.empty()) std::memcpy(&u[8], payload.data(), payload.size());
  return u;
}

std::vector<uint8_t> Ipv6Extension(uint8_t next, int units, int fragmentOffset) {
  if (fragmentOffset >= 0) {
    std::vector<uint8_t> f(8, 0);
    f[0] = next;
    // The offset takes the upper 13 bits and bit 0 is the more-fragments flag. An offset of 2
    // gives 0x0011.
    Put16(f, 2, static_cast<uint16_t>((fragmentOffset << 3) | 1));
    f[7] = 0x2A;  // identification
    return f;
  }
  // A length byte of `units` means 8 * (units + 1) bytes in all. With units 0 that is 8 bytes:
  // next header, length, then a PadN option whose data length of 4 covers bytes 4 to 7.
  std::vector<uint8_t> e(8 * static_cast<size_t>(units + 1), 0);
  e[0] = next;
  e[1] = static_cast<uint8_t>(units);
  e[2] = 1;  // a PadN option over the rest
  e[3] = static_cast<uint8_t>(e.size() - 4);
  return e;
}

std::vector<uint8_t> Ipv6Packet(const std::string& from, const std::string& to, uint8_t next,
                                const std::vector<uint8_t>& body, int payloadLength) {
  std::vector<uint8_t> p(40, 0);
  p[0] = 0x60;
  Put16(p, 4,
        static_cast<uint16_t>(payloadLength >= 0 ? payloadLength : static_cast<int>(body.size())));
  p[6] = next;
  p[7] = 64;
  // Both addresses are parsed before anything is copied, so bad text throws and no packet is
  // returned.
  const auto source = Ipv6Address(from);
  const auto destination = Ipv6Address(to);
  std::memcpy(&p[8], source.data(), 16);
  std::memcpy(&p[24], destination.data(), 16);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

std::vector<uint8_t> Tcp6Packet(const std::string& from, uint16_t fromPort, const std::string& to,
                                uint16_t toPort, uint32_t sequence, std::string_view payload) {
  return Ipv6Packet(from, to, 6, TcpSegment(fromPort, toPort, sequence, payload));
}

std::vector<uint8_t> EthernetFrame(const std::vector<uint8_t>& ip, uint16_t etherType) {
  std::vector<uint8_t> f(14, 0);
  // The destination address is six bytes of 0x02 and the source six of 0x04. The EtherType then
  // follows in network order.
  for (int i = 0; i < 6; ++i) f[static_cast<size_t>(i)] = 0x02;
  for (int i = 6; i < 12; ++i) f[static_cast<size_t>(i)] = 0x04;
  f[12] = static_cast<uint8_t>(etherType >> 8);
  f[13] = static_cast<uint8_t>(etherType);
  f.insert(f.end(), ip.begin(), ip.end());
  return f;
}

void WritePcap(const std::string& path, const std::vector<TimedFrame>& frames) {
  std::string out;
  // The magic number is written little-endian, which tells readers the byte order of every later
  // field.
  PutLittle32(out, 0xA1B2C3D4);
  // Major version 2 then minor version 4, each as a little-endian 16-bit value.
  out += std::string("\x02\x00\x04\x00", 4);  // version 2.4
  PutLittle32(out, 0);                        // time zone
  PutLittle32(out, 0);                        // accuracy
  PutLittle32(out, 262144);                   // snapshot length
  PutLittle32(out, 1);                        // Ethernet
  for (const TimedFrame& f : frames) {
    // Each record header holds seconds, then zero microseconds, then the captured and original
    // lengths. Both lengths are the full frame size, since nothing is cut.
    PutLittle32(out, static_cast<uint32_t>(f.seconds));
    PutLittle32(out, 0);
    PutLittle32(out, static_cast<uint32_t>(f.bytes.size()));
    PutLittle32(out, static_cast<uint32_t>(f.bytes.size()));
    out.append(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size());
  }
  // The whole file is built in memory first. A path that cannot be opened throws before anything
  // is written.
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot write " + path);
  std::fwrite(out.data(), 1, out.size(), file);
  std::fclose(file);
}

std::string Gzip(std::string_view text) {
  z_stream z{};
  // A window-bits value of 15 + 16 makes zlib write a gzip header and trailer instead of a zlib
  // wrapper.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // The bound plus a margin lets one `deflate` call with Z_FINISH reach Z_STREAM_END. Any other
  // status is treated as failure.
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&z, Z_FINISH);
  // The stream is released before the status check, so both the success and error paths free it.
  deflateEnd(&z);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  return out;
}

std::string QuietText(size_t bytes, uint32_t seed) {
  static const char* const words[] = {"garden", "window", "river",  "stone",  "paper",
                                      "little", "orange", "silver", "market", "cloud"};
  // The 12-byte prefix counts toward `bytes`. Whole words are appended until the size reaches
  // `bytes`, so the result can pass it by up to one word, a letter and a space.
  std::string text = "<html><body>";
  uint32_t x = seed;
  while (text.size() < bytes) {
    // A linear congruential step that wraps modulo 2^32, so the same seed always yields the same
    // text. Different bits of `x` pick the word and the trailing letter.
    x = x * 1103515245u + 12345u;
    text += words[(x >> 16) % 10];
    text += static_cast<char>('a' + (x >> 8) % 26);
    text += ' ';
  }
  return text;
}

std::string Chunked(std::string_view body, size_t chunkSize) {
  std::string out;
  // An empty body yields only the closing "0\r\n\r\n". The last chunk may be shorter than
  // `chunkSize`.
  for (size_t at = 0; at < body.size(); at += chunkSize) {
    const std::string_view piece = body.substr(at, chunkSize);
    char size[16];
    // Chunk sizes are in hexadecimal, so a 300-byte piece is announced as "12c".
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size;
    out += piece;
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  return out;
}

std::vector<uint8_t> BuildFrame(const TcpFrameRecipe& p) {
  // Option bytes are left zero. The header length fields below are these sizes divided by 4, so
  // ipOptions 4 gives an IPv4 first byte of 0x46, and tcpOptions 0 gives a data offset byte of
  // 0x50.
  const int ipHeader = 20 + p.ipOptions;
  const int tcpHeader = 20 + p.tcpOptions;
  const int total = ipHeader + tcpHeader + static_cast<int>(p.payload.size());
  // The Ethernet addresses stay zero. Only the EtherType 0x0800 is set.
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

TcpFrameRecipe Reply(const TcpFrameRecipe& p, const std::string& payload) {
  // Everything but addresses, ports and payload is kept, including the sequence number, protocol
  // and option sizes.
  TcpFrameRecipe r = p;
  r.source = p.destination;
  r.destination = p.source;
  r.sourcePort = p.destinationPort;
  r.destinationPort = p.sourcePort;
  r.payload = payload;
  return r;
}

}  // namespace qm::test
