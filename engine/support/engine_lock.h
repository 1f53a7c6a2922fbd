// engine_lock.h: the engine's single re-entrant lock. Every control operation holds it for its
// whole run; the capture thread holds it while one packet is analysed.
#pragma once

#include <mutex>

namespace qm {

// The lock exists from the moment the engine library is loaded, so it is never created twice.
std::recursive_mutex& EngineLock() noexcept;

using EngineGuard = std::lock_guard<std::recursive_mutex>;

}  // namespace qm
