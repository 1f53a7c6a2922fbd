// pcap_reader_test.cpp: the pcap reader on real captures of both formats, on hand-written
// cooked captures, and on missing, damaged and truncated files.
#include "capture_file/pcap_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/test_workspace.h"

namespace qm {
namespace {

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void Put32(std::string* s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>(v >> (8 * i)));
}

// A classic little-endian pcap file of `linkType` with one record per frame.
std::string PcapBytes(uint32_t linkType, const std::vector<std::string>& records) {
  std::string s;
  Put32(&s, 0xA1B2C3D4);
  Put32(&s, 0x00040002);  // version 2.4
  Put32(&s, 0);
  Put32(&s, 0);
  Put32(&s, 65535);
  Put32(&s, linkType);
  uint32_t seconds = 1700000000;
  for (const std::string& r : records) {
    Put32(&s, seconds++);
    Put32(&s, 250000);
    Put32(&s, static_cast<uint32_t>(r.size()));
    Put32(&s, static_cast<uint32_t>(r.size()));
    s += r;
  }
  return s;
}

const std::string kIpv4Packet(
    "\x45\x00\x00\x14\x00\x01\x00\x00\x40\x06\x00\x00\x0a\x00\x00\x01"
    "\x0a\x00\x00\x02",
    20);

TEST(PcapReaderTest, ReadsRealCapturesOfBothFormatsWhole) {
  const struct {
    const char* file;
    size_t frames;
  } cases[] = {
      {"pcap/ndpi/bittorrent.pcap", 299},
      {"pcap/ndpi/ssh.pcap", 295},            // pcapng under a .pcap name
      {"pcap/ndpi/bittorrent_utp.pcap", 92},  // pcapng under a .pcap name
      {"pcap/ndpi-pr/edonkey.pcapng", 25},
      {"pcap/ndpi/gnutella.pcap", 3905},
      {"pcap/pcap2har/http-chunked-gzip.pcap", 28},
      {"pcap/chrissanders-packets/http_espn.pcapng", 956},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const PcapFile file = ReadPcap(test::TestDataPath(c.file));
    EXPECT_TRUE(file.ok()) << file.error;
    ASSERT_EQ(file.frames.size(), c.frames);
    for (size_t i = 0; i < file.frames.size(); ++i) {
      ASSERT_EQ(file.frames[i].number, static_cast<int>(i) + 1);
      ASSERT_LE(file.frames[i].bytes.size(), file.frames[i].originalLength);
    }
  }

  // The first record of the classic file, read by hand: timestamp and bytes agree.
  const std::string raw = test::ReadFileBytes(test::TestDataPath("pcap/ndpi/bittorrent.pcap"));
  ASSERT_GT(raw.size(), 40u);
  uint32_t seconds = 0, captured = 0;
  std::memcpy(&seconds, raw.data() + 24, 4);
  std::memcpy(&captured, raw.data() + 32, 4);
  const PcapFile file = ReadPcap(test::TestDataPath("pcap/ndpi/bittorrent.pcap"));
  ASSERT_FALSE(file.frames.empty());
  EXPECT_EQ(file.frames[0].seconds, static_cast<int64_t>(seconds));
  EXPECT_EQ(file.frames[0].bytes,
            std::vector<uint8_t>(raw.begin() + 40, raw.begin() + 40 + captured));

  // Frames of a capture made with segmentation offload are longer than 1,514 bytes: kept whole.
  const PcapFile offload = ReadPcap(test::TestDataPath("pcap/pcap2har/http-chunked-gzip.pcap"));
  ASSERT_EQ(offload.frames.size(), 28u);
  EXPECT_EQ(offload.frames[7].bytes.size(), 4162u);
  EXPECT_EQ(offload.frames[7].originalLength, 4162u);

  // A frame cut by the capture's snapshot length says how long it was on the wire; this one
  // kept only 4 bytes, less than an Ethernet head.
  const PcapFile gnutella = ReadPcap(test::TestDataPath("pcap/ndpi/gnutella.pcap"));
  ASSERT_FALSE(gnutella.frames.empty());
  EXPECT_EQ(gnutella.frames[0].bytes.size(), 4u);
  EXPECT_GT(gnutella.frames[0].originalLength, 4u);
}

TEST(PcapReaderTest, CookedHeadsBecomeEthernetHeads) {
  const test::TempDir dir;
  // Linux cooked v1: packet type, ARPHRD, address length, 8 address bytes, protocol.
  const std::string sll = std::string(
                              "\x00\x04\x00\x01\x00\x06\x02\x42\xac\x11\x00\x02\x00\x00"
                              "\x08\x00",
                              16) +
                          kIpv4Packet;
  // Linux cooked v2: protocol, reserved, interface index, ARPHRD, packet type, address length,
  // 8 address bytes.
  const std::string sll2 = std::string(
                               "\x86\xdd\x00\x00\x00\x00\x00\x02\x00\x01\x04\x06"
                               "\x02\x42\xac\x11\x00\x02\x00\x00",
                               20) +
                           kIpv4Packet;
  WriteFile(dir.str() + "/sll.pcap", PcapBytes(113, {sll}));
  WriteFile(dir.str() + "/sll2.pcap", PcapBytes(276, {sll2}));
  const struct {
    const char* file;
    uint8_t etherType[2];
  } cases[] = {{"/sll.pcap", {0x08, 0x00}}, {"/sll2.pcap", {0x86, 0xDD}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const PcapFile file = ReadPcap(dir.str() + c.file);
    ASSERT_TRUE(file.ok()) << file.error;
    ASSERT_EQ(file.frames.size(), 1u);
    const PcapFrame& frame = file.frames[0];
    std::vector<uint8_t> expected(12, 0);
    expected.push_back(c.etherType[0]);
    expected.push_back(c.etherType[1]);
    expected.insert(expected.end(), kIpv4Packet.begin(), kIpv4Packet.end());
    EXPECT_EQ(frame.bytes, expected);
    EXPECT_EQ(frame.originalLength, expected.size());
    EXPECT_EQ(frame.seconds, 1700000000);
    EXPECT_EQ(frame.microseconds, 250000);
  }
}

// Captures of links without an Ethernet head: bare IP of either version, BSD loopback with its
// address family in either byte order, PPP with or without its address and control bytes and
// with its protocol in one byte or two. The EtherType comes from the link type, the family, the
// PPP protocol or the IP version; anything else gets EtherType 0 and is never analysed.
TEST(PcapReaderTest, BareIpAndLoopbackHeadsBecomeEthernetHeads) {
  const test::TempDir dir;
  std::string ipv6Packet(40, '\0');
  ipv6Packet[0] = 0x60;
  ipv6Packet[6] = 59;                                       // no next header
  const std::string le6 = std::string("\x1e\0\0\0", 4);     // AF_INET6 30, little-endian
  const std::string be6 = std::string("\0\0\0\x18", 4);     // AF_INET6 24, network order
  const std::string le4 = std::string("\x02\0\0\0", 4);     // AF_INET, little-endian
  const std::string linux6 = std::string("\x0a\0\0\0", 4);  // AF_INET6 10
  const std::string other = std::string("\x07\0\0\0", 4);
  const struct {
    uint32_t linkType;
    std::string head;
    std::string packet;
    uint16_t etherType;
  } cases[] = {{101, "", kIpv4Packet, 0x0800},
               {101, "", ipv6Packet, 0x86DD},
               {12, "", ipv6Packet, 0x86DD},
               {14, "", kIpv4Packet, 0x0800},
               {101, "", "\x50" + ipv6Packet.substr(1), 0},
               {228, "", kIpv4Packet, 0x0800},
               {229, "", ipv6Packet, 0x86DD},
               {0, le6, ipv6Packet, 0x86DD},
               {0, le4, kIpv4Packet, 0x0800},
               {0, linux6, ipv6Packet, 0x86DD},
               {108, be6, ipv6Packet, 0x86DD},
               {0, other, kIpv4Packet, 0},
               {9, std::string("\xff\x03\x00\x21", 4), kIpv4Packet, 0x0800},
               {9, std::string("\x00\x57", 2), ipv6Packet, 0x86DD},
               {9, "\x21", kIpv4Packet, 0x0800},
               {50, "\xff\x03\x57", ipv6Packet, 0x86DD},
               {9, "\xff\x03\xc0\x21", kIpv4Packet, 0}};  // a link control frame
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << n << ", link type " << c.linkType);
    const std::string path = dir.str() + "/" + std::to_string(n++) + ".pcap";
    WriteFile(path, PcapBytes(c.linkType, {c.head + c.packet}));
    const PcapFile file = ReadPcap(path);
    ASSERT_TRUE(file.ok()) << file.error;
    ASSERT_EQ(file.frames.size(), 1u);
    std::vector<uint8_t> expected(12, 0);
    expected.push_back(static_cast<uint8_t>(c.etherType >> 8));
    expected.push_back(static_cast<uint8_t>(c.etherType));
    expected.insert(expected.end(), c.packet.begin(), c.packet.end());
    EXPECT_EQ(file.frames[0].bytes, expected);
    EXPECT_EQ(file.frames[0].originalLength, expected.size());
  }
}

