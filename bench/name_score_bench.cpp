// name_score_bench.cpp: the name score's speed, and what it blocks: the share of the shipped adult
// list's names it blocks at the default strength with that category off, and the clean names it
// would block (false positives; each printed to stderr).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "engine/judge/names/name_score.h"

namespace {

constexpr int kDefaultStrength = 62;

std::vector<std::string> ReadNames(const std::string& path) {
  std::vector<std::string> names;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') names.push_back(line);
  }
  return names;
}

void BM_NameScore(benchmark::State& state) {
  const std::vector<std::string> names = ReadNames(QM_SOURCE_DIR "/bench/data/clean_names.txt");
  size_t i = 0;
  for (auto _ : state) {
    const std::string& n = names[i++ % names.size()];
    benchmark::DoNotOptimize(qm::NameScore(n.data(), static_cast<int>(n.size())));
  }
}
BENCHMARK(BM_NameScore);

// Counters: adult_blocked (share of lists/adult.txt), and per clean corpus the names blocked.
void BM_NameScoreFigures(benchmark::State& state) {
  const std::vector<std::string> adult = ReadNames(QM_SOURCE_DIR "/lists/adult.txt");
  const struct {
    const char* counter;
    std::string path;
  } clean[] = {
      {"clean_fp", QM_SOURCE_DIR "/bench/data/clean_names.txt"},
      {"games_fp", QM_SOURCE_DIR "/lists/games.txt"},
      {"vpn_fp", QM_SOURCE_DIR "/lists/vpn.txt"},
      {"social_fp", QM_SOURCE_DIR "/lists/social_networks.txt"},
      {"doh_fp", QM_SOURCE_DIR "/lists/doh.txt"},
  };
  for (auto _ : state) {
    int blocked = 0;
    for (const std::string& n : adult) {
      blocked += qm::NameScoreBlocks(n.data(), static_cast<int>(n.size()), kDefaultStrength);
    }
    state.counters["adult_blocked"] =
        static_cast<double>(blocked) / static_cast<double>(adult.size());
    state.counters["adult_names"] = static_cast<double>(adult.size());
    for (const auto& c : clean) {
      int fp = 0;
      for (const std::string& n : ReadNames(c.path)) {
        if (qm::NameScoreBlocks(n.data(), static_cast<int>(n.size()), kDefaultStrength)) {
          ++fp;
          if (state.iterations() == 0) std::fprintf(stderr, "%s: %s\n", c.counter, n.c_str());
        }
      }
      state.counters[c.counter] = fp;
    }
  }
}
BENCHMARK(BM_NameScoreFigures)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
