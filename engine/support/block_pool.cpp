// block_pool.cpp: best-fit blocks over a fixed arena, described by a growable descriptor table.
#include "engine/support/block_pool.h"

#include <cstdlib>

namespace qm {
namespace {

struct PoolState {  // all this unit keeps between calls
  uint8_t* arena = nullptr;
  int32_t arenaSize = 0;
  int32_t carved = 0;  // bytes carved from the arena's start
  BlockDescriptor* descriptors = nullptr;
  int32_t descriptorCount = 0;
};
PoolState g_pool;

// Returns the index of the first empty descriptor, growing the table to length * 12 / 10
// (at least length + 1) when there is none; -1 when the table cannot grow.
int TakeEmptyDescriptor() noexcept {
  for (int i = 0; i < g_pool.descriptorCount; ++i) {
    if (g_pool.descriptors[i].state == 0) return i;
  }
  int32_t length = g_pool.descriptorCount * 12 / 10;
  if (length <= g_pool.descriptorCount) length = g_pool.descriptorCount + 1;
  auto* grown = static_cast<BlockDescriptor*>(
      std::realloc(g_pool.descriptors, sizeof(BlockDescriptor) * static_cast<size_t>(length)));
  if (grown == nullptr) return -1;
  for (int i = g_pool.descriptorCount; i < length; ++i) grown[i] = BlockDescriptor{};
  const int first = g_pool.descriptorCount;
  g_pool.descriptors = grown;
  g_pool.descriptorCount = length;
  return first;
}

}  // namespace

void ZenRelease() noexcept {
  std::free(g_pool.arena);
  std::free(g_pool.descriptors);
  g_pool = PoolState{};
}

int ZenInit(int arenaSize, int descriptors) noexcept {
  ZenRelease();
  if (arenaSize < 1 || descriptors < 0) return -1;
  g_pool.arena = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(arenaSize)));
  if (g_pool.arena == nullptr) return -1;
  g_pool.arenaSize = arenaSize;
  if (descriptors > 0) {
    g_pool.descriptors = static_cast<BlockDescriptor*>(
        std::calloc(static_cast<size_t>(descriptors), sizeof(BlockDescriptor)));
    if (g_pool.descriptors != nullptr) g_pool.descriptorCount = descriptors;
  }
  return arenaSize;
}

void* ZenMalloc(int n) noexcept {
  if (g_pool.arena == nullptr || n < 0) return nullptr;
  const int64_t rounded = (static_cast<int64_t>(n) / 128 + 1) * 128;
  if (rounded > g_pool.arenaSize) return nullptr;
  const auto r = static_cast<int32_t>(rounded);

  int best = -1;
  for (int i = 0; i < g_pool.descriptorCount; ++i) {
    const BlockDescriptor& d = g_pool.descriptors[i];
    if (d.state == 1 && d.size >= r && (best < 0 || d.size < g_pool.descriptors[best].size)) {
      best = i;
      if (d.size == r) break;  // nothing smaller fits, and later equal sizes lose to this one
    }
  }
  if (best >= 0) {
    if (g_pool.descriptors[best].size - r > 12) {
      const int rest = TakeEmptyDescriptor();  // may move the table
      if (rest < 0) return nullptr;
      BlockDescriptor& chosen = g_pool.descriptors[best];
      g_pool.descriptors[rest] = {1, chosen.address + r, chosen.size - r};
      chosen.size = r;
    }
    BlockDescriptor& chosen = g_pool.descriptors[best];
    chosen.state = 2;
    chosen.size = r;
    return chosen.address;
  }

  const int slot = TakeEmptyDescriptor();
  if (slot < 0 || g_pool.arenaSize - g_pool.carved < r) return nullptr;
  g_pool.descriptors[slot] = {2, g_pool.arena + g_pool.carved, r};
  g_pool.carved += r;
  return g_pool.descriptors[slot].address;
}

void ZenFree(void* block) noexcept {
  if (block == nullptr) return;
  for (int i = 0; i < g_pool.descriptorCount; ++i) {
    BlockDescriptor& d = g_pool.descriptors[i];
    if (d.state != 0 && d.address == block) {
      d.state = 1;
      return;
    }
  }
}

int ZenDescriptorCount() noexcept { return g_pool.descriptorCount; }
int ZenCarvedBytes() noexcept { return g_pool.carved; }

}  // namespace qm
