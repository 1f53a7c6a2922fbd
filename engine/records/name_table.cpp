// name_table.cpp: fingerprints of names in open-addressed 64-bit slots.
#include "engine/records/name_table.h"

namespace qm {
namespace {

// A slot of 0 is empty. A name whose bits are all cleared keeps its nonzero fingerprint, so probes
// for names placed after it still pass it.
constexpr int kFingerprintShift = kNameTableBits;  // slot: fingerprint << 24 | bits
constexpr uint64_t kBitsMask = (uint64_t{1} << kFingerprintShift) - 1;
// A power of two, as are all later sizes, so `slots - 1` serves as the probe mask.
constexpr size_t kFirstSlots = 1024;

inline uint64_t Step(uint64_t h, unsigned char c) noexcept { return NameHashStep(h, c); }
inline uint64_t Mix(uint64_t h) noexcept { return NameHashMix(h); }
inline uint64_t Fingerprint(uint64_t hash) noexcept { return NameFingerprint(hash); }
inline size_t SlotOf(uint64_t fingerprint, size_t mask) noexcept {
  return NameSlot(fingerprint, mask);
}
constexpr uint64_t kFnvBasis = kNameHashBasis;

// Moves every slot into a table of `slots` slots (a power of two). False without memory.
bool Rehash(NameTable* table, size_t slots) noexcept {
  // The catch turns a failed allocation of `bigger` into false; the old table is then left
  // untouched.
  try {
    std::vector<uint64_t> bigger(slots, 0);
    const size_t m = slots - 1;
    int64_t used = 0;
    for (const uint64_t s : table->cells) {
      // Only copied slots are counted in `used`, so clearing a name frees its room only at the
      // next rehash.
      if ((s & kBitsMask) == 0) continue;  // a name cleared: dropped here
      // Linear probing from the fingerprint's slot; a free slot is always found, because fewer
      // slots are in use than the new table holds.
      for (size_t i = SlotOf(s >> kFingerprintShift, m);; i = (i + 1) & m) {
        if (bigger[i] == 0) {
          bigger[i] = s;
          break;
        }
      }
      ++used;
    }
    table->cells.swap(bigger);
    table->used = used;
    return true;
  } catch (...) {
    return false;
  }
}

// Room for one more name, at most three quarters full.
bool Grow(NameTable* table) noexcept {
  if (table->cells.empty()) return Rehash(table, kFirstSlots);
  // With 1024 slots the table doubles when a set would make `used` 768, since 768 * 4 is not below
  // 1024 * 3.
  if ((table->used + 1) * 4 < static_cast<int64_t>(table->cells.size()) * 3) return true;
  return Rehash(table, table->cells.size() * 2);
}

}  // namespace

uint64_t NameTableHash(std::string_view name) noexcept {
  uint64_t h = kFnvBasis;
  // Hashed from the last character back, as NameTableSuffixHashes is, so each suffix hash there
  // equals this hash of that suffix.
  for (size_t i = name.size(); i-- > 0;) h = Step(h, static_cast<unsigned char>(name[i]));
  return Mix(h);
}

int NameTableSuffixHashes(std::string_view name, uint64_t (&hashes)[kNameTableLevels],
                          int (&starts)[kNameTableLevels]) noexcept {
  int levels = 0;
  uint64_t h = kFnvBasis;
  for (size_t i = name.size(); i-- > 0 && levels < kNameTableLevels;) {
    h = Step(h, static_cast<unsigned char>(name[i]));
    if (i == 0 || name[i - 1] == '.') {
      hashes[levels] = Mix(h);
      starts[levels] = static_cast<int>(i);
      ++levels;
    }
  }
  return levels;
}

// Returns the name's bits, or 0 when the name is absent or cleared; names are told apart only by
// their fingerprints.
uint32_t NameTableFind(const NameTable& table, uint64_t hash) noexcept {
  if (table.cells.empty()) return 0;
  const size_t m = table.cells.size() - 1;
  const uint64_t fp = Fingerprint(hash);
  for (size_t i = SlotOf(fp, m);; i = (i + 1) & m) {
    const uint64_t s = table.cells[i];
    if (s == 0) return 0;
    if ((s >> kFingerprintShift) == fp) return static_cast<uint32_t>(s & kBitsMask);
  }
}

bool NameTableSet(NameTable* table, uint64_t hash, uint32_t bits) noexcept {
  // Grow runs before the probe, so even a set of a name already present may rehash.
  if (!Grow(table)) return false;
  const size_t m = table->cells.size() - 1;
  const uint64_t fp = Fingerprint(hash);
  for (size_t i = SlotOf(fp, m);; i = (i + 1) & m) {
    uint64_t& s = table->cells[i];
    if (s == 0) {
      s = fp << kFingerprintShift | (bits & kBitsMask);
      ++table->used;
      return true;
    }
    if ((s >> kFingerprintShift) == fp) {
      s |= bits & kBitsMask;
      return true;
    }
  }
}

void NameTableClear(NameTable* table, uint64_t hash, uint32_t bits) noexcept {
  if (table->cells.empty()) return;
  const size_t m = table->cells.size() - 1;
  const uint64_t fp = Fingerprint(hash);
  for (size_t i = SlotOf(fp, m);; i = (i + 1) & m) {
    uint64_t& s = table->cells[i];
    if (s == 0) return;
    if ((s >> kFingerprintShift) == fp) {
      // The slot keeps its fingerprint, so a later set of the same name reuses it.
      s &= ~(static_cast<uint64_t>(bits) & kBitsMask);
      return;
    }
  }
}

bool NameTableReserve(NameTable* table, int64_t names) noexcept {
  if (names <= 0) return true;
  // For example, with 0 names used and 1,000,000 reserved, this wants 1,333,334 slots, and the
  // loop doubles 1024 up to 2,097,152.
  const int64_t wanted = (table->used + names) * 4 / 3 + 1;
  size_t slots = table->cells.empty() ? kFirstSlots : table->cells.size();
  while (static_cast<int64_t>(slots) < wanted) slots *= 2;
  // The table never shrinks here; when its size already suffices, nothing moves.
  if (slots == table->cells.size()) return true;
  return Rehash(table, slots);
}

}  // namespace qm
