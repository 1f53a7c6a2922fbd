// url_log.h: the URL log database: one row per requested or blocked URL.
//
// One SQLite file (`url_file` in the workspace) with the table
//   create table urllog (`type` INTEGER, `time` DATETIME, `ipaddress` TEXT, `url` TEXT)
// opened in WAL mode with synchronous=NORMAL: an insert on the packet path does not wait for a
// disk flush, and committed rows survive a crash of the engine.
#pragma once

#include <cstdint>
#include <string>

struct sqlite3;

namespace qm {

inline constexpr const char* kUrlLogCreate =
    "create table urllog (`type` INTEGER, `time` DATETIME, `ipaddress` TEXT, `url` TEXT)";

// Start-up step. Opens (creating if absent, mode 0600) the database; when the table is missing it
// is created and both domain lists are reset to empty. Then the domain lists are loaded into the
// domain map and the start page "<url_file>_home.html" is written. Failures go to the host's
// message sink: "Error: Unable to open DB File" (no connection; the domain lists are still loaded
// from their files, the start page is not written) and "Unable to create table".
// Caller holds EngineLock.
void OpenUrlLog() noexcept;

// Writes one row: `type` 0 requested, 1 blocked; `url` NUL-terminated, stored unchanged as a
// bound value; `length` is not used; `sourceAddress` the raw address bytes of the packet under
// analysis, `addressLength` of them: 4 stored in dotted decimal, 16 in the recommended IPv6
// text form ("2001:db8::7"; see FormatAddress). A failing insert (full disk, database locked by
// another process or damaged) loses the row and is shown as a message naming the cause, once
// until an insert succeeds again.
// Caller holds EngineLock.
void LogUrl(const char* url, int length, int type, const uint8_t* sourceAddress,
            int addressLength = 4) noexcept;

// Reads no records from the engine's own database file: always the empty text.
std::string GetLog(int type, int pageNumber) noexcept;

// The open connection for the reports, or nullptr when the database failed to open.
sqlite3* UrlLogDatabase() noexcept;

// Closes the connection (tests, and a second start-up before it reopens).
void CloseUrlLog() noexcept;

}  // namespace qm
