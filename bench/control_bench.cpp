// control_bench.cpp: how long a frame waits for the EngineLock while a control operation runs:
// the real 61,162-name list imported through LoadDomainsFromFile2, and getDomainList reporting
// that list to a handler that does nothing.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_runs.h"
#include "engine/control/quillmesh_ctrl.h"
#include "engine/source/memory_source.h"
#include "engine/support/engine_lock.h"
#include "engine/verdict/verdict.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kList = std::string(QM_TESTDATA_DIR) + "/domains/adult-domains.txt";

// One control for the program, started on a temporary workspace.
qm::CQuillmeshCtrl& Control() {
  static qm::MemorySource source;
  static qm::CQuillmeshCtrl control(source);
  static bool started = false;
  if (!started) {
    static char folder[] = "/tmp/qm-bench-ctrl-XXXXXX";
    if (mkdtemp(folder) == nullptr) abort();
    control.Initialize(folder, 0);
    started = true;
  }
  return control;
}

// A 40-byte TCP acknowledgement between two addresses no user owns: what most frames are.
const uint8_t kAck[40] = {0x45, 0, 0,  40,  0,    1,    0x40, 0,    64, 6,  0, 0, 10, 0,
                          0,    2, 93, 184, 216,  34,   0x9c, 0x40, 0,  80, 0, 0, 0,  1,
                          0,    0, 0,  1,   0x50, 0x10, 0xff, 0xff, 0,  0,  0, 0};

// Plays the capture thread while `work` runs on the calling thread: takes the EngineLock for
// one packet's analysis about every 20 µs and records how long each take waited.
template <typename Work>
void MeasureFrameWait(benchmark::State& state, Work work, void (*prepare)()) {
  std::vector<double> waits;
  waits.reserve(1 << 20);
  for (auto _ : state) {
    state.PauseTiming();
    prepare();
    std::atomic<bool> running{true};
    std::thread frames([&] {
      while (running.load(std::memory_order_relaxed)) {
        const Clock::time_point asked = Clock::now();
        {
          const qm::EngineGuard guard(qm::EngineLock());
          const Clock::time_point got = Clock::now();
          if (waits.size() < waits.capacity()) {
            waits.push_back(std::chrono::duration<double, std::micro>(got - asked).count());
          }
          qm::AnalysePacket(kAck, sizeof kAck);
        }
        const Clock::time_point next = Clock::now() + std::chrono::microseconds(20);
        while (Clock::now() < next) {
        }
      }
    });
    state.ResumeTiming();
    work();
    state.PauseTiming();
    running = false;
    frames.join();
    state.ResumeTiming();
  }
  if (waits.empty()) return;
  std::sort(waits.begin(), waits.end());
  auto at = [&](double q) {
    return waits[static_cast<size_t>(q * static_cast<double>(waits.size() - 1))];
  };
  state.counters["frames"] = static_cast<double>(waits.size());
  state.counters["wait_p50_us"] = at(0.5);
  state.counters["wait_p99_us"] = at(0.99);
  state.counters["wait_p999_us"] = at(0.999);
  state.counters["wait_max_us"] = waits.back();
}

void EmptyBlockList() { Control().ClearDomainList2(1); }

void BlockListLoaded() {
  if (Control().getDomainListCount2(1) < 61162) {
    Control().ClearDomainList2(1);
    Control().LoadDomainsFromFile2(kList, 1);
  }
}

void BM_FrameWaitDuringImport(benchmark::State& state) {
  qm::CQuillmeshCtrl& control = Control();
  MeasureFrameWait(
      state, [&] { benchmark::DoNotOptimize(control.LoadDomainsFromFile2(kList, 1)); },
      EmptyBlockList);
}
BENCHMARK(BM_FrameWaitDuringImport)->Unit(benchmark::kMillisecond)->Iterations(qm::bench::Runs(5));

struct IdleSink : qm::QuillmeshEvents {};

void BM_FrameWaitDuringDomainReport(benchmark::State& state) {
  qm::CQuillmeshCtrl& control = Control();
  IdleSink sink;
  control.SetEventSink(&sink);
  MeasureFrameWait(
      state, [&] { benchmark::DoNotOptimize(control.getDomainList()); }, BlockListLoaded);
  control.SetEventSink(nullptr);
}
BENCHMARK(BM_FrameWaitDuringDomainReport)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(qm::bench::Runs(200));

}  // namespace
