// nfqueue_kit_test.cpp: the netfilter-queue kit on real queues, inside a network namespace of
// the test's own (the process's) joined by a veth pair to a peer namespace of one thread:
// which interfaces are adapters, frames and verdicts on the wire in queue order, the rules and
// chains it leaves. Root only; skips itself elsewhere.
#include "engine/capture/nfqueue_kit.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm {
namespace {

constexpr uint16_t kPort = 9000;

// Runs a command of the test (fixed text, no outside input) and returns its standard output.
std::string Output(const std::string& command) {
  // Returns whatever was read before end of stream; if popen fails, the result is an empty string.
  // Standard error is discarded, so callers match on stdout alone, for example the rule lines of
  // iptables -S.
  std::string out;
  if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
    char chunk[512];
    while (size_t got = fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, got);
    pclose(pipe);
  }
  return out;
}

bool Sh(const std::string& command) {
  // True only when the shell exits with status 0. Both output streams are discarded, so a failing
  // chain of commands joined by && shows up only as false.
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The peer end of the veth pair in a namespace of its own thread, which records the UDP
// payloads it receives on kPort (IPv4 and IPv6).
class Peer {
 public:
  // The thread unshares its own network namespace. The constructor polls every 10 ms, for at most
  // 500 rounds (5 s), until Run has published a thread id, or -1 if unshare failed.
  Peer() {
    thread_ = std::thread([this] { Run(); });
    std::unique_lock<std::mutex> lock(mutex_);
    // The lock is released while sleeping so Run can take it to write tid_.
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
    // unshare acts on the calling thread only, so just this thread enters the new namespace; the
    // test's thread keeps the one made in SetUp.
    const bool own = unshare(CLONE_NEWNET) == 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tid_ = own ? static_cast<pid_t>(syscall(SYS_gettid)) : -1;
    }
    // Waits until the test has moved qmk1 into this namespace, which it does by thread id, before
    // configuring the interface.
    if (!own) return;
    while (!configure_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Sh("ip link set lo up && ip addr add 10.77.0.2/24 dev qmk1 && "
       "ip addr add fd77::2/64 dev qmk1 nodad && ip link set qmk1 up");
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // With IPV6_V6ONLY off, the one IPv6 socket also receives IPv4 datagrams as mapped addresses,
    // so the peer records both families.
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
      // A 50 ms poll timeout lets the loop notice stop_ without waiting on recv.
      if (poll(&entry, 1, 50) != 1) continue;
      const ssize_t got = recv(fd, data, sizeof data, 0);
      if (got <= 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      // Only the first 16 bytes are kept, so the 4003-byte datagram is recorded as "big" followed
      // by 13 'x'.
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

class NfqueueKitTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // This moves the test's own thread into a fresh namespace, so interfaces and iptables rules
    // stay private to the test. Peer is created after this and starts from this namespace.
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespaces here";
    ASSERT_TRUE(
        Sh("ip link set lo up && ip link add qmk0 type veth peer name qmk1 && "
           "ip addr add 10.77.0.1/24 dev qmk0 && "
           "ip addr add fd77::1/64 dev qmk0 nodad && ip link set qmk0 up"));
    peer_ = std::make_unique<Peer>();
    ASSERT_GT(peer_->tid(), 0);
    // The move targets the peer thread's namespace through its thread id; Configure must follow
    // it, or Run would look for qmk1 before it exists.
    ASSERT_TRUE(Sh("ip link set qmk1 netns " + std::to_string(peer_->tid())));
    peer_->Configure();
    // Waits up to 300 × 10 ms = 3 s for the peer's socket to be bound.
    for (int i = 0; i < 300 && !peer_->Ready(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(peer_->Ready());
    // ReadPacket writes into buffer_ through this pointer.
    request_.buffer = &buffer_;
  }
  void TearDown() override { peer_.reset(); }

  // Zero stands for "not listed", and the tests read it as "not an adapter".
  AdapterHandle HandleOf(const char* name) {
    TCP_AdapterList list;
    EXPECT_EQ(kit_.GetTcpipBoundAdaptersInfo(&list), 1);
    for (uint32_t i = 0; i < list.adapterCount; ++i) {
      if (std::strcmp(reinterpret_cast<const char*>(list.adapterNames[i]), name) == 0) {
        return list.adapterHandles[i];
      }
    }
    return 0;
  }

  static void Send(int family, const std::string& payload) {
    // A fresh socket for each datagram. The destination lies on qmk0's subnet, so the datagram
    // leaves through qmk0 and its OUTPUT rules.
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

  NfqueueKit kit_;
  std::unique_ptr<Peer> peer_;
  PacketBuffer buffer_{};
  ETH_REQUEST request_;
};

TEST_F(NfqueueKitTest, AdaptersAreUpInterfacesWithAnAddressLoopbackExcluded) {
  ASSERT_EQ(kit_.Open(), kKitOpened);
  KitEvent changed;
  ASSERT_EQ(kit_.SetAdapterListChangeEvent(&changed), 1);
  // veth pairs whose other ends stay down and without addresses.
  for (const char* name : {"qmd4", "qmd6", "qmdl", "qmdd"}) {
    ASSERT_TRUE(Sh(std::string("ip link add ") + name + " type veth peer name " + name + "p"));
  }
  ASSERT_TRUE(
      Sh("ip addr add 10.78.0.1/24 dev qmd4 && ip link set qmd4 up && "
         "ip addr add 2001:db8:78::1/64 dev qmd6 nodad && ip link set qmd6 up && "
         "ip link set qmdl up && ip addr add 10.79.0.1/24 dev qmdd"));
  // The event's descriptor becomes readable when the adapter set changes.
  pollfd entry{changed.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&entry, 1, 2000), 1) << "interface changes signal the list-change event";
  const struct {
    const char* name;
    bool adapter;
  } cases[] = {{"qmk0", true},   {"qmd4", true},
               {"qmd6", true},   {"qmdl", false},  // up, link-local IPv6 only
               {"qmdd", false},                    // down
               {"qmd4p", false},                   // down, no address
               {"lo", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HandleOf(c.name) != 0, c.adapter);
  }
  // Cleared so the polls below see only the changes made after this point.
  changed.Reset();
  // A second address on an adapter, or an address on an interface that is down, leaves the
  // set of adapters as it was: no rebuild.
  ASSERT_TRUE(Sh("ip addr add 10.78.2.1/24 dev qmd4 && ip addr add 10.79.1.1/24 dev qmdd"));
  EXPECT_EQ(poll(&entry, 1, 500), 0) << "changes of no account signal nothing";
  // An IPv4 address on qmdl, which is up and had only link-local IPv6, turns it into an adapter,
  // so this time the event fires.
  ASSERT_TRUE(Sh("ip addr add 10.78.1.1/24 dev qmdl"));
  EXPECT_EQ(poll(&entry, 1, 2000), 1);
  EXPECT_NE(HandleOf("qmdl"), 0u);
  kit_.SetAdapterListChangeEvent(nullptr);
}

TEST_F(NfqueueKitTest, VerdictsReachTheWireInQueueOrder) {
  ASSERT_EQ(kit_.Open(), kKitOpened);
  const AdapterHandle adapter = HandleOf("qmk0");
  ASSERT_NE(adapter, 0u);
  KitEvent packets;
  ASSERT_EQ(kit_.SetPacketEvent(adapter, &packets), 1);
  // Redirect mode installs the queue rules that the iptables -S checks below look for.
  const ADAPTER_MODE redirect{adapter, kAdapterModeRedirect};
  ASSERT_EQ(kit_.SetAdapterMode(&redirect), 1);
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

  // Odd-numbered datagrams are dropped: by not sending them, the kit's drop.
  const std::string big = "big" + std::string(4000, 'x');
  // Eight datagrams to kPort in all: m0 to m5, the 4003-byte one, and one over IPv6. The loop
  // below counts up to this 8.
  for (int i = 0; i < 6; ++i) Send(AF_INET, "m" + std::to_string(i));
  Send(AF_INET, big);
  Send(AF_INET6, "six");
  request_.adapterHandle = adapter;
  int udp = 0;
  bool sawBig = false, sawSix = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (udp < 8 && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{packets.fd(), POLLIN, 0};
    if (poll(&entry, 1, 100) != 1) continue;
    while (kit_.ReadPacket(&request_) == 1) {
      // Bytes 12 and 13 of the Ethernet header carry the EtherType, for example 0x0800 for IPv4.
      const uint16_t etherType = static_cast<uint16_t>(buffer_.frame[12] << 8 | buffer_.frame[13]);
      const uint8_t* ip = buffer_.frame + 14;
      const bool v4 = etherType == 0x0800 && (ip[0] >> 4) == 4;
      const bool v6 = etherType == 0x86DD && (ip[0] >> 4) == 6;
      ASSERT_TRUE(v4 || v6) << std::hex << etherType;
      // IPv4 header length is the IHL nibble times 4, for example 5 × 4 = 20. For IPv6 a fixed
      // 40-byte header with no extension headers is assumed.
      const int ipHead = v4 ? (ip[0] & 15) * 4 : 40;
      const uint8_t protocol = v4 ? ip[9] : ip[6];
      const uint8_t* udpHead = ip + ipHead;
      // Bytes 2 and 3 of the UDP header are the destination port.
      if (protocol != IPPROTO_UDP || (udpHead[2] << 8 | udpHead[3]) != kPort) {
        kit_.SendPacketToAdapter(&request_);  // neighbour discovery and the like
        continue;
      }
      ++udp;
      EXPECT_EQ(buffer_.deviceFlags, kDeviceFlagFromStack) << "sent by the stack: OUTPUT";
      const std::string payload(reinterpret_cast<const char*>(udpHead + 8), 3);
      if (payload == "big") {
        sawBig = true;
        // 1514 = 14 bytes of Ethernet plus a 1500-byte IP packet. The whole frame is 14 + 20 + 8 +
        // 4003 = 4045 bytes, and its first 1514 bytes must match the buffer.
        EXPECT_EQ(buffer_.length, 1514u);
        const std::span<const uint8_t> whole = kit_.OversizedFrame(&request_);
        ASSERT_EQ(whole.size(), 14 + 20 + 8 + big.size());
        EXPECT_EQ(whole[12], 0x08);
        EXPECT_EQ(whole[13], 0x00);
        EXPECT_EQ(std::memcmp(whole.data(), buffer_.frame, 1514), 0);
        EXPECT_EQ(std::string(whole.end() - 4, whole.end()), "xxxx");
      } else {
        EXPECT_TRUE(kit_.OversizedFrame(&request_).empty());
      }
      if (payload == "six") sawSix = v6;
      // m1, m3 and m5 get no verdict here; the kit drops them, and they make up the 3 in
      // counters.dropped.
      if (payload[0] == 'm' && (payload[1] - '0') % 2 == 1) continue;
      EXPECT_EQ(kit_.SendPacketToMstcp(&request_), 1);
      // A second verdict on the same packet is refused with 0.
      EXPECT_EQ(kit_.SendPacketToMstcp(&request_), 0) << "one verdict per packet";
    }
  }
  EXPECT_EQ(udp, 8);
  EXPECT_TRUE(sawBig);
  EXPECT_TRUE(sawSix);
  // Gives the peer thread time to receive before its list is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The order of this list checks that accepted packets reached the wire in the order they were
  // queued.
  const std::vector<std::string> expected = {"m0", "m2", "m4", big.substr(0, 16), "six"};
  EXPECT_EQ(peer_->Received(), expected);
  const NfqueueKitCounters counters = kit_.Counters();
  EXPECT_EQ(counters.dropped, 3u);
  EXPECT_EQ(counters.verdictFailures, 0u);

  kit_.SetPacketEvent(adapter, nullptr);
  // Back in normal mode the qmk0 rules are removed, so m6 reaches the peer without any verdict.
  const ADAPTER_MODE normal{adapter, kAdapterModeNormal};
  EXPECT_EQ(kit_.SetAdapterMode(&normal), 1);
  EXPECT_EQ(kit_.FlushAdapterPacketQueue(adapter), 1);
  EXPECT_EQ(Output("iptables -S QUILLMESH_OUT").find("qmk0"), std::string::npos);
  Send(AF_INET, "m6");  // no rule left: passes without the engine
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(peer_->Received().back(), "m6");
}

TEST_F(NfqueueKitTest, OpenClearsChainsOfADeadEngineAndCloseLeavesNothing) {
  // Mimics what an earlier run left behind: a queue rule in the chain, two identical jumps from
  // INPUT, and an empty IPv6 chain.
  ASSERT_TRUE(
      Sh("iptables -N QUILLMESH_IN && iptables -A QUILLMESH_IN -i qmk0 -j NFQUEUE "
         "--queue-num 7400 --queue-bypass && iptables -I INPUT -j QUILLMESH_IN && "
         "iptables -I INPUT -j QUILLMESH_IN && ip6tables -N QUILLMESH_FWD"));
  ASSERT_EQ(kit_.Open(), kKitOpened);
  EXPECT_TRUE(kit_.Ipv6Ready());
  // Open empties the chain and leaves a single jump from INPUT, which shows the duplicate jump was
  // removed.
  EXPECT_EQ(Output("iptables -S QUILLMESH_IN"), "-N QUILLMESH_IN\n");
  EXPECT_EQ(Output("iptables -S INPUT"), "-P INPUT ACCEPT\n-A INPUT -j QUILLMESH_IN\n");
  const AdapterHandle adapter = HandleOf("qmk0");
  const ADAPTER_MODE redirect{adapter, kAdapterModeRedirect};
  ASSERT_EQ(kit_.SetAdapterMode(&redirect), 1);
  kit_.Close();
  for (const char* tool : {"iptables", "ip6tables"}) {
    SCOPED_TRACE(tool);
    // After Close only the three default policies remain in both tables: no chains, no jumps and
    // no rules.
    EXPECT_EQ(Output(std::string(tool) + " -S"),
              "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n");
  }
  EXPECT_EQ(kit_.IsDriverLoaded(), 0);
}

}  // namespace
}  // namespace qm
