// netfilter_source_test.cpp: the netfilter-queue source on real queues, inside a network
// namespace of the test's own (the process's) joined by a veth pair to a peer namespace of one
// thread: which interfaces it queues, packets and verdicts on the wire in queue order, what the
// queue tells about a packet (hook, mark, owner, hardware address), the rules and chains it
// leaves. Root only; skips itself elsewhere.
#include "engine/source/netfilter_source.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm {
namespace {

constexpr uint16_t kPort = 9000;

// Runs a command of the test (fixed text, no outside input) and returns its standard output.
std::string Output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
    char chunk[512];
    while (size_t got = fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, got);
    pclose(pipe);
  }
  return out;
}

bool Sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The peer end of the veth pair in a namespace of its own thread, which records the UDP
// payloads it receives on kPort (IPv4 and IPv6).
class Peer {
 public:
  Peer() {
    thread_ = std::thread([this] { Run(); });
    std::unique_lock<std::mutex> lock(mutex_);
    for (int i = 0; i < 500 && tid_ == 0; ++i) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      lock.lock();
    }
  }
  ~Peer() {
    stop_ = true;
    thread_.join();
  }
  pid_t tid() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tid_;
  }
  void Configure() { configure_ = true; }
  bool Ready() const { return ready_; }
  std::vector<std::string> Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  void Run() {
    const bool own = unshare(CLONE_NEWNET) == 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tid_ = own ? static_cast<pid_t>(syscall(SYS_gettid)) : -1;
    }
    if (!own) return;
    while (!configure_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Sh("ip link set lo up && ip addr add 10.77.0.2/24 dev qmk1 && "
       "ip addr add fd77::2/64 dev qmk1 nodad && ip link set qmk1 up");
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int no = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(kPort);
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return;
    ready_ = true;
    static char data[65536];
    while (!stop_) {
      pollfd entry{fd, POLLIN, 0};
      if (poll(&entry, 1, 50) != 1) continue;
      const ssize_t got = recv(fd, data, sizeof data, 0);
      if (got <= 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      received_.emplace_back(data, std::min<ssize_t>(got, 16));
    }
    close(fd);
  }

  std::thread thread_;
  std::mutex mutex_;
  pid_t tid_ = 0;
  std::atomic<bool> configure_{false};
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_{false};
  std::vector<std::string> received_;
};

// Runs `work` on a thread of its own inside the network namespace of thread `tid`.
void InNamespaceOf(pid_t tid, const std::function<void()>& work) {
  std::thread([&] {
    const int fd = open(("/proc/" + std::to_string(tid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot join the peer's namespace";
    } else {
      work();
    }
    if (fd >= 0) close(fd);
  }).join();
}

void SendUdp(const char* address, const std::string& payload) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  inet_pton(AF_INET, address, &to.sin_addr);
  sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(fd);
}

class NetfilterSourceTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespaces here";
    ASSERT_TRUE(
        Sh("ip link set lo up && ip link add qmk0 type veth peer name qmk1 && "
           "ip addr add 10.77.0.1/24 dev qmk0 && "
           "ip addr add fd77::1/64 dev qmk0 nodad && ip link set qmk0 up"));
    peer_ = std::make_unique<Peer>();
    ASSERT_GT(peer_->tid(), 0);
    ASSERT_TRUE(Sh("ip link set qmk1 netns " + std::to_string(peer_->tid())));
    peer_->Configure();
    for (int i = 0; i < 300 && !peer_->Ready(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(peer_->Ready());
  }
  void TearDown() override { peer_.reset(); }

  InterfaceIndex IndexOf(const char* name) {
    InterfaceList list;
    EXPECT_EQ(source_->ListInterfaces(&list), 1);
    for (uint32_t i = 0; i < list.count; ++i) {
      if (std::strcmp(list.names[i], name) == 0) return list.indexes[i];
    }
    return 0;
  }

  // Reads the queue of `interface` until a UDP packet to kPort with `payload` arrives (other
  // packets are accepted) or two seconds pass. True with *packet filled when it came; the
  // packet is still in hand.
  bool AwaitUdp(InterfaceIndex interface, SourceEvent& event, const std::string& payload,
                SourcePacket* packet) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd entry{event.fd(), POLLIN, 0};
      if (poll(&entry, 1, 100) != 1) continue;
      while (source_->NextPacket(interface, packet) == 1) {
        const uint8_t* ip = packet->ip;
        if (packet->version == 4 && ip[9] == IPPROTO_UDP) {
          const uint8_t* udp = ip + (ip[0] & 15) * 4;
          if ((udp[2] << 8 | udp[3]) == kPort &&
              std::string(reinterpret_cast<const char*>(udp + 8),
                          static_cast<size_t>(packet->length - (udp + 8 - ip))) == payload) {
            return true;
          }
        }
        source_->Accept(interface);
      }
    }
    return false;
  }

  static void Send(int family, const std::string& payload) {
    const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (family == AF_INET) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kPort);
      inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
      sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(kPort);
      inet_pton(AF_INET6, "fd77::2", &to.sin6_addr);
      sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    close(fd);
  }

  std::unique_ptr<NetfilterSource> source_ = std::make_unique<NetfilterSource>();
  std::unique_ptr<Peer> peer_;
};

