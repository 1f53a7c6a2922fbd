// memory_source.cpp: the in-memory packet source: the interfaces' queues held in the source,
// verdicts recorded per packet.
#include "engine/source/memory_source.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "engine/packet/frame_decode.h"
#include "engine/support/address_text.h"
#include "engine/support/byte_order.h"
#include "engine/support/clock.h"

namespace qm {
namespace {

// kOut maps to the output hook, kForwarded to forward, and every other direction, kIn included, to
// input.
NetfilterHook HookOf(Direction direction) noexcept {
  return direction == Direction::kOut         ? NetfilterHook::kOutput
         : direction == Direction::kForwarded ? NetfilterHook::kForward
                                              : NetfilterHook::kInput;
}

}  // namespace

int MemorySource::QueuePacket(const uint8_t* ip, int length, Direction direction,
                              int version) noexcept {
  return QueuePacketOn(kInterface, ip, length, direction, version);
}

int MemorySource::QueuePacketOn(InterfaceIndex index, const uint8_t* ip, int length,
                                Direction direction, int version) noexcept {
  // Return codes: -1 no bytes, -2 longer than kMaxQueuedPacket, -4 interface unknown or absent, -3
  // out of memory (from Enqueue), else the packet's number, counted from 1 across all interfaces.
  if (ip == nullptr || length < 1) return -1;
  if (length > kMaxQueuedPacket) return -2;
  std::lock_guard<std::mutex> lock(mutex_);
  Interface* interface = Find(index);
  if (interface == nullptr || !interface->present) return -4;
  const int number = Enqueue(*interface, ip, length, direction, version);
  // The event is set only while the interface is queueing with a registered event; otherwise the
  // packet waits, and StartQueue or SetPacketEvent signals it later.
  if (number > 0) SignalWaitingPackets(*interface);
  return number;
}

int MemorySource::QueueRecordedPackets(const RecordedPacket* packets, int count,
                                       int* numbers) noexcept {
  // Every packet goes to kInterface as forwarded; numbers[i] gets its number or the QueuePacketOn
  // codes. Example: on an empty source, three packets with the second too long give numbers {1,
  // -2, 2} and return 2.
  if (packets == nullptr || numbers == nullptr || count < 1) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  Interface* interface = Find(kInterface);
  int taken = 0;
  for (int i = 0; i < count; ++i) {
    const RecordedPacket& p = packets[i];
    int& number = numbers[i];
    if (p.ip == nullptr || p.length < 1) {
      number = -1;
    } else if (p.length > kMaxQueuedPacket) {
      number = -2;
    } else if (interface == nullptr || !interface->present) {
      number = -4;
    } else {
      number = Enqueue(*interface, p.ip, p.length, Direction::kForwarded, p.version);
    }
    if (number < 0) continue;
    // Enqueue has just appended this packet, so back() is it; marking it clocked makes NextPacket
    // set the clock to its recorded seconds.
    QueuedPacket& queued = state_.packets.back();
    queued.clocked = true;
    queued.seconds = p.seconds;
    ++taken;
  }
  // taken counts only packets that Enqueue accepted, so interface is non-null here; one signal
  // covers the whole batch.
  if (taken > 0) SignalWaitingPackets(*interface);
  return taken;
}

// Appends a packet to the interface's queue. Returns its number; -3 out of memory.
// Caller holds mutex_.
int MemorySource::Enqueue(Interface& interface, const uint8_t* ip, int length, Direction direction,
                          int version) noexcept {
  // If the queue push fails, the packet record is popped again, so every queue entry stays an
  // index into state_.packets.
  try {
    QueuedPacket queued;
    queued.bytes.assign(ip, ip + length);
    // A version of 0 means the IP header's high nibble: first byte 0x45 gives 4, 0x60 gives 6.
    queued.version = version != 0 ? version : ip[0] >> 4;
    queued.direction = direction;
    state_.packets.push_back(std::move(queued));
  } catch (const std::bad_alloc&) {
    return -3;
  }
  try {
    interface.queue.push_back(state_.packets.size() - 1);
  } catch (const std::bad_alloc&) {
    state_.packets.pop_back();
    return -3;
  }
  // The number is the index plus one; records are never removed before Reset (Settle only frees
  // bytes), so a number keeps naming the same packet.
  return static_cast<int>(state_.packets.size());
}

// Numbers outside 1..PacketCount give kPacketUnknown.
int MemorySource::PacketVerdict(int number) const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (number < 1 || static_cast<size_t>(number) > state_.packets.size()) return kPacketUnknown;
  return state_.packets[static_cast<size_t>(number) - 1].verdict;
}

