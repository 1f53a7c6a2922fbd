// statistics_bench.cpp: the dashboard's read of the statistics of a busy gateway: 90 days with
// 10 million blocks (about 4,600 an hour, from 400 clients, over 40,000 names of which a few
// hundred take most blocks) and five requests judged per block, folded by the writer's own
// aggregation. The target: one dashboard read (30 days) and one read of all 90 days within 200 ms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "engine/records/statistics.h"
#include "engine/records/url_log.h"

namespace {

constexpr int64_t kBlocks = 10000000;
constexpr int kDays = 90;
constexpr int kHours = kDays * 24;
constexpr int kClients = 400;
constexpr int kNames = 40000;

struct Gateway {
  std::string path;
  int64_t now = 0;
};

// Builds the database once: each hour one transaction, as the writer makes them.
const Gateway& BusyGateway() {
  static const Gateway gateway = [] {
    // The statistics being built here belong to the URL log's writer: a writer still running
    // from an engine an earlier benchmark of this process started would fold its rows into them
    // at the same time. It is stopped first (a later benchmark's start-up opens the log again).
    qm::CloseUrlLog();
    Gateway g;
    char folder[] = "/tmp/qm-stats-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) std::abort();
    g.path = std::string(folder) + "/url_file";
    qm::SqliteDb db;
    if (db.Open(g.path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) != SQLITE_OK) std::abort();
    db.Exec("PRAGMA journal_mode=WAL");
    db.Exec("PRAGMA synchronous=NORMAL");
    if (qm::OpenStatistics(db) != SQLITE_OK) std::abort();
    g.now = static_cast<int64_t>(std::time(nullptr));
    const int64_t first = g.now - static_cast<int64_t>(kHours) * 3600;
    std::mt19937 random(7);
    // A name's rank drawn with a long tail: most blocks go to the first few hundred names.
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const char* reasons[] = {"block list",     "category adult", "category ads",
                             "default action", "name score",     "dns"};
    std::string name, client;
    int64_t made = 0;
    for (int h = 0; h < kHours; ++h) {
      const int64_t hour = first + static_cast<int64_t>(h) * 3600;
      const int64_t blocks = kBlocks * (h + 1) / kHours - made;
      db.Exec("begin immediate");
      qm::BeginStatisticsBatch();
      for (int64_t b = 0; b < blocks; ++b) {
        const double u = unit(random);
        const int rank = static_cast<int>(kNames * u * u * u * u);
        name = "site" + std::to_string(rank) + ".example";
        client = "10.0." + std::to_string(random() % (kClients / 200)) + "." +
                 std::to_string(random() % 200);
        qm::AddBlockToStatistics(hour + static_cast<int64_t>(b % 3600), client.c_str(),
                                 name.c_str(), reasons[rank % 6]);
        for (int k = 0; k < 5; ++k) qm::CountRequest(static_cast<qm::RequestKind>(k % 3));
      }
      made += blocks;
      if (qm::WriteStatistics(db, hour, 0) != SQLITE_OK) std::abort();
      if (db.Exec("commit") != SQLITE_OK) std::abort();
      qm::StatisticsCommitted();
    }
    qm::CloseStatistics();
    return g;
  }();
  return gateway;
}

// One read as GetStatistics makes it: a connection of its own, opened and closed.
void Read(benchmark::State& state) {
  const Gateway& g = BusyGateway();
  const int days = static_cast<int>(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    qm::SqliteDb db;
    db.Open(g.path, SQLITE_OPEN_READONLY);
    const std::string text = qm::ReadStatistics(&db, days, g.now);
    if (text.find("\nname ") == std::string::npos) state.SkipWithError("no top names");
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(Read)
    ->Name("Statistics/DashboardRead_10M_blocks_90_days")
    ->Arg(30)
    ->Arg(90)
    ->Unit(benchmark::kMillisecond);

}  // namespace
