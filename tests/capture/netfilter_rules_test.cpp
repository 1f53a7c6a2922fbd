// netfilter_rules_test.cpp: every wait on the firewall front ends is bounded and said: a program
// that does not end is stopped, and a busy xtables lock stalls an operation with one message
// instead of holding the start for as long as another program keeps the lock. And the DNS
// answers that skip the queue are only those the engine would pass unchanged.
#include "engine/source/netfilter_rules.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/support/messages.h"

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(RunToolTest, ExitStatusErrorTextAndAProgramThatDoesNotEnd) {
  const char* fails[] = {"/bin/sh", "-c", "echo 'first line' >&2; echo second >&2; exit 3",
                         nullptr};
  char error[64];
  EXPECT_EQ(RunTool(fails, 5000, error, sizeof error), 3);
  EXPECT_STREQ(error, "first line second");

  const char* missing[] = {"/nonexistent/iptables", nullptr};
  EXPECT_EQ(RunTool(missing, 5000, error, sizeof error), kToolNotRun);

  // A program that keeps its error output open and never ends, and one that closes it first.
  for (const char* script : {"sleep 30", "exec 2>&-; sleep 30"}) {
    SCOPED_TRACE(script);
    const char* hangs[] = {"/bin/sh", "-c", script, nullptr};
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(RunTool(hangs, 300, error, sizeof error), kToolTimedOut);
    EXPECT_LT(SecondsSince(start), 10.0);
  }
}

// iptables-legacy waits for the xtables lock (/run/xtables.lock, one file for every network
// namespace). Held here, the chains cannot be made: the operation gives up after the lock's
// wait, with one message, instead of blocking. Root only, in a network namespace of its own.
TEST(NetfilterRulesTest, BusyXtablesLockStallsTheOperationWithOneMessage) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (access("/usr/sbin/iptables-legacy", X_OK) != 0) GTEST_SKIP() << "no iptables-legacy";
  if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespaces here";
  const int lock = open("/run/xtables.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  std::vector<std::string> messages;
  SetMessageSink([&](const std::string& text) { messages.push_back(text); });

  NetfilterRules rules;
  std::strcpy(rules.tool[kRulesIpv4], "/usr/sbin/iptables-legacy");
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(CreateChains(&rules), 0);
  EXPECT_LT(SecondsSince(start), kLockWaitSeconds + 5.0);
  EXPECT_TRUE(rules.stalled);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("xtables lock"), std::string::npos) << messages[0];

  // Free again: the same operation goes through, and the chains go away again.
  flock(lock, LOCK_UN);
  close(lock);
  EXPECT_EQ(CreateChains(&rules), 1);
  EXPECT_FALSE(rules.stalled);
  EXPECT_EQ(RemoveChains(&rules), 1);
  EXPECT_EQ(messages.size(), 1u);
  SetMessageSink({});
}

// A DNS message of one question (or `questions`) for `name` (dotted; "@" is a compression
// pointer to offset 12 in place of the name), of `type`, answered (QR set), zero-filled up to
// `size` bytes when it is shorter.
std::vector<uint8_t> DnsMessage(const std::string& name, uint16_t type, size_t size,
                                uint16_t questions = 1, bool answer = true) {
  std::vector<uint8_t> m = {0x12, 0x34, static_cast<uint8_t>(answer ? 0x81 : 0x01),
                            0x80, 0,    static_cast<uint8_t>(questions),
                            0,    0,    0,
                            0,    0,    0};
  if (name == "@") {
    m.insert(m.end(), {0xc0, 0x0c});
  } else {
    size_t start = 0;
    while (start <= name.size()) {
      const size_t dot = std::min(name.find('.', start), name.size());
      m.push_back(static_cast<uint8_t>(dot - start));
      m.insert(m.end(), name.begin() + static_cast<long>(start),
               name.begin() + static_cast<long>(dot));
      start = dot + 1;
    }
    m.push_back(0);
  }
  m.insert(m.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
  if (m.size() < size) m.resize(size, 0);
  return m;
}

// Packets counted by each rule of the input chain: "length", "bpf", "queue".
std::vector<std::pair<std::string, long>> InputCounts(const NetfilterRules& rules, int family) {
  const std::string command =
      std::string(rules.tool[family]) + " -w -L " + kChainInput + " -v -x -n";
  std::vector<std::pair<std::string, long>> counts;
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return counts;
  char line[4096];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    const std::string text = line;
    const char* rule = text.find("NFQUEUE") != std::string::npos  ? "queue"
                       : text.find(" bpf ") != std::string::npos  ? "bpf"
                       : text.find("length") != std::string::npos ? "length"
                                                                  : nullptr;
    if (rule != nullptr) counts.emplace_back(rule, std::atol(line));
  }
  pclose(out);
  return counts;
}

