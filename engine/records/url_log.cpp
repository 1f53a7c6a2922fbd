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
#include <utility>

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

struct UrlLogState {  // all this unit keeps between calls
  SqliteDb db;        // the engine's connection: start-up and the reports
  // The queue: slots [head, tail) wait for the writer. tail is written by the producer only,
  // head by the writer only (after the batch's commit).
  QueuedRow rows[kUrlLogQueueRows];
  std::atomic<uint64_t> head{0};
  std::atomic<uint64_t> tail{0};
  std::atomic<bool> queueOpen{false};    // LogUrl queues rows (a writer runs)
  std::atomic<bool> waitForRoom{false};  // a full queue holds the producer (SetUrlLogWaits)
  uint64_t lostInRun = 0;                // producer: rows lost since the queue was last full
  std::atomic<int64_t> lost{0};
  // The writer.
  std::thread writer;
  SqliteDb writerDb;
  SqliteStatement insert;  // the writer's, prepared once
  SqliteStatement insertBlock;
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

bool Exec(SqliteDb& db, const char* sql) noexcept {
  const int rc = db.Exec(sql);
  if (rc != SQLITE_OK) Trace("url log: %s: %s\n", sql, db.ErrorText());
  return rc == SQLITE_OK;
}

// 1 the table exists, 0 it does not, -1 the database cannot be read.
int TableExists() noexcept {
  SqliteStatement statement;
  if (statement.Prepare(g_log.db, kTableExists) != SQLITE_OK) return -1;
  if (statement.Step() != SQLITE_ROW) return -1;
  return statement.ColumnInt(0) > 0 ? 1 : 0;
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

// Ends the writer's transaction: committed when `rc` is SQLITE_OK, else rolled back (when the
// transaction goes out of scope).
int Commit(SqliteWriteTransaction& transaction, int rc) noexcept {
  if (rc == SQLITE_OK) rc = transaction.Commit();
  if (rc == SQLITE_OK) StatisticsCommitted();
  return rc;
}

// Binds one queued row to its insert and runs it. SQLITE_OK when inserted.
int InsertRow(const QueuedRow& row, const char* address) noexcept {
  const bool block = row.table == RowTable::kBlocks;
  SqliteStatement& insert = block ? g_log.insertBlock : g_log.insert;
  int rc = SQLITE_OK;
  if (block) {
    if ((rc = insert.Bind(1, row.seconds)) == SQLITE_OK &&
        (rc = insert.BindUncopied(2, address)) == SQLITE_OK &&
        (rc = insert.BindUncopied(3, row.url)) == SQLITE_OK &&
        (rc = insert.BindUncopied(4, row.reason)) == SQLITE_OK) {
      rc = insert.Step();
    }
    AddBlockToStatistics(row.seconds, address, row.url, row.reason);
  } else if ((rc = insert.Bind(1, row.type)) == SQLITE_OK &&
             (rc = insert.Bind(2, row.seconds)) == SQLITE_OK &&
             (rc = insert.BindUncopied(3, address)) == SQLITE_OK &&
             (rc = insert.BindUncopied(4, row.url)) == SQLITE_OK) {
    rc = insert.Step();
  }
  rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
  insert.Reset();
  insert.ClearBindings();  // the texts bound were not copied
  return rc;
}

// Inserts rows [first, first + count) in one transaction, with their statistics. SQLITE_OK when
// committed.
int WriteBatch(uint64_t first, int count) noexcept {
  SqliteWriteTransaction transaction(g_log.writerDb);
  int rc = transaction.BeginResult();
  if (rc != SQLITE_OK) return rc;
  BeginStatisticsBatch();
  for (int i = 0; i < count && rc == SQLITE_OK; ++i) {
    const QueuedRow& row = g_log.rows[(first + static_cast<uint64_t>(i)) % kUrlLogQueueRows];
    char address[kAddressTextCapacity] = "0.0.0.0";
    if (row.addressLength != 0) {
      FormatAddress(row.address, row.addressLength, address, sizeof address);
    }
    rc = InsertRow(row, address);
  }
  if (rc == SQLITE_OK) {
    rc = WriteStatistics(g_log.writerDb, static_cast<int64_t>(std::time(nullptr)),
                         StatisticsDaysKept());
  }
  return Commit(transaction, rc);
}

// The statistics alone (requests counted, a prune due) when no row is queued.
int WriteStatisticsAlone() noexcept {
  SqliteWriteTransaction transaction(g_log.writerDb);
  int rc = transaction.BeginResult();
  if (rc != SQLITE_OK) return rc;
  BeginStatisticsBatch();
  rc = WriteStatistics(g_log.writerDb, static_cast<int64_t>(std::time(nullptr)),
                       StatisticsDaysKept());
  return Commit(transaction, rc);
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
      Trace("url log: %d rows refused: %s\n", count, SqliteErrorText(rc));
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
      std::snprintf(text, sizeof text, "Unable to write to the URL log: %s%s", SqliteErrorText(rc),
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
                  SqliteErrorText(rc), static_cast<unsigned long long>(left));
    PostMessageLocked(text);
    g_log.head.store(g_log.tail.load(std::memory_order_relaxed), std::memory_order_release);
    return;
  }
}

// Opens the writer's own connection and starts it. False (nothing started) when SQLite refuses.
bool StartWriter(const std::string& path) noexcept {
  SqliteDb db;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  if (db.Open(path, flags) != SQLITE_OK) return false;
  db.SetBusyTimeout(kWriterBusyMs);
  Exec(db, "PRAGMA synchronous=NORMAL");
  // A checkpoint (which flushes to disk) every 8192 pages instead of every 1000.
  Exec(db, "PRAGMA wal_autocheckpoint=8192");
  SqliteStatement insert;
  SqliteStatement insertBlock;
  if (insert.Prepare(db, kInsert) != SQLITE_OK ||
      insertBlock.Prepare(db, kInsertBlock) != SQLITE_OK) {
    return false;
  }
  // Without its tables the statistics are not kept; the log goes on.
  if (const int rc = OpenStatistics(db); rc != SQLITE_OK) {
    Trace("url log: statistics not kept: %s\n", SqliteErrorText(rc));
  }
  g_log.insert = std::move(insert);
  g_log.insertBlock = std::move(insertBlock);
  g_log.writerDb = std::move(db);
  g_log.stop = false;
  g_log.flushAsked = false;
  g_log.failing = false;
  try {
    g_log.writer = std::thread(WriterLoop);
  } catch (...) {
    CloseStatistics();
    g_log.insert.Finalize();
    g_log.insertBlock.Finalize();
    g_log.writerDb.Close();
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
  g_log.insert.Finalize();
  g_log.insertBlock.Finalize();
  g_log.writerDb.Close();
}

UrlLogState::~UrlLogState() { StopWriter(); }

}  // namespace

void OpenUrlLog() noexcept {
  CloseUrlLog();
  const std::string& path = Workspace().urlLogFile;
  CreatePrivateFile(path);
  // The log is never opened through a symbolic link.
  const int rc =
      g_log.db.Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW);
  if (rc == SQLITE_OK) g_log.db.SetBusyTimeout(2000);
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

// Holds the producer, whose next row would go at `tail`, until the writer has freed a slot.
// True once there is room; false when the writer has failed kStopAttempts attempts in a row
// without freeing one (a database locked for good: the row is then shed as in the service).
bool WaitForRoom(uint64_t tail) noexcept {
  std::unique_lock<std::mutex> lock(g_log.mutex);
  int failedAttempts = 0;
  for (;;) {
    if (tail - g_log.head.load(std::memory_order_acquire) <
        static_cast<uint64_t>(kUrlLogQueueRows)) {
      return true;
    }
    if (!g_log.queueOpen.load(std::memory_order_relaxed) || failedAttempts >= kStopAttempts) {
      return false;
    }
    const uint64_t ended = g_log.attemptsEnded;
    g_log.flushAsked = true;
    g_log.wake.notify_one();
    g_log.progress.wait_for(lock, std::chrono::seconds(1),
                            [ended] { return g_log.attemptsEnded != ended; });
    if (g_log.attemptsEnded != ended && g_log.failing) ++failedAttempts;
  }
}

// The next free slot of the queue, or nullptr (the row is counted as lost) when it is full or
// closed. Publish hands the filled slot to the writer.
QueuedRow* ClaimRow() noexcept {
  if (!g_log.queueOpen.load(std::memory_order_relaxed)) return nullptr;
  if (g_log.messageWaiting.load(std::memory_order_relaxed)) ShowWaitingMessages();
  const uint64_t tail = g_log.tail.load(std::memory_order_relaxed);
  const uint64_t queued = tail - g_log.head.load(std::memory_order_acquire);
  if (queued >= static_cast<uint64_t>(kUrlLogQueueRows) &&
      (!g_log.waitForRoom.load(std::memory_order_relaxed) || !WaitForRoom(tail))) {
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

void SetUrlLogWaits(bool wait) noexcept {
  g_log.waitForRoom.store(wait, std::memory_order_relaxed);
}

int64_t UrlLogRowsLost() noexcept { return g_log.lost.load(std::memory_order_relaxed); }

std::string GetLog(int /*type*/, int /*pageNumber*/) noexcept { return std::string(); }

SqliteDb* UrlLogDatabase() noexcept { return g_log.db.IsOpen() ? &g_log.db : nullptr; }

SqliteDb OpenUrlLogReader(const std::string& path) noexcept {
  SqliteDb db;
  if (db.Open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX) ==
      SQLITE_OK) {
    db.SetBusyTimeout(2000);
  }
  return db;
}

void CloseUrlLog() noexcept {
  StopWriter();
  ShowWaitingMessages();
  g_log.head.store(0, std::memory_order_relaxed);
  g_log.tail.store(0, std::memory_order_relaxed);
  g_log.lost.store(0, std::memory_order_relaxed);
  g_log.failing = false;
  if (const int rc = g_log.db.Close(); rc != SQLITE_OK) {
    Trace("url log: close failed: %s\n", SqliteErrorText(rc));
  }
}

}  // namespace qm
