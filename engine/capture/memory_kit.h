// memory_kit.h: the packet kit for tests and `quillmesh replay`. Adapters are numbered from 1
// (the first one is there from the start; more can be added and removed at run time, which sets
// the list-change event as a real kit does); the caller hands frames in for an adapter, possibly
// from another thread than the capture loop's, the loop reads them back one at a time through
// the kit's operations, and the kit records what became of each frame.
//
// Frames longer than the kit's 1,514-byte frame area (captures made with segmentation
// offload) are kept whole: ReadPacket puts their first 1,514 bytes in the PacketBuffer with
// `length` 1,514, and OversizedFrame() gives the whole frame until the next ReadPacket.
// Verdicts are recorded per frame whatever its size.
#pragma once

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

#include "engine/capture/ndis_api.h"

namespace qm {

// What became of a frame (MemoryKit::FrameVerdict).
inline constexpr int kFrameDropped = 0;        // read, and not sent before the next read/flush
inline constexpr int kFrameSentToAdapter = 1;  // SendPacketToAdapter
inline constexpr int kFrameSentToStack = 2;    // SendPacketToMstcp
inline constexpr int kFrameQueued = -1;        // still waiting in the queue
inline constexpr int kFrameInHand = -2;        // the frame last read, not yet sent or settled
inline constexpr int kFrameFlushed = -3;       // discarded by FlushAdapterPacketQueue
inline constexpr int kFrameUnknown = -4;       // no frame of that number

// True for a verdict that is final: the frame was sent, dropped or flushed.
inline constexpr bool FrameSettled(int verdict) noexcept {
  return verdict >= 0 || verdict == kFrameFlushed;
}

class MemoryKit final : public CNdisApi {
 public:
  static constexpr AdapterHandle kAdapter = 1;  // the adapter there from the start
  static constexpr const char* kAdapterName = "memory0";
  // Longest frame QueueFrame takes: libpcap's largest snapshot length.
  static constexpr int kMaxQueuedFrame = 262144;

  MemoryKit() noexcept = default;

  // --- The caller's side: adapters, frames in, verdicts out. Safe to call from other threads
  // than the capture loop's. ---

  // Copies a frame to the end of the queue of adapter kAdapter (QueueFrameOn: of `adapter`);
  // deviceFlags is what ReadPacket puts in the buffer (kDeviceFlagFromStack: the stack was
  // sending it). Frames wait until the adapter is in redirect mode. Returns the frame's number
  // (from 1, counted over all adapters); -1 no frame (null or length below 1); -2 longer than
  // kMaxQueuedFrame; -3 out of memory; -4 no such adapter in the list.
  int QueueFrame(const uint8_t* frame, int length, uint32_t deviceFlags) noexcept;
  int QueueFrameOn(AdapterHandle adapter, const uint8_t* frame, int length,
                   uint32_t deviceFlags) noexcept;

  // A frame of a recording and the time it was recorded at.
  struct RecordedFrame {
    const uint8_t* bytes;
    int length;
    int64_t seconds;  // what the engine clock answers while the frame is analysed
  };
  // Queues `count` recorded frames on kAdapter as QueueFrame does (device flags
  // kDeviceFlagForwarded: a recording does not say which host it was made on), under one
  // lock and with one signal of the packet event. Reading each frame sets the engine clock
  // (SetClockSeconds) to its `seconds`, so a recording can be queued ahead and still be
  // analysed at its own times. numbers[i] receives what QueueFrame would return for frame i
  // (its number, or the refusal). Returns the frames taken.
  int QueueRecordedFrames(const RecordedFrame* frames, int count, int* numbers) noexcept;

  // One of the kFrame* values for frame `number` (from 1).
  int FrameVerdict(int number) const noexcept;
  // Waits up to `timeout` until frame `number` is settled (FrameSettled); returns its verdict
  // then, or its unsettled value when the time ran out.
  int WaitForVerdict(int number, std::chrono::milliseconds timeout) const noexcept;
  // Copies the verdicts of frames first .. first + count - 1 to `verdicts` (kFrameUnknown for
  // numbers the kit has not given).
  void FrameVerdicts(int first, int count, int* verdicts) const noexcept;
  // Numbers of the frames dropped so far, ascending.
  std::vector<int> DroppedFrames() const;
  int FrameCount() const noexcept;
  // Frames still waiting to be read, on every adapter.
  int QueuedCount() const noexcept;

  // Faults of the caller of the kit's operations, counted: a send without a frame in hand
  // (nothing read, already sent, settled or flushed) or for an unknown adapter; and a send
  // whose buffer no longer holds the frame as read (the engine never changes a frame).
  int UnexpectedSends() const noexcept;
  int ChangedSends() const noexcept;

