// nfqueue_kit.cpp: the packet kit over netfilter queues (libnetfilter_queue message helpers over
// libmnl sockets), the adapters from the interface list, the list-change event from rtnetlink.
#include "engine/capture/nfqueue_kit.h"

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

#include "engine/capture/reply_sender.h"
#include "engine/packet/frame_decode.h"

namespace qm {
namespace {

constexpr int kSlots = 16;                      // packets per receive call
constexpr size_t kSlotSize = 65536 + 4096;      // a packet of kMaxPacket bytes and its attributes
constexpr int kSocketBuffer = 8 * 1024 * 1024;  // queue socket receive buffer
constexpr int kAckWaitMs = 1000;
constexpr int kSendTries = 3;
// Bytes of a queue message before its first attribute: never overwritten.
constexpr size_t kHeadRoom = sizeof(nlmsghdr) + sizeof(nfgenmsg);
constexpr uint16_t kEtherTypeV4 = 0x0800;
constexpr uint16_t kEtherTypeV6 = 0x86DD;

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

// Opens a queue socket bound to `queue` with the kit's options. Returns the descriptor; -1.
int OpenQueue(uint16_t queue, const NfqueueKitOptions& options) noexcept {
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
  nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, queue);
  nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, NfqueueKit::kMaxPacket);
  nfq_nlmsg_cfg_put_qmaxlen(nlh, options.queueLength);
  // Only the GSO flag is changed; fail-open stays off, so a full queue drops.
  mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(options.gso ? NFQA_CFG_F_GSO : 0));
  mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(NFQA_CFG_F_GSO | NFQA_CFG_F_FAIL_OPEN));
  if (Configure(fd, nlh) != 1) {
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

// An address that makes an interface an adapter: IPv4, or IPv6 of global scope.
bool AdapterAddress(const sockaddr* address) noexcept {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET) return true;
  if (address->sa_family != AF_INET6) return false;
  const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  return !IN6_IS_ADDR_LINKLOCAL(&a) && !IN6_IS_ADDR_LOOPBACK(&a) && !IN6_IS_ADDR_MULTICAST(&a) &&
         !IN6_IS_ADDR_UNSPECIFIED(&a) && !IN6_IS_ADDR_SITELOCAL(&a);
}

// Fills `out` (zeroed first) with the interfaces that are adapters, ascending by index.
// Returns how many; -1 when the interfaces cannot be listed.
int ListInterfaces(NfqueueKit::Interface* out, int capacity) noexcept {
  std::memset(out, 0, sizeof(NfqueueKit::Interface) * static_cast<size_t>(capacity));
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return -1;
  int count = 0;
  for (const ifaddrs* entry = all; entry != nullptr; entry = entry->ifa_next) {
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if (!AdapterAddress(entry->ifa_addr)) continue;
    const unsigned index = if_nametoindex(entry->ifa_name);
    if (index == 0) continue;
    int at = 0;
    while (at < count && out[at].index < index) ++at;
    if (at < count && out[at].index == index) continue;  // one line per address
    if (count == capacity) continue;                     // more than kMaxAdapters
    std::memmove(&out[at + 1], &out[at], sizeof out[0] * static_cast<size_t>(count - at));
    out[at] = NfqueueKit::Interface{};
    out[at].index = index;
    std::strncpy(out[at].name, entry->ifa_name, IF_NAMESIZE - 1);
    ++count;
  }
  freeifaddrs(all);
  return count;
}

}  // namespace

struct NfqueueKit::Receive {
  uint8_t* data = nullptr;  // kSlots * kSlotSize
  mmsghdr messages[kSlots] = {};
  iovec vectors[kSlots] = {};
  int received = 0;  // messages of the last receive call
  int slot = 0;      // message being parsed
  int offset = 0;    // of the next netlink message in that slot
};

struct NfqueueKit::Adapter {
  AdapterHandle handle = 0;  // interface index; 0: free slot
  char name[IF_NAMESIZE] = {};
  bool present = false;  // in the last adapter list
  uint16_t queue = 0;
  int fd = -1;  // bound queue socket
  KitEvent* event = nullptr;
  uint32_t mode = kAdapterModeNormal;
  bool rulesAdded = false;
  Receive* receive = nullptr;
  bool inHand = false;  // a packet was read and has no verdict yet
  uint32_t inHandId = 0;
  uint32_t runCount = 0;  // verdicts held back, all equal
  uint32_t runLastId = 0;
  int runVerdict = NF_ACCEPT;
};

