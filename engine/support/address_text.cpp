// address_text.cpp: dotted decimal and the recommended IPv6 text form.
#include "engine/support/address_text.h"

#include <cstdio>

#include "engine/support/byte_order.h"

namespace qm {
namespace {

int Dotted(const uint8_t* a, char* out, int capacity) noexcept {
  const int n =
      std::snprintf(out, static_cast<size_t>(capacity), "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return n > 0 && n < capacity ? n : 0;
}

// Writes one group as 1 to 4 lowercase hex digits with no NUL: leading zero digits are skipped,
// but the last digit never is, so 0x0db8 gives "db8" and 0 gives "0".
int Hex(unsigned group, char* out) noexcept {
  static constexpr char kDigits[] = "0123456789abcdef";
  int n = 0;
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned digit = (group >> shift) & 0xF;
    if (digit == 0 && !started && shift != 0) continue;
    started = true;
    out[n++] = kDigits[digit];
  }
  return n;
}

}  // namespace

int FormatAddress(const uint8_t* address, int length, char* out, int capacity) noexcept {
  if (out == nullptr || capacity < 1) return 0;
  out[0] = '\0';
  // With at least kAddressTextCapacity bytes of room, the writes below need no further bound
  // checks.
  if (address == nullptr || capacity < kAddressTextCapacity) return 0;
  if (length == 4) return Dotted(address, out, capacity);
  if (length != 16) return 0;
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = ReadBigEndian16(address + 2 * i);
  // IPv4-mapped: ::ffff:a.b.c.d
  bool mapped = groups[5] == 0xFFFF;
  for (int i = 0; i < 5; ++i) mapped = mapped && groups[i] == 0;
  if (mapped) {
    const char prefix[] = "::ffff:";
    for (int i = 0; i < 7; ++i) out[i] = prefix[i];
    return 7 + Dotted(address + 12, out + 7, capacity - 7);
  }
  // Finds the longest run of zero groups; the strict ">" keeps the first of equal runs, so
  // 2001:db8:0:0:1:0:0:1 becomes "2001:db8::1:0:0:1".
  int bestStart = -1, bestLength = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  // A lone zero group is written "0", never "::".
  if (bestLength < 2) bestStart = -1;
  int n = 0;
  for (int i = 0; i < 8; ++i) {
    // Writes "::" for the whole run and moves i to the run's last group; an all-zero address gives
    // just "::".
    if (i == bestStart) {
      out[n++] = ':';
      out[n++] = ':';
      i += bestLength - 1;
      continue;
    }
    // No separator follows a ':' already written, so the group after "::" does not get a third
    // colon.
    if (n > 0 && out[n - 1] != ':') out[n++] = ':';
    n += Hex(groups[i], out + n);
  }
  out[n] = '\0';
  return n;
}

}  // namespace qm
