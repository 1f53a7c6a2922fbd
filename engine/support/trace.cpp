// trace.cpp: printf-style trace output, off by default.
#include "engine/support/trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace qm {
namespace {
// Relaxed order is enough because the flag guards no other data, so another thread may see a
// change slightly late.
std::atomic<bool> g_traceOn{false};
}  // namespace

bool TraceEnabled() noexcept { return g_traceOn.load(std::memory_order_relaxed); }
void SetTraceEnabled(bool on) noexcept { g_traceOn.store(on, std::memory_order_relaxed); }

void Trace(const char* format, ...) noexcept {
  // Tested before va_start, so a disabled trace does no formatting.
  if (!TraceEnabled()) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

}  // namespace qm