// Sends `message` over the loopback from port `from` to port `to` and answers which rule of the
// input chain counted it.
std::string RuleTaking(const NetfilterRules& rules, int family, uint16_t from, uint16_t to,
                       const std::vector<uint8_t>& message) {
  const int domain = family == kRulesIpv4 ? AF_INET : AF_INET6;
  sockaddr_storage source{}, destination{};
  socklen_t length = 0;
  auto address = [&](sockaddr_storage* a, uint16_t port, const char* four) {
    if (domain == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(a);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      inet_pton(AF_INET, four, &v4->sin_addr);
      length = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(a);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      v6->sin6_addr = in6addr_loopback;
      length = sizeof *v6;
    }
  };
  address(&source, from, "127.0.0.1");
  // The receiver is another address when both ports are 53 (IPv4 only), so that no "port
  // unreachable" comes back through the chain.
  address(&destination, to, from == to ? "127.0.0.2" : "127.0.0.1");
  const int sender = socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int receiver = socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const auto before = InputCounts(rules, family);
  std::string taken = "none";
  if (bind(sender, reinterpret_cast<sockaddr*>(&source), length) == 0 &&
      bind(receiver, reinterpret_cast<sockaddr*>(&destination), length) == 0 &&
      sendto(sender, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&destination),
             length) == static_cast<ssize_t>(message.size())) {
    const auto after = InputCounts(rules, family);
    for (size_t i = 0; i < after.size() && i < before.size(); ++i) {
      if (after[i].second != before[i].second) taken = after[i].first;
    }
  }
  close(sender);
  close(receiver);
  return taken;
}

// The rules let a DNS answer skip the queue when it is too short to offer ECH, or when it
// answers a question of a type that carries no offer; every other answer, any query (a query
// sent from port 53 too) and anything the program cannot read reach the queue rule. Root only,
// in a network namespace of its own, over its loopback.
TEST(NetfilterRulesTest, DnsAnswersSkipTheQueueOnlyWhenTheEngineWouldPassThemUnchanged) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespaces here";
  const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq loopback{};
  std::strcpy(loopback.ifr_name, "lo");
  loopback.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  ASSERT_EQ(ioctl(control, SIOCSIFFLAGS, &loopback), 0);
  close(control);
  NetfilterRules rules;
  ASSERT_EQ(FindRuleTools(&rules), 1);
  ASSERT_EQ(CreateChains(&rules), 1);
  ASSERT_EQ(SetInterfaceRules(&rules, "lo", 7, false, true), 1);
  // Without the kernel's bpf match the rule is left out (answers take the queue, as before);
  // with it, the rule must be there.
  const char* probe[] = {rules.tool[kRulesIpv4], "-w",        "-A", "INPUT",  "-m",   "bpf",
                         "--bytecode",           "1,6 0 0 1", "-j", "ACCEPT", nullptr};
  if (RunTool(probe) != 0) GTEST_SKIP() << "no bpf match in this kernel";
  ASSERT_EQ(InputCounts(rules, kRulesIpv4).size(), 3u);

  const std::string eight = "a.b.c.d.e.f.g.example";
  // Two labels of 63 letters, the packet ending inside the second.
  std::vector<uint8_t> cut = DnsMessage(std::string(63, 'a') + "." + std::string(63, 'b'), 1, 0);
  cut.resize(120);
  struct Case {
    const char* what;
    int family;
    uint16_t from;
    uint16_t to;
    std::vector<uint8_t> message;
    const char* rule;
  };
  const Case cases[] = {
      {"short answer", kRulesIpv4, 53, 40053, DnsMessage("x.example", 1, 40), "length"},
      {"long answer of type A", kRulesIpv4, 53, 40053, DnsMessage("www.example.com", 1, 150),
       "bpf"},
      {"of type AAAA, 8 labels", kRulesIpv4, 53, 40053, DnsMessage(eight, 28, 150), "bpf"},
      {"HTTPS", kRulesIpv4, 53, 40053, DnsMessage("www.example.com", 65, 150), "queue"},
      {"SVCB", kRulesIpv4, 53, 40053, DnsMessage("_dns.example.com", 64, 150), "queue"},
      {"ANY", kRulesIpv4, 53, 40053, DnsMessage("www.example.com", 255, 150), "queue"},
      {"9 labels", kRulesIpv4, 53, 40053, DnsMessage("z." + eight, 1, 150), "queue"},
      {"compressed question", kRulesIpv4, 53, 40053, DnsMessage("@", 1, 150), "queue"},
      {"two questions", kRulesIpv4, 53, 40053, DnsMessage("www.example.com", 1, 150, 2), "queue"},
      {"name cut by the end", kRulesIpv4, 53, 40053, cut, "queue"},
      {"query from port 53", kRulesIpv4, 53, 53, DnsMessage("blocked.example", 1, 40, 1, false),
       "queue"},
      {"IPv6 short answer", kRulesIpv6, 53, 40053, DnsMessage("x.example", 28, 40), "length"},
      {"IPv6 long answer of type A", kRulesIpv6, 53, 40053, DnsMessage("www.example.com", 1, 150),
       "bpf"},
      {"IPv6 HTTPS", kRulesIpv6, 53, 40053, DnsMessage("www.example.com", 65, 150), "queue"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RuleTaking(rules, c.family, c.from, c.to, c.message), c.rule) << c.what;
  }
  EXPECT_EQ(SetInterfaceRules(&rules, "lo", 7, false, false), 1);
  EXPECT_EQ(RemoveChains(&rules), 1);
}

}  // namespace
}  // namespace qm
