// url_log.h: the URL log database: one row per requested or blocked URL.
#pragma once

#include <cstdint>

namespace qm {

// Writes one row: `type` 0 requested, 1 blocked; `url` NUL-terminated, stored unchanged as a
// bound value; `length` is not used; `sourceAddress` the 4 raw address bytes of the packet
// under analysis, stored in dotted decimal. A failing insert is not reported.
// Caller holds EngineLock.
void LogUrl(const char* url, int length, int type, const uint8_t* sourceAddress) noexcept;

}  // namespace qm
