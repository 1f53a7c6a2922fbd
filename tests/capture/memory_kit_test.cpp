// memory_kit_test.cpp: the memory kit driven as the capture loop drives a kit: events, reads,
// verdicts, faults of the caller, oversized frames; and the event it signals.
#include "engine/capture/memory_kit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture_file/pcap_reader.h"
#include "engine/support/clock.h"
#include "tests/common/test_workspace.h"

namespace qm {
namespace {

// Fills a frame with the tag so any byte identifies it. Bytes 12 and 13 are set to 0x0800, the
// IPv4 EtherType. The default length of 60 is the Ethernet minimum without the frame check
// sequence.
std::vector<uint8_t> Frame(uint8_t tag, size_t length = 60) {
  std::vector<uint8_t> frame(length, tag);
  frame[12] = 0x08;
  frame[13] = 0x00;
  return frame;
}

// request_ names the kit's adapter and points at buffer_, so every ReadPacket fills buffer_ and
// every send hands back the frame last read.
class MemoryKitTest : public testing::Test {
 protected:
  void SetUp() override {
    request_.adapterHandle = MemoryKit::kAdapter;
    request_.buffer = &buffer_;
  }
  // Reads return 0 until the adapter is in redirect mode, as the first test shows.
  void Redirect() {
    const ADAPTER_MODE mode{MemoryKit::kAdapter, kAdapterModeRedirect};
    ASSERT_EQ(kit_.SetAdapterMode(&mode), 1);
  }
  // Returns the frame's number, counting from 1 in queue order, or a negative code for refused
  // input.
  int Queue(const std::vector<uint8_t>& frame, uint32_t flags = 0) {
    return kit_.QueueFrame(frame.data(), static_cast<int>(frame.size()), flags);
  }

