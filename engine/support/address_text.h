// address_text.h: the text form of an IPv4 or IPv6 address, as URL log rows store it.
#pragma once

#include <cstdint>

namespace qm {

// Room for the longest text and its NUL ("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255").
inline constexpr int kAddressTextCapacity = 46;

// Writes the text of `address` (`length` raw bytes) into `out` and returns its length.
// 4 bytes: dotted decimal ("192.0.2.7"). 16 bytes: the recommended IPv6 text form: lowercase
// hex groups without leading zeros, the longest run of two or more zero groups (the first of
// equal runs) written "::", and an IPv4-mapped address as "::ffff:" and dotted decimal.
// Returns 0 and writes "" (when there is room for it) for any other length, a null address or
// `capacity` below kAddressTextCapacity. Allocates nothing.
int FormatAddress(const uint8_t* address, int length, char* out, int capacity) noexcept;

}  // namespace qm
