// memory_source.h: the packet source for tests and `quillmesh replay`. Interfaces are numbered
// from 1 (the first one is there from the start; more can be added and removed at run time,
// which sets the interface-change event as the netfilter source does); the caller hands IP
// packets in for an interface, possibly from another thread than the capture loop's, the loop
// reads them back one at a time, and the source records the verdict of each.
#pragma once

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "engine/source/packet_source.h"

namespace qm {

// What became of a packet (MemorySource::PacketVerdict).
inline constexpr int kPacketDropped = 0;   // Drop, or no verdict before the next read / stop
inline constexpr int kPacketAccepted = 1;  // Accept
inline constexpr int kPacketReplaced = 2;  // Replace: accepted with other bytes
inline constexpr int kPacketQueued = -1;   // still waiting in the queue
inline constexpr int kPacketInHand = -2;   // the packet last read, without a verdict yet
inline constexpr int kPacketFlushed = -3;  // discarded unread when its queue stopped
inline constexpr int kPacketUnknown = -4;  // no packet of that number

// True for a verdict that is final: the packet was accepted, replaced, dropped or flushed.
inline constexpr bool PacketSettled(int verdict) noexcept {
  return verdict >= 0 || verdict == kPacketFlushed;
}

class MemorySource final : public PacketSource {
 public:
  static constexpr InterfaceIndex kInterface = 1;  // the interface there from the start
  // Longest packet QueuePacket takes: libpcap's largest snapshot length.
  static constexpr int kMaxQueuedPacket = 262144;

  MemorySource() noexcept = default;

  // --- The caller's side: interfaces, packets in, verdicts out. Safe to call from other
  // threads than the capture loop's. ---

  // Copies an IP packet to the end of the queue of interface kInterface (QueuePacketOn: of
  // `interface`). `version` 0 takes the IP version from the packet's first byte. Packets wait
  // until the interface's queue is started. Returns the packet's number (from 1, counted over
  // all interfaces); -1 no packet (null or length below 1); -2 longer than kMaxQueuedPacket;
  // -3 out of memory; -4 no such interface in the list.
  int QueuePacket(const uint8_t* ip, int length, Direction direction, int version = 0) noexcept;
  int QueuePacketOn(InterfaceIndex interface, const uint8_t* ip, int length, Direction direction,
                    int version = 0) noexcept;

  // A packet of a recording and the time it was recorded at.
  struct RecordedPacket {
    const uint8_t* ip;
    int length;
    int version;      // 4 or 6, as the recording's link layer said
    int64_t seconds;  // what the engine clock answers while the packet is analysed
  };
  // Queues `count` recorded packets on kInterface as QueuePacket does (direction kForwarded: a
  // recording does not say which host it was made on), under one lock and with one signal of
  // the packet event. Reading each packet sets the engine clock (SetClockSeconds) to its
  // `seconds`, so a recording can be queued ahead and still be analysed at its own times.
  // numbers[i] receives what QueuePacket would return for packet i (its number, or the
  // refusal). Returns the packets taken.
  int QueueRecordedPackets(const RecordedPacket* packets, int count, int* numbers) noexcept;

  // One of the kPacket* values for packet `number` (from 1).
  int PacketVerdict(int number) const noexcept;
  // Waits up to `timeout` until packet `number` is settled (PacketSettled); returns its verdict
  // then, or its unsettled value when the time ran out.
  int WaitForVerdict(int number, std::chrono::milliseconds timeout) const noexcept;
  // Copies the verdicts of packets first .. first + count - 1 to `verdicts` (kPacketUnknown for
  // numbers the source has not given).
  void PacketVerdicts(int first, int count, int* verdicts) const noexcept;
  // Numbers of the packets dropped so far, ascending.
  std::vector<int> DroppedPackets() const;
  // The bytes a Replace verdict put in place of packet `number` (empty for any other).
  std::vector<uint8_t> Replacement(int number) const;
  // A packet the analysis sent (Send), and the number of the packet it answered (0 none in hand).
  struct SentPacket {
    int answered = 0;
    int version = 4;
    std::vector<uint8_t> bytes;
  };
  // Takes the packets sent for packets numbered up to `last`, in the order sent; later ones stay.
  std::vector<SentPacket> TakeSentPackets(int last);
  // A sent packet in a few words, what it is and where it goes: "reset>ADDRESS:PORT",
  // "page>ADDRESS:PORT" (a TCP segment with data), "answer>ADDRESS:PORT" (a UDP datagram) or
  // "unreachable>ADDRESS" (ICMP).
  static std::string Describe(const SentPacket& sent);
  int PacketCount() const noexcept;
  // Packets still waiting to be read, on every interface.
  int QueuedCount() const noexcept;

