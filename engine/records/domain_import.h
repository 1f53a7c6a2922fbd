// domain_import.h: bulk import of names into a domain list (in steps, or from a text file or
// stream) and export of a list as text.
//
// An import writes a copy of the list file and puts it in place only when the whole import
// reached the disk (domain_import_copy.h), so after a crash or a failed write the list file holds
// its old records. Unless said otherwise the caller holds EngineLock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Bulk import in three steps. ImportBegin copies the list file to "<list file>.import" and opens
// the copy (a missing list file makes the names memory-only); 1 begun, 0 the copy could not be
// made (message shown). ImportAdd maps the name (in its normal form) and keeps its record in memory
// for the copy; 1 added, 0 refused (invalid name, already on either list, bad list number, or a
// write to the copy failed). ImportEnd writes the records still in memory and `liveCount` to the
// copy, flushes it and puts it in place of the list file; 1 done, 0 it could not (message shown):
// the list file, the map and the counts are as they were before ImportBegin. While an import is
// open, addDomain and DeleteDomain on the same list change the copy (after the records kept in
// memory), and ResetDomainList empties it.
int ImportBegin(int action) noexcept;
int ImportAdd(const char* name, int action) noexcept;
int ImportEnd(int action) noexcept;

// ImportAdd for what a person typed (read as AddListEntry reads it, domain_list.h): one of the
// kListEntry* results; `*refusal`, when given, ReadDomainEntry's result.
int ImportAddEntry(std::string_view text, int action, int* refusal) noexcept;

// ImportAddEntry for an entry ParseListEntry read before the lock was taken (`parsed` its
// result, `name` the entry it gave).
int ImportAddParsed(const char* name, int parsed, int action) noexcept;

inline constexpr int kImportReasonsKept = 5;  // refusals an import tells line by line

// What an import did with its lines: names added, entries already on a list, lines refused (blank
// lines and comments are none of these), and why the first kImportReasonsKept were refused.
struct ImportTally {
  int action = 1;
  int64_t added = 0;
  int64_t alreadyThere = 0;
  int64_t refused = 0;
  std::vector<std::string> reasons;  // "line 4: \"com\" is a public suffix alone (...)"

  void Count(int result, int refusal, int lineNumber, std::string_view line) noexcept;
  // "added N, already there N, refused N", then one indented line per reason kept.
  std::string Describe() const;
};

// Does nothing; always 1. Takes no lock.
int loadDomainsFromFile(int type) noexcept;

// Called during an import with the list number and the list's count (without EngineLock held).
using DomainCountReport = std::function<void(int action, int32_t count)>;

// Imports a text file, one entry per line (CR LF or LF), into list `type`. Lines starting with "#"
// are comments; other lines lose up to two trailing CR/LF characters and are read as
// AddListEntry reads an entry (a URL gives its host, a hosts-file line its name; a line with
// other spaces is refused); `tally`, when given, counts what became of them. After every
// non-comment line whose number (from 0) is a multiple of 16, `progress` is called (with the count
// after that line, once its step has let the lock go). Lines longer than 1022 characters are read
// in pieces. Takes EngineLock itself around each step (up to 256 lines, read before it); the
// caller must not hold it, so that packets are analysed between steps. The disk work (copying the
// old list file, writing the records, flushing the copy) happens between the steps, without the
// lock; only the rename that puts the copy in place holds it. Imports run one at a time: a second
// one waits for the first. Returns the number of names added, -1 `file` absent, -2 the file cannot
// be opened for reading, -3 the list file could not be written (message shown; the list is as it
// was before the import).
int LoadDomainsFromFile2(const char* file, int type, const DomainCountReport& progress,
                         ImportTally* tally = nullptr) noexcept;

// LoadDomainsFromFile2 over a stream already open for reading (left open): the number of names
// added, -2 when the stream is a folder, -3 the list file could not be written.
int ImportDomainStream(std::FILE* input, int type, const DomainCountReport& progress,
                       ImportTally* tally = nullptr) noexcept;

// Writes the live names of list `action` to the text file `file`, one per line with CR LF, in file
// order (the format LoadDomainsFromFile2 reads). Returns 1; -1 the list file cannot be opened (the
// output is left created and empty); -2 `file` absent, or cannot be created or written in full.
int SaveDomainFile(const char* file, int action) noexcept;

// SaveDomainFile's lines written to a stream already open for writing (flushed, left open):
// 1; -1 the list file cannot be opened (nothing written); -2 the stream could not take them all.
int WriteDomainStream(std::FILE* output, int action) noexcept;

}  // namespace qm
