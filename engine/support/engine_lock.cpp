// engine_lock.cpp: the one lock shared by the control operations and the capture thread.
#include "engine/support/engine_lock.h"

namespace qm {

std::recursive_mutex& EngineLock() noexcept {
  static std::recursive_mutex lock;
  return lock;
}

}  // namespace qm