  // The state of adapter kAdapter, or of `adapter`.
  uint32_t AdapterMode() const noexcept { return AdapterMode(kAdapter); }
  uint32_t AdapterMode(AdapterHandle adapter) const noexcept;
  bool PacketEventRegistered() const noexcept { return PacketEventRegistered(kAdapter); }
  bool PacketEventRegistered(AdapterHandle adapter) const noexcept;
  bool ListChangeEventRegistered() const noexcept;

  // Adds an adapter to the list and sets the list-change event. Returns its handle (the next
  // number), 0 when the list already holds kMaxAdapters adapters.
  AdapterHandle AddAdapter() noexcept;
  // An adapter leaving the list (its queued frames are discarded as flushed, its mode and
  // packet event forgotten; a frame in hand can still be sent or settled) or coming back (in
  // normal mode). Sets the list-change event when the list changes. SetAdapterPresent(bool)
  // is the same for kAdapter.
  void SetAdapterPresent(AdapterHandle adapter, bool present) noexcept;
  void SetAdapterPresent(bool present) noexcept { SetAdapterPresent(kAdapter, present); }

  // Simulated conditions: the driver missing (IsDriverLoaded 0), SetPacketEvent refusing an
  // event (on every adapter, or on one).
  void SetDriverLoaded(bool loaded) noexcept;
  void SetPacketEventRefused(bool refused) noexcept;
  void SetPacketEventRefused(AdapterHandle adapter, bool refused) noexcept;

  // Back to the start state: no frames, driver loaded, adapter kAdapter alone and present,
  // normal mode, no events.
  void Reset() noexcept;

  // --- The kit's operations (see ndis_api.h). ---
  int IsDriverLoaded() const noexcept override;
  int GetTcpipBoundAdaptersInfo(TCP_AdapterList* list) noexcept override;
  int SetAdapterListChangeEvent(KitEvent* event) noexcept override;
  int SetPacketEvent(AdapterHandle adapter, KitEvent* event) noexcept override;
  int SetAdapterMode(const ADAPTER_MODE* mode) noexcept override;
  int FlushAdapterPacketQueue(AdapterHandle adapter) noexcept override;
  int ReadPacket(ETH_REQUEST* request) noexcept override;
  int SendPacketToAdapter(const ETH_REQUEST* request) noexcept override;
  int SendPacketToMstcp(const ETH_REQUEST* request) noexcept override;
  std::span<const uint8_t> OversizedFrame(const ETH_REQUEST* request) const noexcept override;

 private:
  struct QueuedFrame {
    std::vector<uint8_t> bytes;  // released once the frame is settled
    uint32_t deviceFlags = 0;
    int verdict = kFrameQueued;
    bool clocked = false;  // reading the frame sets the engine clock to `seconds`
    int64_t seconds = 0;
  };
  struct Adapter {
    bool present = true;
    bool packetEventRefused = false;
    uint32_t mode = kAdapterModeNormal;
    KitEvent* packetEvent = nullptr;
    std::deque<size_t> queue;  // indexes of the frames waiting, oldest first
    int inHand = -1;           // index of the frame last read, -1 none
  };
  struct State {                      // all the kit keeps; Reset() puts it back
    std::vector<QueuedFrame> frames;  // every frame handed in, in order
    std::vector<Adapter> adapters = std::vector<Adapter>(1);  // handle h at index h - 1
    bool driverLoaded = true;
    bool packetEventRefused = false;
    KitEvent* listChangeEvent = nullptr;
    int unexpectedSends = 0;
    int changedSends = 0;
  };

  // The adapter of `handle` when the kit knows it (present or not), else nullptr.
  Adapter* Find(AdapterHandle handle) noexcept;
  const Adapter* Find(AdapterHandle handle) const noexcept;
  void SettleInHand(Adapter& adapter) noexcept;
  void Settle(size_t index, int verdict) noexcept;
  void SignalWaitingFrames(Adapter& adapter) noexcept;
  int Enqueue(Adapter& adapter, const uint8_t* frame, int length, uint32_t deviceFlags) noexcept;
  void SignalListChange() noexcept;
  int Send(const ETH_REQUEST* request, int verdict) noexcept;

  mutable std::mutex mutex_;
  // Notified when a frame someone waits for (or a later one) is settled, and at a reset.
  mutable std::condition_variable settled_;
  mutable size_t lowestWaited_ = SIZE_MAX;  // the lowest frame index a WaitForVerdict waits for
  State state_;
};

}  // namespace qm
