// report_bench.cpp: a CSV export of a URL log of 3 million rows through a descriptor, as the
// control socket runs it, and what it costs the packet path meanwhile.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/frame_waits.h"
#include "engine/control/descriptor_operations.h"
#include "engine/control/engine_startup.h"
#include "engine/flow/flow_table.h"
#include "engine/records/sqlite_db.h"
#include "engine/support/engine_lock.h"
#include "engine/support/workspace.h"
#include "engine/verdict/verdict.h"

namespace {

constexpr int kLogRows = 3000000;

// Kilobytes of a "Vm...:" line of /proc/self/status.
long StatusKb(const char* field) {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kb = -1;
  const size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, field, length) == 0) kb = std::strtol(line + length + 1, nullptr, 10);
  }
  std::fclose(status);
  return kb;
}

// An engine on a fresh workspace whose URL log holds kLogRows rows (written once, untimed,
// through a connection of its own).
bool StartWithLargeLog() {
  static int ready = -1;
  if (ready >= 0) return ready == 1;
  ready = 0;
  static char folder[] = "/tmp/qm-report-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return false;
  qm::Initialize(folder, 0);
  qm::SqliteDb db;
  if (db.Open(qm::Workspace().urlLogFile, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) !=
      SQLITE_OK) {
    return false;
  }
  db.SetBusyTimeout(5000);
  db.Exec("begin");
  qm::SqliteStatement insert;
  insert.Prepare(db, "insert into urllog values (?1, ?2, ?3, ?4)");
  char time[32];
  char address[32];
  char url[128];
  for (int i = 0; i < kLogRows && insert.IsPrepared(); ++i) {
    std::snprintf(time, sizeof time, "2026-12-%02d %02d:%02d:%02d", 1 + i % 28, i / 3600 % 24,
                  i / 60 % 60, i % 60);
    std::snprintf(address, sizeof address, "192.168.%d.%d", i / 256 % 256, i % 256);
    std::snprintf(url, sizeof url, "http://www.example%d.org/news/2026/article-%d.html?ref=\"%d\"",
                  i % 1000, i, i % 7);
    insert.Bind(1, i % 5 == 0 ? 1 : 0);
    insert.BindUncopied(2, time);
    insert.BindUncopied(3, address);
    insert.BindUncopied(4, url);
    insert.Step();
    insert.Reset();
  }
  const bool prepared = insert.IsPrepared();
  insert.Finalize();
  const bool committed = db.Exec("commit") == SQLITE_OK;
  ready = committed && prepared ? 1 : 0;
  return ready == 1;
}

// An IPv4 TCP request from 10.0.0.2:`port` to 93.184.216.34:80 (each port a new conversation).
std::vector<uint8_t> Request(int i, uint16_t port) {
  const std::string payload =
      "GET /live/" + std::to_string(i) + " HTTP/1.1\r\nHost: www.example.org\r\n\r\n";
  std::vector<uint8_t> p(40 + payload.size(), 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[9] = 6;
  const uint8_t addresses[8] = {10, 0, 0, 2, 93, 184, 216, 34};
  std::copy(addresses, addresses + 8, p.begin() + 12);
  p[20] = static_cast<uint8_t>(port >> 8);
  p[21] = static_cast<uint8_t>(port);
  p[23] = 80;
  p[32] = 0x50;
  std::copy(payload.begin(), payload.end(), p.begin() + 40);
  return p;
}

// GenLogCSV of the whole log to a file descriptor on one thread while this one analyses logged
// requests, each under the EngineLock as the capture thread takes it. Reported: the frames'
// time in analysis (percentiles), the export's time, and the process's peak resident memory
// during the export above what it held before. Times on a busy machine include preemption; the
// voluntary context switches of the analysing thread show whether a frame ever waited for the
// lock instead.
void BM_FrameWaitWhileCsvExport(benchmark::State& state) {
  if (!StartWithLargeLog()) {
    state.SkipWithError("the URL log could not be filled");
    return;
  }
  std::vector<std::vector<uint8_t>> requests;
  for (int i = 0; i < 1000; ++i) requests.push_back(Request(i, static_cast<uint16_t>(20000 + i)));
  {
    const qm::EngineGuard guard(qm::EngineLock());
    qm::AnalysePacket(requests.back().data(), static_cast<int>(requests.back().size()));
    qm::ResetFlowTable();
  }
  const std::string output = qm::Workspace().tempFolder + "/../export.csv";
  std::vector<double> waits;
  waits.reserve(1 << 24);
  long voluntarySwitches = 0;
  for (auto _ : state) {
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (std::FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {  // peak := now
      std::fputs("5", clear);
      std::fclose(clear);
    }
    const long rssBefore = StatusKb("VmRSS:");
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> done{false};
    int result = 0;
    const auto begun = Clock::now();
    Clock::time_point ended;
    std::thread exporter([&] {
      result = qm::GenLogCSVToDescriptor(fd, "01/01/2000", "12/31/2099", "", 0);
      ended = Clock::now();
      done = true;
    });
    voluntarySwitches += qm::bench::TimeFrameWaits(
        requests, [&] { return !done; }, &waits);
    exporter.join();
    ::close(fd);
    if (result != 1) state.SkipWithError("the export failed");
    state.counters["export_s"] = std::chrono::duration<double>(ended - begun).count();
    state.counters["rss_before_mb"] = static_cast<double>(rssBefore) / 1024;
    state.counters["peak_rss_added_mb"] =
        static_cast<double>(StatusKb("VmHWM:") - rssBefore) / 1024;
  }
  ::unlink(output.c_str());
  if (waits.empty()) return;
  std::sort(waits.begin(), waits.end());
  auto at = [&](double share) {
    return waits[std::min(waits.size() - 1, static_cast<size_t>(share * waits.size()))];
  };
  state.counters["frames"] = static_cast<double>(waits.size());
  state.counters["p50_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["p99.9_us"] = at(0.999);
  state.counters["max_us"] = waits.back();
  state.counters["voluntary_switches"] = static_cast<double>(voluntarySwitches);
}
BENCHMARK(BM_FrameWaitWhileCsvExport)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
