// capture_loop_test.cpp: packets from the memory source to their verdicts.
#include "engine/source/capture_loop.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/source/memory_source.h"
#include "tests/common/engine_fixture.h"

namespace qm {
namespace {

using test::Endpoint;
using test::TcpPacket;

// Each endpoint is the fixture's Endpoint: four address bytes followed by a port.
const Endpoint kClient{{10, 0, 0, 2}, 40000};
const Endpoint kServer{{93, 184, 216, 34}, 80};

// Each test queues raw IP packets on the memory source's interface and drains them through the
// capture loop. It then reads back the verdict the source recorded under the number each packet
// was given when queued.
class CaptureLoopTest : public test::EngineTest {
 protected:
  // The base fixture is set up first. The interface queue is then started so that packets can be
  // queued on it.
  void SetUp() override {
    EngineTest::SetUp();
    source_.StartQueue(MemorySource::kInterface);
  }
  // Returns the number the source assigns to the packet, which PacketVerdict takes later. The
  // version argument is passed through as given, and every call here leaves it at 0.
  int Queue(const std::vector<uint8_t>& ip, Direction direction, int version = 0) {
    return source_.QueuePacket(ip.data(), static_cast<int>(ip.size()), direction, version);
  }
  // Returns how many packets the loop took off the interface, so tests compare it with the number
  // they queued.
  int Drain() { return DrainInterface(source_, MemorySource::kInterface); }
  MemorySource source_;
};

TEST_F(CaptureLoopTest, EveryPacketLeavesWithOneVerdict) {
  Configure(50, 1, 1, 1);  // unknown addresses are dropped: every IP packet here
  const std::vector<uint8_t> ip = TcpPacket(kClient, kServer, 1, "GET / HTTP/1.1\r\n\r\n");
  const std::vector<uint8_t> ip6 =
      test::Tcp6Packet("2001:db8::2", 40000, "2001:db8::80", 80, 1, "GET / HTTP/1.1\r\n\r\n");
  const int sentIpv4 = Queue(ip, Direction::kOut);
  // Bytes of 0x01 give a first nibble of 0, which is neither 4 nor 6. The expectations below have
  // this packet accepted even though unknown addresses are dropped.
  const int notIp = Queue(std::vector<uint8_t>(28, 1), Direction::kIn);  // version 0
  const int ipv6 = Queue(ip6, Direction::kOut);
  const int forwarded = Queue(ip, Direction::kForwarded);
  // Ten bytes of 0x45 begin like an IPv4 header but are shorter than the 20-byte fixed header.
  const int runt = Queue(std::vector<uint8_t>(10, 0x45), Direction::kIn);
  EXPECT_EQ(Drain(), 5);
  source_.StopQueue(MemorySource::kInterface);
  EXPECT_EQ(source_.PacketVerdict(sentIpv4), kPacketDropped);
  EXPECT_EQ(source_.PacketVerdict(notIp), kPacketAccepted);
  EXPECT_EQ(source_.PacketVerdict(ipv6), kPacketDropped);
  EXPECT_EQ(source_.PacketVerdict(forwarded), kPacketDropped);
  EXPECT_EQ(source_.PacketVerdict(runt), kPacketDropped);  // no addresses to know it by
  EXPECT_EQ(source_.UnexpectedVerdicts(), 0);
}

// With the fixture's default configuration, the request, its reply and an IPv6 request must all
// pass.
TEST_F(CaptureLoopTest, PassedPacketsAreAcceptedAndAnalysedOnEitherSide) {
  const std::vector<uint8_t> out = TcpPacket(kClient, kServer, 1, "GET / HTTP/1.1\r\n\r\n");
  const std::vector<uint8_t> in = TcpPacket(kServer, kClient, 1, "HTTP/1.1 200 OK\r\n\r\nhello");
  const std::vector<uint8_t> out6 =
      test::Tcp6Packet("2001:db8::2", 40000, "2001:db8::80", 80, 1, "GET / HTTP/1.1\r\n\r\n");
  const int sent = Queue(out, Direction::kOut);
  const int received = Queue(in, Direction::kIn);
  const int sent6 = Queue(out6, Direction::kOut);
  EXPECT_EQ(Drain(), 3);
  EXPECT_EQ(source_.PacketVerdict(sent), kPacketAccepted);
  EXPECT_EQ(source_.PacketVerdict(received), kPacketAccepted);
  EXPECT_EQ(source_.PacketVerdict(sent6), kPacketAccepted);
  EXPECT_EQ(source_.UnexpectedVerdicts(), 0);
  // The reply reverses the request's endpoints, so the two share one flow, and the IPv6 request
  // adds a second flow.
  EXPECT_EQ(FlowsInUse(), 2);  // the IPv6 request went through the analysis
}

TEST_F(CaptureLoopTest, SegmentationOffloadPacketIsAnalysedWhole) {
  // A packet of a capture made with segmentation offload: the status line is in its first
  // 1,500 bytes, the words that block the page only after them.
  std::string page = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html>";
  while (page.size() < 3000) page += "garden river stone ";
  // The loop above leaves at least 3,000 bytes in front of these words, well past the first 1,500.
  page += "porn fucking sexy nude hardcore porn </html>";
  // One packet of over 3,000 bytes, larger than any standard Ethernet frame.
  const int big = Queue(TcpPacket(kServer, kClient, 1, page), Direction::kIn);
  EXPECT_EQ(Drain(), 1);
  source_.StopQueue(MemorySource::kInterface);
  EXPECT_EQ(source_.PacketVerdict(big), kPacketDropped);
  // The block is recorded on the flow while its seen-byte count stays 0.
  EXPECT_EQ(FlowAt(0)->bytesSeen, 0);
  EXPECT_EQ(FlowAt(0)->contentBlocked, 1);
}

}  // namespace
}  // namespace qm
