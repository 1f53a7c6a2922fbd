// trace.h: optional diagnostic lines on standard output, off unless the host turns them on.
#pragma once

namespace qm {

// True when trace lines are written. The packet path tests this before formatting anything.
bool TraceEnabled() noexcept;
void SetTraceEnabled(bool on) noexcept;

// Writes one printf-style trace line (the format carries its own "\n") when tracing is on.
void Trace(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

}  // namespace qm
