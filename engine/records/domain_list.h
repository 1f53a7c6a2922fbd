// domain_list.h: the allow list (0) and the block list (1), their files and the domain map.
//
// Each list lives in "<domain base>.<list>" (domain_data.0, domain_data.1): a 512-byte header whose
// first 4 bytes hold `liveCount` (little-endian, informational only), then 64-byte records in the
// order the names were added. A record is the name NUL-padded; "#" as first byte marks it deleted.
// Records are only appended or marked; the file shrinks only when the list is cleared. Every write
// reaches the disk before the operation reports it: an added record is appended and flushed (a
// piece of a record left by a cut write is no record and is overwritten by the next one), a
// deletion is one byte written in place, and clearing and bulk imports replace the whole file
// (a new file renamed over the old one), so after a crash each list file holds either its old or
// its new records. A write that fails is shown as a message naming its cause, and the operation
// reports that it did not happen. A record
// with no NUL or whose text IsValidDomainName refuses (a zero-filled one, say) is no entry: it is
// not counted, mapped, reported, exported or deleted.
//
// Unless said otherwise the caller holds EngineLock. List numbers other than 0 and 1 are refused
// (result 0, -1 or no effect as each operation says).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

namespace qm {

inline constexpr int kDomainHeaderSize = 512;
inline constexpr int kDomainRecordSize = 64;
inline constexpr int kDomainNameMax = 63;
inline constexpr int kDomainReportLimit = 128;  // getDomainList reports at most this many per list

// The list number of an exact, byte-for-byte match of `host` (NUL-terminated): 0 allow list,
// 1 block list; -1 when the host is on no list. Caller holds EngineLock.
int LookupDomain(const char* host) noexcept;

// The default action for names on neither list: 0 lets them through, other values block.
int getDefaultAction() noexcept;

// Stores the low byte of `defaultAction` in the settings record and saves the settings file.
void setDefaultAction(int defaultAction) noexcept;

// 1 when `name` is 1..63 characters of ASCII letters, digits, "-" and ".", does not start with
// "." and holds no ".." ; else 0 (also for nullptr).
int IsValidDomainName(const char* name) noexcept;

// Replaces the list file with an empty header; the list's count becomes 0. Does not touch the
// domain map. An import still open into the list goes on into an emptied copy. Returns 1
// replaced; 0 bad list number or the file could not be written (the old file stays; a message
// says why).
int ResetDomainList(int action) noexcept;

// Loads the live records of the list file into the map (value `action`) and the list's count,
// then rewrites `liveCount`. A missing file leaves the list empty. Records that hold no valid
// name (no NUL within 64 bytes, or a name IsValidDomainName refuses) are skipped and not counted.
void LoadDomainList(int action) noexcept;

// Builds an empty map and loads the allow list, then the block list. A name present in both files
// maps to the allow list but is counted by both. When no import is open, a copy left by an import
// that never finished is removed.
void RebuildDomainMap() noexcept;

// Bulk import in three steps. ImportBegin copies the list file to "<list file>.import" and opens
// the copy (a missing list file makes the names memory-only); 1 begun, 0 the copy could not be
// made (message shown). ImportAdd maps the name and keeps its record in memory for the copy;
// 1 added, 0 refused (invalid name, already on either list, bad list number, or a write to the
// copy failed). ImportEnd writes the records still in memory and `liveCount` to the copy, flushes
// it and puts it in place of the list file; 1 done, 0 it could not (message shown): the list
// file, the map and the counts are as they were before ImportBegin. While an import is open,
// addDomain and DeleteDomain on the same list change the copy (after the records kept in memory),
// and ResetDomainList empties it.
int ImportBegin(int action) noexcept;
int ImportAdd(const char* name, int action) noexcept;
int ImportEnd(int action) noexcept;

// Adds one name: 1 added; 0 refused (absent, invalid, already on either list, bad list number) or
// not written (message shown; the name stays off the list). A missing list file keeps the name in
// memory only, as added.
int addDomain(const char* domain, int action) noexcept;

// Called once per reported name with the name and its list number.
using DomainReport = std::function<void(const char* name, int action)>;

// Reports the live names of the allow list, then of the block list, in file order, at most 128
// per list. A list file that cannot be opened ends the reporting. Always 0.
int getDomainList(const DomainReport& report) noexcept;

// ClearDomainList2(0), then ClearDomainList2(1). 1 both cleared, 0 either could not be.
int ClearDomainList() noexcept;

// Does nothing; always 1. Takes no lock.
int loadDomainsFromFile(int type) noexcept;

// Called during an import with the list number and the list's count (without EngineLock held).
using DomainCountReport = std::function<void(int action, int32_t count)>;

// Imports a text file, one name per line (CR LF or LF), into list `type`. Lines starting with "#"
// are comments; other lines lose up to two trailing CR/LF characters and are added as they are
// (a line with spaces is refused). After every non-comment line whose number (from 0) is a
// multiple of 16, `progress` is called. Lines longer than 1022 characters are read in pieces.
// Takes EngineLock itself around each step; the caller must not hold it, so that packets are
// analysed between lines. The disk work (copying the old list file, writing the records, flushing
// the copy) happens between the steps, without the lock; only the rename that puts the copy in
// place holds it. Imports run one at a time: a second one waits for the first. Returns the number of names added, -1 `file` absent, -2 the file
// cannot be opened for reading, -3 the list file could not be written (message shown; the list is
// as it was before the import).
int LoadDomainsFromFile2(const char* file, int type, const DomainCountReport& progress) noexcept;

// LoadDomainsFromFile2 over a stream already open for reading (left open): the number of names
// added, -2 when the stream is a folder, -3 the list file could not be written.
int ImportDomainStream(std::FILE* input, int type, const DomainCountReport& progress) noexcept;

// Writes the live names of list `action` to the text file `file`, one per line with CR LF, in file
// order (the format LoadDomainsFromFile2 reads). Returns 1; -1 the list file cannot be opened (the
// output is left created and empty); -2 `file` absent, or cannot be created or written in full.
int SaveDomainFile(const char* file, int action) noexcept;

// SaveDomainFile's lines written to a stream already open for writing (flushed, left open):
// 1; -1 the list file cannot be opened (nothing written); -2 the stream could not take them all.
int WriteDomainStream(std::FILE* output, int action) noexcept;

// ResetDomainList(action), then RebuildDomainMap(). Returns what ResetDomainList returned.
int ClearDomainList2(int action) noexcept;

// The number of live names of list `action` (0 for other numbers). The 16-bit control form
// narrows this value.
int32_t getDomainListCount(int action) noexcept;
int32_t getDomainListCount2(int action) noexcept;

// Marks the first live record of list `action` equal to `domain` as deleted, takes the name out of
// the map when the map has it on that list, and decrements the list's count. Nothing happens when
// the list does not hold the name. 1; 0 when the mark could not be written (message shown; the
// name stays listed).
int DeleteDomain(const char* domain, int action) noexcept;

// Puts the domain lists back to their start state: no map, counts 0, no import open (tests).
void ResetDomainListState() noexcept;

}  // namespace qm
