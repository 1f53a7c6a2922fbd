// url_log.h: the URL log database: one row per requested or blocked URL, and the table of
// blocks: one row per blocked conversation with its reason.
//
// One SQLite file (`url_file` in the workspace) with the tables
//   create table urllog (`type` INTEGER, `time` DATETIME, `ipaddress` TEXT, `url` TEXT)
//   create table blocks (`time` INTEGER, `client` TEXT, `name` TEXT, `reason` TEXT)
// opened in WAL mode with synchronous=NORMAL: committed rows survive a crash of the engine.
//
// The packet path never calls SQLite. LogUrl copies the row into a fixed slot of a bounded
// queue; a writer thread of this unit, with a connection of its own, inserts what is queued in
// one transaction per batch, at least every kUrlLogWriterPeriodMs. While the database cannot be
// written (locked by another process, disk full) rows wait in the queue; when the queue is full,
// further rows are counted as lost (GetStatus shows the count) and one message per run of losses
// gives their number, unless the host has the producer wait for room (SetUrlLogWaits).
#pragma once

#include <cstdint>
#include <string>

#include "engine/records/sqlite_db.h"

namespace qm {

inline constexpr int kUrlLogQueueRows = 8192;      // rows that can wait for the writer
inline constexpr int kUrlLogUrlCapacity = 256;     // a queued URL keeps 255 bytes and a NUL
inline constexpr int kUrlLogWriterPeriodMs = 100;  // the writer's longest sleep between batches

inline constexpr int kBlockReasonCapacity = 80;  // a queued block's reason keeps 79 bytes
// Every blocked conversation once: its time (Unix seconds), the client's address, the name it
// asked for (or the URL, when it has no name) and why: "block list", "category NAME",
// "name score", "default action", "content", "p2p" (more may come).
inline constexpr const char* kBlocksCreate =
    "create table if not exists blocks (`time` INTEGER, `client` TEXT, `name` TEXT, "
    "`reason` TEXT)";
inline constexpr const char* kUrlLogCreate =
    "create table urllog (`type` INTEGER, `time` DATETIME, `ipaddress` TEXT, `url` TEXT)";

// Start-up step. Opens (creating if absent, mode 0600) the database; the table of blocks is created
// when missing. When the table urllog is missing it is created and a domain list without a file
// gets an empty one (lists with files are kept as they are). Then the domain lists are loaded into
// the domain map and the start page "<url_file>_home.html" is written. Failures go to the host's
// message sink: "Error: Unable to open DB File" (no connection; the domain lists are still loaded
// from their files, the start page is not written) and "Unable to create table".
// Starts the writer thread when the table can be written.
// Caller holds EngineLock.
void OpenUrlLog() noexcept;

// Queues one row: `type` 0 requested, 1 blocked; `url` NUL-terminated, stored unchanged as a
// bound value (its first kUrlLogUrlCapacity - 1 bytes); `length` is not used; `sourceAddress`
// the raw address bytes of the packet under analysis, `addressLength` of them: 4 stored in dotted
// decimal, 16 in the recommended IPv6 text form ("2001:db8::7"; see FormatAddress). The row's
// time is the wall-clock second of this call. Allocates nothing and makes no system call, except
// to show a waiting message (at most one per run of failures or losses).
// Where the writer cannot insert: a locked database or a full disk keeps the rows queued (shown
// once per run of failures as "Unable to write to the URL log: CAUSE; rows wait in the queue");
// any other failure (a damaged database) loses the batch, shown once per run of failures as
// "Unable to write to the URL log: CAUSE". A row that finds the queue full is lost and counted;
// when the queue takes rows again (or at CloseUrlLog) "The URL log queue was full: N rows were
// lost" is shown once for that run. Nothing is queued while the log is not open.
// Caller holds EngineLock (the queue has one producer at a time).
void LogUrl(const char* url, int length, int type, const uint8_t* sourceAddress,
            int addressLength = 4) noexcept;

// Queues one row of the table of blocks, as LogUrl queues its rows (same queue, same writer,
// same rules for losses). Caller holds EngineLock.
void LogBlock(const char* name, const char* reason, const uint8_t* clientAddress,
              int addressLength = 4) noexcept;

// Waits until every row queued before this call is in the database (and the requests counted
// before it in the statistics), or until one attempt of the writer begun after this call has
// failed (a locked database: at most about two writer periods and busy timeouts); then shows any
// waiting message. Reports, exports and pages call it before
// they read, so they see every row logged before them.
// Needs no lock: rows queued by LogUrl calls that returned before this one are waited for. Not
// to be called while OpenUrlLog or CloseUrlLog runs (they are start-up steps).
void FlushUrlLog() noexcept;

// How the producer meets a full queue. false (the default, the live service): the row is shed
// and counted, as LogUrl says, so that the packet path never waits on the disk. true (a replay,
// which has all the time it needs): LogUrl and LogBlock wait, holding the caller's lock, until
// the writer has made room; only a writer that fails again and again (a database locked for
// seconds) lets rows be shed then. Kept across OpenUrlLog and CloseUrlLog.
void SetUrlLogWaits(bool wait) noexcept;

// Rows lost since the log was opened: queue full, refused by a damaged database, or still
// unwritten when CloseUrlLog gave up on a locked database.
int64_t UrlLogRowsLost() noexcept;

// Reads no records from the engine's own database file: always the empty text.
std::string GetLog(int type, int pageNumber) noexcept;

// The open connection for the reports, or nullptr when the database failed to open.
SqliteDb* UrlLogDatabase() noexcept;

// A read-only connection of the caller's own to the log at `path` (never through a symbolic
// link), for a report that reads without the EngineLock: in WAL mode its read transaction sees
// the rows committed before it began while the writer goes on. Not open (IsOpen false) when it
// cannot be opened; closed when it goes out of scope.
SqliteDb OpenUrlLogReader(const std::string& path) noexcept;

// Stops the writer once it has written what is queued (giving up after about 2 s of a locked
// database or full disk, the rest counted as lost), shows any waiting message, and closes both
// connections (tests, and a second start-up before it reopens). At process exit the writer is
// stopped the same way.
void CloseUrlLog() noexcept;

}  // namespace qm
