// memory_source_test.cpp: the memory source driven as the capture loop drives a source:
// events, reads, verdicts, faults of the caller, packets of a replay whole; and the event it
// signals.
#include "engine/source/memory_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture_file/pcap_reader.h"
#include "engine/packet/frame_decode.h"
#include "engine/support/clock.h"
#include "tests/common/test_workspace.h"

namespace qm {
namespace {

// An IPv4-looking packet of `length` bytes, every byte after the first `tag`.
std::vector<uint8_t> Packet(uint8_t tag, size_t length = 60) {
  // The first byte 0x45 makes the IP version nibble 4, which is why packet_.version reads 4. Every
  // other byte is `tag`, so a byte at any offset tells which packet was read.
  std::vector<uint8_t> packet(length, tag);
  packet[0] = 0x45;
  return packet;
}

// Queue passes on what QueuePacket returns: the packet's number, counted from 1 in queue order, or
// a negative code when the input is refused.
class MemorySourceTest : public testing::Test {
 protected:
  void Start() { ASSERT_EQ(source_.StartQueue(MemorySource::kInterface), 1); }
  int Queue(const std::vector<uint8_t>& ip, Direction direction = Direction::kIn) {
    return source_.QueuePacket(ip.data(), static_cast<int>(ip.size()), direction);
  }
  // Returns 1 when a packet was read into packet_, and 0 when none could be read.
  int Next() { return source_.NextPacket(MemorySource::kInterface, &packet_); }

