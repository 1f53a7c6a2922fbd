// blocked_url_cache.h: the two-generation cache of URLs blocked on their content, which a
// request's Referer is checked against.
#pragma once

#include "engine/judge/content/scan_context.h"

namespace qm {

inline constexpr int kBlockedUrlsPerGeneration = 2048;
inline constexpr int kBlockedUrlMemorySeconds = 3600;

// Remembers context->url as blocked now (called when a flow is blocked on its score).
void BlockedUrlCacheAdd(const ScanContext* context) noexcept;

// True when exactly this text was stored less than 3600 seconds ago.
bool BlockedUrlCacheCheck(const char* text, int length) noexcept;

// The generation that new URLs go to (0 or 1).
int BlockedUrlCacheCurrentGeneration() noexcept;

// URLs stored in `generation` since it was created; 0 for a generation that does not exist.
int BlockedUrlCacheStored(int generation) noexcept;

// Destroys both generations; the next add creates them again with generation 0 current.
void BlockedUrlCacheStartState() noexcept;

}  // namespace qm
