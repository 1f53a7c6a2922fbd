// connection_accounts.h: who holds the control socket's connections, and each client user's
// failed logins, so that no user can shut the others (root above all) out of the service.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>

namespace qm {

struct ConnectionLimits {
  int maxConnections = 16;  // in all; the last one is kept for root
  int maxPerUser = 4;       // connections one user other than root may hold at once
  // Failed logins in a row a user may have before each further try waits: firstWaitMs after the
  // last failure, doubling with each failure up to longestWaitMs.
  int freeFailures = 5;
  int64_t firstWaitMs = 1000;
  int64_t longestWaitMs = 60000;
};

// Results of ConnectionAccounts::Admit.
inline constexpr int kAdmitted = 1;
inline constexpr int kAdmitFull = -1;     // every slot open to this user is taken
inline constexpr int kAdmitUserCap = -2;  // this user holds maxPerUser connections already

// Results handed to ConnectionAccounts::EndLogin.
inline constexpr int kLoginAccepted = 1;
inline constexpr int kLoginRefused = 0;
inline constexpr int kLoginAbandoned = -1;  // the try was never judged (the connection closed)

// Thread-safe. Times are milliseconds of the caller's steady clock.
class ConnectionAccounts {
 public:
  explicit ConnectionAccounts(ConnectionLimits limits = {}) noexcept : limits_(limits) {}

  // Takes a slot for a new connection of `uid`: root may take any of maxConnections, another
  // user all but the last, and at most maxPerUser of them. One of the kAdmit* results.
  int Admit(uid_t uid) noexcept;
  // Gives back a slot taken by Admit.
  void Release(uid_t uid) noexcept;
  int Connections() const noexcept;

  // Reserves the moment at which a login try of `uid`, arriving at `nowMs`, may be judged:
  // `nowMs` while the user has fewer than freeFailures failures in a row (tries in progress
  // count as failures until judged), else the previous try's moment plus the wait, which doubles
  // with each failure: firstWaitMs, 2 x firstWaitMs, ... up to longestWaitMs. Tries from the
  // user's connections at once are so judged one after another, each wait apart.
  int64_t ReserveLogin(uid_t uid, int64_t nowMs) noexcept;
  // Ends a try reserved by ReserveLogin with `result` (kLoginAccepted resets the count,
  // kLoginRefused adds one, kLoginAbandoned neither) judged at `nowMs`. Returns the user's
  // failures in a row after it.
  int EndLogin(uid_t uid, int result, int64_t nowMs) noexcept;

 private:
  struct User {
    int connections = 0;
    int failures = 0;     // refused logins in a row
    int inProgress = 0;   // reserved tries not yet judged
    int64_t lastTry = 0;  // moment of the latest judged or reserved try
  };
  void Forget(std::map<uid_t, User>::iterator it) noexcept;

  const ConnectionLimits limits_;
  mutable std::mutex mutex_;
  std::map<uid_t, User> users_;  // only users with a connection or failures
  int connections_ = 0;
};

}  // namespace qm
