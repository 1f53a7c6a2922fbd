// connection_accounts_test.cpp: connection slots per user (root's kept) and the login back-off,
// on a clock the test sets.
#include "remote/server/connection_accounts.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm::test {
namespace {

// Slots: a user other than root holds at most 4, and the last of 16 is root's alone.
TEST(ConnectionAccounts, UsersCannotTakeRootsSlot) {
  ConnectionAccounts accounts;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(accounts.Admit(1000), kAdmitted) << i;
  EXPECT_EQ(accounts.Admit(1000), kAdmitUserCap);
  for (uid_t uid = 1001; uid <= 1002; ++uid) {
    for (int i = 0; i < 4; ++i) ASSERT_EQ(accounts.Admit(uid), kAdmitted);
  }
  for (int i = 0; i < 3; ++i) ASSERT_EQ(accounts.Admit(1003), kAdmitted);
  EXPECT_EQ(accounts.Connections(), 15);
  EXPECT_EQ(accounts.Admit(1004), kAdmitFull);  // the 16th is root's
  EXPECT_EQ(accounts.Admit(0), kAdmitted);
  EXPECT_EQ(accounts.Admit(0), kAdmitFull);
  accounts.Release(1000);
  EXPECT_EQ(accounts.Admit(1004), kAdmitFull);  // 15 held: only root may take another
  accounts.Release(0);
  EXPECT_EQ(accounts.Admit(1004), kAdmitted);
  EXPECT_EQ(accounts.Admit(1000), kAdmitFull);
  accounts.Release(4242);  // never admitted: changes nothing
  EXPECT_EQ(accounts.Connections(), 15);
}

// Five refused tries are judged at once; then each waits 1 s after the previous one, doubling up
// to 60 s. A success resets the count. Another user is not held up.
TEST(ConnectionAccounts, FailedLoginsWaitLongerEachTime) {
  ConnectionAccounts accounts;
  const std::vector<int64_t> waits = {0,    0,    0,     0,     0,     1000, 2000,
                                      4000, 8000, 16000, 32000, 60000, 60000};
  int64_t now = 5000;
  for (size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    const int64_t at = accounts.ReserveLogin(1000, now);
    EXPECT_EQ(at - now, waits[i]);
    EXPECT_EQ(accounts.ReserveLogin(1001, at), at);  // another user: at once
    accounts.EndLogin(1001, kLoginAccepted, at);
    now = at + 1000;  // judged a second after (the refusal's own pause)
    EXPECT_EQ(accounts.EndLogin(1000, kLoginRefused, now), static_cast<int>(i) + 1);
  }
  // An hour later the wait since the last try has passed.
  now += 3600 * 1000;
  EXPECT_EQ(accounts.ReserveLogin(1000, now), now);
  EXPECT_EQ(accounts.EndLogin(1000, kLoginAccepted, now), 0);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(accounts.ReserveLogin(1000, now), now);
    accounts.EndLogin(1000, kLoginRefused, now);
  }
  EXPECT_EQ(accounts.ReserveLogin(1000, now), now + 1000);
}

// Tries from several connections of one user at once are judged one after another, each wait
// apart, as if each had failed; an abandoned try counts for nothing.
TEST(ConnectionAccounts, ParallelTriesAreSpacedOut) {
  ConnectionLimits limits;
  limits.freeFailures = 2;
  ConnectionAccounts accounts(limits);
  const int64_t now = 1000;
  const std::vector<int64_t> expected = {now, now, now + 1000, now + 3000, now + 7000};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(accounts.ReserveLogin(7, now), expected[i]) << i;
  }
  EXPECT_EQ(accounts.EndLogin(7, kLoginAbandoned, now), 0);
  EXPECT_EQ(accounts.EndLogin(7, kLoginRefused, now), 1);
  EXPECT_EQ(accounts.EndLogin(7, kLoginAccepted, now), 0);
}

}  // namespace
}  // namespace qm::test