  MemoryKit kit_;
  PacketBuffer buffer_{};
  ETH_REQUEST request_;
};

// The three frames are numbered 1 to 3 in the order they are queued.
TEST_F(MemoryKitTest, DrainReadsFramesInOrderAndRecordsEachVerdict) {
  KitEvent event;
  ASSERT_TRUE(event.valid());
  ASSERT_EQ(kit_.SetPacketEvent(MemoryKit::kAdapter, &event), 1);
  EXPECT_EQ(Queue(Frame(0xA1), kDeviceFlagFromStack), 1);
  EXPECT_EQ(Queue(Frame(0xA2, 100)), 2);
  EXPECT_EQ(Queue(Frame(0xA3)), 3);

  // Frames wait, unsignalled and unread, until the adapter is redirected.
  EXPECT_FALSE(event.IsSet());
  EXPECT_EQ(kit_.ReadPacket(&request_), 0);
  Redirect();
  // Redirecting signals the event for the frames already waiting. It is reset here so the later
  // check sees only the signal from a new frame.
  EXPECT_TRUE(event.IsSet());
  event.Reset();

  ASSERT_EQ(kit_.ReadPacket(&request_), 1);
  EXPECT_EQ(buffer_.deviceFlags, kDeviceFlagFromStack);
  EXPECT_EQ(buffer_.length, 60u);
  EXPECT_EQ(buffer_.frame[0], 0xA1);
  // A read frame stays in hand until a send settles it.
  EXPECT_EQ(kit_.FrameVerdict(1), kFrameInHand);
  EXPECT_EQ(kit_.SendPacketToAdapter(&request_), 1);

  ASSERT_EQ(kit_.ReadPacket(&request_), 1);  // not sent: dropped at the next read
  EXPECT_EQ(buffer_.deviceFlags, 0u);
  EXPECT_EQ(buffer_.length, 100u);
  EXPECT_EQ(buffer_.frame[99], 0xA2);

  ASSERT_EQ(kit_.ReadPacket(&request_), 1);
  EXPECT_EQ(kit_.SendPacketToMstcp(&request_), 1);
  // The queue is now empty, and frame 3 already has its verdict.
  EXPECT_EQ(kit_.ReadPacket(&request_), 0);

  EXPECT_EQ(kit_.FrameVerdict(1), kFrameSentToAdapter);
  EXPECT_EQ(kit_.FrameVerdict(2), kFrameDropped);
  EXPECT_EQ(kit_.FrameVerdict(3), kFrameSentToStack);
  EXPECT_EQ(kit_.FrameVerdict(4), kFrameUnknown);
  // DroppedFrames lists the numbers of dropped frames; only frame 2 was left unsent.
  EXPECT_EQ(kit_.DroppedFrames(), std::vector<int>{2});
  EXPECT_EQ(kit_.UnexpectedSends(), 0);
  EXPECT_EQ(kit_.ChangedSends(), 0);

  // A frame queued later signals the event again.
  EXPECT_FALSE(event.IsSet());
  Queue(Frame(0xA4));
  EXPECT_TRUE(event.IsSet());
  // Passing nullptr unregisters the event.
  EXPECT_EQ(kit_.SetPacketEvent(MemoryKit::kAdapter, nullptr), 1);
  EXPECT_FALSE(kit_.PacketEventRegistered());
}

// UnexpectedSends counts sends with no frame in hand. Here that is a send before any read, a
// second send for frame 1, and a send on an unknown adapter handle, three in all. The refused read
// on that handle does not count.
TEST_F(MemoryKitTest, FaultsOfTheCallerAreCounted) {
  Redirect();
  EXPECT_EQ(kit_.SendPacketToMstcp(&request_), 0);  // nothing read yet
  Queue(Frame(0xB1));
  Queue(Frame(0xB2));
  ASSERT_EQ(kit_.ReadPacket(&request_), 1);
  EXPECT_EQ(kit_.SendPacketToMstcp(&request_), 1);
  // The second verdict is refused, and frame 1 keeps its first one.
  EXPECT_EQ(kit_.SendPacketToAdapter(&request_), 0);  // a second verdict for the same frame
  EXPECT_EQ(kit_.FrameVerdict(1), kFrameSentToStack);
  EXPECT_EQ(kit_.UnexpectedSends(), 2);

  ASSERT_EQ(kit_.ReadPacket(&request_), 1);
  // ChangedSends counts sends whose buffer no longer matches the frame that was read.
  buffer_.frame[20] ^= 0xFF;  // the engine never changes a frame
  EXPECT_EQ(kit_.SendPacketToMstcp(&request_), 1);
  EXPECT_EQ(kit_.ChangedSends(), 1);

  // Handle 7 is not the kit's adapter.
  ETH_REQUEST other{7, &buffer_};
  EXPECT_EQ(kit_.ReadPacket(&other), 0);
  EXPECT_EQ(kit_.SendPacketToMstcp(&other), 0);
  EXPECT_EQ(kit_.UnexpectedSends(), 3);

  const uint8_t byte = 0;
  EXPECT_EQ(kit_.QueueFrame(nullptr, 60, 0), -1);
  EXPECT_EQ(kit_.QueueFrame(&byte, 0, 0), -1);
  std::vector<uint8_t> huge(MemoryKit::kMaxQueuedFrame + 1, 0);
  EXPECT_EQ(kit_.QueueFrame(huge.data(), static_cast<int>(huge.size()), 0), -2);
  // Refused frames are given no number, so only the two good frames are counted.
  EXPECT_EQ(kit_.FrameCount(), 2);
}

// The frame in hand is marked dropped, frames still queued are marked flushed, and nothing is left
// to read.
TEST_F(MemoryKitTest, FlushDiscardsQueuedFramesAndDropsTheFrameInHand) {
  Redirect();
  for (uint8_t tag = 1; tag <= 3; ++tag) Queue(Frame(tag));
  ASSERT_EQ(kit_.ReadPacket(&request_), 1);
  EXPECT_EQ(kit_.FlushAdapterPacketQueue(MemoryKit::kAdapter), 1);
  EXPECT_EQ(kit_.QueuedCount(), 0);
  EXPECT_EQ(kit_.FrameVerdict(1), kFrameDropped);
  EXPECT_EQ(kit_.FrameVerdict(2), kFrameFlushed);
  EXPECT_EQ(kit_.FrameVerdict(3), kFrameFlushed);
  EXPECT_EQ(kit_.ReadPacket(&request_), 0);
}

// The list holds the kit's one adapter while it is present and none after
// SetAdapterPresent(false). Each change of presence sets the list-change event.
TEST_F(MemoryKitTest, AdapterListDriverAndRefusedEvent) {
  TCP_AdapterList list;
  ASSERT_EQ(kit_.GetTcpipBoundAdaptersInfo(&list), 1);
  ASSERT_EQ(list.adapterCount, 1u);
  EXPECT_EQ(list.adapterHandles[0], MemoryKit::kAdapter);
  EXPECT_STREQ(reinterpret_cast<const char*>(list.adapterNames[0]), MemoryKit::kAdapterName);

  KitEvent changed;
  ASSERT_EQ(kit_.SetAdapterListChangeEvent(&changed), 1);
  kit_.SetAdapterPresent(false);
  EXPECT_TRUE(changed.IsSet());
  ASSERT_EQ(kit_.GetTcpipBoundAdaptersInfo(&list), 1);
  EXPECT_EQ(list.adapterCount, 0u);
  EXPECT_EQ(kit_.SetPacketEvent(MemoryKit::kAdapter, &changed), 0);  // no such adapter now
  changed.Reset();
  kit_.SetAdapterPresent(true);
  EXPECT_TRUE(changed.IsSet());

  KitEvent packets;
  // While refusal is on, registering a packet event fails but removing one with nullptr still
  // succeeds.
  kit_.SetPacketEventRefused(true);
  EXPECT_EQ(kit_.SetPacketEvent(MemoryKit::kAdapter, &packets), 0);
  EXPECT_EQ(kit_.SetPacketEvent(MemoryKit::kAdapter, nullptr), 1);  // removing still works
  kit_.SetDriverLoaded(false);
  EXPECT_EQ(kit_.IsDriverLoaded(), 0);

  Queue(Frame(1));
  // Reset restores the defaults: driver loaded, no frames, normal mode, no list-change event, and
  // packet events accepted again.
  kit_.Reset();
  EXPECT_EQ(kit_.IsDriverLoaded(), 1);
  EXPECT_EQ(kit_.FrameCount(), 0);
  EXPECT_EQ(kit_.AdapterMode(), kAdapterModeNormal);
  EXPECT_FALSE(kit_.ListChangeEventRegistered());
  EXPECT_EQ(kit_.SetPacketEvent(MemoryKit::kAdapter, &packets), 1);
}

// A replay of a capture made with segmentation offload: frames up to 4,162 bytes pass through
// whole, the buffer holding their first 1,514 bytes.
TEST_F(MemoryKitTest, OversizedFramesOfAReplayPassWhole) {
  const PcapFile capture = ReadPcap(test::TestDataPath("pcap/pcap2har/http-chunked-gzip.pcap"));
  ASSERT_TRUE(capture.ok()) << capture.error;
  // The kit's numbering must match the capture's frame numbers one for one.
  for (const PcapFrame& frame : capture.frames) {
    ASSERT_EQ(kit_.QueueFrame(frame.bytes.data(), static_cast<int>(frame.bytes.size()), 0),
              frame.number);
  }
  Redirect();
  int oversized = 0;
  for (const PcapFrame& frame : capture.frames) {
    SCOPED_TRACE(frame.number);
    ASSERT_EQ(kit_.ReadPacket(&request_), 1);
    // OversizedFrame returns the whole frame only when it exceeded kMaxEthernetFrame, and an empty
    // span otherwise. The buffer always holds at most kMaxEthernetFrame bytes from the start of
    // the frame.
    const std::span<const uint8_t> whole = kit_.OversizedFrame(&request_);
    if (frame.bytes.size() > static_cast<size_t>(kMaxEthernetFrame)) {
      ++oversized;
      EXPECT_EQ(buffer_.length, static_cast<uint32_t>(kMaxEthernetFrame));
      ASSERT_EQ(whole.size(), frame.bytes.size());
      EXPECT_EQ(std::memcmp(whole.data(), frame.bytes.data(), whole.size()), 0);
    } else {
      EXPECT_TRUE(whole.empty());
      EXPECT_EQ(buffer_.length, frame.bytes.size());
    }
    EXPECT_EQ(std::memcmp(buffer_.frame, frame.bytes.data(), buffer_.length), 0);
    EXPECT_EQ(kit_.SendPacketToMstcp(&request_), 1);
  }
  // Seven frames of this capture exceed kMaxEthernetFrame.
  EXPECT_EQ(oversized, 7);
  EXPECT_EQ(kit_.ReadPacket(&request_), 0);
  // Every frame was sent to the stack unchanged, so none was dropped and none counted as changed.
  EXPECT_TRUE(kit_.DroppedFrames().empty());
  EXPECT_EQ(kit_.ChangedSends(), 0);
}

TEST_F(MemoryKitTest, RecordedFramesQueueTogetherAndSetTheClockAsTheyAreRead) {
  KitEvent event;
  ASSERT_EQ(kit_.SetPacketEvent(MemoryKit::kAdapter, &event), 1);
  Redirect();
  const std::vector<uint8_t> a = Frame(0xB1);
  const std::vector<uint8_t> b = Frame(0xB2);
  const MemoryKit::RecordedFrame frames[] = {{a.data(), static_cast<int>(a.size()), 1000},
                                             {b.data(), 0, 1001},  // nothing to take
                                             {b.data(), static_cast<int>(b.size()), 1002}};
  int numbers[3] = {};
  // The batch is queued together. Each slot of numbers gets the frame's number, or -1 for the
  // zero-length entry, and the return value counts the frames actually queued.
  EXPECT_EQ(kit_.QueueRecordedFrames(frames, 3, numbers), 2);
  EXPECT_EQ(numbers[0], 1);
  EXPECT_EQ(numbers[1], -1);
  EXPECT_EQ(numbers[2], 2);
  EXPECT_TRUE(event.IsSet());

  // The clock is moved to 5 first, so 1000 after the read can only come from the frame's recorded
  // time.
  SetClockSeconds(5);
  ASSERT_EQ(kit_.ReadPacket(&request_), 1);
  EXPECT_EQ(NowSeconds(), 1000);
  EXPECT_EQ(kit_.SendPacketToMstcp(&request_), 1);
  // A waiter for the last frame is woken once that frame is settled.
  std::thread reader([&] {
    ASSERT_EQ(kit_.ReadPacket(&request_), 1);
    EXPECT_EQ(NowSeconds(), 1002);
    EXPECT_EQ(kit_.ReadPacket(&request_), 0);  // drops frame 2, nothing left
  });
  // Blocks until frame 2 has a verdict or 10 seconds pass.
  EXPECT_EQ(kit_.WaitForVerdict(2, std::chrono::seconds(10)), kFrameDropped);
  reader.join();
  int verdicts[3] = {};
  // Fills verdicts for frame numbers 1 through 3. Number 3 was never assigned, so it reads as
  // unknown.
  kit_.FrameVerdicts(1, 3, verdicts);
  EXPECT_EQ(verdicts[0], kFrameSentToStack);
  EXPECT_EQ(verdicts[1], kFrameDropped);
  EXPECT_EQ(verdicts[2], kFrameUnknown);
  // The clock is process-wide, so the system clock is restored for later tests.
  UseSystemClock();
}

// The event is manual-reset: repeated Set calls leave it set, and only Reset clears it.
TEST(KitEventTest, ManualResetAndAttachedDescriptors) {
  KitEvent event;
  ASSERT_TRUE(event.valid());
  EXPECT_FALSE(event.IsSet());
  event.Set();
  event.Set();
  EXPECT_TRUE(event.IsSet());
  EXPECT_TRUE(event.IsSet());  // stays set until reset
  event.Reset();
  EXPECT_FALSE(event.IsSet());
  event.Reset();  // resetting a clear event changes nothing
  EXPECT_FALSE(event.IsSet());

  // An attached descriptor signals while it is readable, whatever Reset does.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // Attaching the same descriptor a second time returns 0.
  ASSERT_EQ(event.Attach(pipeFds[0]), 1);
  EXPECT_EQ(event.Attach(pipeFds[0]), 0);
  EXPECT_FALSE(event.IsSet());
  ASSERT_EQ(write(pipeFds[1], "x", 1), 1);
  EXPECT_TRUE(event.IsSet());
  event.Reset();
  // Reset cannot clear the event while the pipe still holds a byte; reading the byte clears it.
  EXPECT_TRUE(event.IsSet());
  char byte;
  ASSERT_EQ(read(pipeFds[0], &byte, 1), 1);
  EXPECT_FALSE(event.IsSet());
  // Detach succeeds once and then returns 0 for the descriptor it no longer holds.
  EXPECT_EQ(event.Detach(pipeFds[0]), 1);
  EXPECT_EQ(event.Detach(pipeFds[0]), 0);
  close(pipeFds[0]);
  close(pipeFds[1]);
}

}  // namespace
}  // namespace qm