NfqueueKit::NfqueueKit(const NfqueueKitOptions& options) noexcept : options_(options) {
  adapters_ = new (std::nothrow) Adapter[kMaxAdapters];
}

NfqueueKit::~NfqueueKit() {
  Close();
  if (adapters_ != nullptr) {
    for (int i = 0; i < kMaxAdapters; ++i) {
      if (adapters_[i].receive != nullptr) {
        delete[] adapters_[i].receive->data;
        delete adapters_[i].receive;
      }
    }
  }
  delete[] adapters_;
}

int NfqueueKit::Open() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (open_) return kKitOpened;
  if (adapters_ == nullptr) return kKitNoQueue;
  const int probe = OpenQueue(options_.queueBase, options_);
  if (probe < 0) return kKitNoQueue;
  CloseQueue(probe, options_.queueBase);
  if (FindRuleTools(&rules_) != 1) return kKitNoRuleTool;
  // A busy xtables lock or a front end that hangs ends the start here, said in a message.
  if (RemoveChains(&rules_) != 1) return kKitNoChains;
  if (CreateChains(&rules_) != 1) {
    RemoveChains(&rules_);
    return kKitNoChains;
  }
  routeFd_ = OpenRouteWatch();
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  listedCount_ = -1;
  if (routeFd_ >= 0 && stopFd_ >= 0) {
    try {
      watcher_ = std::thread([this] { WatchInterfaces(); });
    } catch (const std::system_error&) {
      // No watcher: adapters are not followed, the rest works.
    }
  }
  counters_ = NfqueueKitCounters{};
  open_ = true;
  return kKitOpened;
}

// The watcher thread: reads link and address changes and sets the list-change event only when
// the set of adapters differs from the one last listed, so that changes of no account (an
// address's lifetime renewed, a carrier flap) do not make the engine rebuild.
void NfqueueKit::WatchInterfaces() noexcept {
  Interface now[kMaxAdapters];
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
    const int count = ListInterfaces(now, kMaxAdapters);
    std::lock_guard<std::mutex> lock(mutex_);
    if (count >= 0 && Changed(now, count) && listChangeEvent_ != nullptr) listChangeEvent_->Set();
  }
}

// True when `now` differs from the adapters last listed. Caller holds mutex_.
bool NfqueueKit::Changed(const Interface* now, int count) const noexcept {
  return count != listedCount_ ||
         std::memcmp(now, listed_, sizeof now[0] * static_cast<size_t>(count)) != 0;
}

void NfqueueKit::Close() noexcept {
  if (watcher_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(stopFd_, &one, sizeof one);
    watcher_.join();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopFd_ >= 0) close(stopFd_);
  stopFd_ = -1;
  if (!open_) return;
  for (int i = 0; i < kMaxAdapters; ++i) {
    Adapter& adapter = adapters_[i];
    if (adapter.handle == 0) continue;
    if (adapter.event != nullptr && adapter.fd >= 0) adapter.event->Detach(adapter.fd);
    adapter.event = nullptr;
    adapter.mode = kAdapterModeNormal;
    ReleaseAdapter(adapter);
    adapter.handle = 0;
    adapter.present = false;
  }
  RemoveChains(&rules_);
  listChangeEvent_ = nullptr;
  if (routeFd_ >= 0) close(routeFd_);
  routeFd_ = -1;
  open_ = false;
}

bool NfqueueKit::Ipv6Ready() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return rules_.chainsReady[kRulesIpv6];
}

NfqueueKitCounters NfqueueKit::Counters() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

int NfqueueKit::IsDriverLoaded() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_ ? 1 : 0;
}