TEST_F(NetfilterSourceTest, QueuedInterfacesAreUpWithAnAddressLoopbackExcluded) {
  ASSERT_EQ(source_->Open(), kSourceOpened);
  SourceEvent changed;
  ASSERT_EQ(source_->SetInterfaceChangeEvent(&changed), 1);
  // veth pairs whose other ends stay down and without addresses.
  for (const char* name : {"qmd4", "qmd6", "qmdl", "qmdd"}) {
    ASSERT_TRUE(Sh(std::string("ip link add ") + name + " type veth peer name " + name + "p"));
  }
  ASSERT_TRUE(
      Sh("ip addr add 10.78.0.1/24 dev qmd4 && ip link set qmd4 up && "
         "ip addr add 2001:db8:78::1/64 dev qmd6 nodad && ip link set qmd6 up && "
         "ip link set qmdl up && ip addr add 10.79.0.1/24 dev qmdd"));
  pollfd entry{changed.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&entry, 1, 2000), 1) << "interface changes signal the interface-change event";
  const struct {
    const char* name;
    bool queued;
  } cases[] = {{"qmk0", true},   {"qmd4", true},
               {"qmd6", true},   {"qmdl", false},  // up, link-local IPv6 only
               {"qmdd", false},                    // down
               {"qmd4p", false},                   // down, no address
               {"lo", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IndexOf(c.name) != 0, c.queued);
  }
  changed.Reset();
  // A second address on a queued interface, or an address on an interface that is down, leaves
  // the set of interfaces as it was: no rebuild.
  ASSERT_TRUE(Sh("ip addr add 10.78.2.1/24 dev qmd4 && ip addr add 10.79.1.1/24 dev qmdd"));
  EXPECT_EQ(poll(&entry, 1, 500), 0) << "changes of no account signal nothing";
  ASSERT_TRUE(Sh("ip addr add 10.78.1.1/24 dev qmdl"));
  EXPECT_EQ(poll(&entry, 1, 2000), 1);
  EXPECT_NE(IndexOf("qmdl"), 0u);
  source_->SetInterfaceChangeEvent(nullptr);
}

