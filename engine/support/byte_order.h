// byte_order.h: reading and writing fixed-width integers in a stated byte order, one byte at a
// time, so the host's own order and alignment never matter. Callers check lengths first.
#pragma once

#include <cstdint>

namespace qm {

// p[0] is the high byte, so the bytes 0x01 0xBB read as 443.
inline constexpr uint16_t ReadBigEndian16(const uint8_t* p) noexcept {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
// Three bytes fill the low 24 bits and the top byte stays zero, so 00 01 00 reads as 256.
inline constexpr uint32_t ReadBigEndian24(const uint8_t* p) noexcept {
  return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}
// Each byte is widened to uint32_t before it is shifted, so a high byte of 0x80 or more shifts as
// unsigned rather than as a signed int.
inline constexpr uint32_t ReadBigEndian32(const uint8_t* p) noexcept {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
// p[0] is the low byte here, so 0xBB 0x01 reads as 443.
inline constexpr uint16_t ReadLittleEndian16(const uint8_t* p) noexcept {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline constexpr uint32_t ReadLittleEndian32(const uint8_t* p) noexcept {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
// The cast keeps the low 8 bits of each shifted value, so 443 is written as 0x01 0xBB;
// ReadBigEndian16 turns that back into 443.
inline constexpr void WriteBigEndian16(uint8_t* p, uint16_t v) noexcept {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline constexpr void WriteBigEndian32(uint8_t* p, uint32_t v) noexcept {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
// The same bytes as the big-endian writer, in the opposite order, so each Write here is undone by
// the matching Read.
inline constexpr void WriteLittleEndian16(uint8_t* p, uint16_t v) noexcept {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline constexpr void WriteLittleEndian32(uint8_t* p, uint32_t v) noexcept {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace qm
