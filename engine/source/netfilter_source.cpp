// netfilter_source.cpp: the packet source over netfilter queues (libnetfilter_queue message
// helpers over libmnl sockets), the interfaces from the interface list, the interface-change
// event from rtnetlink.
#include "engine/source/netfilter_source.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <libmnl/libmnl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "engine/source/reply_sender.h"

namespace qm {
namespace {

constexpr int kSlots = 16;                      // packets per receive call
constexpr size_t kSlotSize = 65536 + 4096;      // a packet of kMaxPacket bytes and its attributes
constexpr int kSocketBuffer = 8 * 1024 * 1024;  // queue socket receive buffer
constexpr int kAckWaitMs = 1000;
constexpr int kSendTries = 3;

// Sends one configuration message and waits for its acknowledgement. 1 acknowledged; 0 not.
int Configure(int fd, nlmsghdr* nlh) noexcept {
  nlh->nlmsg_flags |= NLM_F_ACK;
  nlh->nlmsg_seq = static_cast<uint32_t>(time(nullptr));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, nlh, nlh->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return 0;
  }
  alignas(nlmsghdr) uint8_t reply[8192];
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, kAckWaitMs) != 1) return 0;
    const ssize_t got = recv(fd, reply, sizeof reply, 0);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return 0;
    }
    for (const nlmsghdr* r = reinterpret_cast<const nlmsghdr*>(reply);
         mnl_nlmsg_ok(r, static_cast<int>(got));) {
      if (r->nlmsg_type == NLMSG_ERROR && r->nlmsg_seq == nlh->nlmsg_seq) {
        const auto* error = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(r));
        return error->error == 0 ? 1 : 0;
      }
      int rest =
          static_cast<int>(got) - static_cast<int>(reinterpret_cast<const uint8_t*>(r) - reply);
      r = mnl_nlmsg_next(r, &rest);
      if (rest <= 0) break;
    }
  }
}

// Sets the queue's copy mode, length and flags. 1 acknowledged; 0 not.
int SetQueueParameters(int fd, uint16_t queue, const NetfilterSourceOptions& options,
                       bool owners) noexcept {
  alignas(nlmsghdr) char buf[512];
  nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, queue);
  nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, NetfilterSource::kMaxPacket);
  nfq_nlmsg_cfg_put_qmaxlen(nlh, options.queueLength);
  // The GSO flag as asked and the owners of this host's packets (uid, gid); fail-open stays
  // off, so a full queue drops.
  const uint32_t flags = (options.gso ? NFQA_CFG_F_GSO : 0) | (owners ? NFQA_CFG_F_UID_GID : 0);
  mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(flags));
  mnl_attr_put_u32(nlh, NFQA_CFG_MASK,
                   htonl(NFQA_CFG_F_GSO | NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_UID_GID));
  return Configure(fd, nlh);
}

// Opens a queue socket bound to `queue` with the source's options. Returns the descriptor; -1.
int OpenQueue(uint16_t queue, const NetfilterSourceOptions& options) noexcept {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_NETFILTER);
  if (fd < 0) return -1;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return -1;
  }
  const int size = kSocketBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  alignas(nlmsghdr) char buf[512];
  nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, queue);
  nfq_nlmsg_cfg_put_cmd(nlh, AF_INET, NFQNL_CFG_CMD_BIND);
  if (Configure(fd, nlh) != 1) {
    close(fd);
    return -1;
  }
  // A kernel that cannot give the owners still queues, without them.
  if (SetQueueParameters(fd, queue, options, true) != 1 &&
      SetQueueParameters(fd, queue, options, false) != 1) {
    close(fd);
    return -1;
  }
  return fd;
}

void CloseQueue(int fd, uint16_t queue) noexcept {
  alignas(nlmsghdr) char buf[128];
  nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, queue);
  nfq_nlmsg_cfg_put_cmd(nlh, AF_INET, NFQNL_CFG_CMD_UNBIND);
  Configure(fd, nlh);
  close(fd);  // the kernel drops whatever is still queued
}

