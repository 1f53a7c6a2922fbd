// statistics_test.cpp: counts of requests and blocks folded by the URL log's writer into hourly
// and daily tables, their pruning, the retry of a failed batch, and the reads of the dashboard and
// the blocks view, on a real database file.
#include "engine/records/statistics.h"

#include <gtest/gtest.h>

#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "engine/support/engine_lock.h"
#include "tests/records/records_fixture.h"

namespace qm::test {
namespace {

constexpr int64_t kDay = 86400;

// Lines of `text` that begin with `kind` and a space.
std::vector<std::string> Lines(const std::string& text, const std::string& kind) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(kind + " ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

class StatisticsTest : public RecordsTest {
 protected:
  // Noon of today, local time: whole days before it stay on their dates whatever DST does.
  static int64_t Noon() { return LocalDayStart(std::time(nullptr)) + 12 * 3600; }
};

// Through the real path: blocks queued by LogBlock and requests counted by the packet path reach
// the tables in the writer's transactions and come back from GetStatistics.
TEST_F(StatisticsTest, BlocksAndRequestsLoggedAreCountedForToday) {
  Start();
  const uint8_t a[4] = {192, 168, 1, 10};
  const uint8_t b[4] = {192, 168, 1, 11};
  {
    const EngineGuard guard(EngineLock());
    LogBlock("bad.example", "block list", a);
    LogBlock("bad.example", "block list", b);
    LogBlock("bad.example", "category adult", a);
    LogBlock("worse.example", "name score", a);
    for (int i = 0; i < 3; ++i) CountRequest(RequestKind::kHttps);
    CountRequest(RequestKind::kHttp);
    CountRequest(RequestKind::kDns);
  }
  const std::string text = GetStatistics(7);
  const std::string today = LocalDate(std::time(nullptr));
  const std::vector<std::string> days = Lines(text, "day");
  ASSERT_EQ(days.size(), 7u) << text;
  EXPECT_EQ(days.back(), "day " + today + " 1 3 0 1 4");
  EXPECT_EQ(days.front().substr(days.front().size() - 10), " 0 0 0 0 0");
  EXPECT_EQ(Lines(text, "hour").size(), 24u);
  EXPECT_EQ(Lines(text, "hour").back().substr(5, 10), today);
  EXPECT_EQ(Lines(text, "reason"),
            (std::vector<std::string>{"reason " + today + " 2 block list",
                                      "reason " + today + " 1 category adult",
                                      "reason " + today + " 1 name score"}));
  EXPECT_EQ(Lines(text, "name"),
            (std::vector<std::string>{"name 3 bad.example", "name 1 worse.example"}));
  EXPECT_EQ(Lines(text, "client"),
            (std::vector<std::string>{"client 3 192.168.1.10", "client 1 192.168.1.11"}));

  // Counted once: a later batch adds to the rows, and a restart keeps them.
  {
    const EngineGuard guard(EngineLock());
    LogBlock("bad.example", "block list", b);
  }
  FlushUrlLog();
  CloseUrlLog();
  Start();
  EXPECT_EQ(Lines(GetStatistics(1), "day"),
            (std::vector<std::string>{"day " + today + " 1 3 0 1 5"}));
  EXPECT_EQ(Lines(GetStatistics(1), "name").front(), "name 4 bad.example");
}

// The writer's steps on a file of our own, with times chosen by the test.
class StatisticsFileTest : public StatisticsTest {
 protected:
  void SetUp() override {
    StatisticsTest::SetUp();
    ASSERT_EQ(db_.Open(dir_.str() + "/stats.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE),
              SQLITE_OK);
    ASSERT_EQ(db_.Exec(kBlocksCreate), SQLITE_OK);
    ASSERT_EQ(OpenStatistics(db_), SQLITE_OK);
  }
  void TearDown() override {
    CloseStatistics();
    db_.Close();
    StatisticsTest::TearDown();
  }
  // One batch of blocks written as the writer writes it: raw rows and their statistics.
  int WriteBatch(const std::vector<int64_t>& times, int64_t now, int keepDays, bool commit = true) {
    EXPECT_EQ(db_.Exec("begin immediate"), SQLITE_OK);
    BeginStatisticsBatch();
    for (const int64_t t : times) {
      const std::string insert = "insert into blocks values (" + std::to_string(t) +
                                 ", '10.0.0.1', 'old.example', 'block list')";
      EXPECT_EQ(db_.Exec(insert.c_str()), SQLITE_OK);
      AddBlockToStatistics(t, "10.0.0.1", "old.example", "block list");
    }
    const int rc = WriteStatistics(db_, now, keepDays);
    if (!commit) return db_.Exec("rollback");
    EXPECT_EQ(db_.Exec("commit"), SQLITE_OK);
    StatisticsCommitted();
    return rc;
  }
  int64_t Count(const char* sql) {
    SqliteStatement s;
    EXPECT_EQ(s.Prepare(db_, sql), SQLITE_OK);
    return s.Step() == SQLITE_ROW ? s.ColumnInt64(0) : -1;
  }
  SqliteDb db_;
};

TEST_F(StatisticsFileTest, DaysBeyondTheOnesKeptArePrunedWithTheirRawRows) {
  const int64_t now = Noon();
  ASSERT_EQ(
      WriteBatch({now - 200 * kDay, now - 90 * kDay, now - 89 * kDay, now - kDay, now}, now, 0),
      SQLITE_OK);  // 0: the setting is not known yet, nothing pruned
  EXPECT_EQ(Count("select count(*) from blocks"), 5);
  EXPECT_EQ(Count("select count(distinct day) from stats_names"), 5);

  // The next hour's first write prunes to the 90 days ending today.
  ASSERT_EQ(WriteBatch({}, now + 3600, 90), SQLITE_OK);
  const struct {
    int64_t age;  // days before today
    bool kept;
  } cases[] = {{0, true}, {1, true}, {89, true}, {90, false}, {200, false}};
  const std::string text = ReadStatistics(&db_, kStatisticsReadDaysMax, now);
  for (const auto& c : cases) {
    const std::string day = LocalDate(now - c.age * kDay);
    SCOPED_TRACE(day);
    EXPECT_EQ(text.find("reason " + day + " 1 block list") != std::string::npos, c.kept);
    const std::string raw =
        "select count(*) from blocks where date(`time`, 'unixepoch', "
        "'localtime') = '" +
        day + "'";
    EXPECT_EQ(Count(raw.c_str()), c.kept ? 1 : 0);
  }
  EXPECT_EQ(Lines(text, "name"), (std::vector<std::string>{"name 3 old.example"}));
  EXPECT_EQ(Count("select count(*) from stats_clients"), 3);
  // Within the same hour there is nothing more to prune or write.
  EXPECT_FALSE(StatisticsWaiting(now + 3700, 90));
  EXPECT_TRUE(StatisticsWaiting(now + 2 * 3600, 90));
}

// A batch whose transaction is rolled back is written again whole: its blocks and the requests
// counted meanwhile are in the tables exactly once.
TEST_F(StatisticsFileTest, RolledBackBatchIsCountedOnceWhenWrittenAgain) {
  const int64_t now = Noon();
  for (int i = 0; i < 3; ++i) CountRequest(RequestKind::kQuic);
  EXPECT_TRUE(StatisticsWaiting(now, 90));
  ASSERT_EQ(WriteBatch({now, now}, now, 90, /*commit=*/false), SQLITE_OK);
  CountRequest(RequestKind::kQuic);
  ASSERT_EQ(WriteBatch({now, now}, now, 90), SQLITE_OK);
  const std::vector<std::string> days = Lines(ReadStatistics(&db_, 1, now), "day");
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0], "day " + LocalDate(now) + " 0 0 4 0 2");
  EXPECT_FALSE(StatisticsWaiting(now, 90));
}

// The top lists read each day's largest counts only; a name below them every day but first over
// the days still comes out first, with its exact sum.
TEST_F(StatisticsFileTest, TopNamesAreExactWhenTheWinnerLeadsNoSingleDay) {
  const int64_t now = Noon();
  ASSERT_EQ(db_.Exec("begin"), SQLITE_OK);
  BeginStatisticsBatch();
  for (int d = 0; d < 3; ++d) {
    const int64_t t = now - d * kDay;
    for (int i = 0; i < 40; ++i) {  // 40 names of the day alone, 100 down to 61 blocks
      const std::string name = "d" + std::to_string(d) + "-n" + std::to_string(i) + ".example";
      for (int n = 0; n < 100 - i; ++n) AddBlockToStatistics(t, "10.0.0.1", name.c_str(), "x");
    }
    for (int n = 0; n < 60; ++n) AddBlockToStatistics(t, "10.0.0.2", "steady.example", "x");
  }
  ASSERT_EQ(WriteStatistics(db_, now, 0), SQLITE_OK);
  ASSERT_EQ(db_.Exec("commit"), SQLITE_OK);
  StatisticsCommitted();
  const std::vector<std::string> names = Lines(ReadStatistics(&db_, 3, now), "name");
  ASSERT_EQ(names.size(), 10u);
  EXPECT_EQ(names[0], "name 180 steady.example");
  EXPECT_EQ(names[1], "name 100 d0-n0.example");
  EXPECT_EQ(names[3], "name 100 d2-n0.example");
  EXPECT_EQ(names[9], "name 98 d2-n2.example");
  EXPECT_EQ(Lines(ReadStatistics(&db_, 1, now), "name")[0], "name 100 d0-n0.example");
}

TEST_F(StatisticsFileTest, BlocksViewIsNewestFirstAndFiltered) {
  const char* rows[][3] = {{"10.0.0.1", "ads.example", "block list"},
                           {"10.0.0.2", "ads.example", "category ads"},
                           {"10.0.0.12", "games.example", "default action"},
                           {"10.0.0.1", "tracker.ads.example", "category ads"}};
  int64_t t = Noon();
  for (const auto& r : rows) {
    const std::string insert = "insert into blocks values (" + std::to_string(t++) + ", '" + r[0] +
                               "', '" + r[1] + "', '" + r[2] + "')";
    ASSERT_EQ(db_.Exec(insert.c_str()), SQLITE_OK);
  }
  ASSERT_EQ(db_.Exec("insert into blocks values (1, '10.0.0.3', 'a\tb\nc', 'x')"), SQLITE_OK);
  const struct {
    int32_t offset;
    int count;
    const char *name, *client, *reason;
    std::vector<std::string> names;  // expected, in order
  } cases[] = {
      {0,
       10,
       "",
       "",
       "",
       {"a?b?c", "tracker.ads.example", "games.example", "ads.example", "ads.example"}},
      {1, 2, "", "", "", {"tracker.ads.example", "games.example"}},
      {0, 10, "ads", "", "", {"tracker.ads.example", "ads.example", "ads.example"}},
      {0, 10, "", "10.0.0.1", "", {"tracker.ads.example", "games.example", "ads.example"}},
      {0, 10, "ads", "", "category ads", {"tracker.ads.example", "ads.example"}},
      {0, 10, "%", "", "", {}},  // a plain substring, no pattern
      {0, 0, "", "", "", {}},
      {9, 10, "", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "|" + c.client + "|" + c.reason);
    const std::string text = ReadBlocks(&db_, c.offset, c.count, c.name, c.client, c.reason);
    std::vector<std::string> names;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      std::istringstream split(line);
      for (std::string f; std::getline(split, f, '\t');) fields.push_back(f);
      ASSERT_EQ(fields.size(), 4u) << line;
      EXPECT_EQ(fields[0].size(), 19u) << line;  // "YYYY-MM-DD HH:MM:SS"
      names.push_back(fields[2]);
    }
    EXPECT_EQ(names, c.names);
  }
}

TEST_F(StatisticsTest, DaysKeptAreASettingThatSurvivesARestart) {
  Start();
  const EngineGuard guard(EngineLock());
  EXPECT_EQ(GetStatisticsDays(), 90);
  EXPECT_EQ(StatisticsDaysKept(), 90);
  const struct {
    int days, result, after;
  } cases[] = {{0, 0, 90}, {3651, 0, 90}, {-1, 0, 90}, {1, 1, 1}, {3650, 1, 3650}, {30, 1, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    EXPECT_EQ(SetStatisticsDays(c.days), c.result);
    EXPECT_EQ(GetStatisticsDays(), c.after);
    EXPECT_EQ(StatisticsDaysKept(), c.after);
  }
  Restart();
  EXPECT_EQ(GetStatisticsDays(), 30);
  EXPECT_EQ(StatisticsDaysKept(), 30);
}

}  // namespace
}  // namespace qm::test