TEST_F(NetfilterSourceTest, VerdictsReachTheWireInQueueOrder) {
  ASSERT_EQ(source_->Open(), kSourceOpened);
  const InterfaceIndex interface = IndexOf("qmk0");
  ASSERT_NE(interface, 0u);
  SourceEvent packets;
  ASSERT_EQ(source_->SetPacketEvent(interface, &packets), 1);
  ASSERT_EQ(source_->StartQueue(interface), 1);
  EXPECT_NE(Output("iptables -S QUILLMESH_OUT")
                .find("-o qmk0 -j NFQUEUE --queue-num 7400 --queue-bypass"),
            std::string::npos);
  EXPECT_NE(Output("ip6tables -S QUILLMESH_IN")
                .find("-i qmk0 -j NFQUEUE --queue-num 7400 --queue-bypass"),
            std::string::npos);
  // Invalid packets are dropped before they reach the queue rule.
  for (const char* command : {"iptables -S QUILLMESH_OUT", "ip6tables -S QUILLMESH_IN"}) {
    const std::string rules = Output(command);
    const size_t invalid = rules.find("-m conntrack --ctstate INVALID -j DROP");
    ASSERT_NE(invalid, std::string::npos) << rules;
    EXPECT_LT(invalid, rules.find("-j NFQUEUE")) << rules;
    // DNS answers too short to carry an ECH offer skip the queue.
    const size_t shortAnswer =
        rules.find("-p udp -m udp --sport 53 ! --dport 53 -m length --length");
    ASSERT_NE(shortAnswer, std::string::npos) << rules;
    EXPECT_LT(shortAnswer, rules.find("-j NFQUEUE")) << rules;
  }

  // Odd-numbered datagrams are dropped: m1 by a drop verdict, m3 and m5 by none before the
  // next read.
  const std::string big = "big" + std::string(4000, 'x');
  for (int i = 0; i < 6; ++i) Send(AF_INET, "m" + std::to_string(i));
  Send(AF_INET, big);
  Send(AF_INET6, "six");
  SourcePacket packet;
  int udp = 0;
  bool sawBig = false, sawSix = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (udp < 8 && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{packets.fd(), POLLIN, 0};
    if (poll(&entry, 1, 100) != 1) continue;
    while (source_->NextPacket(interface, &packet) == 1) {
      const uint8_t* ip = packet.ip;
      const bool v4 = packet.version == 4 && (ip[0] >> 4) == 4;
      const bool v6 = packet.version == 6 && (ip[0] >> 4) == 6;
      ASSERT_TRUE(v4 || v6) << packet.version;
      EXPECT_EQ(packet.interface, interface);
      const int ipHead = v4 ? (ip[0] & 15) * 4 : 40;
      const uint8_t protocol = v4 ? ip[9] : ip[6];
      const uint8_t* udpHead = ip + ipHead;
      if (protocol != IPPROTO_UDP || (udpHead[2] << 8 | udpHead[3]) != kPort) {
        source_->Accept(interface);  // neighbour discovery and the like
        continue;
      }
      ++udp;
      EXPECT_EQ(packet.direction, Direction::kOut) << "sent by this host";
      EXPECT_EQ(packet.hook, NetfilterHook::kOutput);
      EXPECT_TRUE(packet.hasUid);
      EXPECT_EQ(packet.uid, 0u);
      EXPECT_EQ(packet.hardwareAddressLength, 0) << "this host's own packets have none";
      const std::string payload(reinterpret_cast<const char*>(udpHead + 8), 3);
      if (payload == "big") {  // longer than the link's MTU: one packet, whole
        sawBig = true;
        ASSERT_EQ(packet.length, static_cast<int>(20 + 8 + big.size()));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ip) + packet.length - 4, 4), "xxxx");
      }
      if (payload == "six") sawSix = v6;
      if (payload == "m1") {
        EXPECT_EQ(source_->Drop(interface), 1);
        continue;
      }
      if (payload[0] == 'm' && (payload[1] - '0') % 2 == 1) continue;
      EXPECT_EQ(source_->Accept(interface), 1);
      EXPECT_EQ(source_->Accept(interface), 0) << "one verdict per packet";
    }
  }
  EXPECT_EQ(udp, 8);
  EXPECT_TRUE(sawBig);
  EXPECT_TRUE(sawSix);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::vector<std::string> expected = {"m0", "m2", "m4", big.substr(0, 16), "six"};
  EXPECT_EQ(peer_->Received(), expected);
  const NetfilterSourceCounters counters = source_->Counters();
  EXPECT_EQ(counters.dropped, 3u);
  EXPECT_EQ(counters.verdictFailures, 0u);

  source_->SetPacketEvent(interface, nullptr);
  EXPECT_EQ(source_->StopQueue(interface), 1);
  EXPECT_EQ(Output("iptables -S QUILLMESH_OUT").find("qmk0"), std::string::npos);
  Send(AF_INET, "m6");  // no rule left: passes without the engine
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(peer_->Received().back(), "m6");
}

