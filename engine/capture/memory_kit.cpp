// memory_kit.cpp: the in-memory packet kit: the adapters' queues held in the kit, verdicts
// recorded per frame.
#include "engine/capture/memory_kit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "engine/support/clock.h"

namespace qm {

int MemoryKit::QueueFrame(const uint8_t* frame, int length, uint32_t deviceFlags) noexcept {
  return QueueFrameOn(kAdapter, frame, length, deviceFlags);
}

int MemoryKit::QueueFrameOn(AdapterHandle handle, const uint8_t* frame, int length,
                            uint32_t deviceFlags) noexcept {
  // The argument refusals (-1, -2) are returned before the mutex is taken; only the adapter check
  // needs the kit's state.
  if (frame == nullptr || length < 1) return -1;
  if (length > kMaxQueuedFrame) return -2;
  std::lock_guard<std::mutex> lock(mutex_);
  Adapter* adapter = Find(handle);
  if (adapter == nullptr || !adapter->present) return -4;
  const int number = Enqueue(*adapter, frame, length, deviceFlags);
  // The packet event is set only after a frame was really queued, and SignalWaitingFrames further
  // needs redirect mode and a registered event.
  if (number > 0) SignalWaitingFrames(*adapter);
  return number;
}

int MemoryKit::QueueRecordedFrames(const RecordedFrame* frames, int count, int* numbers) noexcept {
  if (frames == nullptr || numbers == nullptr || count < 1) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  Adapter* adapter = Find(kAdapter);
  int taken = 0;
  // Each frame is judged alone: a refused one gets its code in numbers[i] and the rest still go
  // in.
  for (int i = 0; i < count; ++i) {
    const RecordedFrame& f = frames[i];
    int& number = numbers[i];
    if (f.bytes == nullptr || f.length < 1) {
      number = -1;
    } else if (f.length > kMaxQueuedFrame) {
      number = -2;
    } else if (adapter == nullptr || !adapter->present) {
      number = -4;
    } else {
      number = Enqueue(*adapter, f.bytes, f.length, kDeviceFlagForwarded);
    }
    if (number < 0) continue;
    // The mutex is held across the whole loop, so the frame Enqueue just appended is the last of
    // state_.frames.
    QueuedFrame& queued = state_.frames.back();
    queued.clocked = true;
    queued.seconds = f.seconds;
    ++taken;
  }
  // A non-zero count means the adapter was found and present, so it is not null here.
  if (taken > 0) SignalWaitingFrames(*adapter);
  return taken;
}

// Appends a frame to the adapter's queue. Returns its number; -3 out of memory.
// Caller holds mutex_.
int MemoryKit::Enqueue(Adapter& adapter, const uint8_t* frame, int length,
                       uint32_t deviceFlags) noexcept {
  // The frame is stored in state_.frames before its index joins the queue; if that second push
  // fails the frame is popped again, so no stored frame lacks a queue entry and numbers stay
  // contiguous.
  try {
    QueuedFrame queued;
    queued.bytes.assign(frame, frame + length);
    queued.deviceFlags = deviceFlags;
    state_.frames.push_back(std::move(queued));
  } catch (const std::bad_alloc&) {
    return -3;
  }
  try {
    adapter.queue.push_back(state_.frames.size() - 1);
  } catch (const std::bad_alloc&) {
    state_.frames.pop_back();
    return -3;
  }
  // The number is the index plus one: the third frame handed in sits at index 2 and gets number 3.
  return static_cast<int>(state_.frames.size());
}

int MemoryKit::FrameVerdict(int number) const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  // Numbers start at 1: zero, negatives and numbers past FrameCount() give kFrameUnknown.
  if (number < 1 || static_cast<size_t>(number) > state_.frames.size()) return kFrameUnknown;
  return state_.frames[static_cast<size_t>(number) - 1].verdict;
}

