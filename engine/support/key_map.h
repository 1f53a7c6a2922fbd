// key_map.h: byte-string keys to byte-string values, a 16-way trie walked a nibble at a time.
#pragma once

#include <cstdint>

namespace qm {

// One trie node: a child link per nibble value, 0 meaning "no child" (node 0 is the root and
// never anybody's child). Exactly one cache line, so a lookup touches one line per nibble.
struct alignas(64) KeyMapNode {
  int32_t child[16];
};

struct KeyMap {
  KeyMapNode* nodes = nullptr;
  uint32_t* valueOffset = nullptr;  // per node; 0 means the node holds no value
  int32_t nodesUsed = 0;            // 1 at creation: the root
  int32_t nodeCapacity = 0;
  uint8_t* values = nullptr;  // the value pool
  int32_t valuesUsed = 0;     // 1 at creation, so that offset 0 never names a value
  int32_t valueCapacity = 0;
};

// Returns a new empty map with room for `nodeCapacity` nodes and `valueCapacity` value bytes,
// or nullptr when either array cannot be allocated.
KeyMap* KeyMapCreate(int nodeCapacity, int valueCapacity) noexcept;

// Makes room for at least `nodeCapacity` nodes and `valueCapacity` value bytes, so that a bulk
// load does not grow the map insert by insert. The map's contents stay as they are. Returns 1 the
// map has that room (it had it already, or grew); 0 memory is short or a capacity is out of range
// (the map keeps what it had and grows as usual). Addresses from earlier KeyMapFind calls may move.
int KeyMapReserve(KeyMap* map, int64_t nodeCapacity, int64_t valueCapacity) noexcept;

// Frees the map and both arrays; nullptr is ignored.
void KeyMapDestroy(KeyMap* map) noexcept;

// Returns the address of the value stored under `key` (n bytes), or nullptr.
// n below 1 looks at the root, the value of the empty key. The address stays valid until the
// next KeyMapInsert into the same map.
void* KeyMapFind(const KeyMap* map, const void* key, int n) noexcept;

// Stores a copy of `value` (m bytes) under `key` (n bytes).
// Returns 1 stored; -4 node array cannot grow; -5 value pool cannot grow;
// -6 map, key or value missing; -7 key already has a value (the first one stays).
int KeyMapInsert(KeyMap* map, const void* key, int n, const void* value, int m) noexcept;

// Forgets the value under `key`; its nodes and value bytes stay until the map is destroyed.
void KeyMapRemove(KeyMap* map, const void* key, int n) noexcept;

}  // namespace qm
