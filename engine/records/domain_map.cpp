// domain_map.cpp: the names of both lists in the name table, and the lists' counts.
#include "engine/records/domain_map.h"

#include <cstring>
#include <string_view>

#include "engine/records/name_table.h"
#include "engine/support/host_name.h"

namespace qm {
namespace {

// What a name's bits say: on which list it stands, as an entry covering the names below it or as
// an exact-only entry ("=NAME").
constexpr uint32_t kCovers[2] = {1u << 0, 1u << 1};  // allow, block
constexpr uint32_t kExact[2] = {1u << 2, 1u << 3};
constexpr uint32_t kCoverBits = kCovers[0] | kCovers[1];
constexpr uint32_t kExactBits = kExact[0] | kExact[1];

struct DomainMapState {
  NameTable table;            // every entry of both lists
  int32_t count[2] = {0, 0};  // live names of each list
};
DomainMapState g_map;

// `entry` ("NAME" or "=NAME", any case) as its name in the normal form and the bits of its kind.
// False when it has no name.
bool EntryKey(const char* entry, char (&normal)[kHostNameCapacity], int* length,
              uint32_t* kind) noexcept {
  if (entry == nullptr) return false;
  const bool exact = entry[0] == '=';
  const char* name = exact ? entry + 1 : entry;
  *length = NormalizeHostName(name, static_cast<int>(std::strlen(name)), normal, sizeof normal);
  *kind = exact ? kExactBits : kCoverBits;
  return *length > 0;
}

int ListOf(uint32_t bits) noexcept {
  if ((bits & (kCovers[0] | kExact[0])) != 0) return 0;
  if ((bits & (kCovers[1] | kExact[1])) != 0) return 1;
  return -1;
}

}  // namespace

bool NormalDomainName(const char* name, char (&normal)[kHostNameCapacity]) noexcept {
  return name != nullptr &&
         NormalizeHostName(name, static_cast<int>(std::strlen(name)), normal, sizeof normal) >= 0;
}

int LookupDomain(const char* host, int* entryAt) noexcept {
  char normal[kHostNameCapacity];
  if (host == nullptr || g_map.table.used == 0) return -1;
  const int length =
      NormalizeHostName(host, static_cast<int>(std::strlen(host)), normal, sizeof normal);
  if (length <= 0) return -1;
  uint64_t hashes[kNameTableLevels];
  int starts[kNameTableLevels];
  const int levels =
      NameTableSuffixHashes(std::string_view(normal, static_cast<size_t>(length)), hashes, starts);
  // The allow list wins wherever it matches: at the name (its own or exact-only entry) or above.
  int found = -1;
  int foundAt = 0;
  for (int l = levels - 1; l >= 0; --l) {
    const uint32_t bits = NameTableFind(g_map.table, hashes[l]);
    if (bits == 0) continue;
    const bool whole = starts[l] == 0;
    for (int list = 0; list < 2; ++list) {
      const bool exactHit = whole && (bits & kExact[list]) != 0;
      const bool coverHit = (bits & kCovers[list]) != 0;
      if (!exactHit && !coverHit) continue;
      if (list == 0 || found < 0) {
        found = list;
        foundAt = exactHit && !coverHit ? -1 : starts[l];
      }
    }
    if (found == 0) break;
  }
  if (found >= 0 && entryAt != nullptr) *entryAt = foundAt;
  return found;
}

int LookupDomainEntry(const char* entry) noexcept {
  char normal[kHostNameCapacity];
  int length = 0;
  uint32_t kind = 0;
  if (!EntryKey(entry, normal, &length, &kind)) return -1;
  const uint32_t bits = NameTableFind(
      g_map.table, NameTableHash(std::string_view(normal, static_cast<size_t>(length))));
  return ListOf(bits & kind);
}

bool MapDomain(const char* name, int action) noexcept {
  char normal[kHostNameCapacity];
  int length = 0;
  uint32_t kind = 0;
  if ((action != 0 && action != 1) || !EntryKey(name, normal, &length, &kind)) return false;
  const uint64_t hash = NameTableHash(std::string_view(normal, static_cast<size_t>(length)));
  if ((NameTableFind(g_map.table, hash) & kind) != 0) return false;  // the first entry stays
  return NameTableSet(&g_map.table, hash, kind == kExactBits ? kExact[action] : kCovers[action]);
}

void UnmapDomain(const char* name) noexcept {
  char normal[kHostNameCapacity];
  int length = 0;
  uint32_t kind = 0;
  if (!EntryKey(name, normal, &length, &kind)) return;
  NameTableClear(&g_map.table, NameTableHash(std::string_view(normal, static_cast<size_t>(length))),
                 kind);
}

void ClearDomainMap() noexcept { g_map.table = NameTable{}; }

void ReserveDomainMap(int64_t extraNames) noexcept { NameTableReserve(&g_map.table, extraNames); }

int64_t DomainMapBytes() noexcept { return NameTableBytes(g_map.table); }

int32_t DomainCount(int action) noexcept { return g_map.count[action]; }

void SetDomainCount(int action, int32_t count) noexcept { g_map.count[action] = count; }

void CountDomainAdded(int action) noexcept { ++g_map.count[action]; }

void CountDomainRemoved(int action) noexcept {
  if (g_map.count[action] > 0) --g_map.count[action];
}

void ResetDomainMap() noexcept {
  g_map.table = NameTable{};
  g_map.count[0] = g_map.count[1] = 0;
}

}  // namespace qm
