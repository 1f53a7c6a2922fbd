// categories_bench.cpp: category lists at the scale of the large public lists: 5 million names
// across five categories, loaded from files, then one name decision at a time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/judge/names/name_decision.h"
#include "engine/records/categories.h"
#include "engine/records/domain_list.h"
#include "engine/support/engine_lock.h"

namespace {

constexpr int kNames = 5000000;
constexpr int kCategories = 5;
const char* const kCategoryNames[kCategories] = {"adult", "doh", "gambling", "games", "vpn"};

// Kilobytes of resident memory of this process.
long ResidentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Entry i: a made-up registrable name, a fifth of them a host name below one.
std::string EntryName(int i) {
  static const char* const kTlds[] = {"com", "net", "org", "de", "co.uk", "info", "ru", "fr"};
  char name[64];
  if (i % 5 == 0) {
    std::snprintf(name, sizeof name, "cdn%d.site%07d.%s", i % 7, i, kTlds[i % 8]);
  } else {
    std::snprintf(name, sizeof name, "site%07d.%s", i, kTlds[i % 8]);
  }
  return name;
}

// The lists folder, written once per process.
const std::string& ListsFolder() {
  static const std::string folder = [] {
    const std::string dir = std::filesystem::temp_directory_path() / "qm_categories_bench";
    std::filesystem::create_directories(dir);
    for (int c = 0; c < kCategories; ++c) {
      std::FILE* f = std::fopen((dir + "/" + kCategoryNames[c] + ".txt").c_str(), "w");
      for (int i = c; i < kNames; i += kCategories) std::fprintf(f, "%s\n", EntryName(i).c_str());
      std::fclose(f);
    }
    return dir;
  }();
  return folder;
}

void BM_LoadCategories(benchmark::State& state) {
  const std::string& folder = ListsFolder();
  for (auto _ : state) {
    const long before = ResidentKb();
    qm::CategoryTable table;
    qm::CategoryLoadCounts counts;
    const auto start = std::chrono::steady_clock::now();
    qm::LoadCategoryFolder(&table, folder, &counts);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["entries"] = static_cast<double>(counts.added);
    state.counters["load_s"] = seconds;
    state.counters["table_MB"] = static_cast<double>(table.cells.size() * 8) / 1e6;
    state.counters["rss_growth_MB"] = static_cast<double>(ResidentKb() - before) / 1e3;
  }
}
BENCHMARK(BM_LoadCategories)->Iterations(1)->Unit(benchmark::kMillisecond);

// One decision: a mix of names below listed entries (enabled and not), unlisted names and names
// the score reads, each timed alone for the median and the 99th percentile.
void BM_DecideName(benchmark::State& state) {
  {
    qm::CategoryTable table;
    qm::CategoryLoadCounts counts;
    qm::LoadCategoryFolder(&table, ListsFolder(), &counts);
    const qm::EngineGuard guard(qm::EngineLock());
    qm::InstallCategoryTable(&table);
    qm::SetEnabledCategories({"adult", "doh", "gambling", "games"});
    qm::SetNameScoring(true);
  }
  state.counters["rss_MB"] = static_cast<double>(ResidentKb()) / 1e3;
  std::vector<std::string> names;
  std::mt19937 random(7);
  for (int i = 0; i < 4096; ++i) {
    const int n = static_cast<int>(random() % kNames);
    switch (i % 4) {
      case 0:
        names.push_back("www." + EntryName(n));
        break;
      case 1:
        names.push_back("img.cdn.unlisted" + std::to_string(n) + ".example.com");
        break;
      case 2:
        names.push_back("www.free-porn-videos" + std::to_string(n) + ".example");
        break;
      default:
        names.push_back("a.b." + EntryName(n));
        break;
    }
  }
  std::vector<double> samples;
  samples.reserve(1 << 20);
  size_t i = 0;
  const qm::EngineGuard guard(qm::EngineLock());
  for (auto _ : state) {
    const std::string& n = names[i++ % names.size()];
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(qm::DecideName(n.c_str(), static_cast<int>(n.size()), 62));
    const auto end = std::chrono::steady_clock::now();
    if (samples.size() < samples.capacity()) {
      samples.push_back(std::chrono::duration<double, std::nano>(end - start).count());
    }
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["median_ns"] = samples[samples.size() / 2];
    state.counters["p99_ns"] = samples[samples.size() * 99 / 100];
  }
}
BENCHMARK(BM_DecideName);

}  // namespace