int NfqueueKit::GetTcpipBoundAdaptersInfo(TCP_AdapterList* list) noexcept {
  if (list == nullptr) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  *list = TCP_AdapterList{};
  if (!open_) return 0;
  Interface now[kMaxAdapters];
  const int count = ListInterfaces(now, kMaxAdapters);
  if (count < 0) return 0;
  std::memcpy(listed_, now, sizeof now);
  listedCount_ = count;
  for (int i = 0; i < kMaxAdapters; ++i) adapters_[i].present = false;
  for (int k = 0; k < count; ++k) {
    Adapter* slot = Find(now[k].index);
    if (slot == nullptr) {
      for (int i = 0; i < kMaxAdapters && slot == nullptr; ++i) {
        if (adapters_[i].handle == 0) slot = &adapters_[i];
      }
      if (slot == nullptr) continue;  // every slot still held by a vanished adapter
      slot->handle = now[k].index;
      std::memcpy(slot->name, now[k].name, IF_NAMESIZE);
      slot->queue = static_cast<uint16_t>(options_.queueBase + (slot - adapters_));
    } else if (slot->fd < 0 && !slot->rulesAdded) {
      std::memcpy(slot->name, now[k].name, IF_NAMESIZE);  // renamed while released
    }
    slot->present = true;
  }
  for (int i = 0; i < kMaxAdapters; ++i) {
    Adapter& adapter = adapters_[i];
    if (adapter.handle == 0) continue;
    if (!adapter.present) {
      // Gone: its slot is free once nothing of it is left in the kernel.
      if (adapter.fd < 0 && !adapter.rulesAdded) adapter.handle = 0;
      continue;
    }
    const uint32_t n = list->adapterCount++;
    std::memcpy(list->adapterNames[n], adapter.name, IF_NAMESIZE);
    list->adapterHandles[n] = adapter.handle;
  }
  return 1;
}

int NfqueueKit::SetAdapterListChangeEvent(KitEvent* event) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  listChangeEvent_ = event;
  if (event == nullptr || !open_) return 1;
  // A change between the last listing and now is not lost.
  Interface now[kMaxAdapters];
  const int count = ListInterfaces(now, kMaxAdapters);
  if (count >= 0 && listedCount_ >= 0 && Changed(now, count)) event->Set();
  return 1;
}

int NfqueueKit::SetPacketEvent(AdapterHandle handle, KitEvent* event) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  Adapter* adapter = Find(handle);
  if (adapter == nullptr) return 0;
  if (adapter->event != nullptr && adapter->fd >= 0) adapter->event->Detach(adapter->fd);
  adapter->event = nullptr;
  if (event == nullptr) return 1;
  if (Bind(*adapter) != 1 || event->Attach(adapter->fd) != 1) return 0;
  adapter->event = event;
  return 1;
}

int NfqueueKit::SetAdapterMode(const ADAPTER_MODE* mode) noexcept {
  if (mode == nullptr) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  Adapter* adapter = Find(mode->adapterHandle);
  if (adapter == nullptr) return 0;
  if (mode->flags == kAdapterModeRedirect) {
    if (Bind(*adapter) != 1) return 0;
    adapter->mode = kAdapterModeRedirect;
    if (adapter->rulesAdded) return 1;
    adapter->rulesAdded = true;  // even a partial add is removed at normal mode
    return SetInterfaceRules(&rules_, adapter->name, adapter->queue, options_.gateway, true);
  }
  adapter->mode = kAdapterModeNormal;
  Settle(*adapter);
  SendRun(*adapter);
  if (!adapter->rulesAdded) return 1;
  adapter->rulesAdded = false;
  return SetInterfaceRules(&rules_, adapter->name, adapter->queue, options_.gateway, false);
}

int NfqueueKit::FlushAdapterPacketQueue(AdapterHandle handle) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  Adapter* adapter = Find(handle);
  if (adapter == nullptr) return 0;
  Settle(*adapter);
  DrainDropping(*adapter);
  if (adapter->mode == kAdapterModeNormal && adapter->event == nullptr) {
    ReleaseAdapter(*adapter);
    if (!adapter->present) adapter->handle = 0;
  }
  return 1;
}

int NfqueueKit::ReadPacket(ETH_REQUEST* request) noexcept {
  if (request == nullptr || request->buffer == nullptr) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  Adapter* adapter = Find(request->adapterHandle);
  if (adapter == nullptr || adapter->fd < 0) return 0;
  Settle(*adapter);
  return NextPacket(adapter, *request->buffer);
}

