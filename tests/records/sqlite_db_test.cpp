// sqlite_db_test.cpp: what the SQLite layer itself promises beyond the stores that use it: values
// of every type come back as bound, a write transaction not committed leaves nothing behind, a
// locked database is reported after the busy timeout, and failures carry their text.
#include "engine/records/sqlite_db.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/common/test_workspace.h"

namespace qm::test {
namespace {

class SqliteDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(db_.Open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), SQLITE_OK);
    ASSERT_EQ(db_.Exec("PRAGMA journal_mode=WAL"), SQLITE_OK);
    ASSERT_EQ(db_.Exec("create table t (v)"), SQLITE_OK);
  }

  int64_t Count() {
    SqliteStatement count;
    EXPECT_EQ(count.Prepare(db_, "select count(*) from t"), SQLITE_OK);
    EXPECT_EQ(count.Step(), SQLITE_ROW);
    return count.ColumnInt64(0);
  }

  TempDir dir_;
  std::string path_ = dir_.str() + "/test.db";
  SqliteDb db_;
};

TEST_F(SqliteDbTest, ValuesOfEveryTypeComeBackAsBound) {
  SqliteStatement insert;
  ASSERT_EQ(insert.Prepare(db_, "insert into t values (?1)"), SQLITE_OK);
  const char blob[] = {'a', '\0', 'b'};
  const std::string withNul("x\0y", 3);
  const auto put = [&](auto bind) {
    ASSERT_EQ(bind(), SQLITE_OK);
    ASSERT_EQ(insert.Step(), SQLITE_DONE);
    insert.Reset();
    insert.ClearBindings();
  };
  put([&] { return insert.Bind(1, -7); });
  put([&] { return insert.Bind(1, int64_t{1} << 40); });
  put([&] { return insert.Bind(1, 2.5); });
  put([&] { return insert.Bind(1, "text"); });
  put([&] { return insert.Bind(1, std::string_view(withNul)); });
  put([&] { return insert.Bind(1, std::string_view()); });  // the empty text, not NULL
  put([&] { return insert.BindBlob(1, blob, sizeof blob); });
  put([&] { return insert.BindNull(1); });
  put([&] { return insert.Bind(1, static_cast<const char*>(nullptr)); });

  SqliteStatement select;
  ASSERT_EQ(select.Prepare(db_, "select v, typeof(v) from t order by rowid"), SQLITE_OK);
  const char* const types[] = {"integer", "integer", "real", "text", "text",
                               "text",    "blob",    "null", "null"};
  for (const char* type : types) {
    ASSERT_EQ(select.Step(), SQLITE_ROW);
    EXPECT_STREQ(select.ColumnText(1), type);
  }
  EXPECT_EQ(select.Step(), SQLITE_DONE);
  ASSERT_EQ(select.Reset(), SQLITE_OK);
  ASSERT_EQ(select.Step(), SQLITE_ROW);  // the same rows again after a reset
  EXPECT_EQ(select.ColumnInt(0), -7);
  select.Step();
  EXPECT_EQ(select.ColumnInt64(0), int64_t{1} << 40);
  select.Step();
  EXPECT_EQ(select.ColumnDouble(0), 2.5);
  select.Step();
  EXPECT_EQ(select.ColumnString(0), "text");
  select.Step();
  EXPECT_EQ(select.ColumnString(0), withNul);
  select.Step();
  EXPECT_FALSE(select.ColumnIsNull(0));
  select.Step();
  ASSERT_EQ(select.ColumnBytes(0), sizeof blob);
  EXPECT_EQ(std::memcmp(select.ColumnBlob(0), blob, sizeof blob), 0);
  for (int i = 0; i < 2; ++i) {
    select.Step();
    EXPECT_TRUE(select.ColumnIsNull(0));
    EXPECT_EQ(select.ColumnText(0), nullptr);
    EXPECT_EQ(select.ColumnString(0), "");
  }
}

TEST_F(SqliteDbTest, WriteTransactionNotCommittedIsRolledBack) {
  {
    SqliteWriteTransaction transaction(db_);
    ASSERT_EQ(transaction.BeginResult(), SQLITE_OK);
    ASSERT_EQ(db_.Exec("insert into t values (1)"), SQLITE_OK);
  }  // no commit: a failed batch must leave nothing
  EXPECT_FALSE(db_.InTransaction());
  EXPECT_EQ(Count(), 0);
  {
    SqliteWriteTransaction transaction(db_);
    ASSERT_EQ(db_.Exec("insert into t values (1)"), SQLITE_OK);
    ASSERT_EQ(transaction.Commit(), SQLITE_OK);
  }
  EXPECT_EQ(Count(), 1);
}

// Another connection holds the write lock: beginning waits the busy timeout and says so.
TEST_F(SqliteDbTest, LockedDatabaseIsReportedAsBusy) {
  SqliteDb other;
  ASSERT_EQ(other.Open(path_, SQLITE_OPEN_READWRITE), SQLITE_OK);
  SqliteWriteTransaction holder(other);
  ASSERT_EQ(holder.BeginResult(), SQLITE_OK);
  ASSERT_EQ(db_.SetBusyTimeout(20), SQLITE_OK);
  {
    SqliteWriteTransaction transaction(db_);
    EXPECT_EQ(transaction.BeginResult(), SQLITE_BUSY);
    EXPECT_EQ(transaction.Commit(), SQLITE_BUSY);  // nothing was begun, nothing is committed
    EXPECT_STREQ(db_.ErrorText(), "database is locked");
  }
  EXPECT_FALSE(db_.InTransaction());
  // A reader still sees the last commit in WAL mode, and a read transaction ends by itself.
  {
    const SqliteReadTransaction read(&db_);
    EXPECT_EQ(read.BeginResult(), SQLITE_OK);
    EXPECT_EQ(Count(), 0);
  }
  EXPECT_FALSE(db_.InTransaction());
}

TEST_F(SqliteDbTest, FailuresCarryTheirText) {
  SqliteStatement bad;
  EXPECT_EQ(bad.Prepare(db_, "select * from missing"), SQLITE_ERROR);
  EXPECT_FALSE(bad.IsPrepared());
  EXPECT_STREQ(db_.ErrorText(), "no such table: missing");
  EXPECT_EQ(bad.Step(), SQLITE_MISUSE);  // never prepared: refused, no crash

  SqliteDb missing;
  EXPECT_EQ(missing.Open(dir_.str() + "/absent/x.db", SQLITE_OPEN_READWRITE), SQLITE_CANTOPEN);
  EXPECT_FALSE(missing.IsOpen());
  EXPECT_EQ(missing.ErrorCode(), SQLITE_CANTOPEN);
  EXPECT_STREQ(missing.ErrorText(), SqliteErrorText(SQLITE_CANTOPEN));
  EXPECT_EQ(missing.Exec("select 1"), SQLITE_MISUSE);
  SqliteStatement none;
  EXPECT_EQ(none.Prepare(missing, "select 1"), SQLITE_MISUSE);
  const SqliteReadTransaction read(nullptr);
  EXPECT_NE(read.BeginResult(), SQLITE_OK);
}

}  // namespace
}  // namespace qm::test
