// statistics.cpp: request counters of the packet path, the writer's aggregation of counts and
// blocks into hourly and daily tables, their pruning, and the reads of the dashboard.
//
// Why pre-aggregated tables: a busy gateway records millions of blocks in the days kept; the
// dashboard asks for its figures every few seconds and must not scan them. The writer already
// holds a transaction per batch of queued rows, so folding the batch into a few upserts there
// costs little, and a failed batch rolls its statistics back with it.
#include "engine/records/statistics.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/records/url_log.h"
#include "engine/support/trace.h"
#include "engine/support/workspace.h"

namespace qm {
namespace {

constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;
constexpr int kPruneChunkRows = 10000;  // raw blocks deleted per statement
constexpr int kPruneChunksMax = 200;    // chunks per prune: the rest waits for the next hour

constexpr const char* kCreate[] = {
    "create table if not exists stats_requests (hour INTEGER, kind TEXT, count INTEGER, "
    "primary key (hour, kind)) without rowid",
    "create table if not exists stats_blocks (hour INTEGER, reason TEXT, count INTEGER, "
    "primary key (hour, reason)) without rowid",
    "create table if not exists stats_names (day TEXT, name TEXT, count INTEGER, "
    "primary key (day, name)) without rowid",
    "create table if not exists stats_clients (day TEXT, client TEXT, count INTEGER, "
    "primary key (day, client)) without rowid",
    // A day's names and clients blocked most, read without the rest of the day.
    "create index if not exists stats_names_by_count on stats_names (day, count)",
    "create index if not exists stats_clients_by_count on stats_clients (day, count)",
};
enum Upsert { kRequests = 0, kBlocks = 1, kNames = 2, kClients = 3, kUpserts = 4 };
constexpr const char* kUpsert[kUpserts] = {
    "insert into stats_requests values (?1, ?2, ?3) on conflict (hour, kind) "
    "do update set count = count + excluded.count",
    "insert into stats_blocks values (?1, ?2, ?3) on conflict (hour, reason) "
    "do update set count = count + excluded.count",
    "insert into stats_names values (?1, ?2, ?3) on conflict (day, name) "
    "do update set count = count + excluded.count",
    "insert into stats_clients values (?1, ?2, ?3) on conflict (day, client) "
    "do update set count = count + excluded.count",
};

struct Counter {  // written by the one producer, read by the writer
  std::atomic<uint64_t> value{0};
};

struct StatisticsState {  // all this unit keeps between calls
  // The packet path's counters, only ever growing.
  Counter counted[kRequestKinds];
  // The writer's: counter values already in the database, and those of the open transaction.
  std::atomic<uint64_t> written[kRequestKinds]{};  // stored by the writer only
  uint64_t pending[kRequestKinds]{};
  // Blocks of the batch, by (hour, reason), (day, name) and (day, client); keys joined by '\n'.
  std::unordered_map<std::string, int64_t> blockHours;
  std::unordered_map<std::string, int64_t> names;
  std::unordered_map<std::string, int64_t> clients;
  // The local day of the latest block: [dayStart, dayEnd) is `day`.
  int64_t dayStart = 0;
  int64_t dayEnd = 0;
  std::string day;
  int64_t prunedHour = -1;    // the hour of the latest prune
  int64_t pendingPrune = -1;  // the hour of the prune in the open transaction
  SqliteStatement upsert[kUpserts];
};
StatisticsState g_stats;

std::string DayOf(int64_t seconds) {
  if (seconds < g_stats.dayStart || seconds >= g_stats.dayEnd) {
    g_stats.dayStart = LocalDayStart(seconds);
    g_stats.dayEnd = LocalDayStart(g_stats.dayStart + kDay + kHour * 3);  // a DST day is 23-25 h
    if (g_stats.dayEnd <= seconds) g_stats.dayEnd = seconds + 1;
    g_stats.day = LocalDate(seconds);
  }
  return g_stats.day;
}

int Step(SqliteStatement& s) noexcept {
  const int rc = s.Step();
  s.Reset();
  s.ClearBindings();
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

// Adds `count` to the row (key, text) of one table; `key` is an hour or a day.
int Add(Upsert table, const std::string& key, const std::string& text, int64_t count) noexcept {
  SqliteStatement& s = g_stats.upsert[table];
  const bool hourKey = table == kRequests || table == kBlocks;
  int rc = hourKey ? s.Bind(1, static_cast<int64_t>(std::stoll(key))) : s.Bind(1, key.c_str());
  if (rc == SQLITE_OK) rc = s.Bind(2, text.c_str());
  if (rc == SQLITE_OK) rc = s.Bind(3, count);
  if (rc != SQLITE_OK) {
    s.Reset();
    s.ClearBindings();
    return rc;
  }
  return Step(s);
}

// Adds every (key '\n' text) -> count of `map` to the table.
int AddAll(Upsert table, const std::unordered_map<std::string, int64_t>& map) noexcept {
  for (const auto& [joined, count] : map) {
    const size_t cut = joined.find('\n');
    const int rc = Add(table, joined.substr(0, cut), joined.substr(cut + 1), count);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

int ExecBound(SqliteDb& db, const char* sql, int64_t number, const char* text) noexcept {
  SqliteStatement s;
  int rc = s.Prepare(db, sql);
  if (rc == SQLITE_OK) rc = text != nullptr ? s.Bind(1, text) : s.Bind(1, number);
  if (rc == SQLITE_OK) rc = s.Step() == SQLITE_DONE ? SQLITE_OK : db.ErrorCode();
  return rc;
}

// Deletes what is older than the first of the `keepDays` local days ending today.
int Prune(SqliteDb& db, int64_t nowSeconds, int keepDays) noexcept {
  const int64_t first = LocalDayStart(nowSeconds - static_cast<int64_t>(keepDays - 1) * kDay);
  const std::string firstDay = LocalDate(first);
  int rc = ExecBound(db, "delete from stats_requests where hour < ?1", first, nullptr);
  if (rc == SQLITE_OK)
    rc = ExecBound(db, "delete from stats_blocks where hour < ?1", first, nullptr);
  if (rc == SQLITE_OK) {
    rc = ExecBound(db, "delete from stats_names where day < ?1", 0, firstDay.c_str());
  }
  if (rc == SQLITE_OK) {
    rc = ExecBound(db, "delete from stats_clients where day < ?1", 0, firstDay.c_str());
  }
  // The raw rows go in insertion order (which is time order), a chunk at a time from the oldest:
  // each statement reads only its chunk, never the whole table.
  for (int i = 0; i < kPruneChunksMax && rc == SQLITE_OK; ++i) {
    rc = ExecBound(db,
                   "delete from blocks where rowid in (select rowid from blocks order by rowid "
                   "limit 10000) and `time` < ?1",
                   first, nullptr);
    if (rc == SQLITE_OK && db.Changes() < kPruneChunkRows) break;
  }
  return rc;
}

}  // namespace

void CountRequest(RequestKind kind) noexcept {
  Counter& c = g_stats.counted[static_cast<int>(kind) % kRequestKinds];
  c.value.store(c.value.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

bool RequestCountsUnwritten() noexcept {
  for (int k = 0; k < kRequestKinds; ++k) {
    if (g_stats.counted[k].value.load(std::memory_order_acquire) != g_stats.written[k].load()) {
      return true;
    }
  }
  return false;
}

uint64_t RequestsCounted(RequestKind kind) noexcept {
  return g_stats.counted[static_cast<int>(kind) % kRequestKinds].value.load(
      std::memory_order_acquire);
}

int OpenStatistics(SqliteDb& db) noexcept {
  CloseStatistics();
  for (const char* sql : kCreate) {
    const int rc = db.Exec(sql);
    if (rc != SQLITE_OK) {
      Trace("statistics: %s: %s\n", sql, db.ErrorText());
      return rc;
    }
  }
  for (int i = 0; i < kUpserts; ++i) {
    const int rc = g_stats.upsert[i].Prepare(db, kUpsert[i]);
    if (rc != SQLITE_OK) {
      CloseStatistics();
      return rc;
    }
  }
  return SQLITE_OK;
}

void CloseStatistics() noexcept {
  for (SqliteStatement& s : g_stats.upsert) s.Finalize();
  BeginStatisticsBatch();
}

void BeginStatisticsBatch() noexcept {
  g_stats.blockHours.clear();
  g_stats.names.clear();
  g_stats.clients.clear();
  g_stats.pendingPrune = -1;
}

void AddBlockToStatistics(int64_t seconds, const char* client, const char* name,
                          const char* reason) noexcept {
  try {
    const std::string day = DayOf(seconds);
    ++g_stats.blockHours[std::to_string(seconds - seconds % kHour) + '\n' + reason];
    ++g_stats.names[day + '\n' + name];
    ++g_stats.clients[day + '\n' + client];
  } catch (...) {  // out of memory: this block goes uncounted
  }
}

bool StatisticsWaiting(int64_t nowSeconds, int keepDays) noexcept {
  if (!g_stats.upsert[0].IsPrepared()) return false;  // not kept
  for (int k = 0; k < kRequestKinds; ++k) {
    if (g_stats.counted[k].value.load(std::memory_order_acquire) != g_stats.written[k].load()) {
      return true;
    }
  }
  return keepDays > 0 && g_stats.prunedHour != nowSeconds - nowSeconds % kHour;
}

int WriteStatistics(SqliteDb& db, int64_t nowSeconds, int keepDays) noexcept {
  if (!g_stats.upsert[0].IsPrepared()) return SQLITE_OK;  // not kept
  const int64_t hour = nowSeconds - nowSeconds % kHour;
  try {
    const std::string hourText = std::to_string(hour);
    for (int k = 0; k < kRequestKinds; ++k) {
      g_stats.pending[k] = g_stats.counted[k].value.load(std::memory_order_acquire);
      if (g_stats.pending[k] < g_stats.written[k].load()) g_stats.written[k] = 0;  // counters reset
      const auto added = static_cast<int64_t>(g_stats.pending[k] - g_stats.written[k].load());
      if (added == 0) continue;
      if (const int rc = Add(kRequests, hourText, kRequestKindNames[k], added); rc != SQLITE_OK) {
        return rc;
      }
    }
    int rc = AddAll(kBlocks, g_stats.blockHours);
    if (rc == SQLITE_OK) rc = AddAll(kNames, g_stats.names);
    if (rc == SQLITE_OK) rc = AddAll(kClients, g_stats.clients);
    if (rc == SQLITE_OK && keepDays > 0 && g_stats.prunedHour != hour) {
      rc = Prune(db, nowSeconds, keepDays);
      if (rc == SQLITE_OK) g_stats.pendingPrune = hour;
    }
    return rc;
  } catch (...) {
    return SQLITE_NOMEM;
  }
}

void StatisticsCommitted() noexcept {
  for (int k = 0; k < kRequestKinds; ++k) g_stats.written[k].store(g_stats.pending[k]);
  if (g_stats.pendingPrune >= 0) g_stats.prunedHour = g_stats.pendingPrune;
  BeginStatisticsBatch();
}

std::string LocalDate(int64_t seconds) noexcept {
  const auto t = static_cast<time_t>(seconds);
  tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday);
  return text;
}

int64_t LocalDayStart(int64_t seconds) noexcept {
  const auto t = static_cast<time_t>(seconds);
  tm local{};
  localtime_r(&t, &local);
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&local));
}

namespace {

// Runs `sql` with `first` bound to ?1 and calls `row` for each result row.
template <typename Row>
bool Query(SqliteDb& db, const char* sql, int64_t first, const char* text, Row row) {
  SqliteStatement s;
  if (s.Prepare(db, sql) != SQLITE_OK) return false;
  const int rc = text != nullptr ? s.Bind(1, text) : s.Bind(1, first);
  int step = rc == SQLITE_OK ? s.Step() : rc;
  for (; step == SQLITE_ROW; step = s.Step()) row(s);
  return step == SQLITE_DONE;
}

// A value's text up to its first NUL; "" for NULL.
std::string Column(const SqliteStatement& s, int i) {
  const char* text = s.ColumnText(i);
  return text != nullptr ? text : "";
}

// Control characters read as '?', so that a value never breaks a line or a field.
std::string Printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

struct Figures {
  int64_t requests[kRequestKinds]{};
  int64_t blocks = 0;
};

int KindIndex(const std::string& kind) {
  for (int k = 0; k < kRequestKinds; ++k) {
    if (kind == kRequestKindNames[k]) return k;
  }
  return -1;
}

void AppendFigures(std::string* out, const Figures& f) {
  for (const int64_t n : f.requests) *out += ' ' + std::to_string(n);
  *out += ' ' + std::to_string(f.blocks) + '\n';
}

// The kStatisticsTopRows keys of `table` with the most blocks summed over `days`, most first (ties
// by key), exactly, without reading every row of the days: each day's largest counts are read
// through the index on (day, count), k of them, and the candidates' sums completed by key; when
// a key read on no day could still reach the last place (its sum is at most the sum of each
// day's k-th count), k grows and the reading is done again.
bool TopOver(SqliteDb& db, const char* table, const char* key, const std::vector<std::string>& days,
             std::vector<std::pair<std::string, int64_t>>* top) {
  const std::string byCount = std::string("select ") + key + ", count from " + table +
                              " where day = ?1 order by count desc limit ?2";
  const std::string one =
      std::string("select count from ") + table + " where day = ?1 and " + key + " = ?2";
  SqliteStatement largest;
  SqliteStatement single;
  if (largest.Prepare(db, byCount.c_str()) != SQLITE_OK ||
      single.Prepare(db, one.c_str()) != SQLITE_OK) {
    return false;
  }
  for (int64_t k = 32;; k *= 4) {
    // counts[day][key] of the rows read; a day that gave fewer than k rows gave all of them.
    std::vector<std::map<std::string, int64_t>> counts(days.size());
    std::vector<bool> whole(days.size(), false);
    int64_t unread = 0;  // the most a key read on no day can sum to
    for (size_t d = 0; d < days.size(); ++d) {
      largest.Bind(1, days[d].c_str());
      largest.Bind(2, k);
      int64_t rows = 0, last = 0;
      int step = SQLITE_ROW;
      while ((step = largest.Step()) == SQLITE_ROW) {
        last = largest.ColumnInt64(1);
        counts[d][Column(largest, 0)] = last;
        ++rows;
      }
      largest.Reset();
      if (step != SQLITE_DONE) return false;
      whole[d] = rows < k;
      if (!whole[d]) unread += last;
    }
    std::map<std::string, int64_t> sums;
    for (const auto& day : counts) {
      for (const auto& entry : day) sums[entry.first];
    }
    for (auto& [name, sum] : sums) {
      for (size_t d = 0; d < days.size(); ++d) {
        if (auto c = counts[d].find(name); c != counts[d].end()) {
          sum += c->second;
        } else if (!whole[d]) {
          single.Bind(1, days[d].c_str());
          single.Bind(2, name.c_str());
          if (single.Step() == SQLITE_ROW) sum += single.ColumnInt64(0);
          single.Reset();
        }
      }
    }
    std::vector<std::pair<std::string, int64_t>> ranked(sums.begin(), sums.end());
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (ranked.size() > static_cast<size_t>(kStatisticsTopRows)) {
      ranked.resize(static_cast<size_t>(kStatisticsTopRows));
    }
    const bool allRead = unread == 0;
    const bool settled =
        ranked.size() == static_cast<size_t>(kStatisticsTopRows) && ranked.back().second > unread;
    if (allRead || settled) {
      *top = std::move(ranked);
      return true;
    }
  }
}

}  // namespace

std::string ReadStatistics(SqliteDb* db, int days, int64_t nowSeconds) noexcept {
  if (db == nullptr || !db->IsOpen()) return {};
  try {
    days = std::clamp(days, 1, kStatisticsReadDaysMax);
    const SqliteReadTransaction transaction(db);
    const int64_t first = LocalDayStart(nowSeconds - static_cast<int64_t>(days - 1) * kDay);
    const std::string firstDay = LocalDate(first);
    // Every day of the range, with zeros where nothing was counted.
    std::map<std::string, Figures> perDay;
    for (int64_t noon = first + 12 * kHour; noon < nowSeconds + kDay; noon += kDay) {
      const std::string day = LocalDate(noon);
      if (day > LocalDate(nowSeconds)) break;
      perDay[day];
    }
    const int64_t lastHour = nowSeconds - nowSeconds % kHour;
    const int64_t firstHour = lastHour - 23 * kHour;
    std::map<int64_t, Figures> perHour;
    for (int64_t h = firstHour; h <= lastHour; h += kHour) perHour[h];
    const int64_t from = std::min(first, firstHour);
    bool ok =
        Query(*db, "select hour, kind, count from stats_requests where hour >= ?1 order by hour",
              from, nullptr, [&](const SqliteStatement& s) {
                const int64_t hour = s.ColumnInt64(0);
                const int k = KindIndex(Column(s, 1));
                if (k < 0) return;
                const int64_t n = s.ColumnInt64(2);
                if (hour >= first) perDay[LocalDate(hour)].requests[k] += n;
                if (auto h = perHour.find(hour); h != perHour.end()) h->second.requests[k] += n;
              });
    std::map<std::pair<std::string, std::string>, int64_t> reasons;
    ok = ok && Query(*db, "select hour, reason, count from stats_blocks where hour >= ?1", from,
                     nullptr, [&](const SqliteStatement& s) {
                       const int64_t hour = s.ColumnInt64(0);
                       const int64_t n = s.ColumnInt64(2);
                       if (hour >= first) {
                         const std::string day = LocalDate(hour);
                         perDay[day].blocks += n;
                         reasons[{day, Column(s, 1)}] += n;
                       }
                       if (auto h = perHour.find(hour); h != perHour.end()) h->second.blocks += n;
                     });
    if (!ok) return {};
    std::string out;
    for (const auto& [day, figures] : perDay) {
      out += "day " + day;
      AppendFigures(&out, figures);
    }
    for (const auto& [hour, figures] : perHour) {
      const auto t = static_cast<time_t>(hour);
      tm local{};
      localtime_r(&t, &local);
      char label[32];
      std::snprintf(label, sizeof label, "hour %s %02d", LocalDate(hour).c_str(), local.tm_hour);
      out += label;
      AppendFigures(&out, figures);
    }
    int reasonLines = 0;
    for (const auto& [key, n] : reasons) {
      if (++reasonLines > kStatisticsReasonLines) break;
      out += "reason " + key.first + ' ' + std::to_string(n) + ' ' + Printable(key.second) + '\n';
    }
    std::vector<std::string> dayList;
    for (const auto& entry : perDay) dayList.push_back(entry.first);
    const struct {
      const char* label;
      const char* table;
      const char* key;
    } tops[] = {{"name", "stats_names", "name"}, {"client", "stats_clients", "client"}};
    for (const auto& top : tops) {
      std::vector<std::pair<std::string, int64_t>> rows;
      if (!TopOver(*db, top.table, top.key, dayList, &rows)) return {};
      for (const auto& [key, n] : rows) {
        out += std::string(top.label) + ' ' + std::to_string(n) + ' ' + Printable(key) + '\n';
      }
    }
    return out;
  } catch (...) {
    return {};
  }
}

std::string ReadBlocks(SqliteDb* db, int32_t offset, int count, const char* name,
                       const char* client, const char* reason) noexcept {
  if (db == nullptr || count <= 0) return {};
  try {
    SqliteStatement s;
    const char* sql =
        "select datetime(`time`, 'unixepoch', 'localtime'), client, name, reason from blocks "
        "where (?1 = '' or instr(name, ?1) > 0) and (?2 = '' or instr(client, ?2) > 0) "
        "and (?3 = '' or reason = ?3) order by rowid desc limit ?4 offset ?5";
    if (s.Prepare(*db, sql) != SQLITE_OK) return {};
    int rc = s.Bind(1, name != nullptr ? name : "");
    if (rc == SQLITE_OK) rc = s.Bind(2, client != nullptr ? client : "");
    if (rc == SQLITE_OK) rc = s.Bind(3, reason != nullptr ? reason : "");
    if (rc == SQLITE_OK) rc = s.Bind(4, std::min(count, kBlocksPageMax));
    if (rc == SQLITE_OK) rc = s.Bind(5, std::max(offset, 0));
    std::string out;
    for (int step = rc == SQLITE_OK ? s.Step() : rc; step == SQLITE_ROW; step = s.Step()) {
      out += Printable(Column(s, 0)) + '\t' + Printable(Column(s, 1)) + '\t' +
             Printable(Column(s, 2)) + '\t' + Printable(Column(s, 3)) + '\n';
    }
    return out;
  } catch (...) {
    return {};
  }
}

namespace {

// Calls `read` with a read-only connection of its own to the URL log, after the queue is written.
template <typename Read>
std::string WithReader(Read read) noexcept {
  FlushUrlLog();
  std::string path;
  try {
    path = Workspace().urlLogFile;
  } catch (...) {
    return {};
  }
  if (path.empty()) return {};
  SqliteDb db = OpenUrlLogReader(path);
  if (!db.IsOpen()) return {};
  return read(&db);
}

}  // namespace

std::string GetStatistics(int days) noexcept {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  return WithReader([&](SqliteDb* db) { return ReadStatistics(db, days, now); });
}

std::string GetBlocks(int32_t offset, int count, const char* name, const char* client,
                      const char* reason) noexcept {
  return WithReader(
      [&](SqliteDb* db) { return ReadBlocks(db, offset, count, name, client, reason); });
}

void StatisticsStartState() noexcept {
  for (Counter& c : g_stats.counted) c.value.store(0, std::memory_order_relaxed);
  for (int k = 0; k < kRequestKinds; ++k) {
    g_stats.written[k].store(0);
    g_stats.pending[k] = 0;
  }
  g_stats.dayStart = g_stats.dayEnd = 0;
  g_stats.prunedHour = -1;
  BeginStatisticsBatch();
}

}  // namespace qm