int OpenRouteWatch() noexcept {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// An address that makes an interface one to queue: IPv4, or IPv6 of global scope.
bool QueuedAddress(const sockaddr* address) noexcept {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET) return true;
  if (address->sa_family != AF_INET6) return false;
  const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  return !IN6_IS_ADDR_LINKLOCAL(&a) && !IN6_IS_ADDR_LOOPBACK(&a) && !IN6_IS_ADDR_MULTICAST(&a) &&
         !IN6_IS_ADDR_UNSPECIFIED(&a) && !IN6_IS_ADDR_SITELOCAL(&a);
}

// Fills `out` (zeroed first) with the interfaces to queue, ascending by index. Returns how
// many; -1 when the interfaces cannot be listed.
int ListUp(NetfilterSource::Listed* out, int capacity) noexcept {
  std::memset(out, 0, sizeof(NetfilterSource::Listed) * static_cast<size_t>(capacity));
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return -1;
  int count = 0;
  for (const ifaddrs* entry = all; entry != nullptr; entry = entry->ifa_next) {
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if (!QueuedAddress(entry->ifa_addr)) continue;
    const unsigned index = if_nametoindex(entry->ifa_name);
    if (index == 0) continue;
    int at = 0;
    while (at < count && out[at].index < index) ++at;
    if (at < count && out[at].index == index) continue;  // one line per address
    if (count == capacity) continue;                     // more than kMaxInterfaces
    std::memmove(&out[at + 1], &out[at], sizeof out[0] * static_cast<size_t>(count - at));
    out[at] = NetfilterSource::Listed{};
    out[at].index = index;
    std::strncpy(out[at].name, entry->ifa_name, kInterfaceNameSize - 1);
    ++count;
  }
  freeifaddrs(all);
  return count;
}

}  // namespace

struct NetfilterSource::Receive {
  uint8_t* data = nullptr;  // kSlots * kSlotSize
  mmsghdr messages[kSlots] = {};
  iovec vectors[kSlots] = {};
  int received = 0;  // messages of the last receive call
  int slot = 0;      // message being parsed
  int offset = 0;    // of the next netlink message in that slot
};

struct NetfilterSource::Queue {
  InterfaceIndex interface = 0;  // 0: free slot
  char name[kInterfaceNameSize] = {};
  bool present = false;  // in the last interface list
  uint16_t number = 0;   // the netfilter queue
  int fd = -1;           // bound queue socket
  SourceEvent* event = nullptr;
  bool queueing = false;
  bool rulesAdded = false;
  Receive* receive = nullptr;
  bool inHand = false;  // a packet was read and has no verdict yet
  uint32_t inHandId = 0;
  uint32_t runCount = 0;  // verdicts held back, all equal
  uint32_t runLastId = 0;
  int runVerdict = NF_ACCEPT;
};

NetfilterSource::NetfilterSource(const NetfilterSourceOptions& options) noexcept
    : options_(options) {
  queues_ = new (std::nothrow) Queue[kMaxInterfaces];
}

NetfilterSource::~NetfilterSource() {
  Close();
  if (queues_ != nullptr) {
    for (int i = 0; i < kMaxInterfaces; ++i) {
      if (queues_[i].receive != nullptr) {
        delete[] queues_[i].receive->data;
        delete queues_[i].receive;
      }
    }
  }
  delete[] queues_;
}

int NetfilterSource::Open() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (open_) return kSourceOpened;
  if (queues_ == nullptr) return kSourceNoQueue;
  const int probe = OpenQueue(options_.queueBase, options_);
  if (probe < 0) return kSourceNoQueue;
  CloseQueue(probe, options_.queueBase);
  if (FindRuleTools(&rules_) != 1) return kSourceNoRuleTool;
  // A busy xtables lock or a front end that hangs ends the start here, said in a message.
  if (RemoveChains(&rules_) != 1) return kSourceNoChains;
  if (CreateChains(&rules_) != 1) {
    RemoveChains(&rules_);
    return kSourceNoChains;
  }
  routeFd_ = OpenRouteWatch();
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  listedCount_ = -1;
  if (routeFd_ >= 0 && stopFd_ >= 0) {
    try {
      watcher_ = std::thread([this] { WatchInterfaces(); });
    } catch (const std::system_error&) {
      // No watcher: interfaces are not followed, the rest works.
    }
  }
  counters_ = NetfilterSourceCounters{};
  open_ = true;
  return kSourceOpened;
}