  // Faults of the capture loop, counted: a verdict without a packet in hand (nothing read,
  // already settled or flushed) or for an unknown interface.
  int UnexpectedVerdicts() const noexcept;

  // The state of interface kInterface, or of `interface`.
  bool Queueing() const noexcept { return Queueing(kInterface); }
  bool Queueing(InterfaceIndex interface) const noexcept;
  bool PacketEventRegistered() const noexcept { return PacketEventRegistered(kInterface); }
  bool PacketEventRegistered(InterfaceIndex interface) const noexcept;
  bool InterfaceChangeEventRegistered() const noexcept;

  // Adds an interface to the list and sets the interface-change event. Returns its index (the
  // next number), 0 when the list already holds kMaxInterfaces interfaces.
  InterfaceIndex AddInterface() noexcept;
  // An interface leaving the list (its queued packets are discarded as flushed, its queue and
  // packet event forgotten; a packet in hand can still get its verdict) or coming back (not
  // queueing). Sets the interface-change event when the list changes.
  // SetInterfacePresent(bool) is the same for kInterface.
  void SetInterfacePresent(InterfaceIndex interface, bool present) noexcept;
  void SetInterfacePresent(bool present) noexcept { SetInterfacePresent(kInterface, present); }

  // Simulated conditions: the source not ready (no queue can be had), SetPacketEvent refusing
  // an event (on every interface, or on one).
  void SetReady(bool ready) noexcept;
  void SetPacketEventRefused(bool refused) noexcept;
  void SetPacketEventRefused(InterfaceIndex interface, bool refused) noexcept;

  // Back to the start state: no packets, ready, interface kInterface alone and present, not
  // queueing, no events.
  void Reset() noexcept;

  // --- The source's side (packet_source.h). ---
  bool Ready() const noexcept override;
  int ListInterfaces(InterfaceList* list) noexcept override;
  int SetInterfaceChangeEvent(SourceEvent* event) noexcept override;
  int SetPacketEvent(InterfaceIndex interface, SourceEvent* event) noexcept override;
  int StartQueue(InterfaceIndex interface) noexcept override;
  int StopQueue(InterfaceIndex interface) noexcept override;
  int NextPacket(InterfaceIndex interface, SourcePacket* packet) noexcept override;
  int Accept(InterfaceIndex interface) noexcept override;
  int Drop(InterfaceIndex interface) noexcept override;
  int Replace(InterfaceIndex interface, const uint8_t* ip, int length) noexcept override;
  // Keeps the packet for TakeSentPackets; nothing leaves the process.
  int Send(const uint8_t* ip, int length, int version) noexcept override;

 private:
  struct QueuedPacket {
    std::vector<uint8_t> bytes;  // released once the packet is settled (a replacement kept)
    int version = 0;
    Direction direction = Direction::kIn;
    int verdict = kPacketQueued;
    bool clocked = false;  // reading the packet sets the engine clock to `seconds`
    int64_t seconds = 0;
  };
  struct Interface {
    bool present = true;
    bool packetEventRefused = false;
    bool queueing = false;
    SourceEvent* packetEvent = nullptr;
    std::deque<size_t> queue;  // indexes of the packets waiting, oldest first
    int inHand = -1;           // index of the packet last read, -1 none
  };
  struct State {                        // all the source keeps; Reset() puts it back
    std::vector<QueuedPacket> packets;  // every packet handed in, in order
    std::vector<Interface> interfaces = std::vector<Interface>(1);  // index i at [i - 1]
    bool ready = true;
    bool packetEventRefused = false;
    SourceEvent* interfaceChangeEvent = nullptr;
    int unexpectedVerdicts = 0;
    std::vector<SentPacket> sent;
  };

  // The interface of `index` when the source knows it (present or not), else nullptr.
  Interface* Find(InterfaceIndex index) noexcept;
  const Interface* Find(InterfaceIndex index) const noexcept;
  void SettleInHand(Interface& interface) noexcept;
  void Settle(size_t index, int verdict) noexcept;
  void SignalWaitingPackets(Interface& interface) noexcept;
  int Enqueue(Interface& interface, const uint8_t* ip, int length, Direction direction,
              int version) noexcept;
  void SignalInterfaceChange() noexcept;
  // The packet in hand on `interface` (its index), or -1 after counting an unexpected verdict.
  int InHand(InterfaceIndex interface) noexcept;

  mutable std::mutex mutex_;
  // Notified when a packet someone waits for (or a later one) is settled, and at a reset.
  mutable std::condition_variable settled_;
  mutable size_t lowestWaited_ = SIZE_MAX;  // the lowest packet index a WaitForVerdict waits for
  State state_;
};

}  // namespace qm
