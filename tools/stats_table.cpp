// stats_table.cpp: GetStatistics's lines laid out as columns for a terminal.
#include "tools/stats_table.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace qm {
namespace {

// The first `n` space-separated fields of `line` after its kind, and the rest (a reason or a
// name, which may hold spaces) in `rest`.
std::vector<std::string_view> Fields(std::string_view line, int n, std::string_view* rest) {
  // Starts after the line's kind word; a line with no space sets `at` to its end, so no fields are
  // read and `rest` stays empty.
  std::vector<std::string_view> fields;
  size_t at = line.find(' ');
  at = at == std::string_view::npos ? line.size() : at + 1;
  while (static_cast<int>(fields.size()) < n && at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(at, end - at));
    // Two spaces in a row give an empty field; `at` can step past the end after the last field,
    // and both the loop test and the `rest` test stop it there.
    at = end + 1;
  }
  *rest = at < line.size() ? line.substr(at) : std::string_view();
  return fields;
}

int64_t Number(std::string_view text) {
  int64_t value = 0;
  // Empty or non-numeric text leaves `value` at 0, and characters after the leading digits are
  // ignored, so "12x" reads as 12.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::string Row(const char* format, auto... values) {
  char line[256];
  // Rows longer than 255 characters are cut short to fit the buffer.
  std::snprintf(line, sizeof line, format, values...);
  return line;
}

}  // namespace

std::string StatisticsTable(std::string_view answer) {
  std::string days =
      Row("%-12s %10s %10s %10s %10s %10s\n", "Day", "HTTP", "HTTPS", "QUIC", "DNS", "Blocked");
  // Running sums for the Total row, in the column order HTTP, HTTPS, QUIC, DNS, Blocked.
  int64_t total[5] = {};
  std::map<std::string, int64_t> reasons;
  std::string names, clients;
  while (!answer.empty()) {
    size_t end = answer.find('\n');
    if (end == std::string_view::npos) end = answer.size();
    const std::string_view line = answer.substr(0, end);
    // Drops the line and its newline; a last line with no newline empties `answer`, which ends the
    // loop.
    answer.remove_prefix(end < answer.size() ? end + 1 : end);
    std::string_view rest;
    if (line.rfind("day ", 0) == 0) {
      const auto f = Fields(line, 6, &rest);
      // A day line needs its label and five counts; a shorter one is skipped and adds nothing to
      // the totals.
      if (f.size() != 6) continue;
      int64_t n[5];
      for (int i = 0; i < 5; ++i) total[i] += n[i] = Number(f[static_cast<size_t>(i) + 1]);
      days += Row("%-12.*s %10lld %10lld %10lld %10lld %10lld\n", static_cast<int>(f[0].size()),
                  f[0].data(), static_cast<long long>(n[0]), static_cast<long long>(n[1]),
                  static_cast<long long>(n[2]), static_cast<long long>(n[3]),
                  static_cast<long long>(n[4]));
    } else if (line.rfind("reason ", 0) == 0) {
      const auto f = Fields(line, 2, &rest);
      // For "reason d1 4 too many", f is {"d1","4"} and the key is "too many"; equal keys add up,
      // and the map later lists them sorted by text, not by count.
      if (f.size() == 2) reasons[std::string(rest)] += Number(f[1]);
    } else if (line.rfind("name ", 0) == 0 || line.rfind("client ", 0) == 0) {
      const auto f = Fields(line, 1, &rest);
      if (f.size() != 1) continue;
      (line[0] == 'n' ? names : clients) +=
          Row("  %10lld  %.*s\n", static_cast<long long>(Number(f[0])),
              static_cast<int>(rest.size()), rest.data());
    }
  }
  days +=
      Row("%-12s %10lld %10lld %10lld %10lld %10lld\n", "Total", static_cast<long long>(total[0]),
          static_cast<long long>(total[1]), static_cast<long long>(total[2]),
          static_cast<long long>(total[3]), static_cast<long long>(total[4]));
  std::string out = days + "\nBlocked by reason:\n";
  if (reasons.empty()) out += "  (none)\n";
  for (const auto& [reason, n] : reasons) {
    out += Row("  %10lld  %s\n", static_cast<long long>(n), reason.c_str());
  }
  // An empty section prints "(none)", so every heading is always followed by at least one line.
  out += "\nMost blocked names:\n" + (names.empty() ? std::string("  (none)\n") : names);
  out += "\nClients blocked most:\n" + (clients.empty() ? std::string("  (none)\n") : clients);
  return out;
}

}  // namespace qm
