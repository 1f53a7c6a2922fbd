// blocked_url_cache.cpp: URLs of pages blocked on their content during the last hour, so that a
// request naming one of them as its Referer is blocked too. Two generations of at most 2,048
// URLs each: when the current one is full the other is emptied and becomes current, which bounds
// the memory without ever removing single keys.
#include "engine/flow/blocked_url_cache.h"

#include <array>
#include <cstring>

#include "engine/support/clock.h"
#include "engine/support/key_map.h"
#include "engine/support/trace.h"

namespace qm {
namespace {

constexpr int kGenerationNodes = 8192;
constexpr int kGenerationValueBytes = 8192;

struct BlockedUrlCacheState {            // all this unit keeps between calls
  std::array<KeyMap*, 2> generations{};  // URL text (no terminator) -> int64 seconds stored
  std::array<int, 2> stored{};
  int current = 0;
  bool created = false;
};
BlockedUrlCacheState g_blocked;

// The stored time of `url` in `generation`, or false when the generation does not hold it.
bool StoredTime(int generation, const char* url, int length, int64_t* seconds) noexcept {
  const void* value =
      KeyMapFind(g_blocked.generations[static_cast<size_t>(generation)], url, length);
  if (value == nullptr) return false;
  std::memcpy(seconds, value, sizeof *seconds);
  return true;
}

}  // namespace

void BlockedUrlCacheAdd(const ScanContext* context) noexcept {
  if (!g_blocked.created) {
    g_blocked.generations[0] = KeyMapCreate(kGenerationNodes, kGenerationValueBytes);
    g_blocked.generations[1] = KeyMapCreate(kGenerationNodes, kGenerationValueBytes);
    g_blocked.created = true;
  }
  if (g_blocked.stored[static_cast<size_t>(g_blocked.current)] >= kBlockedUrlsPerGeneration) {
    g_blocked.current ^= 1;
    KeyMap*& fresh = g_blocked.generations[static_cast<size_t>(g_blocked.current)];
    KeyMapDestroy(fresh);
    fresh = KeyMapCreate(kGenerationNodes, kGenerationValueBytes);
    g_blocked.stored[static_cast<size_t>(g_blocked.current)] = 0;
  }
  const int length = static_cast<int>(strnlen(context->url, kUrlCapacity - 1));
  if (length == 0) return;
  KeyMap*& generation = g_blocked.generations[static_cast<size_t>(g_blocked.current)];
  // A generation that could not be created is tried again, so one failure does not leave the
  // cache unable to store anything for good.
  if (generation == nullptr) generation = KeyMapCreate(kGenerationNodes, kGenerationValueBytes);
  const int64_t now = NowSeconds();
  // A URL this generation already holds keeps the time of its first block and is not counted
  // again: the hour runs from the first block.
  if (KeyMapInsert(generation, context->url, length, &now, sizeof now) == 1) {
    ++g_blocked.stored[static_cast<size_t>(g_blocked.current)];
  }
  if (TraceEnabled()) {
    Trace("url blacklisted(%d): %.*s\n", g_blocked.current, length, context->url);
  }
}

bool BlockedUrlCacheCheck(const char* text, int length) noexcept {
  if (text == nullptr || length < 0) return false;
  if (TraceEnabled()) Trace("checking for url in blacklist : %.*s\n", length, text);
  // The current generation holds the newest time of any URL it has, so it is asked first and
  // its answer is final; the other generation only holds URLs stored before the switch.
  const int order[2] = {g_blocked.current, g_blocked.current ^ 1};
  for (const int generation : order) {
    int64_t stored;
    if (StoredTime(generation, text, length, &stored)) {
      return NowSeconds() - stored < kBlockedUrlMemorySeconds;
    }
  }
  return false;
}

int BlockedUrlCacheCurrentGeneration() noexcept { return g_blocked.current; }

int BlockedUrlCacheStored(int generation) noexcept {
  if (generation < 0 || generation > 1) return 0;
  if (g_blocked.generations[static_cast<size_t>(generation)] == nullptr) return 0;
  return g_blocked.stored[static_cast<size_t>(generation)];
}

void BlockedUrlCacheStartState() noexcept {
  for (KeyMap*& generation : g_blocked.generations) {
    KeyMapDestroy(generation);
    generation = nullptr;
  }
  g_blocked.stored = {};
  g_blocked.current = 0;
  g_blocked.created = false;
}

}  // namespace qm
