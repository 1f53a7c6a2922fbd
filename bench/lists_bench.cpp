// lists_bench.cpp: the block list at 1,000,000 names: the import's time, the resident memory it
// adds, and the decision for a name afterwards (median and 99th percentile, listed names, names
// below them and names on no list, in turn).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/judge/names/name_decision.h"
#include "engine/records/categories.h"
#include "engine/records/category_sources.h"
#include "engine/records/domain_import.h"
#include "engine/records/domain_list.h"
#include "engine/records/settings_store.h"
#include "engine/records/url_log.h"
#include "engine/support/engine_lock.h"
#include "engine/support/workspace.h"

namespace {

constexpr int kMillion = 1000000;
constexpr int kDecisions = 200000;

// Resident bytes of this process, from /proc/self/statm.
int64_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return 0;
  long long size = 0;
  long long resident = 0;
  const int read = std::fscanf(f, "%lld %lld", &size, &resident);
  std::fclose(f);
  return read == 2 ? resident * ::sysconf(_SC_PAGESIZE) : 0;
}

// The i-th name of the list: varied lengths and depths, as a real list's.
std::string ListedName(int i) {
  static const char* const kWords[] = {"casino", "bet",  "slots",   "poker", "win",
                                       "lucky",  "spin", "jackpot", "odds",  "royal"};
  static const char* const kEndings[] = {".com", ".net", ".info", ".co.uk", ".org", ".xyz"};
  std::string name = std::string(kWords[i % 10]) + "-" + std::to_string(i);
  if (i % 7 == 0) name = "www." + name;
  if (i % 11 == 0) name = "cdn" + std::to_string(i % 97) + "." + name;
  return name + kEndings[(i / 10) % 6];
}

// A workspace of its own with the million-name file written once.
struct MillionWorkspace {
  std::string root;
  std::string list;
  MillionWorkspace() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "qm-lists-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    list = root + "/million.txt";
    std::ofstream out(list);
    for (int i = 0; i < kMillion; ++i) out << ListedName(i) << '\n';
  }
  ~MillionWorkspace() {
    {
      const qm::EngineGuard guard(qm::EngineLock());
      qm::CloseUrlLog();
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

// The import into an empty block list, once: its time (the benchmark's), the names added and the
// resident memory it added (after the workspace's own start-up), then decisions for 200,000 names
// one at a time: a listed name, a name below a listed one, a name on no list; then a restart's
// reading of the list file, its time and the resident memory added since before the import.
void BM_MillionNames(benchmark::State& state) {
  static MillionWorkspace workspace;
  std::filesystem::remove_all(workspace.root + "/ws");
  std::filesystem::create_directory(workspace.root + "/ws");
  {
    const qm::EngineGuard guard(qm::EngineLock());
    // Whatever the benchmarks before this one left in the process (categories, a default
    // action, the name score) is put back to a first start's.
    qm::CloseUrlLog();
    qm::ResetDomainListState();
    qm::ResetSettingsStore();
    qm::CategorySourcesStartState();
    qm::CategoriesStartState();
    qm::NameDecisionStartState();
    qm::BuildWorkspace(workspace.root + "/ws");
    qm::OpenUrlLog();
    qm::LoadSettings();
    qm::SetNameScoring(false);
  }
  const int64_t before = ResidentBytes();
  int added = 0;
  for (auto _ : state) {
    added = qm::LoadDomainsFromFile2(workspace.list.c_str(), 1, nullptr);
  }
  const int64_t after = ResidentBytes();
  if (added != kMillion) state.SkipWithError("not every name was added");
  if (std::filesystem::file_size(qm::Workspace().domainBase + ".1") < 64u * kMillion) {
    state.SkipWithError("the names did not reach the list file");
  }

  std::vector<std::string> asked;
  asked.reserve(kDecisions);
  for (int i = 0; i < kDecisions; ++i) {
    const int n = static_cast<int>((static_cast<int64_t>(i) * 7919) % kMillion);
    asked.push_back(i % 3 == 0   ? ListedName(n)
                    : i % 3 == 1 ? "img." + ListedName(n)
                                 : "unlisted-" + std::to_string(n) + ".example");
  }
  std::vector<double> nanoseconds;
  nanoseconds.reserve(kDecisions);
  int blocked = 0;
  {
    const qm::EngineGuard guard(qm::EngineLock());
    for (const std::string& name : asked) {
      const auto start = std::chrono::steady_clock::now();
      const qm::NameDecision d = qm::DecideName(name.c_str(), static_cast<int>(name.size()), 50);
      const auto end = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(d);
      blocked += d.verdict == 2 ? 1 : 0;
      nanoseconds.push_back(std::chrono::duration<double, std::nano>(end - start).count());
    }
  }
  if (blocked != kDecisions - kDecisions / 3) state.SkipWithError("a listed name was not blocked");
  std::sort(nanoseconds.begin(), nanoseconds.end());
  // A restart: the lists read from their files into an empty map.
  {
    const qm::EngineGuard guard(qm::EngineLock());
    qm::ResetDomainListState();
    const auto start = std::chrono::steady_clock::now();
    qm::RebuildDomainMap();
    const auto end = std::chrono::steady_clock::now();
    state.counters["restart_ms"] = std::chrono::duration<double, std::milli>(end - start).count();
    if (qm::getDomainListCount2(1) != kMillion) state.SkipWithError("a name was lost at restart");
  }
  state.counters["restart_resident_added_MB"] =
      static_cast<double>(ResidentBytes() - before) / (1024.0 * 1024.0);
  state.counters["names"] = added;
  state.counters["resident_added_MB"] = static_cast<double>(after - before) / (1024.0 * 1024.0);
  state.counters["decision_median_ns"] = nanoseconds[nanoseconds.size() / 2];
  state.counters["decision_p99_ns"] = nanoseconds[nanoseconds.size() * 99 / 100];
  {
    const qm::EngineGuard guard(qm::EngineLock());
    qm::CloseUrlLog();
    qm::ResetDomainListState();
  }
}
BENCHMARK(BM_MillionNames)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
