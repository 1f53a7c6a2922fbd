// capture_loop_test.cpp: frames from the memory kit to their verdicts.
#include "engine/capture/capture_loop.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/capture/memory_kit.h"
#include "tests/common/engine_fixture.h"

namespace qm {
namespace {

using test::Endpoint;
using test::EthernetFrame;
using test::TcpPacket;

const Endpoint kClient{{10, 0, 0, 2}, 40000};
const Endpoint kServer{{93, 184, 216, 34}, 80};

class CaptureLoopTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    const ADAPTER_MODE redirect{MemoryKit::kAdapter, kAdapterModeRedirect};
    kit_.SetAdapterMode(&redirect);
  }
  int Queue(const std::vector<uint8_t>& frame, uint32_t flags) {
    return kit_.QueueFrame(frame.data(), static_cast<int>(frame.size()), flags);
  }
  MemoryKit kit_;
  PacketBuffer buffer_{};
  ETH_REQUEST request_{MemoryKit::kAdapter, &buffer_};
};

TEST_F(CaptureLoopTest, EveryFrameLeavesWithOneVerdictInItsOwnDirection) {
  Configure(50, 1, 1, 1);  // unknown addresses are dropped: every IP frame here
  const std::vector<uint8_t> ip = TcpPacket(kClient, kServer, 1, "GET / HTTP/1.1\r\n\r\n");
  const std::vector<uint8_t> ip6 =
      test::Tcp6Packet("2001:db8::2", 40000, "2001:db8::80", 80, 1, "GET / HTTP/1.1\r\n\r\n");
  const int sentIpv4 = Queue(EthernetFrame(ip), kDeviceFlagFromStack);
  const int arp = Queue(EthernetFrame(std::vector<uint8_t>(28, 1), 0x0806), 0);
  const int ipv6 = Queue(EthernetFrame(ip6, 0x86DD), kDeviceFlagFromStack);
  const int vlan = Queue(EthernetFrame(ip6, 0x8100), kDeviceFlagFromStack);
  const int runt = Queue(std::vector<uint8_t>(10, 0), 0);
  EXPECT_EQ(DrainAdapter(kit_, &request_), 5);
  kit_.FlushAdapterPacketQueue(MemoryKit::kAdapter);
  EXPECT_EQ(kit_.FrameVerdict(sentIpv4), kFrameDropped);
  EXPECT_EQ(kit_.FrameVerdict(arp), kFrameSentToStack);
  EXPECT_EQ(kit_.FrameVerdict(ipv6), kFrameDropped);
  EXPECT_EQ(kit_.FrameVerdict(vlan), kFrameSentToAdapter);
  EXPECT_EQ(kit_.FrameVerdict(runt), kFrameSentToStack);
  EXPECT_EQ(kit_.UnexpectedSends(), 0);
  EXPECT_EQ(kit_.ChangedSends(), 0);
}

TEST_F(CaptureLoopTest, PassedIpFramesGoBackTheWayTheyCame) {
  const std::vector<uint8_t> out = TcpPacket(kClient, kServer, 1, "GET / HTTP/1.1\r\n\r\n");
  const std::vector<uint8_t> in = TcpPacket(kServer, kClient, 1, "HTTP/1.1 200 OK\r\n\r\nhello");
  const std::vector<uint8_t> out6 =
      test::Tcp6Packet("2001:db8::2", 40000, "2001:db8::80", 80, 1, "GET / HTTP/1.1\r\n\r\n");
  const int sent = Queue(EthernetFrame(out), kDeviceFlagFromStack);
  const int received = Queue(EthernetFrame(in), 0);
  const int sent6 = Queue(EthernetFrame(out6, 0x86DD), kDeviceFlagFromStack);
  EXPECT_EQ(DrainAdapter(kit_, &request_), 3);
  EXPECT_EQ(kit_.FrameVerdict(sent), kFrameSentToAdapter);
  EXPECT_EQ(kit_.FrameVerdict(received), kFrameSentToStack);
  EXPECT_EQ(kit_.FrameVerdict(sent6), kFrameSentToAdapter);
  EXPECT_EQ(FlowsInUse(), 2);  // the IPv6 request went through the analysis
}

TEST_F(CaptureLoopTest, OversizedFrameIsAnalysedWhole) {
  // A segment of a capture made with segmentation offload: the request line is in the first
  // 1,514 bytes, the words that block the page only after them.
  std::string page = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html>";
  while (page.size() < 3000) page += "garden river stone ";
  page += "porn fucking sexy nude hardcore porn </html>";
  const int big = Queue(EthernetFrame(TcpPacket(kServer, kClient, 1, page)), 0);
  EXPECT_EQ(DrainAdapter(kit_, &request_), 1);
  kit_.FlushAdapterPacketQueue(MemoryKit::kAdapter);
  EXPECT_EQ(kit_.FrameVerdict(big), kFrameDropped);
  EXPECT_EQ(FlowAt(0)->bytesSeen, 0);
  EXPECT_EQ(FlowAt(0)->contentBlocked, 1);
}

}  // namespace
}  // namespace qm
