// netfilter_rules_test.cpp: every wait on the firewall front ends is bounded and said: a program
// that does not end is stopped, and a busy xtables lock stalls an operation with one message
// instead of holding the start for as long as another program keeps the lock.
#include "engine/capture/netfilter_rules.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace
}  // namespace qm
