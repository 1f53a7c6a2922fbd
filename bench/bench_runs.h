// bench_runs.h: the iteration count of a benchmark that sets its own.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace qm::bench {

// `count`, or 1 where the environment sets QM_BENCH_ONCE: the test command runs every benchmark
// once to see that it runs without an error, and its figures are not read.
inline benchmark::IterationCount Runs(benchmark::IterationCount count) {
  return std::getenv("QM_BENCH_ONCE") != nullptr ? 1 : count;
}

}  // namespace qm::bench
