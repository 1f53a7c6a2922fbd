// ndis_api.h: the packet kit that the capture loop is written against: its operations and
// records under the kit's names. The engine owns one CNdisApi object, one ETH_REQUEST and one
// PacketBuffer; the capture loop is the only caller.
//
// Implementations:
// - MemoryKit (memory_kit.h): frames handed in by the caller, every verdict recorded; for
//   tests and `quillmesh replay`.
// - NfqueueKit (nfqueue_kit.h): netfilter queues, for `quillmesh run`: adapters are the
//   interfaces that are up with an IPv4 or a global IPv6 address (loopback excluded), redirect
//   mode adds the rules that queue the interface's traffic, the packet event is the queue
//   socket attached to the adapter's KitEvent, re-injection is an accept verdict and a frame
//   read and not sent gets a drop verdict.
//
// Verdicts: a frame that ReadPacket delivered is passed by SendPacketToAdapter (it was being
// sent by the stack) or SendPacketToMstcp (it came from the network), and dropped when neither
// is called before the next ReadPacket on that adapter (or FlushAdapterPacketQueue). Kits
// settle the drop then; the engine never calls anything to drop a frame.
#pragma once

#include <cstdint>
#include <span>

#include "engine/capture/kit_event.h"

namespace qm {

// An adapter as the kit names it: an opaque non-zero number; 0 is no adapter.
using AdapterHandle = uint64_t;

inline constexpr int kMaxAdapters = 32;              // adapters in one TCP_AdapterList
inline constexpr int kAdapterNameSize = 256;         // bytes per adapter name, NUL-padded
inline constexpr int kMaxEthernetFrame = 1514;       // frame area of PacketBuffer
inline constexpr uint32_t kAdapterModeNormal = 0;    // frames pass without the engine
inline constexpr uint32_t kAdapterModeRedirect = 3;  // sent and received frames are queued
inline constexpr uint32_t kDeviceFlagFromStack = 1;  // PacketBuffer::deviceFlags: being sent
inline constexpr uint32_t kDeviceFlagForwarded = 2;  // passing through, neither sent nor for us

// Adapters bound to TCP/IP, filled by GetTcpipBoundAdaptersInfo.
struct TCP_AdapterList {
  uint32_t adapterCount = 0;
  uint8_t adapterNames[kMaxAdapters][kAdapterNameSize] = {};
  AdapterHandle adapterHandles[kMaxAdapters] = {};
};

struct ADAPTER_MODE {
  AdapterHandle adapterHandle = 0;
  uint32_t flags = kAdapterModeNormal;  // kAdapterModeRedirect or kAdapterModeNormal
};

// The kit's frame buffer: 1,534 bytes, laid out as the kit lays it.
#pragma pack(push, 2)
struct PacketBuffer {
  uint32_t linkWords[2];  // the kit's
  uint32_t deviceFlags;   // kDeviceFlagFromStack: the stack was sending it; kDeviceFlagForwarded:
                          // passing through; 0: received for this host
  uint32_t length;        // bytes of the frame in `frame`, at most kMaxEthernetFrame
  uint32_t kitWord;       // the kit's
  uint8_t frame[kMaxEthernetFrame];  // Ethernet frame from its destination address on
};
#pragma pack(pop)
static_assert(sizeof(PacketBuffer) == 1534, "the kit's frame buffer is 1,534 bytes");

struct ETH_REQUEST {
  AdapterHandle adapterHandle = 0;  // set before each drain of an adapter's queue
  PacketBuffer* buffer = nullptr;
};

// Results are non-zero for success. Events are the caller's; the kit keeps the pointer until
// it is replaced or removed (nullptr), so an event must outlive its registration.
class CNdisApi {
 public:
  virtual ~CNdisApi() = default;

  // Non-zero when the kit can intercept frames at all.
  virtual int IsDriverLoaded() const noexcept = 0;
  // Fills *list with the count, names and handles of the adapters bound to TCP/IP.
  virtual int GetTcpipBoundAdaptersInfo(TCP_AdapterList* list) noexcept = 0;
  // The kit sets `event` whenever the set of adapters changes.
  virtual int SetAdapterListChangeEvent(KitEvent* event) noexcept = 0;
  // The kit signals `event` while frames wait in the adapter's queue; nullptr stops it.
  virtual int SetPacketEvent(AdapterHandle adapter, KitEvent* event) noexcept = 0;
  // kAdapterModeRedirect: every frame the stack sends and every frame the adapter receives
  // waits in the adapter's queue for the engine; kAdapterModeNormal: normal operation.
  virtual int SetAdapterMode(const ADAPTER_MODE* mode) noexcept = 0;
  // Discards the frames still queued for the adapter.
  virtual int FlushAdapterPacketQueue(AdapterHandle adapter) noexcept = 0;
  // Moves the oldest queued frame of request->adapterHandle into request->buffer (device
  // flags, length, frame) and settles the frame read before it. 0 when the queue is empty.
  virtual int ReadPacket(ETH_REQUEST* request) noexcept = 0;
  // Passes the frame last read on request->adapterHandle out on the adapter.
  virtual int SendPacketToAdapter(const ETH_REQUEST* request) noexcept = 0;
  // Passes the frame last read on request->adapterHandle up to the TCP/IP stack.
  virtual int SendPacketToMstcp(const ETH_REQUEST* request) noexcept = 0;

  // Not one of the kit's operations: the whole frame last read on request->adapterHandle when
  // it was longer than the buffer's frame area (ReadPacket then gave only its first 1,514
  // bytes, `length` 1,514). Empty otherwise. The memory kit hands such frames in replays of
  // captures made with segmentation offload, the netfilter-queue kit for offload packets it
  // takes whole; the view is valid until the next ReadPacket.
  virtual std::span<const uint8_t> OversizedFrame(const ETH_REQUEST* request) const noexcept {
    (void)request;
    return {};
  }

  // Not one of the kit's operations: passes the frame last read on request->adapterHandle on in
  // its own direction with its IP packet replaced by the `length` bytes at `ip` (a DNS answer
  // rewritten by the analysis). 0 when the kit cannot change packets; the caller then passes
  // the frame as it came.
  virtual int SendChangedPacket(const ETH_REQUEST* request, const uint8_t* ip,
                                int length) noexcept {
    (void)request;
    (void)ip;
    (void)length;
    return 0;
  }

  // Not one of the kit's operations: sends a packet the analysis forged (a DNS answer, a reset)
  // to its destination, on the live network only. 0 when not sent; a kit that replays frames
  // sends nothing.
  virtual int SendForgedPacket(const uint8_t* ip, int length, int ipVersion) noexcept {
    (void)ip;
    (void)length;
    (void)ipVersion;
    return 0;
  }
};

}  // namespace qm
