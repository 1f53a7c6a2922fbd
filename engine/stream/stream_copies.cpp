// stream_copies.cpp: a pool of windows that keep the first copy of watched client bytes, each
// byte at its sequence number modulo the window, and the comparison of later copies.
#include "engine/stream/stream_copies.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/engine.h"
#include "engine/stream/stream_gather.h"

namespace qm {
namespace {

static_assert((kCopyWindow & (kCopyWindow - 1)) == 0, "the window is indexed by masking");
constexpr uint32_t kWindowMask = kCopyWindow - 1;
constexpr int32_t kAcknowledgeReach = 1 << 30;  // further ahead, an acknowledgement is no answer

struct CopySlot {
  GatherHolder holder;  // the owning flow and its client
  std::array<uint8_t, kCopyWindow> bytes;
};

struct StreamCopiesState {  // all this unit keeps between calls
  std::array<CopySlot, kCopySlots> slots;
  uint64_t takes = 0;
  // Slots freed since, most recent last, so a take does not walk the pool while some are free.
  // An entry may be stale (the slot taken by a walk since): it is checked when taken.
  std::array<uint16_t, kCopySlots> freed;
  int32_t freedCount = 0;
  FlowStorage<CopyWatch> watches;
};
StreamCopiesState& State() noexcept {
  return UnitState<StreamCopiesState>(EngineUnit::kStreamCopies);
}

CopySlot* OwnSlot(const FlowRecord* flow) noexcept {
  const int index = CopyWatches()[flow].slot - 1;
  if (index < 0 || index >= kCopySlots) return nullptr;
  CopySlot& slot = State().slots[static_cast<size_t>(index)];
  return slot.holder.owner == flow ? &slot : nullptr;
}

// A free slot, else the one PickGatherSlot chooses: a client's share is kept where slots are
// taken from others, once none is free.
CopySlot* TakeSlot(FlowRecord* flow, const PacketView& packet) noexcept {
  StreamCopiesState& state = State();
  int index = -1;
  while (index < 0 && state.freedCount > 0) {
    const uint16_t candidate = state.freed[static_cast<size_t>(--state.freedCount)];
    if (state.slots[candidate].holder.owner == nullptr) index = candidate;
  }
  if (index < 0) {
    index = PickGatherSlot(
        kCopySlots,
        [](int i) -> const GatherHolder& { return State().slots[static_cast<size_t>(i)].holder; },
        packet.sourceAddress, packet.addressLength, kCopySlotsPerClient);
  }
  if (index < 0) return nullptr;
  CopySlot& slot = State().slots[static_cast<size_t>(index)];
  HoldGatherSlot(&slot.holder, flow, packet.sourceAddress, packet.addressLength, ++State().takes);
  CopyWatches()[flow].slot = static_cast<uint16_t>(index + 1);
  return &slot;
}

void Unwatch(FlowRecord* flow) noexcept {
  ReleaseCopySlot(flow);
  CopyWatches()[flow] = CopyWatch{};
}

}  // namespace

FlowStorage<CopyWatch>& CopyWatches() noexcept { return State().watches; }

void WatchCopy(FlowRecord* flow, const PacketView& packet, uint32_t sequence, const uint8_t* bytes,
               int n, bool judged) noexcept {
  if (n <= 0 || bytes == nullptr || packet.sourceAddress == nullptr) return;
  CopyWatch& w = CopyWatches()[flow];
  if (w.watching == 0) {
    if (!judged) return;
    w.watching = 1;
    w.lost = 0;
    w.first = sequence;
    w.end = sequence;
  }
  const int32_t gap = static_cast<int32_t>(sequence - w.end);
  if (gap < 0) {  // bytes watched already: only what lies beyond them is new
    if (-static_cast<int64_t>(gap) >= n) return;
    bytes += -gap;
    n += gap;
    sequence = w.end;
  } else if (gap > 0) {
    if (!judged) return;
    if (w.first == w.end) {
      w.first = w.end = sequence;  // nothing watched: the window starts again here
    } else {
      w.lost = 1;  // judged bytes after a hole: the window cannot hold both sides of it
    }
  }
  const uint32_t end = sequence + static_cast<uint32_t>(n);
  if (w.lost == 0 && end - w.first > static_cast<uint32_t>(kCopyWindow)) {
    if (!judged) return;  // stepped-over bytes end the kept run; judged ones after it are lost
    w.lost = 1;
  }
  if (w.lost != 0) {
    if (judged) w.end = end;
    ReleaseCopySlot(flow);
    return;
  }
  CopySlot* slot = OwnSlot(flow);
  if (slot == nullptr && (w.first != w.end || (slot = TakeSlot(flow, packet)) == nullptr)) {
    // The slot went to another conversation, or none was to be had: what it held is gone.
    w.lost = 1;
    if (judged) w.end = end;
    return;
  }
  const uint32_t at = sequence & kWindowMask;
  const auto head =
      static_cast<size_t>(std::min<uint32_t>(static_cast<uint32_t>(n), kCopyWindow - at));
  std::memcpy(slot->bytes.data() + at, bytes, head);
  std::memcpy(slot->bytes.data(), bytes + head, static_cast<size_t>(n) - head);
  w.end = end;
}

int CompareCopy(const FlowRecord* flow, uint32_t sequence, const uint8_t* bytes, int n) noexcept {
  const CopyWatch& w = CopyWatches()[flow];
  if (w.watching == 0 || n <= 0 || bytes == nullptr) return kCopyNew;
  // Offsets from the first watched byte: the piece [start, start + n), the watch [0, span).
  const int64_t start = static_cast<int32_t>(sequence - w.first);
  const int64_t span = static_cast<uint32_t>(w.end - w.first);
  const int64_t from = std::max<int64_t>(start, 0);
  const int64_t to = std::min<int64_t>(start + n, span);
  if (to <= from) return kCopyNew;
  const CopySlot* slot = OwnSlot(flow);
  if (w.lost != 0 || slot == nullptr) return kCopyNotKept;
  for (int64_t offset = from; offset < to;) {
    const uint32_t at = (w.first + static_cast<uint32_t>(offset)) & kWindowMask;
    const int64_t run = std::min<int64_t>(to - offset, kCopyWindow - at);
    if (std::memcmp(slot->bytes.data() + at, bytes + (offset - start), static_cast<size_t>(run)) !=
        0) {
      return kCopyDiffers;
    }
    offset += run;
  }
  return kCopySame;
}

void AcknowledgeCopies(FlowRecord* flow, uint32_t acknowledged) noexcept {
  CopyWatch& w = CopyWatches()[flow];
  if (w.watching == 0) return;
  const int32_t ahead = static_cast<int32_t>(acknowledged - w.first);
  if (ahead <= 0 || ahead > kAcknowledgeReach) return;
  if (static_cast<uint32_t>(ahead) >= w.end - w.first) {
    Unwatch(flow);
    return;
  }
  w.first = acknowledged;
}

void ReleaseCopySlot(const FlowRecord* flow) noexcept {
  const int index = CopyWatches()[flow].slot - 1;
  if (index < 0 || index >= kCopySlots) return;
  CopySlot& slot = State().slots[static_cast<size_t>(index)];
  if (slot.holder.owner != flow) return;
  slot.holder.owner = nullptr;
  if (State().freedCount < kCopySlots) {
    State().freed[static_cast<size_t>(State().freedCount++)] = static_cast<uint16_t>(index);
  }
}

int CopySlotsInUse() noexcept {
  int n = 0;
  for (const CopySlot& slot : State().slots) n += slot.holder.owner != nullptr ? 1 : 0;
  return n;
}

namespace {

void FreeEverySlot(StreamCopiesState& state) noexcept {
  for (CopySlot& slot : state.slots) slot.holder = GatherHolder{};
  state.takes = 0;
  for (int i = 0; i < kCopySlots; ++i) {  // taken from the end: slot 0 first
    state.freed[static_cast<size_t>(i)] = static_cast<uint16_t>(kCopySlots - 1 - i);
  }
  state.freedCount = kCopySlots;
}

}  // namespace

void StreamCopiesStartState() noexcept { FreeEverySlot(State()); }

void* NewStreamCopiesState() {
  auto* state = new StreamCopiesState();
  FreeEverySlot(*state);
  return state;
}

void FreeStreamCopiesState(void* state) noexcept { delete static_cast<StreamCopiesState*>(state); }

}  // namespace qm
