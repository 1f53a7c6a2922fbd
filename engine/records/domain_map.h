// domain_map.h: the entries of both domain lists in memory (the domain map: for each entry's name,
// its list and whether it covers the names below it), kept in a name table (name_table.h: a
// fingerprint of each name, about 11 to 21 bytes a name), and the number of live names of each
// list. Caller holds EngineLock throughout.
#pragma once

#include <cstdint>

#include "engine/support/host_name.h"

namespace qm {

// The map holds every name in the normal form of host_name.h (lowercase, no port, no trailing
// dot), and each operation below takes a name in any form and uses its normal form: a list file
// written with capitals is read in it, and a name met in traffic finds it.

// `name` in its normal form in `normal`; false when it has none (absent, or too long).
bool NormalDomainName(const char* name, char (&normal)[kHostNameCapacity]) noexcept;

// The list number of `host` (NUL-terminated) in its normal form: 0 allow list, 1 block list; -1
// when no entry matches it. An entry matches its own name and every name below it ("example.com"
// matches "www.example.com"); an exact-only entry ("=example.com") its own name alone. The allow
// list wins: an allow entry anywhere from the name up decides for it. `entryAt`, when given and
// an entry matches, receives where the deciding entry begins in the normal form (0 the name
// itself, -1 its exact-only entry). Allocates nothing. Caller holds EngineLock.
int LookupDomain(const char* host, int* entryAt = nullptr) noexcept;

// The list holding the entry `entry` itself ("example.com" or "=example.com", in any case): 0, 1,
// or -1 when neither list has that entry. Caller holds EngineLock.
int LookupDomainEntry(const char* entry) noexcept;

// Maps the entry `name` ("NAME", or "=NAME" for an exact-only one) to list `action`. True mapped;
// false refused: the name has no normal form or an empty one, the same entry is mapped already
// (the first stays) or the map cannot grow.
bool MapDomain(const char* name, int action) noexcept;

// Takes the entry `name` ("NAME" or "=NAME") out of the map; nothing happens when it is not
// there.
void UnmapDomain(const char* name) noexcept;

// Replaces the map with a new, empty one.
void ClearDomainMap() noexcept;

// Makes room for `extraNames` more entries, so that the inserts of a bulk load do not grow the map
// step by step. When memory is short the map stays as it was and grows as usual.
void ReserveDomainMap(int64_t extraNames) noexcept;

// The bytes the map holds (benchmarks, tests).
int64_t DomainMapBytes() noexcept;

// The number of live names of list 0 or 1, and its changes.
int32_t DomainCount(int action) noexcept;
void SetDomainCount(int action, int32_t count) noexcept;
void CountDomainAdded(int action) noexcept;
void CountDomainRemoved(int action) noexcept;  // never below 0

// No map and both counts 0 (tests, and the lists' start state).
void ResetDomainMap() noexcept;

}  // namespace qm