// The watcher thread: reads link and address changes and sets the interface-change event only
// when the set of interfaces differs from the one last listed, so that changes of no account
// (an address's lifetime renewed, a carrier flap) do not make the engine rebuild.
void NetfilterSource::WatchInterfaces() noexcept {
  Listed now[kMaxInterfaces];
  for (;;) {
    pollfd waits[2] = {{routeFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (waits[1].revents != 0) return;
    uint8_t scratch[8192];
    while (recv(routeFd_, scratch, sizeof scratch, MSG_DONTWAIT) > 0 || errno == ENOBUFS) {
    }
    const int count = ListUp(now, kMaxInterfaces);
    std::lock_guard<std::mutex> lock(mutex_);
    if (count >= 0 && Changed(now, count) && changeEvent_ != nullptr) changeEvent_->Set();
  }
}

// True when `now` differs from the interfaces last listed. Caller holds mutex_.
bool NetfilterSource::Changed(const Listed* now, int count) const noexcept {
  return count != listedCount_ ||
         std::memcmp(now, listed_, sizeof now[0] * static_cast<size_t>(count)) != 0;
}

void NetfilterSource::Close() noexcept {
  if (watcher_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(stopFd_, &one, sizeof one);
    watcher_.join();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopFd_ >= 0) close(stopFd_);
  stopFd_ = -1;
  if (!open_) return;
  for (int i = 0; i < kMaxInterfaces; ++i) {
    Queue& queue = queues_[i];
    if (queue.interface == 0) continue;
    if (queue.event != nullptr && queue.fd >= 0) queue.event->Detach(queue.fd);
    queue.event = nullptr;
    queue.queueing = false;
    Release(queue);
    queue.interface = 0;
    queue.present = false;
  }
  RemoveChains(&rules_);
  changeEvent_ = nullptr;
  if (routeFd_ >= 0) close(routeFd_);
  routeFd_ = -1;
  open_ = false;
}

bool NetfilterSource::Ipv6Ready() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return rules_.chainsReady[kRulesIpv6];
}

NetfilterSourceCounters NetfilterSource::Counters() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

bool NetfilterSource::Ready() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

int NetfilterSource::ListInterfaces(InterfaceList* list) noexcept {
  if (list == nullptr) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  *list = InterfaceList{};
  if (!open_) return 0;
  Listed now[kMaxInterfaces];
  const int count = ListUp(now, kMaxInterfaces);
  if (count < 0) return 0;
  std::memcpy(listed_, now, sizeof now);
  listedCount_ = count;
  for (int i = 0; i < kMaxInterfaces; ++i) queues_[i].present = false;
  for (int k = 0; k < count; ++k) {
    Queue* slot = Find(now[k].index);
    if (slot == nullptr) {
      for (int i = 0; i < kMaxInterfaces && slot == nullptr; ++i) {
        if (queues_[i].interface == 0) slot = &queues_[i];
      }
      if (slot == nullptr) continue;  // every slot still held by a vanished interface
      slot->interface = now[k].index;
      std::memcpy(slot->name, now[k].name, kInterfaceNameSize);
      slot->number = static_cast<uint16_t>(options_.queueBase + (slot - queues_));
    } else if (slot->fd < 0 && !slot->rulesAdded) {
      std::memcpy(slot->name, now[k].name, kInterfaceNameSize);  // renamed while released
    }
    slot->present = true;
  }
  for (int i = 0; i < kMaxInterfaces; ++i) {
    Queue& queue = queues_[i];
    if (queue.interface == 0) continue;
    if (!queue.present) {
      // Gone: its slot is free once nothing of it is left in the kernel.
      if (queue.fd < 0 && !queue.rulesAdded) queue.interface = 0;
      continue;
    }
    const uint32_t n = list->count++;
    std::memcpy(list->names[n], queue.name, kInterfaceNameSize);
    list->indexes[n] = queue.interface;
  }
  return 1;
}

int NetfilterSource::SetInterfaceChangeEvent(SourceEvent* event) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  changeEvent_ = event;
  if (event == nullptr || !open_) return 1;
  // A change between the last listing and now is not lost.
  Listed now[kMaxInterfaces];
  const int count = ListUp(now, kMaxInterfaces);
  if (count >= 0 && listedCount_ >= 0 && Changed(now, count)) event->Set();
  return 1;
}

