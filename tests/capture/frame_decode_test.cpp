// frame_decode_test.cpp: header fields, options, lengths and truncated packets.
#include "engine/packet/frame_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/common/packet_builder.h"

namespace qm {
namespace {

TEST(FrameDecodeTest, ReadsFieldsAndLengthsHonouringOptions) {
  const struct {
    int ipOptions;
    int tcpOptions;
    int payload;
  } cases[] = {{0, 0, 0}, {0, 0, 5}, {8, 0, 5}, {0, 12, 7}, {40, 40, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ipOptions << "/" << c.tcpOptions << "/" << c.payload);
    test::TcpFrameRecipe segment;
    segment.ipOptions = c.ipOptions;
    segment.tcpOptions = c.tcpOptions;
    segment.sequence = 0x01020304;
    segment.payload = std::string(static_cast<size_t>(c.payload), 'x');
    const std::vector<uint8_t> frame = test::BuildFrame(segment);
    ASSERT_EQ(FrameEtherType(frame.data(), static_cast<int>(frame.size())), kEtherTypeIpv4);
    PacketView p;
    const int L = static_cast<int>(frame.size()) - kEthernetHeaderLength;
    ASSERT_EQ(DecodePacket(frame.data() + kEthernetHeaderLength, L, &p), kDecodeOk);
    EXPECT_EQ(p.headerTotal, 40 + c.ipOptions + c.tcpOptions);
    EXPECT_EQ(p.payloadLength, c.payload);
    EXPECT_EQ(p.sequence, 0x01020304u);
    EXPECT_EQ(p.sourceAddress[0], 10);
    EXPECT_EQ(ReadBigEndian16(p.destinationPort), 80);
    EXPECT_EQ(p.totalLength, L);
  }
}

TEST(FrameDecodeTest, EthernetPaddingCountsAsPayload) {
  test::TcpFrameRecipe segment;
  std::vector<uint8_t> frame = test::BuildFrame(segment);
  ASSERT_EQ(frame.size(), 54u);
  PacketView p;
  ASSERT_EQ(DecodePacket(frame.data() + 14, 40, &p), kDecodeOk);
  EXPECT_EQ(p.payloadLength, 0);
  frame.resize(60, 0);  // padded to the Ethernet minimum
  ASSERT_EQ(DecodePacket(frame.data() + 14, 46, &p), kDecodeOk);
  EXPECT_EQ(p.payloadLength, 6);
  EXPECT_EQ(p.totalLength, 40);
}

TEST(FrameDecodeTest, TruncatedHeadersAreNeverReadPastTheCapturedBytes) {
  test::TcpFrameRecipe segment;
  segment.ipOptions = 8;
  segment.tcpOptions = 12;
  const std::vector<uint8_t> full = test::BuildFrame(segment);
  const int fullLength = static_cast<int>(full.size()) - 14;  // 60
  // Each cut copies exactly the kept bytes into a buffer of that size, so a read past them
  // is caught by the address sanitizer.
  const struct {
    int length;
    int result;
  } cases[] = {{0, kDecodeNoIpv4Header},  {19, kDecodeNoIpv4Header}, {20, kDecodeNoIpv4Header},
               {27, kDecodeNoIpv4Header}, {28, kDecodeTruncatedTcp}, {47, kDecodeTruncatedTcp},
               {48, kDecodeTruncatedTcp}, {59, kDecodeTruncatedTcp}, {fullLength, kDecodeOk}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<uint8_t> cut(full.begin() + 14, full.begin() + 14 + c.length);
    PacketView p;
    EXPECT_EQ(DecodePacket(cut.empty() ? nullptr : cut.data(), c.length, &p), c.result);
    EXPECT_FALSE(p.tcp && c.result != kDecodeOk);
  }
  EXPECT_EQ(FrameEtherType(full.data(), 13), 0);
}

TEST(FrameDecodeTest, OtherProtocolsAndBadHeaderLengthsHaveNoTcpFields) {
  test::TcpFrameRecipe segment;
  segment.payload = "hello";
  std::vector<uint8_t> frame = test::BuildFrame(segment);
  uint8_t* ip = frame.data() + 14;
  const int L = static_cast<int>(frame.size()) - 14;
  PacketView p;
  ip[9] = 1;  // ICMP
  EXPECT_EQ(DecodePacket(ip, L, &p), kDecodeOtherProtocol);
  EXPECT_EQ(p.sourceAddress, ip + 12);
  EXPECT_FALSE(p.tcp || p.udp);
  EXPECT_EQ(p.sourcePort, nullptr);
  ip[9] = 6;
  ip[0] = 0x44;  // IPv4 header length 16: impossible
  EXPECT_EQ(DecodePacket(ip, L, &p), kDecodeNoIpv4Header);
  ip[0] = 0x45;
  ip[20 + 12] = 0x30;  // TCP header length 12: impossible
  EXPECT_EQ(DecodePacket(ip, L, &p), kDecodeTruncatedTcp);
}

// UDP over both versions: the datagram ends at its own length field, so Ethernet padding (or
// bytes past it) is not payload; lengths below the header are refused.
TEST(FrameDecodeTest, UdpPayloadEndsAtItsLengthField) {
  const test::Endpoint from{{10, 0, 0, 7}, 5353}, to{{192, 0, 2, 53}, 443};
  std::vector<uint8_t> v4 = test::UdpPacket(from, to, "quic");
  v4.resize(v4.size() + 10, 0);  // padding
  std::vector<uint8_t> v6 =
      test::Ipv6Packet("2001:db8::7", "2001:db8::53", 17, test::UdpDatagram(5353, 443, "quic"));
  for (const auto& [version, bytes] : {std::pair{4, v4}, std::pair{6, v6}}) {
    SCOPED_TRACE(version);
    std::vector<uint8_t> ip = bytes;
    const int L = static_cast<int>(ip.size());
    const int udp = version == 4 ? 20 : 40;
    PacketView p;
    ASSERT_EQ(DecodeIpPacket(version, ip.data(), L, &p), kDecodeOk);
    EXPECT_TRUE(p.udp);
    EXPECT_FALSE(p.tcp);
    EXPECT_EQ(p.headerTotal, udp + 8);
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(p.payload), static_cast<size_t>(p.payloadLength)),
        "quic");
    EXPECT_EQ(ReadBigEndian16(p.sourcePort), 5353);
    EXPECT_EQ(ReadBigEndian16(p.destinationPort), 443);
    const struct {
      int udpLength;
      int result;
      int payload;
    } cases[] = {{8, kDecodeOk, 0},
                 {7, kDecodeTruncatedUdp, 0},
                 {0, kDecodeTruncatedUdp, 0},
                 {400, kDecodeOk, 4}};  // a length past the capture: the captured bytes
    for (const auto& c : cases) {
      SCOPED_TRACE(c.udpLength);
      ip[static_cast<size_t>(udp + 4)] = static_cast<uint8_t>(c.udpLength >> 8);
      ip[static_cast<size_t>(udp + 5)] = static_cast<uint8_t>(c.udpLength);
      ASSERT_EQ(DecodeIpPacket(version, ip.data(), udp + 12, &p), c.result);
      EXPECT_EQ(p.payloadLength, c.payload);
    }
    EXPECT_EQ(DecodeIpPacket(version, ip.data(), udp + 7, &p), kDecodeTruncatedUdp);
  }
}