int MemoryKit::WaitForVerdict(int number, std::chrono::milliseconds timeout) const noexcept {
  std::unique_lock<std::mutex> lock(mutex_);
  if (number < 1 || static_cast<size_t>(number) > state_.frames.size()) return kFrameUnknown;
  const size_t index = static_cast<size_t>(number) - 1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The settling side wakes waiters only for a frame at or past the lowest one waited for, so
  // that a waiter is not woken at every frame before its own.
  while (!FrameSettled(state_.frames[index].verdict)) {
    // Registration is repeated on every pass because Settle resets lowestWaited_ to SIZE_MAX
    // whenever it wakes waiters.
    if (index < lowestWaited_) lowestWaited_ = index;
    // wait_until releases the mutex while waiting; a wake without this frame settled, spurious or
    // caused by a later frame, just loops.
    const bool timedOut = settled_.wait_until(lock, deadline) == std::cv_status::timeout;
    if (index >= state_.frames.size()) return kFrameUnknown;  // a Reset() forgot the frame
    // On timeout the verdict returned is the current unsettled one, kFrameQueued or kFrameInHand.
    if (timedOut) break;
  }
  return state_.frames[index].verdict;
}

void MemoryKit::FrameVerdicts(int first, int count, int* verdicts) const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  // `verdicts` must hold `count` ints; a count of 0 or less writes nothing.
  for (int i = 0; i < count; ++i) {
    const int number = first + i;
    verdicts[i] = number < 1 || static_cast<size_t>(number) > state_.frames.size()
                      ? kFrameUnknown
                      : state_.frames[static_cast<size_t>(number) - 1].verdict;
  }
}

std::vector<int> MemoryKit::DroppedFrames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int> dropped;
  // Scanning indexes upward yields ascending numbers, each the index plus one; unlike the other
  // queries this one can throw while the vector grows.
  for (size_t i = 0; i < state_.frames.size(); ++i) {
    if (state_.frames[i].verdict == kFrameDropped) dropped.push_back(static_cast<int>(i) + 1);
  }
  return dropped;
}

int MemoryKit::FrameCount() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(state_.frames.size());
}

int MemoryKit::QueuedCount() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t queued = 0;
  // Adapters that left the list have empty queues, since SetAdapterPresent discards them and
  // QueueFrameOn refuses them, so the sum counts only readable waiting frames.
  for (const Adapter& adapter : state_.adapters) queued += adapter.queue.size();
  return static_cast<int>(queued);
}

int MemoryKit::UnexpectedSends() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.unexpectedSends;
}

int MemoryKit::ChangedSends() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.changedSends;
}

uint32_t MemoryKit::AdapterMode(AdapterHandle handle) const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  const Adapter* adapter = Find(handle);
  return adapter != nullptr ? adapter->mode : kAdapterModeNormal;
}

bool MemoryKit::PacketEventRegistered(AdapterHandle handle) const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  const Adapter* adapter = Find(handle);
  return adapter != nullptr && adapter->packetEvent != nullptr;
}

bool MemoryKit::ListChangeEventRegistered() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.listChangeEvent != nullptr;
}

AdapterHandle MemoryKit::AddAdapter() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only present adapters count toward kMaxAdapters; absent ones stay in the vector, so handles
  // are never reused and the vector can hold more than kMaxAdapters entries.
  const size_t present = static_cast<size_t>(std::count_if(
      state_.adapters.begin(), state_.adapters.end(), [](const Adapter& a) { return a.present; }));
  if (present >= static_cast<size_t>(kMaxAdapters)) return 0;
  try {
    state_.adapters.emplace_back();
  } catch (const std::bad_alloc&) {
    return 0;
  }
  // A new adapter starts present and takes the kit-wide refusal setting.
  state_.adapters.back().packetEventRefused = state_.packetEventRefused;
  SignalListChange();
  return state_.adapters.size();
}

void MemoryKit::SetAdapterPresent(AdapterHandle handle, bool present) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  Adapter* adapter = Find(handle);
  // Unknown handles and unchanged presence do nothing, so the list-change event is set only when
  // presence really flips.
  if (adapter == nullptr || adapter->present == present) return;
  adapter->present = present;
  // Both leaving and returning reset mode and packet event; inHand is left alone so the frame in
  // hand can still be sent.
  adapter->mode = kAdapterModeNormal;
  adapter->packetEvent = nullptr;
  for (const size_t index : adapter->queue) Settle(index, kFrameFlushed);
  adapter->queue.clear();
  SignalListChange();
}

void MemoryKit::SetDriverLoaded(bool loaded) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.driverLoaded = loaded;
}

void MemoryKit::SetPacketEventRefused(bool refused) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.packetEventRefused = refused;
  // The kit-wide flag is kept for adapters added later and also copied onto every existing
  // adapter, overriding any per-adapter setting.
  for (Adapter& adapter : state_.adapters) adapter.packetEventRefused = refused;
}

