// domain_list.h: the allow list (0) and the block list (1): the operations on their names.
//
// The names live in two list files (domain_list_file.h) and in the domain map (domain_map.h).
// Every write reaches the disk before the operation reports it: an added record is appended and
// flushed (a piece of a record left by a cut write is no record and is overwritten by the next
// one), a deletion is one byte written in place, and clearing and bulk imports (domain_import.h)
// replace the whole file (a new file renamed over the old one), so after a crash each list file
// holds either its old or its new records. A write that fails is shown as a message naming its
// cause, and the operation reports that it did not happen. A record that holds no valid name is
// not counted, mapped, reported, exported or deleted.
//
// Unless said otherwise the caller holds EngineLock. List numbers other than 0 and 1 are refused
// (result 0, -1 or no effect as each operation says). The default action for names on neither
// list is a setting (getDefaultAction, setDefaultAction in settings_store.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/records/domain_list_file.h"
#include "engine/records/domain_map.h"
#include "engine/records/settings_store.h"

namespace qm {

inline constexpr int kDomainReportLimit = 128;  // getDomainList reports at most this many per list

// Replaces the list file with an empty header; the list's count becomes 0. Does not touch the
// domain map. An import still open into the list goes on into an emptied copy. Returns 1
// replaced; 0 bad list number or the file could not be written (the old file stays; a message
// says why).
int ResetDomainList(int action) noexcept;

// Creates the list file with an empty header when there is none; an existing file, whole or
// damaged, is left as it is. Returns 1 the file exists now; 0 bad list number or it could not be
// created (errno says why).
int CreateDomainListIfMissing(int action) noexcept;

// Loads the live records of the list file (of the import copy, with the names imported so far,
// while an import into the list is open) into the map (value `action`) and the list's count,
// then rewrites `liveCount`. A missing file leaves the list empty. Records that hold no valid
// name (no NUL within 64 bytes, or a name IsValidDomainName refuses) are skipped and not counted.
void LoadDomainList(int action) noexcept;

// Builds an empty map and loads the allow list, then the block list. A name present in both files
// maps to the allow list but is counted by both. When no import is open, a copy left by an import
// that never finished is removed.
void RebuildDomainMap() noexcept;

// Results of AddListEntry.
inline constexpr int kListEntryAdded = 1;
inline constexpr int kListEntryNotWritten = 0;    // the list file could not take it (message shown)
inline constexpr int kListEntryRefused = -1;      // not a name: `refusal` says why
inline constexpr int kListEntryOnThisList = -3;   // the same entry is on list `action` already
inline constexpr int kListEntryOnOtherList = -4;  // the same entry is on the other list
inline constexpr int kListEntryBadList = -5;      // a list number other than 0 and 1
inline constexpr int kListEntryTooLong = -6;      // longer than a list entry can be

struct ListEntryOutcome {
  int result = kListEntryRefused;
  int refusal = 0;     // ReadDomainEntry's result (domain_entry.h) for kListEntryRefused
  std::string stored;  // the entry as the list holds it ("www.example.com", "=example.com")
};

// Adds what a person typed (a name, a URL, "=NAME" for an exact-only entry, an international
// name: read by ReadDomainEntry) to list `action`. Returns the result, with the entry as stored.
// A missing list file keeps the entry in memory only, as added.
ListEntryOutcome AddListEntry(std::string_view text, int action) noexcept;

// Reads `text` as an entry of list `action` as AddListEntry does, without adding it: the entry as
// a record holds it in `stored` (empty when there is none), and kListEntryAdded when it may be
// added, or why not (`*refusal`: ReadDomainEntry's result, for kListEntryRefused).
int ReadListEntry(std::string_view text, int action, char (&stored)[kDomainEntryMax + 1],
                  int* refusal) noexcept;

// ReadListEntry in its two parts. ParseListEntry reads the text and needs no lock:
// kListEntryAdded when it is an entry (not yet looked up), else why not. CheckListEntry looks
// the entry `stored` up (caller holds EngineLock): kListEntryAdded when neither list holds it,
// else kListEntryOnThisList or kListEntryOnOtherList.
int ParseListEntry(std::string_view text, int action, char (&stored)[kDomainEntryMax + 1],
                   int* refusal) noexcept;
int CheckListEntry(const char* stored, int action) noexcept;

// The outcome in words for people: "added www.example.com to the block list", "www.example.com
// is already on the allow list", "refused: com is a public suffix alone (...)".
std::string DescribeListEntryOutcome(const ListEntryOutcome& outcome, int action,
                                     std::string_view text);

// AddListEntry with the control's result: 1 added; 0 anything else.
int addDomain(const char* domain, int action) noexcept;

// Called once per reported name with the name and its list number.
using DomainReport = std::function<void(const char* name, int action)>;

// Reports the live names of the allow list, then of the block list, in file order, at most 128
// per list. A list file that cannot be opened ends the reporting. Always 0.
int getDomainList(const DomainReport& report) noexcept;

// ClearDomainList2(0), then ClearDomainList2(1). 1 both cleared, 0 either could not be.
int ClearDomainList() noexcept;

// ResetDomainList(action), then RebuildDomainMap(). Returns what ResetDomainList returned.
int ClearDomainList2(int action) noexcept;

// The number of live names of list `action` (0 for other numbers). The 16-bit control form
// narrows this value.
int32_t getDomainListCount(int action) noexcept;
int32_t getDomainListCount2(int action) noexcept;

// Marks the first live record of list `action` whose normal form equals that of `domain` as
// deleted, takes the name out of
// the map when the map has it on that list, and decrements the list's count. Nothing happens when
// the list does not hold the name. 1; 0 when the mark could not be written (message shown; the
// name stays listed).
int DeleteDomain(const char* domain, int action) noexcept;

// Puts the domain lists back to their start state: no map, counts 0, no import open (tests).
void ResetDomainListState() noexcept;

}  // namespace qm
