// domain_list_file.h: the on-disk form of a domain list, the records in it and the one test of
// what a record holds.
//
// Each list lives in "<domain base>.<list>" (domain_data.0, domain_data.1): a 512-byte header whose
// first 4 bytes hold `liveCount` (little-endian, informational only), then 64-byte records in the
// order the names were added. A record is the entry NUL-padded ("=NAME" for an exact-only one);
// "#" as first byte marks it deleted. An entry longer than 63 characters (up to kDomainEntryMax)
// takes several records: the first holds ">" and its first 63 characters, each next one "+" and
// up to 63 more, and the last is NUL-padded (it holds "+" alone when the entry filled the one
// before); "#" on the first marks the whole entry deleted. No record of a long entry is an entry
// by itself, so a reader that knows single records only passes over them.
// A record with no NUL or whose text IsValidDomainName refuses (a zero-filled one, say) is no
// entry. A piece of a record left at the end by a cut write is no record either: the next record
// goes in its place.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace qm {

inline constexpr int kDomainHeaderSize = 512;
inline constexpr int kDomainRecordSize = 64;
inline constexpr int kDomainNameMax = 63;         // in one record
inline constexpr int kDomainEntryMax = 254;       // "=" and a name of 253 characters, in records
inline constexpr int kDomainLiveCountOffset = 0;  // uint32 little-endian in the header

using DomainRecord = uint8_t[kDomainRecordSize];

// 1 when `name` is 1..254 characters: an optional "=" (an exact-only entry, domain_entry.h), then
// ASCII letters, digits, "-", "_" and ".", not starting with "." and holding no ".."; else 0 (also
// for nullptr).
int IsValidDomainName(const char* name) noexcept;

// 1 for the list numbers 0 (allow) and 1 (block); 0 for any other.
inline bool ValidList(int action) noexcept { return action == 0 || action == 1; }

// "<domain base>.<action>", and the folder that holds both list files (with its trailing "/").
std::string DomainListPath(int action);
std::string DomainListFolder();

// The name of a live record: its text up to the first NUL. False for a deleted record, one with
// no NUL, and one whose text is no valid name (an empty, zero-filled record above all). Every
// reader of a list file uses this one test, so what start-up counts and maps is exactly what is
// reported, exported and deleted.
bool LiveName(const DomainRecord& record, const char** name) noexcept;

// The records of the entry `name` (at most kDomainEntryMax characters, already checked): one
// 64-byte record NUL-padded, or a long entry's records. Throws std::bad_alloc.
std::string BuildRecords(const char* name);

// The end of the last whole record of a list file of `size` bytes: where the next record goes.
// A file shorter than its header ends at the header's end, so a record is never written inside
// the header (the missing header bytes read as zeros).
off_t RecordsEnd(off_t size) noexcept;

// Reads the records of an open list file from the first one on, in file order, and calls
// `visit(name, offset)` for each live one (`offset` is where the record starts in the file) until
// it returns false or the file ends. Returns false when the records could not be reached.
template <typename Visit>
bool ForEachLiveName(std::FILE* file, Visit&& visit) {
  if (std::fseek(file, kDomainHeaderSize, SEEK_SET) != 0) return false;
  DomainRecord record;
  char longName[kDomainEntryMax + kDomainRecordSize];
  off_t offset = kDomainHeaderSize;
  bool held = false;  // `record` was read past a long entry and is still to be looked at
  for (;;) {
    if (!held && std::fread(record, 1, sizeof record, file) != sizeof record) break;
    held = false;
    const off_t at = offset;
    offset += kDomainRecordSize;
    if (record[0] != '>') {
      const char* name = nullptr;
      if (LiveName(record, &name) && !visit(name, at)) break;
      continue;
    }
    // A long entry: its "+" records up to the one that ends it. One cut short (by a write that
    // never finished) is no entry; the record that follows it is looked at as itself.
    size_t length = kDomainRecordSize - 1;
    std::memcpy(longName, record + 1, length);
    bool ended = false;
    while (!ended && length <= static_cast<size_t>(kDomainEntryMax) &&
           std::fread(record, 1, sizeof record, file) == sizeof record) {
      if (record[0] != '+') {
        held = true;
        break;
      }
      offset += kDomainRecordSize;
      const void* end = std::memchr(record + 1, 0, kDomainRecordSize - 1);
      const size_t n = end != nullptr
                           ? static_cast<size_t>(static_cast<const uint8_t*>(end) - (record + 1))
                           : kDomainRecordSize - 1;
      std::memcpy(longName + length, record + 1, n);
      length += n;
      ended = end != nullptr;
    }
    if (!ended || length > static_cast<size_t>(kDomainEntryMax)) continue;
    longName[length] = '\0';
    if (IsValidDomainName(longName) == 1 && !visit(static_cast<const char*>(longName), at)) break;
  }
  return true;
}

// Opens an existing file without creating it (safely: OpenEngineFile) and makes it the owner's to
// read and write; nullptr when it is missing (errno ENOENT) or cannot be opened (another errno).
std::FILE* OpenExistingFile(const std::string& path, int flags, const char* mode) noexcept;

// Opens an existing list file without creating it; nullptr when it is missing or unreadable.
std::FILE* OpenListFile(int action, int flags, const char* mode) noexcept;

// Writes all `size` bytes at the end of the file `fd`. False on failure (errno says why).
bool WriteAtEnd(int fd, const char* data, size_t size) noexcept;

// Appends the records of one entry (BuildRecords) to the file at `path` and flushes it to disk.
// Returns 1 written; 0 the file is missing; -1 the write failed (errno says why; the file is cut
// back to its records).
int AppendRecord(const std::string& path, const std::string& records) noexcept;

// Writes `liveCount` into the header of the open file `fd` (not flushed). False on failure.
bool PutLiveCount(int fd, int32_t liveCount) noexcept;

// Rewrites the header's liveCount of list file `action`; the file is neither created nor cut.
void WriteLiveCount(int action, int32_t liveCount) noexcept;

// Adds the total length of the non-deleted records' names of a list file and their number to
// `*nameBytes` and `*names` (to size the map before a load). A missing file adds nothing.
void MeasureList(int action, int64_t* nameBytes, int64_t* names) noexcept;

// Tells the host that a list file could not be written, with the cause.
void ReportListWriteFailure(int action, int error) noexcept;

}  // namespace qm