int MemorySource::WaitForVerdict(int number, std::chrono::milliseconds timeout) const noexcept {
  std::unique_lock<std::mutex> lock(mutex_);
  if (number < 1 || static_cast<size_t>(number) > state_.packets.size()) return kPacketUnknown;
  const size_t index = static_cast<size_t>(number) - 1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The settling side wakes waiters only for a packet at or past the lowest one waited for, so
  // that a waiter is not woken at every packet before its own.
  while (!PacketSettled(state_.packets[index].verdict)) {
    // lowestWaited_ is the smallest index any waiter wants; Settle wakes all waiters only for that
    // index or a later one. Example: waiters on packets 5 and 9 set it to index 4; settling index
    // 2 wakes nobody, settling index 4 wakes both.
    if (index < lowestWaited_) lowestWaited_ = index;
    const bool timedOut = settled_.wait_until(lock, deadline) == std::cv_status::timeout;
    // Reset empties state_ and notifies, so the index is checked again before packets[index] is
    // read.
    if (index >= state_.packets.size()) return kPacketUnknown;  // a Reset() forgot the packet
    if (timedOut) break;
  }
  return state_.packets[index].verdict;
}

// verdicts must hold count ints; each number outside 1..PacketCount gets kPacketUnknown.
void MemorySource::PacketVerdicts(int first, int count, int* verdicts) const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int i = 0; i < count; ++i) {
    const int number = first + i;
    verdicts[i] = number < 1 || static_cast<size_t>(number) > state_.packets.size()
                      ? kPacketUnknown
                      : state_.packets[static_cast<size_t>(number) - 1].verdict;
  }
}

// This includes packets that SettleInHand dropped because no verdict came before the next read or
// StopQueue.
std::vector<int> MemorySource::DroppedPackets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int> dropped;
  for (size_t i = 0; i < state_.packets.size(); ++i) {
    if (state_.packets[i].verdict == kPacketDropped) dropped.push_back(static_cast<int>(i) + 1);
  }
  return dropped;
}

// Replace stores the new bytes in the record after Settle has freed the original ones; any other
// verdict or an unknown number gives an empty vector.
std::vector<uint8_t> MemorySource::Replacement(int number) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (number < 1 || static_cast<size_t>(number) > state_.packets.size()) return {};
  const QueuedPacket& packet = state_.packets[static_cast<size_t>(number) - 1];
  return packet.verdict == kPacketReplaced ? packet.bytes : std::vector<uint8_t>();
}

// Sent packets whose answered number is at most `last` are moved out and the rest are kept in
// order; answered 0 (nothing in hand when sent) is taken for any `last` of 0 or more.
std::vector<MemorySource::SentPacket> MemorySource::TakeSentPackets(int last) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<SentPacket> taken;
  std::vector<SentPacket> kept;
  for (SentPacket& packet : state_.sent) {
    (packet.answered <= last ? taken : kept).push_back(std::move(packet));
  }
  state_.sent = std::move(kept);
  return taken;
}

std::string MemorySource::Describe(const SentPacket& sent) {
  PacketView view;
  DecodeIpPacket(sent.version, sent.bytes.data(), static_cast<int>(sent.bytes.size()), &view);
  char address[kAddressTextCapacity] = "?";
  if (view.destinationAddress != nullptr) {
    FormatAddress(view.destinationAddress, view.addressLength, address, sizeof address);
  }
  const char* what = "unreachable";
  if (view.tcp) {
    what = (TcpFlags(view) & kTcpRst) != 0 ? "reset" : "page";
  } else if (view.udp) {
    what = "answer";
  }
  std::string text = std::string(what) + ">" + address;
  if (view.tcp || view.udp) text += ":" + std::to_string(ReadBigEndian16(view.destinationPort));
  return text;
}

int MemorySource::Send(const uint8_t* ip, int length, int version) noexcept {
  if (ip == nullptr || length < 1) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  // The sent packet is tied to the packet in hand, by its number inHand + 1; when several
  // interfaces hold one, the last interface in the vector wins.
  int answered = 0;
  for (const Interface& interface : state_.interfaces) {
    if (interface.inHand >= 0) answered = interface.inHand + 1;
  }
  try {
    state_.sent.push_back({answered, version, std::vector<uint8_t>(ip, ip + length)});
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return 1;
}

int MemorySource::PacketCount() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(state_.packets.size());
}

int MemorySource::QueuedCount() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t queued = 0;
  for (const Interface& interface : state_.interfaces) queued += interface.queue.size();
  return static_cast<int>(queued);
}

int MemorySource::UnexpectedVerdicts() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.unexpectedVerdicts;
}

bool MemorySource::Queueing(InterfaceIndex index) const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  const Interface* interface = Find(index);
  return interface != nullptr && interface->queueing;
}

