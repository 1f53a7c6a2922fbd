// stream_copies_test.cpp: the first copies of judged client bytes, kept until acknowledged.
#include "engine/stream/stream_copies.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/common/engine_fixture.h"

namespace qm {
namespace {

class StreamCopiesTest : public test::EngineTest {
 protected:
  // A flow record of its own for each client port of 10.0.0.`host`, and a client segment view.
  FlowRecord* Flow(uint8_t host, uint16_t port) {
    packet_ = test::TcpPacket({{10, 0, 0, host}, port}, {{93, 184, 216, 34}, 80}, 1, "x");
    DecodePacket(packet_.data(), static_cast<int>(packet_.size()), &view_);
    return FindOrCreateFlow(view_, static_cast<int>(packet_.size()), &Users().unauthenticated,
                            UserSide::kNone);
  }
  int Compare(const FlowRecord* flow, uint32_t sequence, const std::string& bytes) {
    return CompareCopy(flow, sequence, reinterpret_cast<const uint8_t*>(bytes.data()),
                       static_cast<int>(bytes.size()));
  }
  void Watch(FlowRecord* flow, uint32_t sequence, const std::string& bytes, bool judged) {
    WatchCopy(flow, view_, sequence, reinterpret_cast<const uint8_t*>(bytes.data()),
              static_cast<int>(bytes.size()), judged);
  }

  std::vector<uint8_t> packet_;
  PacketView view_;
};

TEST_F(StreamCopiesTest, LaterCopiesAreComparedAcrossTheWindowsWrap) {
  const EngineGuard guard(EngineLock());
  FlowRecord* flow = Flow(2, 40000);
  const uint32_t start = 0xFFFFFFF0u - 3;   // the sequence numbers wrap inside the piece
  const uint32_t wrapAt = kCopyWindow - 5;  // and so does the window
  Watch(flow, start + wrapAt, "GET / HTTP/1.1\r\n", true);
  EXPECT_EQ(Compare(flow, start + wrapAt, "GET / HTTP/1.1\r\n"), kCopySame);
  EXPECT_EQ(Compare(flow, start + wrapAt + 4, "/ HTTP/1.1\r\nHost"), kCopySame);
  EXPECT_EQ(Compare(flow, start + wrapAt + 4, "/ HTTP/1.0\r\n"), kCopyDiffers);
  EXPECT_EQ(Compare(flow, start + wrapAt - 10, "0123456789G"), kCopySame);
  EXPECT_EQ(Compare(flow, start + wrapAt + 16, "Host: x\r\n"), kCopyNew);
  // Acknowledged bytes leave the watch; the rest are still compared.
  AcknowledgeCopies(flow, start + wrapAt + 6);
  EXPECT_EQ(Compare(flow, start + wrapAt, "xxxxxxHTTP/1.1"), kCopySame);
  EXPECT_EQ(Compare(flow, start + wrapAt, "xxxxxxHTTP/1.0"), kCopyDiffers);
  // An acknowledgement behind the watch or far beyond it changes nothing; one past its end ends
  // it and frees the slot.
  AcknowledgeCopies(flow, start);
  AcknowledgeCopies(flow, start + wrapAt + (1u << 31));
  EXPECT_EQ(CopySlotsInUse(), 1);
  AcknowledgeCopies(flow, start + wrapAt + 16);
  EXPECT_EQ(CopySlotsInUse(), 0);
  EXPECT_EQ(Compare(flow, start + wrapAt, "anything at all"), kCopyNew);
}

TEST_F(StreamCopiesTest, JudgedBytesThatCannotBeKeptLeaveNoComparison) {
  const EngineGuard guard(EngineLock());
  // A body stepped over past the window ends what is kept, without loss: only judged bytes
  // after it are lost.
  FlowRecord* upload = Flow(2, 40001);
  Watch(upload, 100, "POST / HTTP/1.1\r\n\r\n", true);
  Watch(upload, 119, std::string(kCopyWindow, 'b'), false);
  EXPECT_EQ(Compare(upload, 100, "POST"), kCopySame);
  EXPECT_EQ(Compare(upload, 119 + kCopyWindow, "GET"), kCopyNew);
  Watch(upload, 119 + kCopyWindow, "GET / HTTP/1.1\r\n", true);
  EXPECT_EQ(Compare(upload, 100, "POST"), kCopyNotKept);
  EXPECT_EQ(Compare(upload, 119 + kCopyWindow, "GET"), kCopyNotKept);
  // Once no slot is free, a client holding more windows than its share loses its own oldest,
  // never another's.
  FlowRecord* other = Flow(9, 40000);
  Watch(other, 1, "GET", true);
  std::vector<FlowRecord*> flood;
  for (int i = 0; i < kCopySlots; ++i) {
    flood.push_back(Flow(3, static_cast<uint16_t>(20000 + i)));
    Watch(flood.back(), 1, "GET", true);
  }
  EXPECT_EQ(CopySlotsInUse(), kCopySlots);
  EXPECT_EQ(Compare(other, 1, "GET"), kCopySame);
  EXPECT_EQ(Compare(flood.front(), 1, "GET"), kCopyNotKept);
  EXPECT_EQ(Compare(flood.back(), 1, "GET"), kCopySame);
}

}  // namespace
}  // namespace qm
