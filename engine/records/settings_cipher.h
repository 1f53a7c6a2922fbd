// settings_cipher.h: the cipher of the settings file: every 16-byte block of the 512-byte record
// goes through AES-128 32 times in a row, with keys 0 to 31 (deciphering: 31 down to 0). No
// chaining between blocks, no initial vector, so the same record always gives the same file.
#pragma once

#include <cstdint>

namespace qm {

inline constexpr int kSettingsCipherRounds = 32;
inline constexpr int kSettingsCipherBlock = 16;

// Enciphers or deciphers `size` bytes (a multiple of 16) from `in` into `out` (they may be the
// same buffer). Returns 1 done; 0 size not a multiple of 16 or the cipher library failed (then
// `out` holds no usable text).
int EncipherSettings(const uint8_t* in, uint8_t* out, int size) noexcept;
int DecipherSettings(const uint8_t* in, uint8_t* out, int size) noexcept;

// Key `round` (0..31), byte `position` (0..15): the fixed rule that derives the 32 keys.
uint8_t SettingsKeyByte(int round, int position) noexcept;

}  // namespace qm
