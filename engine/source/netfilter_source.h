// netfilter_source.h: the packet source over netfilter queues, the one `quillmesh run` filters
// with.
//
// Its interfaces are the ones that are up and hold an IPv4 address or a global IPv6 address,
// loopback excluded, by their kernel index. Starting an interface's queue binds the queue (the
// queue base plus the interface's slot) and adds rules to the engine's own iptables and
// ip6tables chains that queue the interface's traffic with --queue-bypass: whenever no engine
// holds the queue, traffic flows unfiltered. Stopping it removes the rules and drops what is
// still queued; once the packet event is removed too, the queue is unbound.
//
// The packet event is the queue socket (attached to the interface's SourceEvent). The
// interface-change event is set by a watcher thread on an rtnetlink socket subscribed to link,
// IPv4 and IPv6 address changes, when the set of interfaces is no longer the one last listed.
// Packets come as the queue gives them, with their metadata: the hook (OUTPUT is direction
// kOut, FORWARD kForwarded, the others kIn), the mark, the link-layer source address when
// there is one, and the uid and gid of the socket that sent one of this host's packets.
//
// Every packet read gets exactly one verdict. Accepts and drops are held back and sent as one
// batch verdict for each run of equal verdicts, in queue order, before the source reads more
// packets; a replaced packet's verdict goes at once, after the run before it.
//
// Segmentation-offload packets come whole (the queue's GSO flag). The queue holds queueLength
// packets; when it is full the kernel drops further packets (fail-open is not set).
#pragma once

#include <cstdint>
#include <mutex>
#include <thread>

#include "engine/source/netfilter_rules.h"
#include "engine/source/packet_source.h"

namespace qm {

struct NetfilterSourceOptions {
  uint16_t queueBase = 7400;    // interface slot i uses queue queueBase + i
  bool gateway = false;         // also queue forwarded traffic (FORWARD by -i and -o)
  bool gso = true;              // ask for segmentation-offload packets whole
  uint32_t queueLength = 4096;  // packets the kernel holds per queue before it drops
};

// Counters of the source since Open (read under the source's lock; any thread).
struct NetfilterSourceCounters {
  uint64_t packets = 0;          // packets read
  uint64_t accepted = 0;         // accept verdicts given
  uint64_t dropped = 0;          // drop verdicts given
  uint64_t verdictBatches = 0;   // verdict messages sent
  uint64_t verdictFailures = 0;  // verdict messages the kernel refused
  uint64_t receiveLosses = 0;    // times the socket buffer overflowed (the kernel dropped)
};

// Results of Open.
inline constexpr int kSourceOpened = 1;
inline constexpr int kSourceNoQueue = 0;      // no netfilter queue could be bound (CAP_NET_ADMIN)
inline constexpr int kSourceNoRuleTool = -1;  // no iptables front end
// The engine's IPv4 chains could not be made (also: the front end stalled on the xtables lock,
// said in a message).
inline constexpr int kSourceNoChains = -2;

class NetfilterSource final : public PacketSource {
 public:
  explicit NetfilterSource(const NetfilterSourceOptions& options = {}) noexcept;
  // Close().
  ~NetfilterSource() override;
  NetfilterSource(const NetfilterSource&) = delete;
  NetfilterSource& operator=(const NetfilterSource&) = delete;

  // Checks that a queue can be bound and iptables runs, removes the chains an engine that died
  // left, creates the engine's chains and opens the rtnetlink socket. One of kSource*; anything
  // but kSourceOpened leaves the source closed (Ready false).
  int Open() noexcept;
  // Every queue stopped (queued packets dropped, queues unbound), chains removed, sockets
  // closed. Safe to call twice.
  void Close() noexcept;
  // True when the IPv6 chains exist (ip6tables works).
  bool Ipv6Ready() const noexcept;
  NetfilterSourceCounters Counters() const noexcept;

  bool Ready() const noexcept override;
  int ListInterfaces(InterfaceList* list) noexcept override;
  int SetInterfaceChangeEvent(SourceEvent* event) noexcept override;
  int SetPacketEvent(InterfaceIndex interface, SourceEvent* event) noexcept override;
  int StartQueue(InterfaceIndex interface) noexcept override;
  int StopQueue(InterfaceIndex interface) noexcept override;
  int NextPacket(InterfaceIndex interface, SourcePacket* packet) noexcept override;
  int Accept(InterfaceIndex interface) noexcept override;
  int Drop(InterfaceIndex interface) noexcept override;
  // An accept verdict carrying the new bytes (at most 4,096), sent at once after the held-back
  // run.
  int Replace(InterfaceIndex interface, const uint8_t* ip, int length) noexcept override;
  // Through a raw socket of the packet's family (reply_sender.h).
  int Send(const uint8_t* ip, int length, int version) noexcept override;

  // Longest packet the source copies from the kernel.
  static constexpr int kMaxPacket = 65535;

  // An interface as listed.
  struct Listed {
    unsigned index;
    char name[kInterfaceNameSize];
  };

 private:
  struct Queue;
  struct Receive;

  Queue* Find(InterfaceIndex interface) noexcept;
  const Queue* Find(InterfaceIndex interface) const noexcept;
  int Bind(Queue& queue) noexcept;
  int Read(Queue& queue, SourcePacket* packet) noexcept;
  void Settle(Queue& queue) noexcept;
  void AddVerdict(Queue& queue, uint32_t id, int verdict) noexcept;
  void SendRun(Queue& queue) noexcept;
  void DrainDropping(Queue& queue) noexcept;
  int Verdict(InterfaceIndex interface, int verdict) noexcept;
  void Release(Queue& queue) noexcept;
  void WatchInterfaces() noexcept;
  bool Changed(const Listed* now, int count) const noexcept;

  NetfilterSourceOptions options_;
  mutable std::mutex mutex_;
  NetfilterRules rules_;
  bool open_ = false;
  int routeFd_ = -1;     // rtnetlink: link and address changes
  int stopFd_ = -1;      // ends the watcher thread
  std::thread watcher_;  // sets changeEvent_ when the interfaces differ from listed_
  SourceEvent* changeEvent_ = nullptr;
  Listed listed_[kMaxInterfaces] = {};  // the interfaces ListInterfaces gave last
  int listedCount_ = -1;
  Queue* queues_ = nullptr;  // kMaxInterfaces slots
  NetfilterSourceCounters counters_;
};

}  // namespace qm
