// memory_kit.h: the packet kit for tests and `quillmesh replay`. One adapter; the caller hands
// frames in, the capture loop reads them back one at a time through the kit's operations, and
// the kit records what became of each frame.
//
// Frames longer than the kit's 1,514-byte frame area (captures made with segmentation
// offload) are kept whole: ReadPacket puts their first 1,514 bytes in the PacketBuffer with
// `length` 1,514, and OversizedFrame() gives the whole frame until the next ReadPacket.
// Verdicts are recorded per frame whatever its size.
#pragma once

#include <cstdint>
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

class MemoryKit final : public CNdisApi {
 public:
  static constexpr AdapterHandle kAdapter = 1;
  static constexpr const char* kAdapterName = "memory0";
  // Longest frame QueueFrame takes: libpcap's largest snapshot length.
  static constexpr int kMaxQueuedFrame = 262144;

  MemoryKit() noexcept = default;

  // --- The caller's side: frames in, verdicts out. Safe to call from another thread than
  // the capture loop's. ---

  // Copies a frame to the end of the adapter's queue; deviceFlags is what ReadPacket puts in
  // the buffer (kDeviceFlagFromStack: the stack was sending it). Frames wait until the adapter
  // is in redirect mode. Returns the frame's number (from 1); -1 no frame (null or length
  // below 1); -2 longer than kMaxQueuedFrame; -3 out of memory.
  int QueueFrame(const uint8_t* frame, int length, uint32_t deviceFlags) noexcept;

  // One of the kFrame* values for frame `number` (from 1).
  int FrameVerdict(int number) const noexcept;
  // Numbers of the frames dropped so far, ascending.
  std::vector<int> DroppedFrames() const;
  int FrameCount() const noexcept;
  // Frames still waiting to be read.
  int QueuedCount() const noexcept;

  // Faults of the caller of the kit's operations, counted: a send without a frame in hand
  // (nothing read, already sent, settled or flushed) or for another adapter; and a send whose
  // buffer no longer holds the frame as read (the engine never changes a frame).
  int UnexpectedSends() const noexcept;
  int ChangedSends() const noexcept;

  uint32_t AdapterMode() const noexcept;
  bool PacketEventRegistered() const noexcept;
  bool ListChangeEventRegistered() const noexcept;

  // Simulated conditions: the driver missing (IsDriverLoaded 0), the adapter leaving or
  // coming back (the list-change event is set), SetPacketEvent refusing an event.
  void SetDriverLoaded(bool loaded) noexcept;
  void SetAdapterPresent(bool present) noexcept;
  void SetPacketEventRefused(bool refused) noexcept;

  // Back to the start state: no frames, driver loaded, adapter present, normal mode, no events.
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
    std::vector<uint8_t> bytes;
    uint32_t deviceFlags = 0;
    int verdict = kFrameQueued;
  };
  struct State {  // all the kit keeps; Reset() puts it back
    std::vector<QueuedFrame> frames;  // every frame handed in, in order
    size_t nextToRead = 0;            // index of the oldest queued frame
    int inHand = -1;                  // index of the frame last read, -1 none
    bool driverLoaded = true;
    bool adapterPresent = true;
    bool packetEventRefused = false;
    uint32_t mode = kAdapterModeNormal;
    KitEvent* listChangeEvent = nullptr;
    KitEvent* packetEvent = nullptr;
    int unexpectedSends = 0;
    int changedSends = 0;
  };

  bool OurAdapter(AdapterHandle adapter) const noexcept;
  void SettleInHand() noexcept;
  void SignalWaitingFrames() noexcept;
  int Send(const ETH_REQUEST* request, int verdict) noexcept;

  mutable std::mutex mutex_;
  State state_;
};

}  // namespace qm
