// clock.h: the engine's one source of "now", which tests and capture replays set.
#pragma once

#include <cstdint>

namespace qm {

// Wall-clock seconds since 1970, or the seconds set by SetClockSeconds.
int64_t NowSeconds() noexcept;

// Makes NowSeconds answer `seconds` until the next SetClockSeconds or UseSystemClock.
void SetClockSeconds(int64_t seconds) noexcept;

// Makes NowSeconds follow the system clock again (the start state).
void UseSystemClock() noexcept;

}  // namespace qm
