// statistics.h: counts of requests judged and of blocks, per hour and per day, kept in the URL log
// database beside the table of blocks, for the dashboard and `ctl stats`.
//
// The packet path only bumps a counter (CountRequest) or queues a block (LogBlock); the URL log's
// writer thread folds both into pre-aggregated tables inside its own transactions, so a read
// never scans the raw rows:
//   stats_requests (hour INTEGER, kind TEXT, count INTEGER)    requests judged per hour and kind
//   stats_blocks   (hour INTEGER, reason TEXT, count INTEGER)  blocks per hour and reason
//   stats_names    (day TEXT, name TEXT, count INTEGER)        blocks per local day and name
//   stats_clients  (day TEXT, client TEXT, count INTEGER)      blocks per local day and client
// `hour` is the Unix second the hour began; `day` the local date "YYYY-MM-DD". Rows older than
// the days kept (a setting, StatisticsDaysKept) are pruned by the writer once an hour, and the
// raw rows of the table of blocks with them.
#pragma once

#include <cstdint>
#include <string>

#include "engine/records/sqlite_db.h"

namespace qm {

// What a judged request was; DNS queries are counted by the DNS reader when it judges them.
enum class RequestKind : uint8_t { kHttp = 0, kHttps = 1, kQuic = 2, kDns = 3 };
inline constexpr int kRequestKinds = 4;
inline constexpr const char* kRequestKindNames[kRequestKinds] = {"http", "https", "quic", "dns"};

inline constexpr int kStatisticsReadDaysMax = 366;   // GetStatistics reads at most this many days
inline constexpr int kStatisticsTopRows = 10;        // names and clients GetStatistics lists
inline constexpr int kStatisticsReasonLines = 4096;  // reason lines of one answer, at most
inline constexpr int kBlocksPageMax = 500;           // rows of one GetBlocks answer, at most

// Counts one request judged. Allocates nothing, makes no system call, never blocks.
// Caller holds EngineLock (one producer at a time).
void CountRequest(RequestKind kind) noexcept;

// True when requests were counted that the writer has not committed yet. Any thread.
bool RequestCountsUnwritten() noexcept;

// Requests of `kind` counted since the start state (written or not).
uint64_t RequestsCounted(RequestKind kind) noexcept;

// --- The writer's side: called by the URL log's writer thread only. ---

// Creates the tables (when missing) on the writer's connection and prepares its statements.
// SQLITE_OK, or SQLite's failure (the statistics are then not kept; the log goes on).
int OpenStatistics(SqliteDb& db) noexcept;
// Finalises the statements (before the connection closes).
void CloseStatistics() noexcept;

// A batch of queued rows begins: blocks added since the last commit are forgotten (the batch is
// written again whole after a failure).
void BeginStatisticsBatch() noexcept;
// Adds one block of the batch: its time (Unix seconds), client address text, name and reason.
void AddBlockToStatistics(int64_t seconds, const char* client, const char* name,
                          const char* reason) noexcept;
// True when WriteStatistics has something to write at `nowSeconds` without any queued row:
// requests counted since the last commit, or a prune due (`keepDays` above 0, a new hour).
bool StatisticsWaiting(int64_t nowSeconds, int keepDays) noexcept;
// Inside the writer's open transaction: adds the batch's blocks and the requests counted since the
// last commit (to the hour of `nowSeconds`), and prunes what is older than `keepDays` local days
// (0: nothing pruned) when the hour has changed since the last prune. SQLITE_OK or the failure.
int WriteStatistics(SqliteDb& db, int64_t nowSeconds, int keepDays) noexcept;
// The transaction holding WriteStatistics's rows committed: they count as written.
void StatisticsCommitted() noexcept;

// --- Reads, on a connection of the caller's own (or any connection in tests). ---

// The statistics of the `days` local days ending with the day of `nowSeconds` (1..366, outside
// clamped), as lines (fields separated by one space; a reason, which may hold spaces, comes last):
//   day DATE HTTP HTTPS QUIC DNS BLOCKS   each day, oldest first; the last line is today
//   hour DATE HH HTTP HTTPS QUIC DNS BLOCKS   each of the last 24 hours, oldest first
//   reason DATE COUNT REASON              blocks of one reason on one day (days with blocks)
//   name COUNT NAME                       the 10 names blocked most over the days, most first
//   client COUNT CLIENT                   the 10 clients blocked most over the days, most first
// Every line ends with "\n". The empty text when `db` is nullptr or the tables cannot be read.
std::string ReadStatistics(SqliteDb* db, int days, int64_t nowSeconds) noexcept;

// Rows of the table of blocks, newest first, skipping `offset`, at most `count` (cut to 500):
// those whose name contains `name`, whose client contains `client` (plain substrings, empty: any)
// and whose reason is `reason` (empty: any). One line per row,
//   TIME<TAB>CLIENT<TAB>NAME<TAB>REASON
// TIME the local "YYYY-MM-DD HH:MM:SS"; control characters inside a value read as '?'.
std::string ReadBlocks(SqliteDb* db, int32_t offset, int count, const char* name,
                       const char* client, const char* reason) noexcept;

// --- Operations: both flush the URL log's queue first and read through a connection of their
// own, without EngineLock. ---
std::string GetStatistics(int days) noexcept;
std::string GetBlocks(int32_t offset, int count, const char* name, const char* client,
                      const char* reason) noexcept;

// Local date "YYYY-MM-DD" of a Unix second; and the Unix second at which that local day began.
std::string LocalDate(int64_t seconds) noexcept;
int64_t LocalDayStart(int64_t seconds) noexcept;

// Start state for tests: counters 0, nothing pending.
void StatisticsStartState() noexcept;

}  // namespace qm