bool MemorySource::PacketEventRegistered(InterfaceIndex index) const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  const Interface* interface = Find(index);
  return interface != nullptr && interface->packetEvent != nullptr;
}

bool MemorySource::InterfaceChangeEventRegistered() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.interfaceChangeEvent != nullptr;
}

InterfaceIndex MemorySource::AddInterface() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only present interfaces count toward kMaxInterfaces; absent ones stay in the vector, so an
  // index (position plus one) is never reused.
  const size_t present =
      static_cast<size_t>(std::count_if(state_.interfaces.begin(), state_.interfaces.end(),
                                        [](const Interface& i) { return i.present; }));
  if (present >= static_cast<size_t>(kMaxInterfaces)) return 0;
  try {
    state_.interfaces.emplace_back();
  } catch (const std::bad_alloc&) {
    return 0;
  }
  // A new interface inherits the refusal set by SetPacketEventRefused(bool).
  state_.interfaces.back().packetEventRefused = state_.packetEventRefused;
  SignalInterfaceChange();
  return static_cast<InterfaceIndex>(state_.interfaces.size());
}

void MemorySource::SetInterfacePresent(InterfaceIndex index, bool present) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  Interface* interface = Find(index);
  // A change stops queueing, forgets the packet event and flushes the queue; a packet in hand
  // keeps waiting for its verdict.
  if (interface == nullptr || interface->present == present) return;
  interface->present = present;
  interface->queueing = false;
  interface->packetEvent = nullptr;
  for (const size_t queued : interface->queue) Settle(queued, kPacketFlushed);
  interface->queue.clear();
  SignalInterfaceChange();
}

void MemorySource::SetReady(bool ready) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.ready = ready;
}

void MemorySource::SetPacketEventRefused(bool refused) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.packetEventRefused = refused;
  // This sets both the default for interfaces added later and every existing interface.
  for (Interface& interface : state_.interfaces) interface.packetEventRefused = refused;
}

void MemorySource::SetPacketEventRefused(InterfaceIndex index, bool refused) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Interface* interface = Find(index)) interface->packetEventRefused = refused;
}

void MemorySource::Reset() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  // Interfaces, packets, sent packets and registered events are all forgotten; woken waiters find
  // their index gone and return kPacketUnknown.
  state_ = State{};
  lowestWaited_ = SIZE_MAX;
  settled_.notify_all();
}

bool MemorySource::Ready() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.ready;
}

int MemorySource::ListInterfaces(InterfaceList* list) noexcept {
  if (list == nullptr) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  *list = InterfaceList{};
  // The name uses the position i and the index is i + 1. Example: with interface 1 absent and 2
  // present, the one entry is "memory1" with index 2.
  for (size_t i = 0; i < state_.interfaces.size() && list->count < kMaxInterfaces; ++i) {
    if (!state_.interfaces[i].present) continue;
    const uint32_t at = list->count++;
    std::snprintf(list->names[at], kInterfaceNameSize, "memory%u",
                  static_cast<unsigned>(static_cast<uint16_t>(i)));
    list->indexes[at] = static_cast<InterfaceIndex>(i + 1);
  }
  return 1;
}

int MemorySource::SetInterfaceChangeEvent(SourceEvent* event) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.interfaceChangeEvent = event;
  return 1;
}

// Registering an event needs the interface in the list; removing one works on any known one.
int MemorySource::SetPacketEvent(InterfaceIndex index, SourceEvent* event) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  Interface* interface = Find(index);
  if (interface == nullptr) return 0;
  // A refused or absent interface takes no event; registering signals at once, so packets queued
  // before the event are not missed.
  if (event != nullptr && (!interface->present || interface->packetEventRefused)) return 0;
  interface->packetEvent = event;
  SignalWaitingPackets(*interface);
  return 1;
}

// Starting needs the interface in the list.
int MemorySource::StartQueue(InterfaceIndex index) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  Interface* interface = Find(index);
  if (interface == nullptr || !interface->present) return 0;
  interface->queueing = true;
  // Packets queued before the start wake the capture thread here.
  SignalWaitingPackets(*interface);
  return 1;
}

// Stopping works on any known interface.
int MemorySource::StopQueue(InterfaceIndex index) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  Interface* interface = Find(index);
  if (interface == nullptr) return 0;
  interface->queueing = false;
  // A packet in hand without a verdict is dropped, and the queue is flushed; the packet event
  // stays registered.
  SettleInHand(*interface);
  for (const size_t queued : interface->queue) Settle(queued, kPacketFlushed);
  interface->queue.clear();
  return 1;
}