  MemorySource source_;
  SourcePacket packet_;
};

TEST_F(MemorySourceTest, DrainReadsPacketsInOrderAndRecordsEachVerdict) {
  SourceEvent event;
  ASSERT_TRUE(event.valid());
  ASSERT_EQ(source_.SetPacketEvent(MemorySource::kInterface, &event), 1);
  EXPECT_EQ(Queue(Packet(0xA1), Direction::kOut), 1);
  EXPECT_EQ(Queue(Packet(0xA2, 100)), 2);
  EXPECT_EQ(Queue(Packet(0xA3), Direction::kForwarded), 3);
  EXPECT_EQ(Queue(Packet(0xA4)), 4);
  // Setting the first byte to 0x60 makes the version nibble 6, so this fifth packet reads back
  // with version 6.
  std::vector<uint8_t> v6 = Packet(0xA5);
  v6[0] = 0x60;
  EXPECT_EQ(Queue(v6), 5);

  // Packets wait, unsignalled and unread, until the interface's queue starts.
  EXPECT_FALSE(event.IsSet());
  // Before StartQueue the queued packets stay put: Next returns 0 and the event stays clear.
  EXPECT_EQ(Next(), 0);
  Start();
  // Starting with packets waiting sets the event. It is reset next so that the check after the
  // last read shows that reads alone do not set it again.
  EXPECT_TRUE(event.IsSet());
  event.Reset();

  ASSERT_EQ(Next(), 1);
  EXPECT_EQ(packet_.direction, Direction::kOut);
  EXPECT_EQ(packet_.hook, NetfilterHook::kOutput);
  EXPECT_EQ(packet_.interface, MemorySource::kInterface);
  EXPECT_EQ(packet_.version, 4);
  EXPECT_EQ(packet_.length, 60);
  EXPECT_EQ(packet_.ip[1], 0xA1);
  // Once read and before any verdict, a packet's state is kPacketInHand.
  EXPECT_EQ(source_.PacketVerdict(1), kPacketInHand);
  EXPECT_EQ(source_.Accept(MemorySource::kInterface), 1);

  ASSERT_EQ(Next(), 1);  // no verdict: dropped at the next read
  EXPECT_EQ(packet_.direction, Direction::kIn);
  EXPECT_EQ(packet_.hook, NetfilterHook::kInput);
  EXPECT_EQ(packet_.length, 100);
  EXPECT_EQ(packet_.ip[99], 0xA2);

  // This read settles packet 2, which had no verdict, as dropped. Packet 3 is then dropped by an
  // explicit Drop.
  ASSERT_EQ(Next(), 1);
  EXPECT_EQ(packet_.direction, Direction::kForwarded);
  EXPECT_EQ(packet_.hook, NetfilterHook::kForward);
  EXPECT_EQ(source_.Drop(MemorySource::kInterface), 1);

  ASSERT_EQ(Next(), 1);
  // The 40-byte replacement is recorded against packet 4 and comes back whole from Replacement(4).
  const std::vector<uint8_t> replacement = Packet(0xEE, 40);
  EXPECT_EQ(source_.Replace(MemorySource::kInterface, replacement.data(),
                            static_cast<int>(replacement.size())),
            1);

  ASSERT_EQ(Next(), 1);
  EXPECT_EQ(packet_.version, 6);
  EXPECT_EQ(source_.Accept(MemorySource::kInterface), 1);
  // All five packets have been read, so the queue is empty and Next returns 0.
  EXPECT_EQ(Next(), 0);

  EXPECT_EQ(source_.PacketVerdict(1), kPacketAccepted);
  EXPECT_EQ(source_.PacketVerdict(2), kPacketDropped);
  EXPECT_EQ(source_.PacketVerdict(3), kPacketDropped);
  EXPECT_EQ(source_.PacketVerdict(4), kPacketReplaced);
  EXPECT_EQ(source_.Replacement(4), replacement);
  EXPECT_TRUE(source_.Replacement(1).empty());
  EXPECT_EQ(source_.PacketVerdict(5), kPacketAccepted);
  // Number 6 has not been queued yet, so its state is kPacketUnknown.
  EXPECT_EQ(source_.PacketVerdict(6), kPacketUnknown);
  // Only drops are listed, in number order: 2 (no verdict) and 3 (Drop). The replaced packet 4 is
  // not among them.
  EXPECT_EQ(source_.DroppedPackets(), (std::vector<int>{2, 3}));
  EXPECT_EQ(source_.UnexpectedVerdicts(), 0);

  // A packet queued later signals the event again.
  EXPECT_FALSE(event.IsSet());
  // This packet takes number 6. Queueing it sets the event even though the queue was already
  // started.
  Queue(Packet(0xA6));
  EXPECT_TRUE(event.IsSet());
  // Passing nullptr removes the registered event, and that call succeeds.
  EXPECT_EQ(source_.SetPacketEvent(MemorySource::kInterface, nullptr), 1);
  EXPECT_FALSE(source_.PacketEventRegistered());
}

// Three verdicts count as unexpected here: an Accept with nothing in hand, then a Drop and a
// Replace after packet 1 was already accepted. The first verdict stands.
TEST_F(MemorySourceTest, FaultsOfTheCallerAreCounted) {
  Start();
  EXPECT_EQ(source_.Accept(MemorySource::kInterface), 0);  // nothing read yet
  Queue(Packet(0xB1));
  ASSERT_EQ(Next(), 1);
  EXPECT_EQ(source_.Accept(MemorySource::kInterface), 1);
  EXPECT_EQ(source_.Drop(MemorySource::kInterface), 0);  // a second verdict for the same packet
  const uint8_t byte = 0x45;
  EXPECT_EQ(source_.Replace(MemorySource::kInterface, &byte, 1), 0);
  EXPECT_EQ(source_.PacketVerdict(1), kPacketAccepted);
  EXPECT_EQ(source_.UnexpectedVerdicts(), 3);

  // The two calls on unknown interface 7 both return 0 and together raise the count from 3 to 4.
  EXPECT_EQ(source_.NextPacket(7, &packet_), 0);
  EXPECT_EQ(source_.Accept(7), 0);
  EXPECT_EQ(source_.UnexpectedVerdicts(), 4);

  // Refused input returns a distinct code: -1 for null data or zero length, -2 for one byte over
  // kMaxQueuedPacket, -4 for an unknown interface. No refused call takes a number, so PacketCount
  // stays 1.
  EXPECT_EQ(source_.QueuePacket(nullptr, 60, Direction::kIn), -1);
  EXPECT_EQ(source_.QueuePacket(&byte, 0, Direction::kIn), -1);
  std::vector<uint8_t> huge(MemorySource::kMaxQueuedPacket + 1, 0x45);
  EXPECT_EQ(source_.QueuePacket(huge.data(), static_cast<int>(huge.size()), Direction::kIn), -2);
  EXPECT_EQ(source_.QueuePacketOn(9, &byte, 1, Direction::kIn), -4);
  EXPECT_EQ(source_.PacketCount(), 1);
}

// Stopping settles every packet: the one in hand (1) becomes dropped, and those never read (2, 3)
// become flushed.
TEST_F(MemorySourceTest, StopDiscardsQueuedPacketsAndDropsThePacketInHand) {
  Start();
  for (uint8_t tag = 1; tag <= 3; ++tag) Queue(Packet(tag));
  ASSERT_EQ(Next(), 1);
  EXPECT_EQ(source_.StopQueue(MemorySource::kInterface), 1);
  EXPECT_FALSE(source_.Queueing());
  EXPECT_EQ(source_.QueuedCount(), 0);
  EXPECT_EQ(source_.PacketVerdict(1), kPacketDropped);
  EXPECT_EQ(source_.PacketVerdict(2), kPacketFlushed);
  EXPECT_EQ(source_.PacketVerdict(3), kPacketFlushed);
  EXPECT_EQ(Next(), 0);
}

// The memory source lists exactly one interface, MemorySource::kInterface, named "memory0".
TEST_F(MemorySourceTest, InterfaceListReadinessAndRefusedEvent) {
  InterfaceList list;
  ASSERT_EQ(source_.ListInterfaces(&list), 1);
  ASSERT_EQ(list.count, 1u);
  EXPECT_EQ(list.indexes[0], MemorySource::kInterface);
  EXPECT_STREQ(list.names[0], "memory0");

  SourceEvent changed;
  ASSERT_EQ(source_.SetInterfaceChangeEvent(&changed), 1);
  // Marking the interface absent sets the change event and empties the list. While absent, both
  // SetPacketEvent and StartQueue refuse it.
  source_.SetInterfacePresent(false);
  EXPECT_TRUE(changed.IsSet());
  ASSERT_EQ(source_.ListInterfaces(&list), 1);
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(source_.SetPacketEvent(MemorySource::kInterface, &changed), 0);  // not listed now
  EXPECT_EQ(source_.StartQueue(MemorySource::kInterface), 0);
  // The event is cleared so the next check shows that the interface coming back also signals.
  changed.Reset();
  source_.SetInterfacePresent(true);
  EXPECT_TRUE(changed.IsSet());

  SourceEvent packets;
  // With the event refused, adding an event fails, but removing one with nullptr still returns 1.
  source_.SetPacketEventRefused(true);
  EXPECT_EQ(source_.SetPacketEvent(MemorySource::kInterface, &packets), 0);
  EXPECT_EQ(source_.SetPacketEvent(MemorySource::kInterface, nullptr), 1);  // removing still works
  source_.SetReady(false);
  EXPECT_FALSE(source_.Ready());

  Queue(Packet(1));
  // Reset makes the source ready again, empties its packets, stops queueing and forgets the change
  // event. It also lifts the refusal, as the last SetPacketEvent shows.
  source_.Reset();
  EXPECT_TRUE(source_.Ready());
  EXPECT_EQ(source_.PacketCount(), 0);
  EXPECT_FALSE(source_.Queueing());
  EXPECT_FALSE(source_.InterfaceChangeEventRegistered());
  EXPECT_EQ(source_.SetPacketEvent(MemorySource::kInterface, &packets), 1);
}

// A replay of a capture made with segmentation offload: its IP packets, up to 4,148 bytes,
// pass through whole.
TEST_F(MemorySourceTest, LongPacketsOfAReplayPassWhole) {
  const PcapFile capture = ReadPcap(test::TestDataPath("pcap/pcap2har/http-chunked-gzip.pcap"));
  ASSERT_TRUE(capture.ok()) << capture.error;
  for (const PcapFrame& frame : capture.frames) {
    // The Ethernet header is cut off so only the IP packet is queued. The assertion requires each
    // queue number to equal the capture's frame number.
    ASSERT_EQ(source_.QueuePacket(frame.bytes.data() + kEthernetHeaderLength,
                                  static_cast<int>(frame.bytes.size()) - kEthernetHeaderLength,
                                  Direction::kIn),
              frame.number);
  }
  Start();
  int longer = 0;
  for (const PcapFrame& frame : capture.frames) {
    SCOPED_TRACE(frame.number);
    ASSERT_EQ(Next(), 1);
    const size_t length = frame.bytes.size() - kEthernetHeaderLength;
    // Counts packets longer than 1500 bytes; the capture has seven of these segmentation-offload
    // packets.
    if (length > 1500) ++longer;
    ASSERT_EQ(packet_.length, static_cast<int>(length));
    EXPECT_EQ(std::memcmp(packet_.ip, frame.bytes.data() + kEthernetHeaderLength, length), 0);
    EXPECT_EQ(source_.Accept(MemorySource::kInterface), 1);
  }
  EXPECT_EQ(longer, 7);
  EXPECT_EQ(Next(), 0);
  // Every packet got an Accept, so none is recorded as dropped.
  EXPECT_TRUE(source_.DroppedPackets().empty());
}

TEST_F(MemorySourceTest, RecordedPacketsQueueTogetherAndSetTheClockAsTheyAreRead) {
  SourceEvent event;
  ASSERT_EQ(source_.SetPacketEvent(MemorySource::kInterface, &event), 1);
  Start();
  const std::vector<uint8_t> a = Packet(0xB1);
  std::vector<uint8_t> b = Packet(0xB2);
  // Each entry holds data, length, IP version and a time in seconds, which becomes the clock's
  // time when that packet is read.
  const MemorySource::RecordedPacket packets[] = {
      {a.data(), static_cast<int>(a.size()), 4, 1000},
      {b.data(), 0, 4, 1001},                            // nothing to take
      {b.data(), static_cast<int>(b.size()), 6, 1002}};  // the link layer said IPv6
  int numbers[3] = {};
  // The return value is the number of packets queued, 2. The zero-length entry gets -1 in
  // `numbers` and takes no packet number, so the IPv6 entry becomes packet 2.
  EXPECT_EQ(source_.QueueRecordedPackets(packets, 3, numbers), 2);
  EXPECT_EQ(numbers[0], 1);
  EXPECT_EQ(numbers[1], -1);
  EXPECT_EQ(numbers[2], 2);
  EXPECT_TRUE(event.IsSet());

  // The clock is fixed at 5 so the read below shows it moving to packet 1's recorded 1000.
  SetClockSeconds(5);
  ASSERT_EQ(Next(), 1);
  EXPECT_EQ(NowSeconds(), 1000);
  // Recorded packets are read as forwarded, whatever they contain.
  EXPECT_EQ(packet_.direction, Direction::kForwarded);
  EXPECT_EQ(source_.Accept(MemorySource::kInterface), 1);
  // A waiter for the last packet is woken once that packet is settled.
  std::thread reader([&] {
    SourcePacket packet;
    ASSERT_EQ(source_.NextPacket(MemorySource::kInterface, &packet), 1);
    EXPECT_EQ(NowSeconds(), 1002);
    EXPECT_EQ(packet.version, 6);
    // The second read finds the queue empty and returns 0. Because packet 2 had no verdict, that
    // read settles it as dropped, which wakes WaitForVerdict.
    EXPECT_EQ(source_.NextPacket(MemorySource::kInterface, &packet), 0);  // drops packet 2
  });
  // WaitForVerdict blocks until packet 2 is settled, bounded at ten seconds, and returns the
  // resulting verdict.
  EXPECT_EQ(source_.WaitForVerdict(2, std::chrono::seconds(10)), kPacketDropped);
  reader.join();
  int verdicts[3] = {};
  // Fills `verdicts` with the states of packets 1 to 3. Packet 3 was never queued, so its entry is
  // kPacketUnknown.
  source_.PacketVerdicts(1, 3, verdicts);
  EXPECT_EQ(verdicts[0], kPacketAccepted);
  EXPECT_EQ(verdicts[1], kPacketDropped);
  EXPECT_EQ(verdicts[2], kPacketUnknown);
  // Returns the clock to the system time so later tests do not see the fixed one.
  UseSystemClock();
}

TEST(SourceEventTest, ManualResetAndAttachedDescriptors) {
  SourceEvent event;
  ASSERT_TRUE(event.valid());
  EXPECT_FALSE(event.IsSet());
  // Setting twice is the same as setting once. The event is manual-reset, so checks never clear
  // it; only Reset does.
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
  // Attaching a descriptor that is already attached returns 0.
  ASSERT_EQ(event.Attach(pipeFds[0]), 1);
  EXPECT_EQ(event.Attach(pipeFds[0]), 0);
  EXPECT_FALSE(event.IsSet());
  ASSERT_EQ(write(pipeFds[1], "x", 1), 1);
  EXPECT_TRUE(event.IsSet());
  // Reset cannot clear the event while the pipe still holds a byte. Reading that byte is what
  // clears it.
  event.Reset();
  EXPECT_TRUE(event.IsSet());
  char byte;
  ASSERT_EQ(read(pipeFds[0], &byte, 1), 1);
  EXPECT_FALSE(event.IsSet());
  // Detaching works once; a second Detach of the same descriptor returns 0.
  EXPECT_EQ(event.Detach(pipeFds[0]), 1);
  EXPECT_EQ(event.Detach(pipeFds[0]), 0);
  close(pipeFds[0]);
  close(pipeFds[1]);
}

}  // namespace
}  // namespace qm