int NetfilterSource::SetPacketEvent(InterfaceIndex interface, SourceEvent* event) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  Queue* queue = Find(interface);
  if (queue == nullptr) return 0;
  if (queue->event != nullptr && queue->fd >= 0) queue->event->Detach(queue->fd);
  queue->event = nullptr;
  if (event == nullptr) return 1;
  if (Bind(*queue) != 1 || event->Attach(queue->fd) != 1) return 0;
  queue->event = event;
  return 1;
}

int NetfilterSource::StartQueue(InterfaceIndex interface) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  Queue* queue = Find(interface);
  if (queue == nullptr || Bind(*queue) != 1) return 0;
  queue->queueing = true;
  if (queue->rulesAdded) return 1;
  queue->rulesAdded = true;  // even a partial add is removed at the stop
  return SetInterfaceRules(&rules_, queue->name, queue->number, options_.gateway, true);
}

int NetfilterSource::StopQueue(InterfaceIndex interface) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  Queue* queue = Find(interface);
  if (queue == nullptr) return 0;
  queue->queueing = false;
  int result = 1;
  if (queue->rulesAdded) {
    queue->rulesAdded = false;
    result = SetInterfaceRules(&rules_, queue->name, queue->number, options_.gateway, false);
  }
  Settle(*queue);
  DrainDropping(*queue);
  if (queue->event == nullptr) {
    Release(*queue);
    if (!queue->present) queue->interface = 0;
  }
  return result;
}

int NetfilterSource::NextPacket(InterfaceIndex interface, SourcePacket* packet) noexcept {
  if (packet == nullptr) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  Queue* queue = Find(interface);
  if (queue == nullptr || queue->fd < 0) return 0;
  Settle(*queue);
  return Read(*queue, packet);
}

