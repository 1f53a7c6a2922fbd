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

// Loads the live records of the list file into the map (value `action`) and the list's count,
// then rewrites `liveCount`. A missing file leaves the list empty. Records that hold no valid
// name (no NUL within 64 bytes, or a name IsValidDomainName refuses) are skipped and not counted.
void LoadDomainList(int action) noexcept;

// Builds an empty map and loads the allow list, then the block list. A name present in both files
// maps to the allow list but is counted by both. When no import is open, a copy left by an import
// that never finished is removed.
void RebuildDomainMap() noexcept;

// Adds one name, stored in its normal form (lowercase, no port, no trailing dot): 1 added; 0
// refused (absent, invalid, already on either list, bad list number) or not written (message shown;
// the name stays off the list). A missing list file keeps the name in memory only, as added.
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
