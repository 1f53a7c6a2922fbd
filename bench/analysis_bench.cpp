// analysis_bench.cpp: the text scan and score of page segments over a corpus of clean English
// HTML (the Python documentation of Debian's python3-doc package, which scripts/bench.sh
// installs), and the share of those clean pages that the default filter strength would block.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/judge/content/content_score.h"
#include "engine/proto/http/request_inspect.h"

namespace {

constexpr int kSegmentBytes = 1460;         // one full TCP segment on Ethernet
constexpr size_t kCorpusLimit = 32u << 20;  // enough pages for a stable figure
constexpr float kDefaultThreshold = 38.0f;  // 100 minus the default strength 62

struct Corpus {
  std::string source;
  std::vector<std::string> pages;
  size_t bytes = 0;
};

const Corpus& LoadCorpus() {
  static const Corpus corpus = [] {
    Corpus c;
    const char* override = std::getenv("QM_BENCH_CORPUS");
    c.source = override != nullptr ? override : "/usr/share/doc/python3-doc/html";
    std::error_code error;
    std::vector<std::filesystem::path> files;
    for (std::filesystem::recursive_directory_iterator
             it(c.source, std::filesystem::directory_options::follow_directory_symlink, error),
         end;
         !error && it != end; it.increment(error)) {
      if (it->is_regular_file(error) && it->path().extension() == ".html") {
        files.push_back(it->path());
      }
    }
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
      if (c.bytes >= kCorpusLimit) break;
      std::ifstream in(path, std::ios::binary);
      std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (page.empty()) continue;
      c.bytes += page.size();
      c.pages.push_back(std::move(page));
    }
    return c;
  }();
  return corpus;
}

// Scans one page segment by segment, as its response would pass, and gives its final score.
float ScanPage(const std::string& page) {
  qm::ScanContext context{};
  const qm::PacketView packet{};  // no log rows come from response text
  for (size_t at = 0; at < page.size(); at += kSegmentBytes) {
    const int length = static_cast<int>(std::min<size_t>(kSegmentBytes, page.size() - at));
    qm::ScanSegment(reinterpret_cast<const uint8_t*>(page.data() + at), length, &context, packet);
    qm::ComputeScore(&context);
  }
  return context.score;
}

void BM_ScanSegmentCorpus(benchmark::State& state) {
  const Corpus& corpus = LoadCorpus();
  if (corpus.pages.empty()) {
    state.SkipWithError(("no HTML corpus under " + corpus.source +
                         " (install it: bash scripts/deps.sh python3-doc)")
                            .c_str());
    return;
  }
  qm::BuildKeywordDictionaries();
  int blocked = 0;
  int scored = 0;  // pages with any score at all
  float highest = 0.0f;
  for (const std::string& page : corpus.pages) {
    const float score = ScanPage(page);
    blocked += score >= kDefaultThreshold;
    scored += score > 0.0f;
    highest = std::max(highest, score);
  }
  for (auto _ : state) {
    for (const std::string& page : corpus.pages) benchmark::DoNotOptimize(ScanPage(page));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(corpus.bytes));
  const double share = 100.0 * blocked / static_cast<double>(corpus.pages.size());
  state.counters["pages"] = static_cast<double>(corpus.pages.size());
  state.counters["blocked_pages"] = blocked;
  state.counters["blocked_pct"] = share;
  static bool reported = false;  // the runner calls this function more than once
  if (!reported) {
    reported = true;
    std::fprintf(stderr,
                 "clean corpus %s: %zu pages, %zu bytes in %d-byte segments; %d pages (%.2f%%) "
                 "score >= 38 (strength 62); %d pages score above 0, highest %.0f\n",
                 corpus.source.c_str(), corpus.pages.size(), corpus.bytes, kSegmentBytes, blocked,
                 share, scored, static_cast<double>(highest));
  }
}
BENCHMARK(BM_ScanSegmentCorpus)->Unit(benchmark::kMillisecond);

}  // namespace