void MemoryKit::SetPacketEventRefused(AdapterHandle handle, bool refused) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Adapter* adapter = Find(handle)) adapter->packetEventRefused = refused;
}

void MemoryKit::Reset() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replacing the whole state restarts frame numbering at 1 and forgets every adapter beyond the
  // first; woken waiters find their index out of range.
  state_ = State{};
  lowestWaited_ = SIZE_MAX;
  settled_.notify_all();
}

int MemoryKit::IsDriverLoaded() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.driverLoaded ? 1 : 0;
}

int MemoryKit::GetTcpipBoundAdaptersInfo(TCP_AdapterList* list) noexcept {
  if (list == nullptr) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  *list = TCP_AdapterList{};
  // Entries are made only for present adapters, up to kMaxAdapters; the name follows the index, so
  // with adapters 1 and 3 present the list holds memory0 with handle 1 and memory2 with handle 3.
  for (size_t i = 0; i < state_.adapters.size() && list->adapterCount < kMaxAdapters; ++i) {
    if (!state_.adapters[i].present) continue;
    const uint32_t at = list->adapterCount++;
    std::snprintf(reinterpret_cast<char*>(list->adapterNames[at]), kAdapterNameSize, "memory%zu",
                  i);
    list->adapterHandles[at] = i + 1;
  }
  return 1;
}

int MemoryKit::SetAdapterListChangeEvent(KitEvent* event) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.listChangeEvent = event;
  return 1;
}

// Registering an event needs the adapter in the list; removing one works on any known adapter.
int MemoryKit::SetPacketEvent(AdapterHandle handle, KitEvent* event) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  Adapter* adapter = Find(handle);
  if (adapter == nullptr) return 0;
  if (event != nullptr && (!adapter->present || adapter->packetEventRefused)) return 0;
  adapter->packetEvent = event;
  // Signalling right after registration lets frames already waiting in redirect mode reach the new
  // event.
  SignalWaitingFrames(*adapter);
  return 1;
}

// Redirecting needs the adapter in the list; normal mode can be set on any known adapter.
int MemoryKit::SetAdapterMode(const ADAPTER_MODE* mode) noexcept {
  if (mode == nullptr) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  Adapter* adapter = Find(mode->adapterHandle);
  if (adapter == nullptr || (!adapter->present && mode->flags != kAdapterModeNormal)) return 0;
  adapter->mode = mode->flags;
  // Switching to redirect may make queued frames readable, hence the signal.
  SignalWaitingFrames(*adapter);
  return 1;
}

int MemoryKit::FlushAdapterPacketQueue(AdapterHandle handle) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  Adapter* adapter = Find(handle);
  if (adapter == nullptr) return 0;
  // The frame in hand is settled first, as dropped unless already sent, then every queued frame is
  // marked flushed; only an unknown handle gives 0.
  SettleInHand(*adapter);
  for (const size_t index : adapter->queue) Settle(index, kFrameFlushed);
  adapter->queue.clear();
  return 1;
}

int MemoryKit::ReadPacket(ETH_REQUEST* request) noexcept {
  if (request == nullptr || request->buffer == nullptr) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  Adapter* adapter = Find(request->adapterHandle);
  if (adapter == nullptr) return 0;
  // The previous frame is settled before anything else, even when no new frame is read: a frame
  // read and never sent counts as dropped.
  SettleInHand(*adapter);
  if (adapter->mode != kAdapterModeRedirect || adapter->queue.empty()) return 0;
  const size_t index = adapter->queue.front();
  adapter->queue.pop_front();
  QueuedFrame& frame = state_.frames[index];
  // The engine clock is set before the frame leaves the kit, so recorded frames are analysed at
  // their recorded time.
  if (frame.clocked) SetClockSeconds(frame.seconds);
  PacketBuffer& buffer = *request->buffer;
  const size_t length = std::min<size_t>(frame.bytes.size(), kMaxEthernetFrame);
  buffer.linkWords[0] = 0;
  buffer.linkWords[1] = 0;
  buffer.deviceFlags = frame.deviceFlags;
  buffer.length = static_cast<uint32_t>(length);
  buffer.kitWord = 0;
  std::memcpy(buffer.frame, frame.bytes.data(), length);
  // Stays in hand until a send settles it, or the next read or flush settles it as dropped.
  frame.verdict = kFrameInHand;
  adapter->inHand = static_cast<int>(index);
  return 1;
}

