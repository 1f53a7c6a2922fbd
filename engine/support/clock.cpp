// clock.cpp: system time, or a time that a test or a replay has set.
#include "engine/support/clock.h"

#include <atomic>
#include <ctime>

namespace qm {
namespace {
struct ClockState {
  std::atomic<bool> fixed{false};
  std::atomic<int64_t> seconds{0};
};
ClockState g_clock;
}  // namespace

int64_t NowSeconds() noexcept {
  if (g_clock.fixed.load(std::memory_order_relaxed)) {
    return g_clock.seconds.load(std::memory_order_relaxed);
  }
  return static_cast<int64_t>(std::time(nullptr));
}

void SetClockSeconds(int64_t seconds) noexcept {
  g_clock.seconds.store(seconds, std::memory_order_relaxed);
  g_clock.fixed.store(true, std::memory_order_relaxed);
}

void UseSystemClock() noexcept { g_clock.fixed.store(false, std::memory_order_relaxed); }

}  // namespace qm
