// frame_decode_test.cpp: header fields, options, lengths and truncated packets.
#include "engine/support/frame_decode.h"

#include <gtest/gtest.h>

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
    test::TcpFrameSpec segment;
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
  test::TcpFrameSpec segment;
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
  test::TcpFrameSpec segment;
  segment.ipOptions = 8;
  segment.tcpOptions = 12;
  const std::vector<uint8_t> full = test::BuildFrame(segment);
  const int fullLength = static_cast<int>(full.size()) - 14;  // 60
  // Each cut copies exactly the kept bytes into a buffer of that size, so a read past them
  // is caught by the address sanitizer.
  const struct { int length; int result; } cases[] = {
      {0, kDecodeNoIpv4Header},  {19, kDecodeNoIpv4Header}, {20, kDecodeNoIpv4Header},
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
  test::TcpFrameSpec segment;
  segment.payload = "hello";
  std::vector<uint8_t> frame = test::BuildFrame(segment);
  uint8_t* ip = frame.data() + 14;
  const int L = static_cast<int>(frame.size()) - 14;
  PacketView p;
  ip[9] = 17;  // UDP
  EXPECT_EQ(DecodePacket(ip, L, &p), kDecodeNotTcp);
  EXPECT_EQ(p.sourceAddress, ip + 12);
  ip[9] = 6;
  ip[0] = 0x44;  // IPv4 header length 16: impossible
  EXPECT_EQ(DecodePacket(ip, L, &p), kDecodeNoIpv4Header);
  ip[0] = 0x45;
  ip[20 + 12] = 0x30;  // TCP header length 12: impossible
  EXPECT_EQ(DecodePacket(ip, L, &p), kDecodeTruncatedTcp);
}

}  // namespace
}  // namespace qm
