// settings_store.h: the 512-byte global settings record, kept enciphered in the settings file.
#pragma once

#include <cstdint>

namespace qm {

inline constexpr int kSettingsRecordSize = 512;

// The record in its plain, in-memory form. Offsets are those of the stored record; reserved
// bytes pass through unchanged.
struct SettingsRecord {
  uint8_t bytes[kSettingsRecordSize];

  uint8_t FilterStrength() const noexcept { return bytes[4]; }
  uint8_t P2PFlag() const noexcept { return bytes[389]; }
  uint8_t ContentFilter() const noexcept { return bytes[390]; }
  uint8_t unauthenticateduser() const noexcept { return bytes[391]; }
  uint8_t defaultAction() const noexcept { return bytes[508]; }
};

// The engine's settings record; the packet path reads it under EngineLock.
SettingsRecord& Settings() noexcept;

}  // namespace qm
