// memory_kit.cpp: the in-memory packet kit: one adapter's queue held in the kit, verdicts
// recorded per frame.
#include "engine/capture/memory_kit.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace qm {

int MemoryKit::QueueFrame(const uint8_t* frame, int length, uint32_t deviceFlags) noexcept {
  if (frame == nullptr || length < 1) return -1;
  if (length > kMaxQueuedFrame) return -2;
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    QueuedFrame queued;
    queued.bytes.assign(frame, frame + length);
    queued.deviceFlags = deviceFlags;
    state_.frames.push_back(std::move(queued));
  } catch (const std::bad_alloc&) {
    return -3;
  }
  SignalWaitingFrames();
  return static_cast<int>(state_.frames.size());
}

int MemoryKit::FrameVerdict(int number) const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (number < 1 || static_cast<size_t>(number) > state_.frames.size()) return kFrameUnknown;
  return state_.frames[static_cast<size_t>(number) - 1].verdict;
}

std::vector<int> MemoryKit::DroppedFrames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int> dropped;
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
  return static_cast<int>(state_.frames.size() - state_.nextToRead);
}

int MemoryKit::UnexpectedSends() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.unexpectedSends;
}

int MemoryKit::ChangedSends() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.changedSends;
}

uint32_t MemoryKit::AdapterMode() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.mode;
}

bool MemoryKit::PacketEventRegistered() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.packetEvent != nullptr;
}

bool MemoryKit::ListChangeEventRegistered() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.listChangeEvent != nullptr;
}

void MemoryKit::SetDriverLoaded(bool loaded) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.driverLoaded = loaded;
}

void MemoryKit::SetAdapterPresent(bool present) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_.adapterPresent == present) return;
  state_.adapterPresent = present;
  if (state_.listChangeEvent != nullptr) state_.listChangeEvent->Set();
}

void MemoryKit::SetPacketEventRefused(bool refused) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.packetEventRefused = refused;
}

void MemoryKit::Reset() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = State{};
}

int MemoryKit::IsDriverLoaded() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.driverLoaded ? 1 : 0;
}

int MemoryKit::GetTcpipBoundAdaptersInfo(TCP_AdapterList* list) noexcept {
  if (list == nullptr) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  *list = TCP_AdapterList{};
  if (state_.adapterPresent) {
    list->adapterCount = 1;
    std::memcpy(list->adapterNames[0], kAdapterName, std::strlen(kAdapterName));
    list->adapterHandles[0] = kAdapter;
  }
  return 1;
}

int MemoryKit::SetAdapterListChangeEvent(KitEvent* event) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.listChangeEvent = event;
  return 1;
}

int MemoryKit::SetPacketEvent(AdapterHandle adapter, KitEvent* event) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!OurAdapter(adapter)) return 0;
  if (event != nullptr && state_.packetEventRefused) return 0;
  state_.packetEvent = event;
  SignalWaitingFrames();
  return 1;
}

int MemoryKit::SetAdapterMode(const ADAPTER_MODE* mode) noexcept {
  if (mode == nullptr) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!OurAdapter(mode->adapterHandle)) return 0;
  state_.mode = mode->flags;
  SignalWaitingFrames();
  return 1;
}

int MemoryKit::FlushAdapterPacketQueue(AdapterHandle adapter) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!OurAdapter(adapter)) return 0;
  SettleInHand();
  for (; state_.nextToRead < state_.frames.size(); ++state_.nextToRead) {
    state_.frames[state_.nextToRead].verdict = kFrameFlushed;
  }
  return 1;
}

int MemoryKit::ReadPacket(ETH_REQUEST* request) noexcept {
  if (request == nullptr || request->buffer == nullptr) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!OurAdapter(request->adapterHandle)) return 0;
  SettleInHand();
  if (state_.mode != kAdapterModeRedirect || state_.nextToRead >= state_.frames.size()) return 0;
  QueuedFrame& frame = state_.frames[state_.nextToRead];
  PacketBuffer& buffer = *request->buffer;
  const size_t length = std::min<size_t>(frame.bytes.size(), kMaxEthernetFrame);
  buffer.linkWords[0] = 0;
  buffer.linkWords[1] = 0;
  buffer.deviceFlags = frame.deviceFlags;
  buffer.length = static_cast<uint32_t>(length);
  buffer.kitWord = 0;
  std::memcpy(buffer.frame, frame.bytes.data(), length);
  frame.verdict = kFrameInHand;
  state_.inHand = static_cast<int>(state_.nextToRead);
  ++state_.nextToRead;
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
  if (!OurAdapter(request->adapterHandle) || state_.inHand < 0) return {};
  const std::vector<uint8_t>& bytes = state_.frames[static_cast<size_t>(state_.inHand)].bytes;
  if (bytes.size() <= static_cast<size_t>(kMaxEthernetFrame)) return {};
  return {bytes.data(), bytes.size()};
}

bool MemoryKit::OurAdapter(AdapterHandle adapter) const noexcept {
  return adapter == kAdapter && state_.adapterPresent;
}

// The frame read last and not sent is dropped. Caller holds mutex_.
void MemoryKit::SettleInHand() noexcept {
  if (state_.inHand < 0) return;
  QueuedFrame& frame = state_.frames[static_cast<size_t>(state_.inHand)];
  if (frame.verdict == kFrameInHand) frame.verdict = kFrameDropped;
  state_.inHand = -1;
}

// Sets the packet event while redirected frames wait. Caller holds mutex_.
void MemoryKit::SignalWaitingFrames() noexcept {
  if (state_.packetEvent != nullptr && state_.mode == kAdapterModeRedirect &&
      state_.nextToRead < state_.frames.size()) {
    state_.packetEvent->Set();
  }
}

int MemoryKit::Send(const ETH_REQUEST* request, int verdict) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (request == nullptr || request->buffer == nullptr || !OurAdapter(request->adapterHandle) ||
      state_.inHand < 0 ||
      state_.frames[static_cast<size_t>(state_.inHand)].verdict != kFrameInHand) {
    ++state_.unexpectedSends;
    return 0;
  }
  QueuedFrame& frame = state_.frames[static_cast<size_t>(state_.inHand)];
  const size_t length = std::min<size_t>(frame.bytes.size(), kMaxEthernetFrame);
  const PacketBuffer& buffer = *request->buffer;
  if (buffer.length != length || std::memcmp(buffer.frame, frame.bytes.data(), length) != 0) {
    ++state_.changedSends;
  }
  frame.verdict = verdict;
  return 1;
}

}  // namespace qm
