// frame_waits.h: how long one frame's analysis takes, lock included, while something else runs
// beside it (an export, a database held locked): the timed loop the waiting benchmarks share.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "engine/flow/flow_table.h"
#include "engine/support/engine_lock.h"
#include "engine/verdict/verdict.h"

namespace qm::bench {

// Analyses `frames` round after round (the flow table reset between rounds, untimed) while
// `going()` holds, appending each frame's wait in microseconds to `waits` (up to its capacity).
// Returns the voluntary context switches of this thread meanwhile: on a busy machine the times
// include preemption; a switch shows a frame waited for something (a lock, a file) instead.
template <typename Going>
long TimeFrameWaits(const std::vector<std::vector<uint8_t>>& frames, Going going,
                    std::vector<double>* waits) {
  using Clock = std::chrono::steady_clock;
  size_t next = 0;
  rusage before{};
  ::getrusage(RUSAGE_THREAD, &before);
  while (going()) {
    if (next == frames.size()) {
      const EngineGuard guard(EngineLock());
      ResetFlowTable();
      next = 0;
    }
    const std::vector<uint8_t>& frame = frames[next++];
    const auto start = Clock::now();
    {
      const EngineGuard guard(EngineLock());
      AnalysePacket(frame.data(), static_cast<int>(frame.size()));
      benchmark::DoNotOptimize(PacketVerdict());
    }
    const auto done = Clock::now();
    if (waits->size() < waits->capacity()) {
      waits->push_back(std::chrono::duration<double, std::micro>(done - start).count());
    }
  }
  rusage after{};
  ::getrusage(RUSAGE_THREAD, &after);
  return after.ru_nvcsw - before.ru_nvcsw;
}

}  // namespace qm::bench
