// blocked_url_cache.h: inspection and start state of the two-generation cache of URLs blocked
// on their content (BlockedUrlCacheAdd and BlockedUrlCacheCheck are declared in
// request_inspect.h).
#pragma once

namespace qm {

inline constexpr int kBlockedUrlsPerGeneration = 2048;
inline constexpr int kBlockedUrlMemorySeconds = 3600;

// The generation that new URLs go to (0 or 1).
int BlockedUrlCacheCurrentGeneration() noexcept;

// URLs stored in `generation` since it was created; 0 for a generation that does not exist.
int BlockedUrlCacheStored(int generation) noexcept;

// Destroys both generations; the next add creates them again with generation 0 current.
void BlockedUrlCacheStartState() noexcept;

}  // namespace qm