TEST_F(NetfilterSourceTest, OpenClearsChainsOfADeadEngineAndCloseLeavesNothing) {
  ASSERT_TRUE(
      Sh("iptables -N QUILLMESH_IN && iptables -A QUILLMESH_IN -i qmk0 -j NFQUEUE "
         "--queue-num 7400 --queue-bypass && iptables -I INPUT -j QUILLMESH_IN && "
         "iptables -I INPUT -j QUILLMESH_IN && ip6tables -N QUILLMESH_FWD"));
  ASSERT_EQ(source_->Open(), kSourceOpened);
  EXPECT_TRUE(source_->Ipv6Ready());
  // The dead engine's queue rule is gone; the engine's own packets are let by.
  EXPECT_EQ(Output("iptables -S QUILLMESH_IN"),
            "-N QUILLMESH_IN\n-A QUILLMESH_IN -m mark --mark 0x51f0 -j RETURN\n");
  EXPECT_EQ(Output("iptables -S INPUT"), "-P INPUT ACCEPT\n-A INPUT -j QUILLMESH_IN\n");
  ASSERT_EQ(source_->StartQueue(IndexOf("qmk0")), 1);
  source_->Close();
  for (const char* tool : {"iptables", "ip6tables"}) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(Output(std::string(tool) + " -S"),
              "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n");
  }
  EXPECT_FALSE(source_->Ready());
}

// What the queue says of a packet: the owner of the socket that sent one of this host's
// packets (a process of another user here) and its mark; the link-layer source of a packet
// the host forwards for the peer.
TEST_F(NetfilterSourceTest, QueueGivesOwnerMarkAndHardwareAddress) {
  source_ = std::make_unique<NetfilterSource>(NetfilterSourceOptions{.gateway = true});
  ASSERT_TRUE(
      Sh("sysctl -qw net.ipv4.ip_forward=1 && ip link add qmf0 type veth peer name qmf1 && "
         "ip addr add 10.88.0.1/24 dev qmf0 && ip link set qmf1 up && ip link set qmf0 up"));
  ASSERT_TRUE(Sh("iptables -t mangle -A OUTPUT -o qmk0 -j MARK --set-mark 0x2a"));
  ASSERT_EQ(source_->Open(), kSourceOpened);
  const InterfaceIndex interface = IndexOf("qmk0");
  ASSERT_NE(interface, 0u);
  SourceEvent packets;
  ASSERT_EQ(source_->SetPacketEvent(interface, &packets), 1);
  ASSERT_EQ(source_->StartQueue(interface), 1);

  // Sent by a process of uid 65534, gid 65534.
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    SendUdp("10.77.0.2", "owned");
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  SourcePacket packet;
  ASSERT_TRUE(AwaitUdp(interface, packets, "owned", &packet));
  EXPECT_EQ(packet.direction, Direction::kOut);
  EXPECT_EQ(packet.interface, interface);
  EXPECT_EQ(packet.mark, 0x2au);
  EXPECT_TRUE(packet.hasUid);
  EXPECT_EQ(packet.uid, 65534u);
  EXPECT_TRUE(packet.hasGid);
  EXPECT_EQ(packet.gid, 65534u);
  EXPECT_EQ(packet.hardwareAddressLength, 0);
  EXPECT_EQ(source_->Accept(interface), 1);

  // Sent by the peer through this host to a network behind it.
  std::string peerAddress;
  InNamespaceOf(peer_->tid(), [&] {
    ASSERT_TRUE(Sh("ip route add 10.88.0.0/24 via 10.77.0.1"));
    const std::string link = Output("ip -o link show qmk1");
    const size_t at = link.find("link/ether ");
    if (at != std::string::npos) peerAddress = link.substr(at + 11, 17);
    SendUdp("10.88.0.2", "through");
  });
  ASSERT_TRUE(AwaitUdp(interface, packets, "through", &packet));
  EXPECT_EQ(packet.direction, Direction::kForwarded);
  EXPECT_EQ(packet.hook, NetfilterHook::kForward);
  EXPECT_FALSE(packet.hasUid);
  EXPECT_EQ(packet.mark, 0u);
  ASSERT_EQ(packet.hardwareAddressLength, 6);
  char text[18];
  const uint8_t* a = packet.hardwareAddress;
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4],
                a[5]);
  EXPECT_EQ(std::string(text), peerAddress);
  EXPECT_EQ(source_->Drop(interface), 1);
  source_->SetPacketEvent(interface, nullptr);
  source_->StopQueue(interface);
}

}  // namespace
}  // namespace qm
