// name_table.h: a compact set of host names with a few bits each, the store of the allow and
// block lists: one table of 64-bit slots (open addressing, linear probing), each holding a 40-bit
// fingerprint of a name and 24 bits saying what the name is (which list, and whether the entry
// covers the names below it). Names are not kept, only their fingerprints, hashed as the category
// table hashes them (categories.h): from the last byte to the first, so one pass over a name
// gives the fingerprint of every parent. Two different names share a fingerprint with a chance
// of about 2^-40 per probe. About 11 to 21 bytes a name; lookups allocate nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qm {

inline constexpr int kNameTableBits = 24;     // bits a name holds
inline constexpr int kNameTableLevels = 128;  // parents looked at for one name at most

// The hashing this table and the category table share: FNV-1a over a name's bytes from the last
// to the first, one step per byte (the suffix starting at byte i has the hash reached after byte
// i), mixed before use. A slot keeps the top 40 bits of the mixed hash, never 0, and the first
// slot looked at comes from those bits alone, so a table grows without the names.
inline constexpr uint64_t kNameHashBasis = 14695981039346656037ull;
inline uint64_t NameHashStep(uint64_t h, unsigned char c) noexcept {
  return (h ^ c) * 1099511628211ull;
}
inline uint64_t NameHashMix(uint64_t h) noexcept {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}
inline uint64_t NameFingerprint(uint64_t mixed) noexcept {
  const uint64_t f = mixed >> kNameTableBits;
  return f != 0 ? f : 1;
}
inline size_t NameSlot(uint64_t fingerprint, size_t mask) noexcept {
  return (fingerprint * 0x9E3779B97F4A7C15ull >> 20) & mask;
}

struct NameTable {
  std::vector<uint64_t> cells;  // a power-of-two count of slots; 0 empty
  int64_t used = 0;             // slots holding a fingerprint (with bits or without)
};

// The hash of `name` (its bytes exactly: the caller gives the normal form).
uint64_t NameTableHash(std::string_view name) noexcept;

// The hashes of `name` and of each parent that starts after a dot, from the shortest suffix (the
// last label) to the whole name, with where each starts in `starts`. Returns how many (at most
// kNameTableLevels; a name with more labels keeps its last ones).
int NameTableSuffixHashes(std::string_view name, uint64_t (&hashes)[kNameTableLevels],
                          int (&starts)[kNameTableLevels]) noexcept;

// The bits of the name of hash `hash`; 0 when the table has none.
uint32_t NameTableFind(const NameTable& table, uint64_t hash) noexcept;

// Sets `bits` on the name of hash `hash`, adding it when new. False when no room could be had
// (the table is unchanged).
bool NameTableSet(NameTable* table, uint64_t hash, uint32_t bits) noexcept;

// Clears `bits` of the name of hash `hash`; its slot stays (without bits) until the table is
// rebuilt, so that the names after it are still found.
void NameTableClear(NameTable* table, uint64_t hash, uint32_t bits) noexcept;

// Makes room for `names` more names at once, so that a bulk load does not grow the table step by
// step. False when memory is short (the table grows as names come then).
bool NameTableReserve(NameTable* table, int64_t names) noexcept;

// Bytes the table holds.
inline int64_t NameTableBytes(const NameTable& table) noexcept {
  return static_cast<int64_t>(table.cells.capacity() * sizeof(uint64_t));
}

}  // namespace qm