int MemorySource::NextPacket(InterfaceIndex index, SourcePacket* packet) noexcept {
  if (packet == nullptr) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  Interface* interface = Find(index);
  if (interface == nullptr) return 0;
  // Reading the next packet drops the previous one if it still has no verdict, so a forgotten
  // verdict never stalls the queue.
  SettleInHand(*interface);
  if (!interface->queueing || interface->queue.empty()) return 0;
  const size_t at = interface->queue.front();
  interface->queue.pop_front();
  QueuedPacket& queued = state_.packets[at];
  // A replayed packet moves the clock to its recorded second before the engine sees it.
  if (queued.clocked) SetClockSeconds(queued.seconds);
  *packet = SourcePacket{};
  packet->ip = queued.bytes.data();  // a moved vector keeps its bytes where they are
  packet->length = static_cast<int>(queued.bytes.size());
  packet->version = queued.version;
  packet->direction = queued.direction;
  packet->hook = HookOf(queued.direction);
  packet->interface = index;
  queued.verdict = kPacketInHand;
  // inHand is the index into state_.packets (number minus one), -1 for none.
  interface->inHand = static_cast<int>(at);
  return 1;
}

int MemorySource::InHand(InterfaceIndex index) noexcept {
  Interface* interface = Find(index);
  // Caller holds mutex_. No packet in hand, or one already settled, counts as an unexpected
  // verdict.
  if (interface == nullptr || interface->inHand < 0 ||
      state_.packets[static_cast<size_t>(interface->inHand)].verdict != kPacketInHand) {
    ++state_.unexpectedVerdicts;
    return -1;
  }
  const int at = interface->inHand;
  interface->inHand = -1;
  return at;
}

int MemorySource::Accept(InterfaceIndex index) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  const int at = InHand(index);
  if (at < 0) return 0;
  Settle(static_cast<size_t>(at), kPacketAccepted);
  return 1;
}

int MemorySource::Drop(InterfaceIndex index) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  const int at = InHand(index);
  if (at < 0) return 0;
  Settle(static_cast<size_t>(at), kPacketDropped);
  return 1;
}

int MemorySource::Replace(InterfaceIndex index, const uint8_t* ip, int length) noexcept {
  if (ip == nullptr || length < 1) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  const int at = InHand(index);
  if (at < 0) return 0;
  QueuedPacket& packet = state_.packets[static_cast<size_t>(at)];
  try {
    // The copy is made before Settle, so an allocation failure leaves the packet still
    // kPacketInHand with its bytes.
    std::vector<uint8_t> replacement(ip, ip + length);
    Settle(static_cast<size_t>(at), kPacketReplaced);
    packet.bytes = std::move(replacement);
  } catch (const std::bad_alloc&) {
    // InHand cleared the slot; restoring it lets a later Accept or Drop settle the packet.
    Find(index)->inHand = at;  // still in hand: the caller passes it as it came
    return 0;
  }
  return 1;
}

MemorySource::Interface* MemorySource::Find(InterfaceIndex index) noexcept {
  // Indexes start at 1; 0 and anything past the vector give nullptr.
  if (index < 1 || index > state_.interfaces.size()) return nullptr;
  return &state_.interfaces[index - 1];
}

const MemorySource::Interface* MemorySource::Find(InterfaceIndex index) const noexcept {
  if (index < 1 || index > state_.interfaces.size()) return nullptr;
  return &state_.interfaces[index - 1];
}

// The packet read last and without a verdict is dropped. Caller holds mutex_.
void MemorySource::SettleInHand(Interface& interface) noexcept {
  if (interface.inHand < 0) return;
  const size_t at = static_cast<size_t>(interface.inHand);
  interface.inHand = -1;
  // Only a packet still marked kPacketInHand is dropped; an explicit verdict stays.
  if (state_.packets[at].verdict == kPacketInHand) Settle(at, kPacketDropped);
}

// Records the final verdict and lets the packet's bytes go. Caller holds mutex_.
void MemorySource::Settle(size_t index, int verdict) noexcept {
  QueuedPacket& packet = state_.packets[index];
  packet.verdict = verdict;
  // Swapping with an empty vector frees the storage, which clear() would keep; the record stays,
  // so its number and verdict remain readable.
  std::vector<uint8_t>().swap(packet.bytes);
  if (index >= lowestWaited_) {
    lowestWaited_ = SIZE_MAX;  // woken waiters still waiting register again
    settled_.notify_all();
  }
}

// Sets the packet event while queued packets wait. Caller holds mutex_.
void MemorySource::SignalWaitingPackets(Interface& interface) noexcept {
  if (interface.packetEvent != nullptr && interface.queueing && !interface.queue.empty()) {
    interface.packetEvent->Set();
  }
}

// Caller holds mutex_.
void MemorySource::SignalInterfaceChange() noexcept {
  if (state_.interfaceChangeEvent != nullptr) state_.interfaceChangeEvent->Set();
}

}  // namespace qm
