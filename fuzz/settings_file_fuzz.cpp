// settings_file_fuzz.cpp: any plain settings record enciphered into the settings file, then the
// start-up load (a record with a field out of range is refused), the getters the packet path uses
// and a save that must give back the same record (a record saved before the DNS switches existed
// comes back with them on and marked as set).
#include <cstdlib>
#include <cstring>

#include "engine/records/settings_cipher.h"
#include "engine/records/settings_store.h"
#include "engine/support/workspace.h"
#include "fuzz/fuzz_workspace.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qm::fuzz::MakeFuzzWorkspace();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qm::ResetSettingsStore();
  // The input is the plain record (cut or zero-padded to 512 bytes), enciphered as the engine
  // writes it. A file shorter than a record never reaches the decoder: it is set aside whole and
  // the defaults built, which hashes the first-start password and is covered by the store's tests.
  uint8_t record[qm::kSettingsRecordSize] = {};
  std::memcpy(record, data, size < sizeof record ? size : sizeof record);
  uint8_t cipherText[qm::kSettingsRecordSize];
  if (qm::EncipherSettings(record, cipherText, sizeof cipherText) != 1) abort();
  qm::fuzz::WriteWholeFile(qm::Workspace().settingsFile, cipherText, sizeof cipherText);
  qm::LoadSettings();
  qm::SettingsRecord candidate{};
  std::memcpy(candidate.bytes, record, sizeof record);
  if (qm::IsValidSettingsRecord(candidate) != 1) {
    // A field out of range is never taken: the last good copy or the defaults come instead, and
    // what is in force is itself a valid record.
    if (qm::LastSettingsSource() == qm::SettingsSource::kFile) abort();
    if (qm::IsValidSettingsRecord(qm::Settings()) != 1) abort();
    return 0;
  }
  uint8_t expected[qm::kSettingsRecordSize];
  std::memcpy(expected, record, sizeof expected);
  if (expected[qm::kDnsSwitchesSetOffset] == 0 && expected[qm::kEncryptedDnsStopOffset] == 0 &&
      expected[qm::kSafeSearchOffset] == 0) {
    expected[qm::kEncryptedDnsStopOffset] = 1;
    expected[qm::kSafeSearchOffset] = 1;
  }
  expected[qm::kDnsSwitchesSetOffset] = 1;
  if (qm::LastSettingsSource() != qm::SettingsSource::kFile ||
      std::memcmp(qm::Settings().bytes, expected, sizeof expected) != 0) {
    abort();
  }
  if (qm::GetFilterStrength() != record[4] || qm::GetP2PFlag() != record[389]) abort();
  // What a save writes, the next start reads back unchanged.
  if (qm::SaveSettings() != 1) abort();
  qm::ResetSettingsStore();
  qm::LoadSettings();
  if (qm::LastSettingsSource() != qm::SettingsSource::kFile ||
      std::memcmp(qm::Settings().bytes, expected, sizeof expected) != 0) {
    abort();
  }
  return 0;
}