// The next packet of the queue into *packet, in hand. 1 read; 0 the queue is empty. Caller
// holds mutex_ and has settled the packet in hand.
int NetfilterSource::Read(Queue& queue, SourcePacket* packet) noexcept {
  Receive& in = *queue.receive;
  nlattr* attr[NFQA_MAX + 1];
  for (;;) {
    if (in.slot >= in.received) {
      // Everything read so far has its verdict before more is read.
      SendRun(queue);
      for (int i = 0; i < kSlots; ++i) {
        in.vectors[i] = {in.data + i * kSlotSize, kSlotSize};
        in.messages[i] = {};
        in.messages[i].msg_hdr.msg_iov = &in.vectors[i];
        in.messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int got = recvmmsg(queue.fd, in.messages, kSlots, MSG_DONTWAIT, nullptr);
      in.slot = 0;
      in.offset = 0;
      in.received = got > 0 ? got : 0;
      if (got > 0) continue;
      if (errno == ENOBUFS) {  // the kernel dropped packets it could not queue to us
        ++counters_.receiveLosses;
        continue;
      }
      if (errno == EINTR) continue;
      return 0;
    }
    const int length = static_cast<int>(in.messages[in.slot].msg_len);
    uint8_t* data = in.data + in.slot * kSlotSize;
    int rest = length - in.offset;
    nlmsghdr* nlh = reinterpret_cast<nlmsghdr*>(data + in.offset);
    if (!mnl_nlmsg_ok(nlh, rest)) {
      ++in.slot;
      in.offset = 0;
      continue;
    }
    in.offset += static_cast<int>(NLMSG_ALIGN(nlh->nlmsg_len));
    if (nlh->nlmsg_type != ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET)) continue;
    std::memset(attr, 0, sizeof attr);
    nfq_nlmsg_parse(nlh, attr);
    if (attr[NFQA_PACKET_HDR] == nullptr ||
        mnl_attr_get_payload_len(attr[NFQA_PACKET_HDR]) < sizeof(nfqnl_msg_packet_hdr)) {
      continue;  // without an id there is nothing to give a verdict to
    }
    const auto* head =
        static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attr[NFQA_PACKET_HDR]));
    const uint32_t id = ntohl(head->packet_id);
    ++counters_.packets;
    if (attr[NFQA_PAYLOAD] == nullptr || mnl_attr_get_payload_len(attr[NFQA_PAYLOAD]) == 0) {
      AddVerdict(queue, id, NF_DROP);
      continue;
    }
    // The packet stays where the kernel put it: valid until the next receive on this queue,
    // which comes only after its verdict.
    const auto* ip = static_cast<const uint8_t*>(mnl_attr_get_payload(attr[NFQA_PAYLOAD]));
    *packet = SourcePacket{};
    packet->ip = ip;
    packet->length = static_cast<int>(mnl_attr_get_payload_len(attr[NFQA_PAYLOAD]));
    packet->version = ip[0] >> 4;
    packet->hook = static_cast<NetfilterHook>(head->hook);
    packet->direction = head->hook == NF_INET_LOCAL_OUT ? Direction::kOut
                        : head->hook == NF_INET_FORWARD ? Direction::kForwarded
                                                        : Direction::kIn;
    packet->interface = queue.interface;
    if (attr[NFQA_MARK] != nullptr) packet->mark = ntohl(mnl_attr_get_u32(attr[NFQA_MARK]));
    if (attr[NFQA_HWADDR] != nullptr &&
        mnl_attr_get_payload_len(attr[NFQA_HWADDR]) >= sizeof(nfqnl_msg_packet_hw)) {
      const auto* hw =
          static_cast<const nfqnl_msg_packet_hw*>(mnl_attr_get_payload(attr[NFQA_HWADDR]));
      const uint16_t hwLength = ntohs(hw->hw_addrlen);
      const size_t kept =
          hwLength < sizeof packet->hardwareAddress ? hwLength : sizeof packet->hardwareAddress;
      packet->hardwareAddressLength = static_cast<uint8_t>(kept);
      std::memcpy(packet->hardwareAddress, hw->hw_addr, kept);
    }
    if (attr[NFQA_UID] != nullptr) {
      packet->hasUid = true;
      packet->uid = ntohl(mnl_attr_get_u32(attr[NFQA_UID]));
    }
    if (attr[NFQA_GID] != nullptr) {
      packet->hasGid = true;
      packet->gid = ntohl(mnl_attr_get_u32(attr[NFQA_GID]));
    }
    queue.inHand = true;
    queue.inHandId = id;
    return 1;
  }
}

int NetfilterSource::Accept(InterfaceIndex interface) noexcept {
  return Verdict(interface, NF_ACCEPT);
}

int NetfilterSource::Drop(InterfaceIndex interface) noexcept { return Verdict(interface, NF_DROP); }

NetfilterSource::Queue* NetfilterSource::Find(InterfaceIndex interface) noexcept {
  if (interface == 0 || queues_ == nullptr) return nullptr;
  for (int i = 0; i < kMaxInterfaces; ++i) {
    if (queues_[i].interface == interface) return &queues_[i];
  }
  return nullptr;
}

const NetfilterSource::Queue* NetfilterSource::Find(InterfaceIndex interface) const noexcept {
  return const_cast<NetfilterSource*>(this)->Find(interface);
}

// Caller holds mutex_.
int NetfilterSource::Bind(Queue& queue) noexcept {
  if (!open_) return 0;
  if (queue.fd >= 0) return 1;
  if (queue.receive == nullptr) {
    queue.receive = new (std::nothrow) Receive;
    if (queue.receive == nullptr) return 0;
    queue.receive->data = new (std::nothrow) uint8_t[kSlots * kSlotSize];
    if (queue.receive->data == nullptr) {
      delete queue.receive;
      queue.receive = nullptr;
      return 0;
    }
  }
  queue.receive->received = 0;
  queue.receive->slot = 0;
  queue.receive->offset = 0;
  queue.fd = OpenQueue(queue.number, options_);
  return queue.fd >= 0 ? 1 : 0;
}

