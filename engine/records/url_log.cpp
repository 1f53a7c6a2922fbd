// url_log.cpp: the URL log database connection, its start-up step, the row queue of the packet
// path and the writer thread that empties it into SQLite.
//
// Why a queue: an insert costs tens of microseconds and, with the database locked by another
// process, waits for the busy timeout; the packet path held the EngineLock all that time. Now
// LogUrl only copies the row into a fixed slot (single producer under the EngineLock, single
// consumer: the writer), and the writer frees the slots of a batch only after its commit, so a
// failed batch is retried whole and rows are never written twice.
#include "engine/records/url_log.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "engine/records/domain_list.h"
#include "engine/records/settings_store.h"
#include "engine/records/statistics.h"
#include "engine/support/address_text.h"
#include "engine/support/messages.h"
#include "engine/support/resident_memory.h"
#include "engine/support/trace.h"
#include "engine/support/workspace.h"
#include "interface/report_pages.h"
namespace qm {
namespace {

constexpr const char* kInsert =
    "insert into urllog (`type`,`time`,`ipaddress`, `url`) "
    "values(?1,datetime(?2,'unixepoch','localtime'),?3,?4)";
constexpr const char* kInsertBlock =
    "insert into blocks (`time`, `client`, `name`, `reason`) values(?1,?2,?3,?4)";
constexpr const char* kTableExists =
    "select count(*) from sqlite_master where type='table' and name='urllog'";
constexpr int kBatchRows = 1024;    // rows per transaction
constexpr int kWriterBusyMs = 100;  // the writer's wait for another process's lock
constexpr int kStopAttempts = 20;   // a stop gives a locked database about 2 s
constexpr int kMessageSlots = 4;
constexpr int kMessageBytes = 160;

enum class RowTable : uint8_t { kUrlLog = 0, kBlocks = 1 };

struct QueuedRow {  // one fixed slot; filled by LogUrl or LogBlock, read by the writer
  int64_t seconds;  // wall-clock second of the call
  int32_t type;
  RowTable table;
  uint8_t addressLength;  // 0 (none), 4 or 16
  uint8_t address[16];
  char url[kUrlLogUrlCapacity];       // NUL-terminated; a block's name
  char reason[kBlockReasonCapacity];  // a block's reason, NUL-terminated
};

struct UrlLogState {      // all this unit keeps between calls
  sqlite3* db = nullptr;  // the engine's connection: start-up and the reports
  // The queue: slots [head, tail) wait for the writer. tail is written by the producer only,
  // head by the writer only (after the batch's commit).
  QueuedRow rows[kUrlLogQueueRows];
  std::atomic<uint64_t> head{0};
  std::atomic<uint64_t> tail{0};
  std::atomic<bool> queueOpen{false};  // LogUrl queues rows (a writer runs)
  uint64_t lostInRun = 0;              // producer: rows lost since the queue was last full
  std::atomic<int64_t> lost{0};
  // The writer.
  std::thread writer;
  sqlite3* writerDb = nullptr;
  sqlite3_stmt* insert = nullptr;  // the writer's, prepared once
  sqlite3_stmt* insertBlock = nullptr;
  std::mutex mutex;                  // guards what follows; never held across SQLite
  std::condition_variable wake;      // to the writer: stop or flush asked
  std::condition_variable progress;  // from the writer: an attempt ended
  bool stop = false;
  bool flushAsked = false;
  uint64_t attemptsStarted = 0;
  uint64_t attemptsEnded = 0;
  bool failing = false;  // the latest attempt failed (shown once per run)
  // Messages waiting for a thread that may call the host's sink (never the writer).
  char messages[kMessageSlots][kMessageBytes]{};
  int messageCount = 0;
  std::atomic<bool> messageWaiting{false};

