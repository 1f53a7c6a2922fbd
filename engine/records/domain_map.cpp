// domain_map.cpp: the domain map over the key map, and the lists' counts.
#include "engine/records/domain_map.h"

#include <algorithm>
#include <cstring>

#include "engine/support/host_name.h"
#include "engine/support/key_map.h"

namespace qm {
namespace {

constexpr int kMapNodes = 8192;
constexpr int kMapValueBytes = 8192;
// The key map grows its node array by 5% at a time, so a map built name by name from a large
// list grows many times. Bulk loads reserve room up front instead, up to this many nodes
// (64 bytes each); past it the map grows as usual.
constexpr int64_t kMaxReservedNodes = 4 * 1024 * 1024;

struct DomainMapState {
  KeyMap* map = nullptr;      // name bytes -> int32 list number
  int32_t count[2] = {0, 0};  // live names of each list
};
DomainMapState g_map;

}  // namespace

bool NormalDomainName(const char* name, char (&normal)[kHostNameCapacity]) noexcept {
  return name != nullptr &&
         NormalizeHostName(name, static_cast<int>(std::strlen(name)), normal, sizeof normal) >= 0;
}

namespace {

// The list of the map entry `key` (`length` bytes), or -1.
int FindEntry(const char* key, int length) noexcept {
  const void* value = KeyMapFind(g_map.map, key, length);
  if (value == nullptr) return -1;
  int32_t list;
  std::memcpy(&list, value, sizeof list);
  return list;
}

}  // namespace

int LookupDomain(const char* host, int* entryAt) noexcept {
  // "=" and the normal form: the key of the name's exact-only entry; from 1 on, the name itself.
  char key[kHostNameCapacity + 1];
  key[0] = '=';
  if (g_map.map == nullptr || host == nullptr) return -1;
  const int length =
      NormalizeHostName(host, static_cast<int>(std::strlen(host)), key + 1, kHostNameCapacity);
  if (length <= 0) return -1;
  // The allow list wins wherever it matches: at the exact entry, the name or a parent.
  int found = FindEntry(key, length + 1);
  int foundAt = found >= 0 ? -1 : 0;
  for (int at = 1; found != 0 && at <= length;) {
    const int list = FindEntry(key + at, length + 1 - at);
    if (list == 0 || (list == 1 && found < 0)) {
      found = list;
      foundAt = at - 1;
    }
    const void* dot = std::memchr(key + at, '.', static_cast<size_t>(length + 1 - at));
    if (dot == nullptr) break;
    at = static_cast<int>(static_cast<const char*>(dot) - key) + 1;
  }
  if (found >= 0 && entryAt != nullptr) *entryAt = foundAt;
  return found;
}

int LookupDomainEntry(const char* entry) noexcept {
  char normal[kHostNameCapacity];
  if (g_map.map == nullptr || !NormalDomainName(entry, normal)) return -1;
  return FindEntry(normal, static_cast<int>(std::strlen(normal)));
}

bool MapDomain(const char* name, int action) noexcept {
  char normal[kHostNameCapacity];
  if (!NormalDomainName(name, normal) || normal[0] == '\0') return false;
  if (g_map.map == nullptr) g_map.map = KeyMapCreate(kMapNodes, kMapValueBytes);
  const int32_t value = action;
  return KeyMapInsert(g_map.map, normal, static_cast<int>(std::strlen(normal)), &value,
                      sizeof value) == 1;
}

void UnmapDomain(const char* name) noexcept {
  char normal[kHostNameCapacity];
  if (!NormalDomainName(name, normal)) return;
  KeyMapRemove(g_map.map, normal, static_cast<int>(std::strlen(normal)));
}

void ClearDomainMap() noexcept {
  KeyMapDestroy(g_map.map);
  g_map.map = KeyMapCreate(kMapNodes, kMapValueBytes);
}

void ReserveDomainMap(int64_t extraNodes, int64_t extraValueBytes) noexcept {
  if (g_map.map == nullptr) g_map.map = KeyMapCreate(kMapNodes, kMapValueBytes);
  if (g_map.map == nullptr) return;
  const int64_t nodes = g_map.map->nodesUsed + std::min(extraNodes, kMaxReservedNodes) + 1;
  const int64_t values =
      g_map.map->valuesUsed + std::min(extraValueBytes, 4 * kMaxReservedNodes) + 1;
  KeyMapReserve(g_map.map, nodes, values);
}

int32_t DomainCount(int action) noexcept { return g_map.count[action]; }

void SetDomainCount(int action, int32_t count) noexcept { g_map.count[action] = count; }

void CountDomainAdded(int action) noexcept { ++g_map.count[action]; }

void CountDomainRemoved(int action) noexcept {
  if (g_map.count[action] > 0) --g_map.count[action];
}

void ResetDomainMap() noexcept {
  KeyMapDestroy(g_map.map);
  g_map.map = nullptr;
  g_map.count[0] = g_map.count[1] = 0;
}

}  // namespace qm
