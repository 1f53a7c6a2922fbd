// records_bench.cpp: URL log inserts, the bulk import of a real domain list, and the reports
// over a log of 1,000,000 rows.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/bench_runs.h"
#include "engine/records/domain_import.h"
#include "engine/records/domain_list.h"
#include "engine/records/log_reports.h"
#include "engine/records/settings_store.h"
#include "engine/records/url_log.h"
#include "engine/support/engine_lock.h"
#include "engine/support/workspace.h"

namespace {

constexpr int kBigLogRows = 1000000;

// One workspace for the whole run, started as the engine starts it, removed at exit.
struct BenchWorkspace {
  std::string root;
  BenchWorkspace() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    const qm::EngineGuard guard(qm::EngineLock());
    qm::BuildWorkspace(root);
    qm::OpenUrlLog();
    qm::LoadSettings();
  }
  ~BenchWorkspace() {
    qm::CloseUrlLog();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  std::string File(const char* name) const { return qm::Workspace().tempFolder + "/" + name; }
};

BenchWorkspace& Bench() {
  static BenchWorkspace workspace;
  return workspace;
}

int64_t RowCount() {
  qm::SqliteDb* db = qm::UrlLogDatabase();
  if (db == nullptr) return 0;
  qm::SqliteStatement s;
  if (s.Prepare(*db, "select count(*) from urllog") == SQLITE_OK && s.Step() == SQLITE_ROW) {
    return s.ColumnInt64(0);
  }
  return 0;
}

// Fills the log up to 1,000,000 rows spread over 2024, from 250 client addresses, one in ten
// blocked, in one transaction through the engine's connection.
void EnsureBigLog() {
  Bench();
  qm::SqliteDb* db = qm::UrlLogDatabase();
  int64_t rows = RowCount();
  if (db == nullptr || rows >= kBigLogRows) return;
  db->Exec("begin");
  qm::SqliteStatement s;
  s.Prepare(*db, "insert into urllog values(?1, datetime(1704067200 + ?2, 'unixepoch'), ?3, ?4)");
  char address[16];
  for (; rows < kBigLogRows; ++rows) {
    std::snprintf(address, sizeof address, "10.0.%d.%d", static_cast<int>(rows % 5),
                  static_cast<int>(rows % 250));
    const std::string url = "http://www.site" + std::to_string(rows % 9973) +
                            ".example/path/to/page?id=" + std::to_string(rows);
    s.Bind(1, rows % 10 == 0 ? 1 : 0);
    s.Bind(2, rows * 31);
    s.Bind(3, address);
    s.Bind(4, url.c_str());
    s.Step();
    s.Reset();
  }
  s.Finalize();
  db->Exec("commit");
}

// The packet path's cost of one logged row. Every half queue the run waits, untimed, for the
// writer to empty the queue, so that each timed row is queued and none is lost.
void BM_LogUrl(benchmark::State& state) {
  Bench();
  const uint8_t address[4] = {192, 168, 1, 23};
  const std::string url = "http://www.example.org/news/2024/article.html?ref=front";
  const int64_t lostBefore = qm::UrlLogRowsLost();
  int queued = 0;
  for (auto _ : state) {
    if (++queued == qm::kUrlLogQueueRows / 2) {
      state.PauseTiming();
      {
        const qm::EngineGuard guard(qm::EngineLock());
        qm::FlushUrlLog();
      }
      queued = 0;
      state.ResumeTiming();
    }
    const qm::EngineGuard guard(qm::EngineLock());
    qm::LogUrl(url.c_str(), static_cast<int>(url.size()), 0, address);
  }
  const qm::EngineGuard guard(qm::EngineLock());
  qm::FlushUrlLog();
  if (qm::UrlLogRowsLost() != lostBefore) state.SkipWithError("rows were lost");
}
BENCHMARK(BM_LogUrl)->Unit(benchmark::kNanosecond)->Iterations(400000);

void BM_ImportDomainList(benchmark::State& state) {
  Bench();
  const std::string list = std::string(QM_TESTDATA_DIR) + "/domains/adult-domains.txt";
  int added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      const qm::EngineGuard guard(qm::EngineLock());
      qm::ClearDomainList2(1);
    }
    state.ResumeTiming();
    added = qm::LoadDomainsFromFile2(list.c_str(), 1, nullptr);
  }
  state.counters["names"] = added;
}
BENCHMARK(BM_ImportDomainList)->Unit(benchmark::kMillisecond)->Iterations(qm::bench::Runs(5));

void BM_GenLogHtmlPage0(benchmark::State& state) {
  EnsureBigLog();
  const std::string page = Bench().File("temp.html");
  for (auto _ : state) {
    const qm::EngineGuard guard(qm::EngineLock());
    if (qm::GenLogHTML(page.c_str(), "01/01/2024", "12/31/2024", "", 0) != 1) {
      state.SkipWithError("page 0 not full");
    }
  }
}
BENCHMARK(BM_GenLogHtmlPage0)->Unit(benchmark::kMillisecond);

void BM_GenLogCsv(benchmark::State& state) {
  EnsureBigLog();
  const std::string csv = Bench().File("export.csv");
  for (auto _ : state) {
    const qm::EngineGuard guard(qm::EngineLock());
    if (qm::GenLogCSV(csv.c_str(), "01/01/2024", "12/31/2024", "", 0) != 1) {
      state.SkipWithError("export failed");
    }
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(csv));
}
BENCHMARK(BM_GenLogCsv)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
