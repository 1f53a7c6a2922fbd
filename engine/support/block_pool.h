// block_pool.h: blocks carved from one fixed arena, for the segments held back on the packet path.
#pragma once

#include <cstdint>

namespace qm {

struct BlockDescriptor {
  uint8_t state = 0;           // 0 empty, 1 free, 2 allocated
  uint8_t* address = nullptr;  // start of the block in the arena
  int32_t size = 0;            // bytes
};

// Sets up the pool: an arena of `arenaSize` bytes and `descriptors` empty descriptors.
// A pool set up before is released first. Returns arenaSize, or -1 when the arena cannot be
// allocated (the pool then stays unusable).
int ZenInit(int arenaSize, int descriptors) noexcept;

// Returns a block of at least n bytes (n rounded up to the next multiple of 128 above it), or
// nullptr when the pool is not set up, the arena is exhausted or the descriptors cannot grow.
void* ZenMalloc(int n) noexcept;

// Returns a block to the pool. Free blocks are never merged; an unknown address is ignored.
void ZenFree(void* block) noexcept;

// Releases the arena and the descriptors; the pool is then unusable until the next ZenInit.
void ZenRelease() noexcept;

// For tests and benchmarks: the number of descriptors and the bytes carved so far.
int ZenDescriptorCount() noexcept;
int ZenCarvedBytes() noexcept;

}  // namespace qm