int MemoryKit::SendPacketToAdapter(const ETH_REQUEST* request) noexcept {
  return Send(request, kFrameSentToAdapter);
}

int MemoryKit::SendPacketToMstcp(const ETH_REQUEST* request) noexcept {
  return Send(request, kFrameSentToStack);
}

std::span<const uint8_t> MemoryKit::OversizedFrame(const ETH_REQUEST* request) const noexcept {
  if (request == nullptr) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  const Adapter* adapter = Find(request->adapterHandle);
  // The span points into the stored bytes, which Settle releases, so it is empty with no frame in
  // hand and must not be used once the frame is sent; frames that fit the buffer give an empty
  // span so the caller reads the buffer.
  if (adapter == nullptr || adapter->inHand < 0) return {};
  const std::vector<uint8_t>& bytes = state_.frames[static_cast<size_t>(adapter->inHand)].bytes;
  if (bytes.size() <= static_cast<size_t>(kMaxEthernetFrame)) return {};
  return {bytes.data(), bytes.size()};
}

MemoryKit::Adapter* MemoryKit::Find(AdapterHandle handle) noexcept {
  // Handles are 1-based indexes into adapters; adapters that left the list are still found.
  if (handle < 1 || handle > state_.adapters.size()) return nullptr;
  return &state_.adapters[handle - 1];
}

const MemoryKit::Adapter* MemoryKit::Find(AdapterHandle handle) const noexcept {
  if (handle < 1 || handle > state_.adapters.size()) return nullptr;
  return &state_.adapters[handle - 1];
}

// The frame read last and not sent is dropped. Caller holds mutex_.
void MemoryKit::SettleInHand(Adapter& adapter) noexcept {
  if (adapter.inHand < 0) return;
  const size_t index = static_cast<size_t>(adapter.inHand);
  adapter.inHand = -1;
  // A frame already settled by a send keeps its verdict; inHand is cleared either way.
  if (state_.frames[index].verdict == kFrameInHand) Settle(index, kFrameDropped);
}

// Records the final verdict and lets the frame's bytes go. Caller holds mutex_.
void MemoryKit::Settle(size_t index, int verdict) noexcept {
  QueuedFrame& frame = state_.frames[index];
  frame.verdict = verdict;
  // Swapping with an empty vector frees the capacity, which clear() would keep.
  std::vector<uint8_t>().swap(frame.bytes);
  // Waiters are woken only for a frame at or past the lowest one waited for: with a waiter on
  // index 5, settling index 3 wakes nobody while settling index 7 wakes every waiter.
  if (index >= lowestWaited_) {
    lowestWaited_ = SIZE_MAX;  // woken waiters still waiting register again
    settled_.notify_all();
  }
}

// Sets the packet event while redirected frames wait. Caller holds mutex_.
void MemoryKit::SignalWaitingFrames(Adapter& adapter) noexcept {
  // The event is set only when a read can follow: an event registered, redirect mode and a
  // non-empty queue.
  if (adapter.packetEvent != nullptr && adapter.mode == kAdapterModeRedirect &&
      !adapter.queue.empty()) {
    adapter.packetEvent->Set();
  }
}

// Caller holds mutex_.
void MemoryKit::SignalListChange() noexcept {
  if (state_.listChangeEvent != nullptr) state_.listChangeEvent->Set();
}

int MemoryKit::Send(const ETH_REQUEST* request, int verdict) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  Adapter* adapter = request != nullptr ? Find(request->adapterHandle) : nullptr;
  // A send with no frame in hand, or for one already settled (a second send, or one after a flush
  // or read), is counted and refused.
  if (adapter == nullptr || request->buffer == nullptr || adapter->inHand < 0 ||
      state_.frames[static_cast<size_t>(adapter->inHand)].verdict != kFrameInHand) {
    ++state_.unexpectedSends;
    return 0;
  }
  const size_t index = static_cast<size_t>(adapter->inHand);
  const QueuedFrame& frame = state_.frames[index];
  const size_t length = std::min<size_t>(frame.bytes.size(), kMaxEthernetFrame);
  const PacketBuffer& buffer = *request->buffer;
  // The buffer is compared with the stored bytes up to the same cap ReadPacket used; a difference
  // is only counted, and the frame is still settled with the requested verdict.
  if (buffer.length != length || std::memcmp(buffer.frame, frame.bytes.data(), length) != 0) {
    ++state_.changedSends;
  }
  Settle(index, verdict);
  return 1;
}

}  // namespace qm
