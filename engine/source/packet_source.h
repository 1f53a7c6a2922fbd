// packet_source.h: where the capture thread gets IP packets from and gives their verdicts to.
// The engine owns one source; the capture thread is its only reader.
//
// Implementations:
// - NetfilterSource (netfilter_source.h): netfilter queues, for `quillmesh run`. Its interfaces
//   are the ones that are up with an IPv4 or a global IPv6 address (loopback excluded);
//   starting an interface's queue binds the queue and adds the rules that send the interface's
//   traffic to it.
// - MemorySource (memory_source.h): packets handed in by the caller, every verdict recorded;
//   for tests and `quillmesh replay` (which strips a capture's link layer as it reads it).
//
// Every packet NextPacket delivers gets exactly one verdict: Accept, Drop or Replace. A packet
// still without one at the next NextPacket on its interface, or when its queue stops, is
// dropped. Packets are IP packets from their IP header on, whole: segmentation-offload packets
// arrive as one packet of up to 64 KiB.
#pragma once

#include <cstdint>

#include "engine/source/source_event.h"

namespace qm {

// An interface as the source names it: its index (the kernel's for the netfilter source),
// never 0.
using InterfaceIndex = uint32_t;

inline constexpr int kMaxInterfaces = 32;      // interfaces one InterfaceList holds
inline constexpr int kInterfaceNameSize = 16;  // IF_NAMESIZE, NUL-padded

// Which way a packet goes.
enum class Direction : uint8_t {
  kIn,         // to this host (the netfilter input side)
  kOut,        // sent by this host (the OUTPUT hook)
  kForwarded,  // passing through this host (the FORWARD hook)
};

// The netfilter hook that queued a packet (the kernel's numbering, NF_INET_*).
enum class NetfilterHook : uint8_t {
  kPrerouting = 0,
  kInput = 1,
  kForward = 2,
  kOutput = 3,
  kPostrouting = 4,
};

// One packet as the source delivers it. `ip` points into the source's own buffer and holds
// until the next NextPacket on the same interface.
struct SourcePacket {
  const uint8_t* ip = nullptr;
  int length = 0;   // bytes from the IP header on
  int version = 0;  // 4 or 6; anything else is passed on without analysis
  Direction direction = Direction::kIn;
  NetfilterHook hook = NetfilterHook::kInput;
  InterfaceIndex interface = 0;  // whose queue it came from: the one its verdict goes to
  uint32_t mark = 0;             // the packet's netfilter mark (0 when the queue gave none)
  // The link-layer source address, when the queue gave one (packets that came in on an
  // interface with link-layer addresses: received or forwarded, not this host's own).
  uint8_t hardwareAddressLength = 0;  // 0: none
  uint8_t hardwareAddress[8] = {};
  // The owner of the socket of a packet this host sends, when the queue gave one.
  bool hasUid = false;
  uint32_t uid = 0;
  bool hasGid = false;
  uint32_t gid = 0;
};

// The interfaces a source queues.
struct InterfaceList {
  uint32_t count = 0;
  InterfaceIndex indexes[kMaxInterfaces] = {};
  char names[kMaxInterfaces][kInterfaceNameSize] = {};
};

// Results are 1 for success and 0 for failure unless said otherwise. Events are the caller's;
// the source keeps the pointer until it is replaced or removed (nullptr), so an event must
// outlive its registration.
class PacketSource {
 public:
  virtual ~PacketSource() = default;

  // True when the source can queue packets at all.
  virtual bool Ready() const noexcept = 0;
  // Fills *list with the interfaces to queue.
  virtual int ListInterfaces(InterfaceList* list) noexcept = 0;
  // The source sets `event` whenever the set of interfaces changes.
  virtual int SetInterfaceChangeEvent(SourceEvent* event) noexcept = 0;
  // The source signals `event` while packets wait in the interface's queue; nullptr stops it.
  virtual int SetPacketEvent(InterfaceIndex interface, SourceEvent* event) noexcept = 0;
  // From now on every packet of the interface waits in its queue for a verdict.
  virtual int StartQueue(InterfaceIndex interface) noexcept = 0;
  // The interface's traffic flows without the engine again; what is still queued is dropped
  // (the packet in hand too) and, once its packet event is removed, the queue is released.
  virtual int StopQueue(InterfaceIndex interface) noexcept = 0;
  // Delivers the oldest queued packet of the interface into *packet, after dropping the one
  // before it if it has no verdict. 0 when the queue is empty.
  virtual int NextPacket(InterfaceIndex interface, SourcePacket* packet) noexcept = 0;

  // Verdicts on the packet last delivered on `interface`.
  virtual int Accept(InterfaceIndex interface) noexcept = 0;
  virtual int Drop(InterfaceIndex interface) noexcept = 0;
  // Accepts it with its bytes replaced by the `length` bytes at `ip` (a DNS answer rewritten by
  // the analysis). 0 when the source cannot change packets: the packet still waits for its
  // verdict then.
  virtual int Replace(InterfaceIndex interface, const uint8_t* ip, int length) noexcept {
    (void)interface;
    (void)ip;
    (void)length;
    return 0;
  }

  // Sends a packet the analysis forged (a DNS answer, a reset), IPv4 or IPv6 as `version`
  // says, to its destination. 0 when not sent; a source that replays packets sends nothing.
  virtual int Send(const uint8_t* ip, int length, int version) noexcept {
    (void)ip;
    (void)length;
    (void)version;
    return 0;
  }
};

}  // namespace qm
