// safe_search_resolver.cpp: getaddrinfo on the safe hosts from a thread of its own.
#include "engine/control/safe_search_resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "engine/proto/dns/dns_guard.h"
#include "engine/support/engine_lock.h"

namespace qm {
namespace {

constexpr auto kRetry = std::chrono::seconds(30);
constexpr auto kRefresh = std::chrono::minutes(10);

// The mutex guards `stop` and `thread`; `wake` lets a stop cut short the wait between rounds.
struct ResolverState {  // all this unit keeps between calls
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::thread thread;
};
ResolverState g_resolver;

// The addresses of `name`, at most kSafeAddressesMax per family. True when any came.
bool Resolve(const char* name, uint8_t* v4, int* count4, uint8_t* v6, int* count6) noexcept {
  *count4 = 0;
  *count6 = 0;
  // AF_UNSPEC asks for both IPv4 and IPv6 answers. SOCK_STREAM keeps each address from coming back
  // once per socket type.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // On a failed lookup both counts stay 0, so the caller keeps that host's previous addresses.
  if (getaddrinfo(name, nullptr, &hints, &found) != 0) return false;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && *count4 < kSafeAddressesMax) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      // Addresses are packed back to back: the third IPv4 address starts at byte 8 of v4.
      std::memcpy(v4 + 4 * *count4, &in->sin_addr, 4);
      ++*count4;
    } else if (a->ai_family == AF_INET6 && *count6 < kSafeAddressesMax) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      std::memcpy(v6 + 16 * *count6, &in->sin6_addr, 16);
      ++*count6;
    }
  }
  // The list is freed only after every address has been copied out of it.
  freeaddrinfo(found);
  return *count4 + *count6 > 0;
}

}  // namespace

int ResolveSafeSearchHosts() noexcept {
  int resolved = 0;
  for (int i = 0; i < kSafeHosts; ++i) {
    uint8_t v4[4 * kSafeAddressesMax];
    uint8_t v6[16 * kSafeAddressesMax];
    int count4 = 0;
    int count6 = 0;
    // A host that got no address is skipped and is not counted in the result.
    if (!Resolve(SafeSearchHostName(i), v4, &count4, v6, &count6)) continue;
    // The lock is held only for the hand-off to the DNS guard, never during the blocking lookup.
    const EngineGuard guard(EngineLock());
    SetSafeSearchAddresses(i, v4, count4, v6, count6);
    ++resolved;
  }
  return resolved;
}

void StartSafeSearchResolver() noexcept {
  std::lock_guard<std::mutex> lock(g_resolver.mutex);
  // A Start while the thread runs does nothing.
  if (g_resolver.thread.joinable()) return;
  // This is reset so that a Start after a Stop runs the loop again.
  g_resolver.stop = false;
  try {
    g_resolver.thread = std::thread([] {
      std::unique_lock<std::mutex> lock(g_resolver.mutex);
      while (!g_resolver.stop) {
        // The mutex is released during lookups, so a Stop can set the flag without waiting for a
        // round to finish.
        lock.unlock();
        const bool all = ResolveSafeSearchHosts() == kSafeHosts;
        lock.lock();
        // The predicate returns at once once stop is set, so a stop ends the wait early and also
        // covers a notify that came before the wait.
        g_resolver.wake.wait_for(
            lock, all ? std::chrono::duration_cast<std::chrono::seconds>(kRefresh) : kRetry,
            [] { return g_resolver.stop; });
      }
    });
  } catch (...) {
  }
}

void StopSafeSearchResolver() noexcept {
  {
    std::lock_guard<std::mutex> lock(g_resolver.mutex);
    // The flag is set under the mutex before the notify, so the thread cannot check it and then
    // sleep through the wake-up.
    g_resolver.stop = true;
  }
  g_resolver.wake.notify_all();
  // The join happens only if a thread was made, so Stop without Start returns at once.
  if (g_resolver.thread.joinable()) g_resolver.thread.join();
}

}  // namespace qm