// Rules removed, queued packets dropped, queue unbound. Caller holds mutex_.
void NetfilterSource::Release(Queue& queue) noexcept {
  if (queue.rulesAdded) {
    SetInterfaceRules(&rules_, queue.name, queue.number, options_.gateway, false);
    queue.rulesAdded = false;
  }
  if (queue.fd < 0) return;
  Settle(queue);
  DrainDropping(queue);
  CloseQueue(queue.fd, queue.number);
  queue.fd = -1;
}

// The packet in hand without a verdict is dropped. Caller holds mutex_.
void NetfilterSource::Settle(Queue& queue) noexcept {
  if (!queue.inHand) return;
  queue.inHand = false;
  AddVerdict(queue, queue.inHandId, NF_DROP);
}

// Caller holds mutex_.
void NetfilterSource::AddVerdict(Queue& queue, uint32_t id, int verdict) noexcept {
  if (queue.runCount > 0 && queue.runVerdict != verdict) SendRun(queue);
  queue.runVerdict = verdict;
  queue.runLastId = id;
  ++queue.runCount;
  if (verdict == NF_ACCEPT)
    ++counters_.accepted;
  else
    ++counters_.dropped;
}

// Sends the held-back run: one verdict for its only packet, or a batch verdict that covers
// every packet up to the run's last (all earlier ones already have theirs). Caller holds mutex_.
void NetfilterSource::SendRun(Queue& queue) noexcept {
  if (queue.runCount == 0 || queue.fd < 0) {
    queue.runCount = 0;
    return;
  }
  alignas(nlmsghdr) char buf[128];
  nlmsghdr* nlh = nfq_nlmsg_put(
      buf, queue.runCount == 1 ? NFQNL_MSG_VERDICT : NFQNL_MSG_VERDICT_BATCH, queue.number);
  nfq_nlmsg_verdict_put(nlh, static_cast<int>(queue.runLastId), queue.runVerdict);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool sent = false;
  for (int i = 0; i < kSendTries && !sent; ++i) {
    sent = sendto(queue.fd, nlh, nlh->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                  sizeof kernel) == static_cast<ssize_t>(nlh->nlmsg_len);
  }
  ++counters_.verdictBatches;
  if (!sent) ++counters_.verdictFailures;
  queue.runCount = 0;
}

// Every packet still waiting (parsed or in the socket) gets a drop. Caller holds mutex_.
void NetfilterSource::DrainDropping(Queue& queue) noexcept {
  if (queue.fd < 0) return;
  SourcePacket ignored;
  while (Read(queue, &ignored) != 0) Settle(queue);
  SendRun(queue);
}

int NetfilterSource::Verdict(InterfaceIndex interface, int verdict) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  Queue* queue = Find(interface);
  if (queue == nullptr || !queue->inHand) return 0;
  queue->inHand = false;
  AddVerdict(*queue, queue->inHandId, verdict);
  return 1;
}

int NetfilterSource::Replace(InterfaceIndex interface, const uint8_t* ip, int length) noexcept {
  constexpr int kLongestReplacement = 4096;
  if (ip == nullptr || length <= 0 || length > kLongestReplacement) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  Queue* queue = Find(interface);
  if (queue == nullptr || !queue->inHand || queue->fd < 0) return 0;
  SendRun(*queue);  // the verdicts before it keep their order
  alignas(nlmsghdr) char buf[kLongestReplacement + 256];
  nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_VERDICT, queue->number);
  nfq_nlmsg_verdict_put(nlh, static_cast<int>(queue->inHandId), NF_ACCEPT);
  nfq_nlmsg_verdict_put_pkt(nlh, ip, static_cast<uint32_t>(length));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool sent = false;
  for (int i = 0; i < kSendTries && !sent; ++i) {
    sent = sendto(queue->fd, nlh, nlh->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                  sizeof kernel) == static_cast<ssize_t>(nlh->nlmsg_len);
  }
  if (!sent) {
    ++counters_.verdictFailures;
    return 0;  // still in hand: the caller passes it as it came
  }
  queue->inHand = false;
  ++counters_.accepted;
  ++counters_.verdictBatches;
  return 1;
}

int NetfilterSource::Send(const uint8_t* ip, int length, int version) noexcept {
  return SendForgedPacket(ip, length, version);
}

}  // namespace qm