TEST(PcapReaderTest, ErrorsComeBackAsMessages) {
  const test::TempDir dir;
  const std::string original = test::TestDataPath("pcap/ndpi/bittorrent.pcap");
  const std::string bytes = test::ReadFileBytes(original);
  ASSERT_GT(bytes.size(), 20000u);
  // Cut in the middle of a record, and in the middle of a pcapng block.
  WriteFile(dir.str() + "/cut.pcap", bytes.substr(0, bytes.size() / 2 + 7));
  const std::string ng = test::ReadFileBytes(test::TestDataPath("pcap/ndpi/ssh.pcap"));
  WriteFile(dir.str() + "/cut-ng.pcap", ng.substr(0, ng.size() / 2 + 5));
  WriteFile(dir.str() + "/garbage.pcap", std::string(200, 'x'));
  WriteFile(dir.str() + "/empty.pcap", "");
  WriteFile(dir.str() + "/wifi.pcap", PcapBytes(105, {kIpv4Packet}));
  WriteFile(dir.str() + "/short-cooked.pcap", PcapBytes(113, {kIpv4Packet, std::string(10, '\0')}));
  WriteFile(dir.str() + "/short-loopback.pcap", PcapBytes(0, {std::string(3, '\x02')}));
  WriteFile(dir.str() + "/short-ppp.pcap", PcapBytes(9, {"\xff\x03"}));

  const struct {
    std::string file;
    const char* inMessage;
    bool someFrames;  // frames before the damage are kept
  } cases[] = {
      {"/missing.pcap", "cannot open", false},
      {"/cut.pcap", "truncated", true},
      {"/cut-ng.pcap", "truncated", true},
      {"/garbage.pcap", "cannot open", false},
      {"/empty.pcap", "cannot open", false},
      {"/wifi.pcap", "unsupported link type 105", false},
      {"/short-cooked.pcap", "frame 2: 10 bytes, shorter than its 16-byte cooked head", true},
      {"/short-loopback.pcap", "frame 1: 3 bytes, shorter than its 4-byte loopback head", false},
      {"/short-ppp.pcap", "frame 1: 2 bytes, shorter than its 4-byte PPP head", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const PcapFile file = ReadPcap(dir.str() + c.file);
    EXPECT_FALSE(file.ok());
    EXPECT_NE(file.error.find(c.inMessage), std::string::npos) << file.error;
    EXPECT_NE(file.error.find(c.file), std::string::npos) << file.error;
    EXPECT_EQ(!file.frames.empty(), c.someFrames);
  }

  // The reader stops at the first error and stays stopped.
  PcapReader reader;
  ASSERT_TRUE(reader.Open(dir.str() + "/cut.pcap"));
  PcapFrame frame;
  int result;
  while ((result = reader.Next(&frame)) == 1) {
  }
  EXPECT_EQ(result, -1);
  EXPECT_EQ(reader.Next(&frame), -1);
  PcapReader closed;
  EXPECT_EQ(closed.Next(&frame), -1);
  EXPECT_FALSE(closed.error().empty());
}

}  // namespace
}  // namespace qm
