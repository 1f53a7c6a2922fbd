// support_bench.cpp: key-map lookups and block-pool turnover.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/support/block_pool.h"
#include "engine/support/key_map.h"

namespace {

// Flow-shaped 12-byte keys: clients of one /24 network talking to many servers on port 80.
std::vector<std::array<uint8_t, 12>> FlowKeys(int count) {
  std::mt19937 random(7);
  std::vector<std::array<uint8_t, 12>> keys(static_cast<size_t>(count));
  for (auto& k : keys) {
    const uint32_t server = random();
    const uint16_t port = static_cast<uint16_t>(32768 + random() % 28000);
    const uint8_t client[4] = {192, 168, 1, static_cast<uint8_t>(2 + random() % 200)};
    std::memcpy(k.data(), client, 4);
    k[4] = static_cast<uint8_t>(port >> 8);
    k[5] = static_cast<uint8_t>(port);
    std::memcpy(k.data() + 6, &server, 4);
    k[10] = 0;
    k[11] = 80;
  }
  return keys;
}

void BM_KeyMapFind(benchmark::State& state) {
  const auto keys = FlowKeys(30000);
  qm::KeyMap* map = qm::KeyMapCreate(8192, 8192);
  for (int32_t i = 0; i < static_cast<int32_t>(keys.size()); ++i) {
    qm::KeyMapInsert(map, keys[static_cast<size_t>(i)].data(), 12, &i, sizeof i);
  }
  // Visit the keys in a shuffled order so that every lookup walks a different path.
  std::vector<uint32_t> order(keys.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(11));
  size_t next = 0;
  for (auto _ : state) {
    const void* v = qm::KeyMapFind(map, keys[order[next]].data(), 12);
    benchmark::DoNotOptimize(v);
    if (++next == order.size()) next = 0;
  }
  qm::KeyMapDestroy(map);
}
BENCHMARK(BM_KeyMapFind);

// The walk itself, with the path in cache: one key of the same map looked up again and again,
// as for the packets of one busy conversation.
void BM_KeyMapFindHot(benchmark::State& state) {
  const auto keys = FlowKeys(30000);
  qm::KeyMap* map = qm::KeyMapCreate(8192, 8192);
  for (int32_t i = 0; i < static_cast<int32_t>(keys.size()); ++i) {
    qm::KeyMapInsert(map, keys[static_cast<size_t>(i)].data(), 12, &i, sizeof i);
  }
  for (auto _ : state) {
    const void* v = qm::KeyMapFind(map, keys[12345].data(), 12);
    benchmark::DoNotOptimize(v);
  }
  qm::KeyMapDestroy(map);
}
BENCHMARK(BM_KeyMapFindHot);

void BM_ZenMallocFree(benchmark::State& state) {
  qm::ZenInit(1048576, 2);
  std::vector<void*> live;
  for (int i = 0; i < 600; ++i) live.push_back(qm::ZenMalloc(1512));
  // Free the middle block and take it again: the best-fit search walks all descriptors.
  for (auto _ : state) {
    qm::ZenFree(live[300]);
    live[300] = qm::ZenMalloc(1512);
    benchmark::DoNotOptimize(live[300]);
  }
  qm::ZenRelease();
}
BENCHMARK(BM_ZenMallocFree);

}  // namespace