// The next packet of the adapter's queue into `buffer`, in hand. 1 read; 0 the queue is empty.
// Caller holds mutex_ and has settled the packet in hand.
int NfqueueKit::NextPacket(Adapter* adapter, PacketBuffer& buffer) noexcept {
  Receive& in = *adapter->receive;
  nlattr* attr[NFQA_MAX + 1];
  for (;;) {
    if (in.slot >= in.received) {
      // Everything read so far has its verdict before more is read.
      SendRun(*adapter);
      for (int i = 0; i < kSlots; ++i) {
        in.vectors[i] = {in.data + i * kSlotSize, kSlotSize};
        in.messages[i] = {};
        in.messages[i].msg_hdr.msg_iov = &in.vectors[i];
        in.messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int got = recvmmsg(adapter->fd, in.messages, kSlots, MSG_DONTWAIT, nullptr);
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
      AddVerdict(*adapter, id, NF_DROP);
      continue;
    }
    const uint32_t hook = head->hook;
    auto* packet = static_cast<uint8_t*>(mnl_attr_get_payload(attr[NFQA_PAYLOAD]));
    const uint32_t packetLength = mnl_attr_get_payload_len(attr[NFQA_PAYLOAD]);
    const int version = packet[0] >> 4;
    const uint16_t etherType = version == 4 ? kEtherTypeV4 : version == 6 ? kEtherTypeV6 : 0;
    uint8_t head14[kEthernetHeaderLength] = {};
    head14[12] = static_cast<uint8_t>(etherType >> 8);
    head14[13] = static_cast<uint8_t>(etherType & 0xff);
    const uint32_t frameLength = kEthernetHeaderLength + packetLength;
    const uint32_t inBuffer = frameLength < kMaxEthernetFrame ? frameLength : kMaxEthernetFrame;
    buffer.linkWords[0] = 0;
    buffer.linkWords[1] = 0;
    buffer.deviceFlags = hook == NF_INET_LOCAL_OUT ? kDeviceFlagFromStack
                         : hook == NF_INET_FORWARD ? kDeviceFlagForwarded
                                                   : 0;
    buffer.length = inBuffer;
    buffer.kitWord = id;
    std::memcpy(buffer.frame, head14, sizeof head14);
    std::memcpy(buffer.frame + sizeof head14, packet, inBuffer - sizeof head14);
    if (frameLength > static_cast<uint32_t>(kMaxEthernetFrame) &&
        packet - sizeof head14 >= reinterpret_cast<const uint8_t*>(nlh) + kHeadRoom) {
      // The whole frame is built in place: the Ethernet head goes over the attributes before
      // the payload, already read. It stays valid until the next receive on this adapter,
      // which comes only after this packet's verdict.
      std::memcpy(packet - sizeof head14, head14, sizeof head14);
      oversized_ = packet - sizeof head14;
      oversizedLength_ = frameLength;
      oversizedOwner_ = adapter->handle;
    } else if (oversizedOwner_ == adapter->handle) {
      oversizedOwner_ = 0;
    }
    adapter->inHand = true;
    adapter->inHandId = id;
    return 1;
  }
}

int NfqueueKit::SendPacketToAdapter(const ETH_REQUEST* request) noexcept { return Accept(request); }

int NfqueueKit::SendPacketToMstcp(const ETH_REQUEST* request) noexcept { return Accept(request); }

std::span<const uint8_t> NfqueueKit::OversizedFrame(const ETH_REQUEST* request) const noexcept {
  if (request == nullptr) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  const Adapter* adapter = Find(request->adapterHandle);
  if (adapter == nullptr || !adapter->inHand || oversizedOwner_ != adapter->handle) return {};
  return {oversized_, oversizedLength_};
}

NfqueueKit::Adapter* NfqueueKit::Find(AdapterHandle handle) noexcept {
  if (handle == 0 || adapters_ == nullptr) return nullptr;
  for (int i = 0; i < kMaxAdapters; ++i) {
    if (adapters_[i].handle == handle) return &adapters_[i];
  }
  return nullptr;
}

const NfqueueKit::Adapter* NfqueueKit::Find(AdapterHandle handle) const noexcept {
  return const_cast<NfqueueKit*>(this)->Find(handle);
}

// Caller holds mutex_.
int NfqueueKit::Bind(Adapter& adapter) noexcept {
  if (!open_) return 0;
  if (adapter.fd >= 0) return 1;
  if (adapter.receive == nullptr) {
    adapter.receive = new (std::nothrow) Receive;
    if (adapter.receive == nullptr) return 0;
    adapter.receive->data = new (std::nothrow) uint8_t[kSlots * kSlotSize];
    if (adapter.receive->data == nullptr) {
      delete adapter.receive;
      adapter.receive = nullptr;
      return 0;
    }
  }
  adapter.receive->received = 0;
  adapter.receive->slot = 0;
  adapter.receive->offset = 0;
  adapter.fd = OpenQueue(adapter.queue, options_);
  return adapter.fd >= 0 ? 1 : 0;
}

// Rules removed, queued packets dropped, queue unbound. Caller holds mutex_.
void NfqueueKit::ReleaseAdapter(Adapter& adapter) noexcept {
  if (adapter.rulesAdded) {
    SetInterfaceRules(&rules_, adapter.name, adapter.queue, options_.gateway, false);
    adapter.rulesAdded = false;
  }
  if (adapter.fd < 0) return;
  Settle(adapter);
  DrainDropping(adapter);
  CloseQueue(adapter.fd, adapter.queue);
  adapter.fd = -1;
  if (oversizedOwner_ == adapter.handle) oversizedOwner_ = 0;
}

// The packet in hand without a verdict is dropped. Caller holds mutex_.
void NfqueueKit::Settle(Adapter& adapter) noexcept {
  if (!adapter.inHand) return;
  adapter.inHand = false;
  AddVerdict(adapter, adapter.inHandId, NF_DROP);
}

// Caller holds mutex_.
void NfqueueKit::AddVerdict(Adapter& adapter, uint32_t id, int verdict) noexcept {
  if (adapter.runCount > 0 && adapter.runVerdict != verdict) SendRun(adapter);
  adapter.runVerdict = verdict;
  adapter.runLastId = id;
  ++adapter.runCount;
  if (verdict == NF_ACCEPT)
    ++counters_.accepted;
  else
    ++counters_.dropped;
}

// Sends the held-back run: one verdict for its only packet, or a batch verdict that covers
// every packet up to the run's last (all earlier ones already have theirs). Caller holds mutex_.
void NfqueueKit::SendRun(Adapter& adapter) noexcept {
  if (adapter.runCount == 0 || adapter.fd < 0) {
    adapter.runCount = 0;
    return;
  }
  alignas(nlmsghdr) char buf[128];
  nlmsghdr* nlh = nfq_nlmsg_put(
      buf, adapter.runCount == 1 ? NFQNL_MSG_VERDICT : NFQNL_MSG_VERDICT_BATCH, adapter.queue);
  nfq_nlmsg_verdict_put(nlh, static_cast<int>(adapter.runLastId), adapter.runVerdict);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool sent = false;
  for (int i = 0; i < kSendTries && !sent; ++i) {
    sent = sendto(adapter.fd, nlh, nlh->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                  sizeof kernel) == static_cast<ssize_t>(nlh->nlmsg_len);
  }
  ++counters_.verdictBatches;
  if (!sent) ++counters_.verdictFailures;
  adapter.runCount = 0;
}

// Every packet still waiting (parsed or in the socket) gets a drop. Caller holds mutex_.
void NfqueueKit::DrainDropping(Adapter& adapter) noexcept {
  if (adapter.fd < 0) return;
  while (NextPacket(&adapter, scratch_) != 0) Settle(adapter);
  SendRun(adapter);
}

int NfqueueKit::Accept(const ETH_REQUEST* request) noexcept {
  if (request == nullptr) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  Adapter* adapter = Find(request->adapterHandle);
  if (adapter == nullptr || !adapter->inHand) return 0;
  adapter->inHand = false;
  AddVerdict(*adapter, adapter->inHandId, NF_ACCEPT);
  return 1;
}

int NfqueueKit::SendChangedPacket(const ETH_REQUEST* request, const uint8_t* ip,
                                  int length) noexcept {
  constexpr int kLongestChanged = 4096;
  if (request == nullptr || ip == nullptr || length <= 0 || length > kLongestChanged) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  Adapter* adapter = Find(request->adapterHandle);
  if (adapter == nullptr || !adapter->inHand || adapter->fd < 0) return 0;
  SendRun(*adapter);  // the verdicts before it keep their order
  alignas(nlmsghdr) char buf[kLongestChanged + 256];
  nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_VERDICT, adapter->queue);
  nfq_nlmsg_verdict_put(nlh, static_cast<int>(adapter->inHandId), NF_ACCEPT);
  nfq_nlmsg_verdict_put_pkt(nlh, ip, static_cast<uint32_t>(length));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool sent = false;
  for (int i = 0; i < kSendTries && !sent; ++i) {
    sent = sendto(adapter->fd, nlh, nlh->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                  sizeof kernel) == static_cast<ssize_t>(nlh->nlmsg_len);
  }
  if (!sent) {
    ++counters_.verdictFailures;
    return 0;  // still in hand: the caller passes it as it came
  }
  adapter->inHand = false;
  ++counters_.accepted;
  ++counters_.verdictBatches;
  return 1;
}

int NfqueueKit::SendForgedPacket(const uint8_t* ip, int length, int ipVersion) noexcept {
  return qm::SendForgedPacket(ip, length, ipVersion);
}

}  // namespace qm
