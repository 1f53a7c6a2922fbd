// key_map.cpp: the nibble trie behind every lookup table of the engine.
#include "engine/support/key_map.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace qm {
namespace {

// Bytes of the page-aligned mapping that holds `capacity` nodes.
size_t NodeBytes(int32_t capacity) noexcept {
  // A 64-byte node array is rounded up to whole 4096-byte pages: 100 nodes take 6400 bytes, mapped
  // as 8192.
  const size_t page = 4096;
  return (sizeof(KeyMapNode) * static_cast<size_t>(capacity) + page - 1) / page * page;
}

// Grows the node arrays to `capacity`; the new nodes are empty. The nodes live in their own
// anonymous mapping, page-aligned (so each node is one cache line) and grown with mremap, which
// moves pages instead of copying them; fresh pages read as zero. Returns false, map unchanged,
// when memory is short.
bool GrowNodes(KeyMap* map, int32_t capacity) noexcept {
  const size_t oldBytes = map->nodes == nullptr ? 0 : NodeBytes(map->nodeCapacity);
  const size_t newBytes = NodeBytes(capacity);
  // The offsets grow first; their new entries are zeroed only after the node mapping has
  // succeeded.
  auto* offsets = static_cast<uint32_t*>(
      std::realloc(map->valueOffset, sizeof(uint32_t) * static_cast<size_t>(capacity)));
  if (offsets == nullptr) return false;
  map->valueOffset = offsets;
  void* nodes = map->nodes;
  if (nodes == nullptr) {
    nodes = ::mmap(nullptr, newBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  } else if (newBytes > oldBytes) {
    nodes = ::mremap(nodes, oldBytes, newBytes, MREMAP_MAYMOVE);
  }
  if (nodes == MAP_FAILED) return false;
  const size_t kept = static_cast<size_t>(map->nodeCapacity);
  // Zeroed offsets mean that the new nodes hold no value.
  std::memset(offsets + kept, 0, sizeof(uint32_t) * (static_cast<size_t>(capacity) - kept));
  map->nodes = static_cast<KeyMapNode*>(nodes);
  map->nodeCapacity = capacity;
  return true;
}

void FreeNodes(KeyMap* map) noexcept {
  // The length is computed again from nodeCapacity, which gives the same byte count that was
  // mapped.
  if (map->nodes != nullptr) ::munmap(map->nodes, NodeBytes(map->nodeCapacity));
  map->nodes = nullptr;
}

bool GrowValues(KeyMap* map, int32_t capacity) noexcept {
  auto* values = static_cast<uint8_t*>(std::realloc(map->values, static_cast<size_t>(capacity)));
  if (values == nullptr) return false;
  map->values = values;
  map->valueCapacity = capacity;
  return true;
}

}  // namespace

KeyMap* KeyMapCreate(int nodeCapacity, int valueCapacity) noexcept {
  if (nodeCapacity < 1 || valueCapacity < 1) return nullptr;
  auto* map = new (std::nothrow) KeyMap{};
  if (map == nullptr) return nullptr;
  if (!GrowNodes(map, nodeCapacity) || !GrowValues(map, valueCapacity)) {
    KeyMapDestroy(map);
    return nullptr;
  }
  // Node 0 is the root and value offset 0 means "no value", so neither is handed out by
  // KeyMapInsert.
  map->nodesUsed = 1;
  map->valuesUsed = 1;
  return map;
}

int KeyMapReserve(KeyMap* map, int64_t nodeCapacity, int64_t valueCapacity) noexcept {
  if (map == nullptr || nodeCapacity > INT32_MAX || valueCapacity > INT32_MAX) return 0;
  if (nodeCapacity > map->nodeCapacity && !GrowNodes(map, static_cast<int32_t>(nodeCapacity))) {
    return 0;
  }
  if (valueCapacity > map->valueCapacity && !GrowValues(map, static_cast<int32_t>(valueCapacity))) {
    return 0;
  }
  return 1;
}

void KeyMapDestroy(KeyMap* map) noexcept {
  if (map == nullptr) return;
  FreeNodes(map);
  std::free(map->valueOffset);
  std::free(map->values);
  delete map;
}

void* KeyMapFind(const KeyMap* map, const void* key, int n) noexcept {
  if (map == nullptr || key == nullptr) return nullptr;
  const auto* bytes = static_cast<const uint8_t*>(key);
  int32_t node = 0;
  for (int i = 0; i < n; ++i) {
    // Each key byte takes two steps, high nibble first: key 0x41 goes from the root to child[4],
    // then on to child[1]. A link of 0 means the path ends here, since the root is never a child.
    node = map->nodes[node].child[bytes[i] >> 4];
    if (node == 0) return nullptr;
    node = map->nodes[node].child[bytes[i] & 0x0F];
    if (node == 0) return nullptr;
  }
  const uint32_t offset = map->valueOffset[node];
  return offset == 0 ? nullptr : map->values + offset;
}

int KeyMapInsert(KeyMap* map, const void* key, int n, const void* value, int m) noexcept {
  if (map == nullptr || key == nullptr || value == nullptr || n < 0 || m < 0) return -6;
  // A key adds at most 2n nodes. Growth is 5%, or nodesUsed + 3n when 5% is short, and always
  // above need: capacity 1000, used 990 and n 10 give need 1010, and the new capacity is 1050.
  const int64_t need = static_cast<int64_t>(map->nodesUsed) + 2 * static_cast<int64_t>(n);
  if (need >= map->nodeCapacity) {
    int64_t capacity = static_cast<int64_t>(map->nodeCapacity) * 105 / 100;
    if (capacity < need)
      capacity = static_cast<int64_t>(map->nodesUsed) + 3 * static_cast<int64_t>(n);
    if (capacity <= need) capacity = need + 1;
    if (capacity > INT32_MAX || !GrowNodes(map, static_cast<int32_t>(capacity))) return -4;
  }
  // The value pool grows by 4%, or exactly to `used` when 4% is short: capacity 100, used 98 and m
  // 5 give 104.
  const int64_t used = static_cast<int64_t>(map->valuesUsed) + m;
  if (used >= map->valueCapacity) {
    int64_t capacity = static_cast<int64_t>(map->valueCapacity) * 104 / 100;
    if (capacity < used) capacity = used;
    if (capacity > INT32_MAX || !GrowValues(map, static_cast<int32_t>(capacity))) return -5;
  }
  const auto* bytes = static_cast<const uint8_t*>(key);
  int32_t node = 0;
  // All growth is done before this walk, so `link` keeps pointing into the same node array while
  // new nodes are numbered.
  for (int i = 0; i < 2 * n; ++i) {
    const int nibble = (i % 2 == 0) ? (bytes[i / 2] >> 4) : (bytes[i / 2] & 0x0F);
    int32_t& link = map->nodes[node].child[nibble];
    if (link == 0) link = map->nodesUsed++;
    node = link;
  }
  if (map->valueOffset[node] != 0) return -7;
  // When m is 0, the key still gets a nonzero offset, so it counts as present, and KeyMapFind
  // returns the address of the next free byte.
  if (m > 0) std::memcpy(map->values + map->valuesUsed, value, static_cast<size_t>(m));
  map->valueOffset[node] = static_cast<uint32_t>(map->valuesUsed);
  map->valuesUsed += m;
  return 1;
}

void KeyMapRemove(KeyMap* map, const void* key, int n) noexcept {
  if (map == nullptr || key == nullptr || n < 1) return;
  const auto* bytes = static_cast<const uint8_t*>(key);
  int32_t node = 0;
  for (int i = 0; i < n; ++i) {
    node = map->nodes[node].child[bytes[i] >> 4];
    if (node == 0) return;
    node = map->nodes[node].child[bytes[i] & 0x0F];
    if (node == 0) return;
  }
  // Only the offset is cleared, so a later insert of the same key reuses the path and appends new
  // value bytes.
  map->valueOffset[node] = 0;
}

}  // namespace qm
