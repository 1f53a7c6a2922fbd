// connection_accounts.cpp: connection slots per user and the login back-off.
#include "remote/server/connection_accounts.h"

#include <algorithm>

namespace qm {

// Other users are checked against one slot fewer, so the last slot stays free for root. With
// maxConnections 16, a non-root peer is refused once 15 are open, and root only at 16. A failed
// map insertion is reported as kAdmitFull.
int ConnectionAccounts::Admit(uid_t uid) noexcept {
  const std::lock_guard<std::mutex> lock(mutex_);
  const bool root = uid == 0;
  if (connections_ >= limits_.maxConnections - (root ? 0 : 1)) return kAdmitFull;
  try {
    User& user = users_[uid];
    if (!root && user.connections >= limits_.maxPerUser) return kAdmitUserCap;
    ++user.connections;
  } catch (...) {
    return kAdmitFull;
  }
  ++connections_;
  return kAdmitted;
}

// An unknown user or a count already at zero is ignored, so an extra Release never drives the
// counters below zero.
void ConnectionAccounts::Release(uid_t uid) noexcept {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto it = users_.find(uid);
  if (it == users_.end() || it->second.connections == 0) return;
  --it->second.connections;
  --connections_;
  Forget(it);
}

int ConnectionAccounts::Connections() const noexcept {
  const std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

// Tries in progress count as failures. This one is added before returning, so concurrent tries
// also wait. With freeFailures 5 and firstWaitMs 1000, counted 7 doubles twice to 4000, giving the
// later of nowMs and lastTry + 4000.
int64_t ConnectionAccounts::ReserveLogin(uid_t uid, int64_t nowMs) noexcept {
  const std::lock_guard<std::mutex> lock(mutex_);
  User* user = nullptr;
  try {
    user = &users_[uid];
  } catch (...) {
    return nowMs + limits_.longestWaitMs;  // no record to count on: the longest wait
  }
  const int counted = user->failures + user->inProgress;
  ++user->inProgress;
  if (counted < limits_.freeFailures) {
    user->lastTry = std::max(user->lastTry, nowMs);
    return nowMs;
  }
  int64_t wait = limits_.firstWaitMs;
  for (int i = limits_.freeFailures; i < counted && wait < limits_.longestWaitMs; ++i) wait *= 2;
  wait = std::min(wait, limits_.longestWaitMs);
  user->lastTry = std::max(nowMs, user->lastTry + wait);
  return user->lastTry;
}

// An unknown user yields 0. kLoginAbandoned only frees the reservation and leaves failures and
// lastTry as they were.
int ConnectionAccounts::EndLogin(uid_t uid, int result, int64_t nowMs) noexcept {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto it = users_.find(uid);
  if (it == users_.end()) return 0;
  User& user = it->second;
  if (user.inProgress > 0) --user.inProgress;
  if (result == kLoginAccepted) {
    user.failures = 0;
    user.lastTry = 0;
  } else if (result == kLoginRefused) {
    ++user.failures;
    user.lastTry = std::max(user.lastTry, nowMs);
  }
  const int failures = user.failures;
  Forget(it);
  return failures;
}

// The record goes once nothing is counted. A remaining lastTry alone does not keep it.
void ConnectionAccounts::Forget(std::map<uid_t, User>::iterator it) noexcept {
  const User& user = it->second;
  if (user.connections == 0 && user.failures == 0 && user.inProgress == 0) users_.erase(it);
}

}  // namespace qm