// IPv6 extension-header chains: each header is stepped over whole, the transport header
// follows the last one, and the payload starts after it.
TEST(FrameDecodeTest, Ipv6WalksExtensionHeaderChains) {
  using E = std::vector<uint8_t>;
  auto join = [](std::initializer_list<E> parts) {
    E all;
    for (const E& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const E tcp = test::TcpSegment(40000, 80, 0x01020304, "GET / HTTP/1.1\r\n");
  const struct {
    const char* name;
    uint8_t first;
    E body;
    int extensions;
  } cases[] = {
      {"none", 6, tcp, 0},
      {"hop-by-hop", 0, join({test::Ipv6Extension(6), tcp}), 8},
      {"hop-by-hop, routing, destination options", 0,
       join({test::Ipv6Extension(43), test::Ipv6Extension(60, 1), test::Ipv6Extension(6, 2), tcp}),
       8 + 16 + 24},
      {"first fragment", 44, join({test::Ipv6Extension(6, 0, 0), tcp}), 8},
      {"destination options, fragment", 60,
       join({test::Ipv6Extension(44), test::Ipv6Extension(6, 0, 0), tcp}), 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> ip =
        test::Ipv6Packet("2001:db8::7", "2001:db8:0:1::80", c.first, c.body);
    PacketView p;
    ASSERT_EQ(DecodeIpv6Packet(ip.data(), static_cast<int>(ip.size()), &p), kDecodeOk);
    EXPECT_EQ(p.ipVersion, 6);
    EXPECT_EQ(p.ipHeaderLength, 40 + c.extensions);
    EXPECT_EQ(p.protocol, 6);
    EXPECT_TRUE(p.tcp);
    EXPECT_EQ(p.addressLength, 16);
    EXPECT_EQ(p.sourceAddress, ip.data() + 8);
    EXPECT_EQ(p.destinationAddress[7], 1);
    EXPECT_EQ(ReadBigEndian16(p.sourcePort), 40000);
    EXPECT_EQ(p.sequence, 0x01020304u);
    EXPECT_EQ(p.headerTotal, 60 + c.extensions);
    EXPECT_EQ(p.payloadLength, 16);
    EXPECT_EQ(p.totalLength, static_cast<int>(ip.size()));
  }
}

// Every length is checked before a byte is read: the payload length bounds the walk like the
// captured length does, a chain longer than the walk's limit is refused, and a payload length
// of 0 means a jumbogram only ahead of a hop-by-hop header.
TEST(FrameDecodeTest, Ipv6LengthsAndChainsAreBounded) {
  using E = std::vector<uint8_t>;
  const E tcp = test::TcpSegment(40000, 80, 7, "data");
  E chain;  // hop-by-hop, then destination options of 2 units, then TCP: 8 + 24 + 24 bytes
  for (const E& part : {test::Ipv6Extension(60), test::Ipv6Extension(6, 2), tcp}) {
    chain.insert(chain.end(), part.begin(), part.end());
  }
  const std::vector<uint8_t> full = test::Ipv6Packet("2001:db8::7", "2001:db8::80", 0, chain);
  const int fullLength = static_cast<int>(full.size());  // 40 + 8 + 24 + 24 = 96
  // Captures cut short; each cut is copied into a buffer of exactly its size.
  const struct {
    int length;
    int result;
  } cuts[] = {{0, kDecodeNoIpv6Header},        {39, kDecodeNoIpv6Header},
              {40, kDecodeTruncatedExtension}, {41, kDecodeTruncatedExtension},
              {47, kDecodeTruncatedExtension}, {48, kDecodeTruncatedExtension},
              {71, kDecodeTruncatedExtension}, {72, kDecodeTruncatedTcp},
              {91, kDecodeTruncatedTcp},       {92, kDecodeOk},
              {fullLength, kDecodeOk}};
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.length);
    std::vector<uint8_t> cut(full.begin(), full.begin() + c.length);
    PacketView p;
    EXPECT_EQ(DecodeIpv6Packet(cut.empty() ? nullptr : cut.data(), c.length, &p), c.result);
    EXPECT_FALSE(p.tcp && c.result != kDecodeOk);
  }
  // The same bounds from the payload length field, the whole packet captured.
  const struct {
    int payloadLength;
    int result;
    int totalLength;
  } fields[] = {{7, kDecodeTruncatedExtension, 47},
                {31, kDecodeTruncatedExtension, 71},
                {51, kDecodeTruncatedTcp, 91},
                {52, kDecodeOk, 92},
                {0, kDecodeOk, fullLength},  // a jumbogram: the first header is hop-by-hop
                {500, kDecodeOk, 540}};      // longer than captured: the capture ends it
  for (const auto& c : fields) {
    SCOPED_TRACE(c.payloadLength);
    std::vector<uint8_t> ip =
        test::Ipv6Packet("2001:db8::7", "2001:db8::80", 0, chain, c.payloadLength);
    PacketView p;
    EXPECT_EQ(DecodeIpv6Packet(ip.data(), fullLength, &p), c.result);
    EXPECT_EQ(p.totalLength, c.totalLength);
    if (c.result == kDecodeOk) {
      EXPECT_EQ(p.payloadLength, 4);  // L - H, as for IPv4
    }
  }
  // A payload length of 0 without a hop-by-hop header leaves nothing after the fixed header.
  std::vector<uint8_t> bare = test::Ipv6Packet("2001:db8::7", "2001:db8::80", 6, tcp, 0);
  PacketView p;
  EXPECT_EQ(DecodeIpv6Packet(bare.data(), static_cast<int>(bare.size()), &p), kDecodeTruncatedTcp);
  // Eight extension headers are walked; a ninth is refused.
  for (const int count : {8, 9}) {
    SCOPED_TRACE(count);
    E body;
    for (int i = 0; i < count; ++i) {
      const E e = test::Ipv6Extension(i + 1 < count ? 60 : 6);
      body.insert(body.end(), e.begin(), e.end());
    }
    body.insert(body.end(), tcp.begin(), tcp.end());
    const std::vector<uint8_t> ip = test::Ipv6Packet("2001:db8::7", "2001:db8::80", 60, body);
    EXPECT_EQ(DecodeIpv6Packet(ip.data(), static_cast<int>(ip.size()), &p),
              count == 8 ? kDecodeOk : kDecodeTooManyExtensions);
  }
  // Other next headers end the walk as the protocol: ICMPv6, no next header.
  for (const uint8_t next : {58, 59}) {
    const std::vector<uint8_t> ip = test::Ipv6Packet("2001:db8::7", "2001:db8::80", next, tcp);
    EXPECT_EQ(DecodeIpv6Packet(ip.data(), static_cast<int>(ip.size()), &p), kDecodeOtherProtocol);
    EXPECT_EQ(p.protocol, next);
    EXPECT_EQ(p.sourceAddress, ip.data() + 8);
  }
}

// A later fragment is read as the IPv4 decoder reads one: the fragment header is stepped over
// and the bytes after it are taken as the transport header.
TEST(FrameDecodeTest, Ipv6FragmentOffsetIsNotExamined) {
  std::vector<uint8_t> body = test::Ipv6Extension(6, 0, 185);  // offset 1,480 bytes
  const std::vector<uint8_t> rest = test::TcpSegment(1, 2, 3, "continued bytes");
  body.insert(body.end(), rest.begin(), rest.end());
  const std::vector<uint8_t> ip = test::Ipv6Packet("2001:db8::7", "2001:db8::80", 44, body);
  PacketView p;
  ASSERT_EQ(DecodeIpv6Packet(ip.data(), static_cast<int>(ip.size()), &p), kDecodeOk);
  EXPECT_EQ(p.headerTotal, 40 + 8 + 20);
  EXPECT_EQ(ReadBigEndian16(p.destinationPort), 2);
}

}  // namespace
}  // namespace qm
