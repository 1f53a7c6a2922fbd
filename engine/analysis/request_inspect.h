// request_inspect.h: the one entry for every text the engine looks at, the request inspection
// and the cache of recently blocked URLs.
#pragma once

#include <cstdint>

#include "engine/analysis/scan_context.h"

namespace qm {

// Lowercases a private copy of `text` (1..32768 bytes, otherwise ignored) and dispatches it:
// GET requests, response headers, words, attribute values and notice terms are tallied into
// `context`. The caller's text is not changed; nothing is allocated. Caller holds EngineLock.
void ScanSegment(const uint8_t* text, int length, ScanContext* context) noexcept;

// Remembers context->url as blocked now (called when a flow is blocked on its score).
void BlockedUrlCacheAdd(const ScanContext* context) noexcept;

// True when exactly this text was stored less than 3600 seconds ago.
bool BlockedUrlCacheCheck(const char* text, int length) noexcept;

}  // namespace qm