  ~UrlLogState();  // process exit: the writer finishes as at a stop
};
UrlLogState g_log;

bool Exec(sqlite3* db, const char* sql) noexcept {
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
  if (rc != SQLITE_OK) Trace("url log: %s: %s\n", sql, error != nullptr ? error : "?");
  sqlite3_free(error);
  return rc == SQLITE_OK;
}

// 1 the table exists, 0 it does not, -1 the database cannot be read.
int TableExists() noexcept {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(g_log.db, kTableExists, -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return -1;
  }
  int result = -1;
  if (sqlite3_step(statement) == SQLITE_ROW) result = sqlite3_column_int(statement, 0) > 0 ? 1 : 0;
  sqlite3_finalize(statement);
  return result;
}

// Creates the database file with mode 0600 (and narrows an existing one to it) before SQLite
// opens it; SQLite gives its WAL and shared-memory files the mode of the database file.
void CreatePrivateFile(const std::string& path) noexcept {
  const int fd = OpenEngineFile(path, O_RDWR | O_CREAT, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  ::close(fd);
}

// Adds one message for the next ShowWaitingMessages. Caller holds g_log.mutex.
void PostMessageLocked(const char* text) noexcept {
  if (g_log.messageCount == kMessageSlots) return;  // the earlier ones already say it
  std::snprintf(g_log.messages[g_log.messageCount++], kMessageBytes, "%s", text);
  g_log.messageWaiting.store(true, std::memory_order_release);
}

// The end of a run of rows lost to a full queue. Caller is the producer (or the writer stopped).
void PostLostRun() noexcept {
  char text[kMessageBytes];
  std::snprintf(text, sizeof text, "The URL log queue was full: %llu rows were lost",
                static_cast<unsigned long long>(g_log.lostInRun));
  g_log.lostInRun = 0;
  const std::lock_guard<std::mutex> lock(g_log.mutex);
  PostMessageLocked(text);
}

// Hands waiting messages to the host's sink, on the calling thread.
void ShowWaitingMessages() noexcept {
  if (!g_log.messageWaiting.load(std::memory_order_acquire)) return;
  char texts[kMessageSlots][kMessageBytes];
  int count = 0;
  {
    const std::lock_guard<std::mutex> lock(g_log.mutex);
    count = g_log.messageCount;
    std::memcpy(texts, g_log.messages, sizeof texts);
    g_log.messageCount = 0;
    g_log.messageWaiting.store(false, std::memory_order_relaxed);
  }
  for (int i = 0; i < count; ++i) {
    try {
      ShowMessage(texts[i]);
    } catch (...) {
    }
  }
}

// A locked database or a full disk may clear; rows wait for it. Anything else (a damaged
// database, a read-only file) will not, and the batch is given up.
bool WorthRetrying(int rc) noexcept {
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
      return true;
    default:
      return false;
  }
}

// Ends the writer's transaction: committed when `rc` is SQLITE_OK, else rolled back.
int Commit(sqlite3* db, int rc) noexcept {
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    StatisticsCommitted();
  } else if (sqlite3_get_autocommit(db) == 0) {
    sqlite3_exec(db, "rollback", nullptr, nullptr, nullptr);
  }
  return rc;
}

// Inserts rows [first, first + count) in one transaction, with their statistics. SQLITE_OK when
// committed.
int WriteBatch(uint64_t first, int count) noexcept {
  sqlite3* db = g_log.writerDb;
  int rc = sqlite3_exec(db, "begin immediate", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  BeginStatisticsBatch();
  for (int i = 0; i < count && rc == SQLITE_OK; ++i) {
    const QueuedRow& row = g_log.rows[(first + static_cast<uint64_t>(i)) % kUrlLogQueueRows];
    char address[kAddressTextCapacity] = "0.0.0.0";
    if (row.addressLength != 0) {
      FormatAddress(row.address, row.addressLength, address, sizeof address);
    }
    const bool block = row.table == RowTable::kBlocks;
    sqlite3_stmt* insert = block ? g_log.insertBlock : g_log.insert;
    if (block) {
      if ((rc = sqlite3_bind_int64(insert, 1, row.seconds)) == SQLITE_OK &&
          (rc = sqlite3_bind_text(insert, 2, address, -1, SQLITE_STATIC)) == SQLITE_OK &&
          (rc = sqlite3_bind_text(insert, 3, row.url, -1, SQLITE_STATIC)) == SQLITE_OK &&
          (rc = sqlite3_bind_text(insert, 4, row.reason, -1, SQLITE_STATIC)) == SQLITE_OK) {
        rc = sqlite3_step(insert);
      }
      AddBlockToStatistics(row.seconds, address, row.url, row.reason);
    } else if ((rc = sqlite3_bind_int(insert, 1, row.type)) == SQLITE_OK &&
               (rc = sqlite3_bind_int64(insert, 2, row.seconds)) == SQLITE_OK &&
               (rc = sqlite3_bind_text(insert, 3, address, -1, SQLITE_STATIC)) == SQLITE_OK &&
               (rc = sqlite3_bind_text(insert, 4, row.url, -1, SQLITE_STATIC)) == SQLITE_OK) {
      rc = sqlite3_step(insert);
    }
    rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
    sqlite3_reset(insert);
    sqlite3_clear_bindings(insert);
  }
  if (rc == SQLITE_OK) {
    rc = WriteStatistics(db, static_cast<int64_t>(std::time(nullptr)), StatisticsDaysKept());
  }
  return Commit(db, rc);
}

// The statistics alone (requests counted, a prune due) when no row is queued.
int WriteStatisticsAlone() noexcept {
  sqlite3* db = g_log.writerDb;
  int rc = sqlite3_exec(db, "begin immediate", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  BeginStatisticsBatch();
  rc = WriteStatistics(db, static_cast<int64_t>(std::time(nullptr)), StatisticsDaysKept());
  return Commit(db, rc);
}

// One attempt: writes everything queued now, batch by batch. SQLITE_OK when the queue was
// emptied; otherwise the failure that stopped it (rows that may succeed later stay queued).
int WriteQueued() noexcept {
  for (;;) {
    const uint64_t head = g_log.head.load(std::memory_order_relaxed);
    const uint64_t tail = g_log.tail.load(std::memory_order_acquire);
    if (head == tail) {
      const bool waiting =
          StatisticsWaiting(static_cast<int64_t>(std::time(nullptr)), StatisticsDaysKept());
      return waiting ? WriteStatisticsAlone() : SQLITE_OK;
    }
    const int count = tail - head < kBatchRows ? static_cast<int>(tail - head) : kBatchRows;
    const int rc = WriteBatch(head, count);
    if (rc != SQLITE_OK && WorthRetrying(rc)) return rc;
    if (rc != SQLITE_OK) {
      Trace("url log: %d rows refused: %s\n", count, sqlite3_errstr(rc));
      g_log.lost.fetch_add(count, std::memory_order_relaxed);
    }
    g_log.head.store(head + static_cast<uint64_t>(count), std::memory_order_release);
    if (rc != SQLITE_OK) return rc;
  }
}

void WriterLoop() noexcept {
  std::unique_lock<std::mutex> lock(g_log.mutex);
  int stopAttempts = 0;
  for (;;) {
    g_log.wake.wait_for(lock, std::chrono::milliseconds(kUrlLogWriterPeriodMs),
                        [] { return g_log.stop || g_log.flushAsked; });
    g_log.flushAsked = false;
    const bool stopping = g_log.stop;
    ++g_log.attemptsStarted;
    lock.unlock();
    const int rc = WriteQueued();
    lock.lock();
    if (rc == SQLITE_OK) {
      g_log.failing = false;
    } else if (!g_log.failing) {
      g_log.failing = true;  // once per run of failures
      char text[kMessageBytes];
      std::snprintf(text, sizeof text, "Unable to write to the URL log: %s%s", sqlite3_errstr(rc),
                    WorthRetrying(rc) ? "; rows wait in the queue" : "");
      PostMessageLocked(text);
    }
    ++g_log.attemptsEnded;
    g_log.progress.notify_all();
    if (!stopping) continue;
    const uint64_t left =
        g_log.tail.load(std::memory_order_acquire) - g_log.head.load(std::memory_order_relaxed);
    if (left == 0) return;
    if (++stopAttempts < kStopAttempts) {
      g_log.flushAsked = true;  // no sleep between the last tries
      continue;
    }
    g_log.lost.fetch_add(static_cast<int64_t>(left), std::memory_order_relaxed);
    char text[kMessageBytes];
    std::snprintf(text, sizeof text, "The URL log was closed unwritten (%s): %llu rows were lost",
                  sqlite3_errstr(rc), static_cast<unsigned long long>(left));
    PostMessageLocked(text);
    g_log.head.store(g_log.tail.load(std::memory_order_relaxed), std::memory_order_release);
    return;
  }
}

// Opens the writer's own connection and starts it. False (nothing started) when SQLite refuses.
bool StartWriter(const std::string& path) noexcept {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, kWriterBusyMs);
  Exec(db, "PRAGMA synchronous=NORMAL");
  // A checkpoint (which flushes to disk) every 8192 pages instead of every 1000.
  Exec(db, "PRAGMA wal_autocheckpoint=8192");
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* insertBlock = nullptr;
  if (sqlite3_prepare_v2(db, kInsert, -1, &insert, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, kInsertBlock, -1, &insertBlock, nullptr) != SQLITE_OK) {
    sqlite3_finalize(insert);
    sqlite3_finalize(insertBlock);
    sqlite3_close(db);
    return false;
  }
  // Without its tables the statistics are not kept; the log goes on.
  if (const int rc = OpenStatistics(db); rc != SQLITE_OK) {
    Trace("url log: statistics not kept: %s\n", sqlite3_errstr(rc));
  }
  g_log.writerDb = db;
  g_log.insert = insert;
  g_log.insertBlock = insertBlock;
  g_log.stop = false;
  g_log.flushAsked = false;
  g_log.failing = false;
  try {
    g_log.writer = std::thread(WriterLoop);
  } catch (...) {
    CloseStatistics();
    sqlite3_finalize(insert);
    sqlite3_finalize(insertBlock);
    sqlite3_close(db);
    g_log.writerDb = nullptr;
    g_log.insert = nullptr;
    g_log.insertBlock = nullptr;
    return false;
  }
  g_log.queueOpen = true;
  return true;
}

// Stops the writer after its last attempts and closes its connection.
void StopWriter() noexcept {
  g_log.queueOpen = false;
  if (g_log.writer.joinable()) {
    {
      const std::lock_guard<std::mutex> lock(g_log.mutex);
      g_log.stop = true;
    }
    g_log.wake.notify_one();
    g_log.writer.join();
  }
  if (g_log.lostInRun > 0) PostLostRun();
  CloseStatistics();
  sqlite3_finalize(g_log.insert);
  sqlite3_finalize(g_log.insertBlock);
  g_log.insert = nullptr;
  g_log.insertBlock = nullptr;
  if (g_log.writerDb != nullptr && sqlite3_close(g_log.writerDb) != SQLITE_OK) {
    sqlite3_close_v2(g_log.writerDb);
  }
  g_log.writerDb = nullptr;
}

UrlLogState::~UrlLogState() { StopWriter(); }

}  // namespace

void OpenUrlLog() noexcept {
  CloseUrlLog();
  const std::string& path = Workspace().urlLogFile;
  CreatePrivateFile(path);
  sqlite3* db = nullptr;
  // The log is never opened through a symbolic link.
  const int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
  g_log.db = db;
  if (rc == SQLITE_OK) sqlite3_busy_timeout(db, 2000);
  const int exists = rc == SQLITE_OK ? TableExists() : -1;
  if (exists < 0) {
    // Unopenable, or not a database at all. The domain lists are kept exactly as their files hold
    // them (never reset for a log that is only unreadable) and still loaded, so that domain
    // filtering goes on without the log.
    CloseUrlLog();
    ShowMessage("Error: Unable to open DB File");
    RebuildDomainMap();
    return;
  }
  Exec(g_log.db, "PRAGMA journal_mode=WAL");
  Exec(g_log.db, "PRAGMA synchronous=NORMAL");
  if (exists == 0) {
    // A new log gives each list a file when it has none, and leaves the files there as they
    // are: a log removed or lost must never take the administrator's lists with it.
    if (!Exec(g_log.db, kUrlLogCreate)) ShowMessage("Unable to create table");
    CreateDomainListIfMissing(0);
    CreateDomainListIfMissing(1);
  }
  if (!Exec(g_log.db, kBlocksCreate)) ShowMessage("Unable to create the table of blocks");
  // The queue's slots (about 3 MiB) are used in turn, each once per 8,192 rows: resident from
  // the start, they do not add to the service's memory a page at a time over hours.
  MakeResident(g_log.rows, sizeof g_log.rows);
  // Without the table (it could not be created) the writer cannot prepare its insert and rows
  // are not queued.
  StartWriter(path);
  RebuildDomainMap();
  WriteStartPage(CreateEngineFile(path + "_home.html"));
}

namespace {

// The next free slot of the queue, or nullptr (the row is counted as lost) when it is full or
// closed. Publish hands the filled slot to the writer.
QueuedRow* ClaimRow() noexcept {
  if (!g_log.queueOpen.load(std::memory_order_relaxed)) return nullptr;
  if (g_log.messageWaiting.load(std::memory_order_relaxed)) ShowWaitingMessages();
  const uint64_t tail = g_log.tail.load(std::memory_order_relaxed);
  const uint64_t queued = tail - g_log.head.load(std::memory_order_acquire);
  if (queued >= static_cast<uint64_t>(kUrlLogQueueRows)) {
    ++g_log.lostInRun;
    g_log.lost.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  if (g_log.lostInRun > 0) PostLostRun();  // the run of losses has ended
  QueuedRow& row = g_log.rows[tail % kUrlLogQueueRows];
  row.seconds = static_cast<int64_t>(std::time(nullptr));
  return &row;
}

void Publish() noexcept {
  const uint64_t tail = g_log.tail.load(std::memory_order_relaxed);
  const uint64_t queued = tail - g_log.head.load(std::memory_order_acquire);
  g_log.tail.store(tail + 1, std::memory_order_release);
  // Half full: the writer is woken rather than left to its period (rarely a system call).
  if (queued + 1 == kUrlLogQueueRows / 2) g_log.wake.notify_one();
}

void CopyText(char* to, size_t capacity, const char* text) noexcept {
  const char* from = text != nullptr ? text : "";
  const size_t n = ::strnlen(from, capacity - 1);
  std::memcpy(to, from, n);
  to[n] = '\0';
}

void CopyAddress(QueuedRow* row, const uint8_t* address, int length) noexcept {
  row->addressLength = 0;
  if (address == nullptr) return;
  row->addressLength = length == 16 ? 16 : 4;
  std::memcpy(row->address, address, row->addressLength);
}

}  // namespace

void LogUrl(const char* url, int /*length*/, int type, const uint8_t* sourceAddress,
            int addressLength) noexcept {
  QueuedRow* row = ClaimRow();
  if (row == nullptr) return;
  row->table = RowTable::kUrlLog;
  row->type = type;
  CopyAddress(row, sourceAddress, addressLength);
  CopyText(row->url, sizeof row->url, url);
  Publish();
}

void LogBlock(const char* name, const char* reason, const uint8_t* clientAddress,
              int addressLength) noexcept {
  QueuedRow* row = ClaimRow();
  if (row == nullptr) return;
  row->table = RowTable::kBlocks;
  row->type = 0;
  CopyAddress(row, clientAddress, addressLength);
  CopyText(row->url, sizeof row->url, name);
  CopyText(row->reason, sizeof row->reason, reason);
  Publish();
}

void FlushUrlLog() noexcept {
  if (g_log.queueOpen) {
    std::unique_lock<std::mutex> lock(g_log.mutex);
    const uint64_t target = g_log.tail.load(std::memory_order_acquire);
    // An attempt begun before this call may have missed the latest rows; the next one has not.
    const uint64_t after = g_log.attemptsStarted + 1;
    g_log.flushAsked = true;
    g_log.wake.notify_one();
    // Requests counted before this call are written by the next attempt as well.
    const bool counts = RequestCountsUnwritten();
    g_log.progress.wait(lock, [&] {
      return (g_log.head.load(std::memory_order_acquire) >= target && !counts) ||
             g_log.attemptsEnded >= after;
    });
  }
  ShowWaitingMessages();
}

int64_t UrlLogRowsLost() noexcept { return g_log.lost.load(std::memory_order_relaxed); }

std::string GetLog(int /*type*/, int /*pageNumber*/) noexcept { return std::string(); }

sqlite3* UrlLogDatabase() noexcept { return g_log.db; }

sqlite3* OpenUrlLogReader(const std::string& path) noexcept {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 2000);
  return db;
}

void CloseUrlLog() noexcept {
  StopWriter();
  ShowWaitingMessages();
  g_log.head.store(0, std::memory_order_relaxed);
  g_log.tail.store(0, std::memory_order_relaxed);
  g_log.lost.store(0, std::memory_order_relaxed);
  g_log.failing = false;
  if (g_log.db != nullptr && sqlite3_close(g_log.db) != SQLITE_OK) {
    Trace("url log: close failed: %s\n", sqlite3_errmsg(g_log.db));
    sqlite3_close_v2(g_log.db);
  }
  g_log.db = nullptr;
}

}  // namespace qm
