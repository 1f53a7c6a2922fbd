// settings_store.cpp: the global settings record, its file, the administrator password and the
// start-up load of the users file.
#include "engine/records/settings_store.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "engine/records/settings_cipher.h"
#include "engine/records/users.h"
#include "engine/support/byte_order.h"
#include "engine/support/engine_lock.h"
#include "engine/support/messages.h"
#include "engine/support/trace.h"
#include "engine/support/workspace.h"

namespace qm {
namespace {

constexpr int kReadAttempts = 3;  // an unreadable settings file is retried
constexpr auto kReadRetryPause = std::chrono::milliseconds(100);
constexpr auto kRefusalPause = std::chrono::milliseconds(1000);

struct SettingsState {
  SettingsRecord record{};
  SettingsSource source = SettingsSource::kNotLoaded;
  std::string firstStartPassword = "brisk";
  std::atomic<int> daysKept{0};  // GetStatisticsDays for the URL log's writer; 0 before loading
};
SettingsState g_settings;
std::atomic<uint32_t> g_newPasswordRounds{kPasswordRounds};  // SetPasswordRoundsForTests

// Tells the host why a value was refused.
void Refuse(const char* why) noexcept {
  try {
    ShowMessage(std::string("Refused: ") + why);
  } catch (...) {
  }
}

// The parts of the record that a password check needs, copied out under the lock.
struct PasswordSnapshot {
  uint8_t salt[kPasswordSaltSize];
  uint8_t hash[kPasswordHashSize];
  uint32_t rounds = 0;
  bool usable = false;
};

PasswordSnapshot TakeSnapshot() noexcept {
  const EngineGuard guard(EngineLock());
  PasswordSnapshot s;
  const uint8_t* b = g_settings.record.bytes;
  std::memcpy(s.salt, b + kPasswordSaltOffset, sizeof s.salt);
  std::memcpy(s.hash, b + kPasswordHashOffset, sizeof s.hash);
  s.rounds = ReadLittleEndian32(b + kPasswordRoundsOffset);
  s.usable = g_settings.source != SettingsSource::kUnreadable &&
             g_settings.source != SettingsSource::kNotLoaded && b[kPasswordFormatOffset] == 1 &&
             s.rounds > 0 && s.rounds <= kPasswordRoundsMax;
  return s;
}

bool HashPassword(const char* password, const uint8_t* salt, uint32_t rounds,
                  uint8_t (&out)[kPasswordHashSize]) noexcept {
  return PKCS5_PBKDF2_HMAC(password, static_cast<int>(std::strlen(password)), salt,
                           kPasswordSaltSize, static_cast<int>(rounds), EVP_sha256(),
                           kPasswordHashSize, out) == 1;
}

bool Matches(const PasswordSnapshot& s, const char* password) noexcept {
  if (!s.usable || password == nullptr) return false;
  uint8_t hash[kPasswordHashSize];
  if (!HashPassword(password, s.salt, s.rounds, hash)) return false;
  return CRYPTO_memcmp(hash, s.hash, sizeof hash) == 0;
}

// A fresh salt and the hash of `password`, ready to be put into a record.
struct NewPassword {
  uint8_t salt[kPasswordSaltSize];
  uint8_t hash[kPasswordHashSize];
  uint32_t rounds = 0;
};

bool MakePassword(const char* password, NewPassword* out) noexcept {
  out->rounds = g_newPasswordRounds.load(std::memory_order_relaxed);
  return RAND_bytes(out->salt, sizeof out->salt) == 1 &&
         HashPassword(password, out->salt, out->rounds, out->hash);
}

void PutPassword(SettingsRecord& record, const NewPassword& p) noexcept {
  uint8_t* b = record.bytes;
  std::memcpy(b + kPasswordSaltOffset, p.salt, sizeof p.salt);
  std::memcpy(b + kPasswordHashOffset, p.hash, sizeof p.hash);
  WriteLittleEndian32(b + kPasswordRoundsOffset, p.rounds);
  b[kPasswordFormatOffset] = 1;
  std::memset(b + kAdminPasswordOffset, 0, kAdminPasswordSize);
}

void BuildDefaults() noexcept {
  SettingsRecord& r = g_settings.record;
  std::memset(r.bytes, 0, sizeof r.bytes);
  r.bytes[kFilterStrengthOffset] = 62;
  r.bytes[kP2PFlagOffset] = 1;
  r.bytes[kContentFilterOffset] = 1;
  r.bytes[kUnauthenticatedUserOffset] = 2;  // filter with the global settings
  r.bytes[kDefaultActionOffset] = 0;        // names on neither list pass
  r.bytes[kEncryptedDnsStopOffset] = 1;
  r.bytes[kSafeSearchOffset] = 1;
  r.bytes[kDnsSwitchesSetOffset] = 1;
  NewPassword p;
  if (MakePassword(g_settings.firstStartPassword.c_str(), &p)) PutPassword(r, p);
}

enum class ReadOutcome { kRead, kMissing, kShort, kError };

// Reads the first 512 bytes of the settings file into `cipherText`.
ReadOutcome ReadSettingsFile(const std::string& path, uint8_t* cipherText) noexcept {
  const int fd = OpenEngineFile(path, O_RDONLY);
  if (fd < 0) return errno == ENOENT ? ReadOutcome::kMissing : ReadOutcome::kError;
  int got = 0;
  ReadOutcome outcome = ReadOutcome::kRead;
  while (got < kSettingsRecordSize) {
    const ssize_t n = ::read(fd, cipherText + got, static_cast<size_t>(kSettingsRecordSize - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      outcome = ReadOutcome::kError;
      break;
    }
    if (n == 0) {
      outcome = ReadOutcome::kShort;
      break;
    }
    got += static_cast<int>(n);
  }
  ::close(fd);
  return outcome;
}

// Reads, deciphers and checks the good copy at `path`. True when `*record` holds a valid record.
bool ReadGoodCopy(const std::string& path, SettingsRecord* record) noexcept {
  uint8_t cipherText[kSettingsRecordSize];
  return ReadSettingsFile(path, cipherText) == ReadOutcome::kRead &&
         DecipherSettings(cipherText, record->bytes, kSettingsRecordSize) == 1 &&
         IsValidSettingsRecord(*record) == 1;
}

// A valid record read from a file: one saved before the DNS switches existed holds zeros in both
// and no mark, and gets them on, as a first start does. Without the mark but with a switch on, the
// record was saved by a version that kept the switches but not the mark: its values stand.
void TakeDnsSwitches(SettingsRecord& record) noexcept {
  uint8_t* b = record.bytes;
  if (b[kDnsSwitchesSetOffset] == 0 && b[kEncryptedDnsStopOffset] == 0 &&
      b[kSafeSearchOffset] == 0) {
    b[kEncryptedDnsStopOffset] = 1;
    b[kSafeSearchOffset] = 1;
  }
  b[kDnsSwitchesSetOffset] = 1;
}

// Reads the file into the record (LoadSettings).
void LoadSettingsRecord() noexcept;

}  // namespace

SettingsRecord& Settings() noexcept { return g_settings.record; }

void SetFirstStartPassword(const std::string& password) noexcept {
  try {
    g_settings.firstStartPassword = password;
  } catch (...) {
  }
}

SettingsSource LastSettingsSource() noexcept { return g_settings.source; }

int IsValidSettingsRecord(const SettingsRecord& record) noexcept {
  const uint8_t* b = record.bytes;
  const uint32_t rounds = ReadLittleEndian32(b + kPasswordRoundsOffset);
  const bool valid =
      b[kFilterStrengthOffset] <= kFilterStrengthMax && b[kP2PFlagOffset] <= 1 &&
      b[kContentFilterOffset] <= 1 && b[kUnauthenticatedUserOffset] <= kUnauthenticatedUserMax &&
      b[kDefaultActionOffset] <= 1 && b[kEncryptedDnsStopOffset] <= 1 &&
      b[kSafeSearchOffset] <= 1 && b[kDnsSwitchesSetOffset] <= 1 && b[kBlockSilentOffset] <= 1 &&
      b[kPasswordFormatOffset] == 1 && rounds >= 1 && rounds <= kPasswordRoundsMax &&
      ReadLittleEndian16(b + kStatisticsDaysOffset) <= kStatisticsDaysMax;
  return valid ? 1 : 0;
}

void LoadSettings() noexcept {
  LoadSettingsRecord();
  g_settings.daysKept.store(GetStatisticsDays(), std::memory_order_relaxed);
}

int GetStatisticsDays() noexcept {
  const int days = ReadLittleEndian16(g_settings.record.bytes + kStatisticsDaysOffset);
  return days == 0 ? kStatisticsDaysDefault : days;
}

int SetStatisticsDays(int days) noexcept {
  if (days < 1 || days > kStatisticsDaysMax) {
    Refuse("The statistics are kept from 1 to 3650 days");
    return 0;
  }
  WriteLittleEndian16(g_settings.record.bytes + kStatisticsDaysOffset, static_cast<uint16_t>(days));
  g_settings.daysKept.store(days, std::memory_order_relaxed);
  SaveSettings();
  return 1;
}

int StatisticsDaysKept() noexcept { return g_settings.daysKept.load(std::memory_order_relaxed); }

namespace {

void LoadSettingsRecord() noexcept {
  const std::string& path = Workspace().settingsFile;
  uint8_t cipherText[kSettingsRecordSize];
  ReadOutcome outcome = ReadOutcome::kError;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kReadRetryPause);
    outcome = ReadSettingsFile(path, cipherText);
    if (outcome != ReadOutcome::kError) break;
  }
  if (outcome == ReadOutcome::kRead) {
    if (DecipherSettings(cipherText, g_settings.record.bytes, kSettingsRecordSize) != 1) {
      outcome = ReadOutcome::kError;
    } else if (IsValidSettingsRecord(g_settings.record) == 1) {
      TakeDnsSwitches(g_settings.record);
      g_settings.source = SettingsSource::kFile;
      return;
    } else {
      outcome = ReadOutcome::kShort;  // read in full, but a field holds what it cannot: damaged
    }
  }
  if (outcome == ReadOutcome::kShort || outcome == ReadOutcome::kMissing) {
    // Saves replace the file atomically, so a short or invalid file was damaged from outside. It
    // is kept for the administrator; the last good copy takes its place, or, without one, the
    // defaults. If it cannot be moved aside it is treated as unreadable and left in place.
    try {
      const bool damaged = outcome == ReadOutcome::kShort;
      const std::string aside = path + ".damaged";
      SettingsRecord good{};
      const bool haveGood = ReadGoodCopy(path + ".good", &good);
      if (damaged || haveGood) {
        if (damaged && ::rename(path.c_str(), aside.c_str()) != 0) {
          outcome = ReadOutcome::kError;
        } else if (haveGood) {
          TakeDnsSwitches(good);
          g_settings.record = good;
          g_settings.source = SettingsSource::kRestored;
          ShowMessage("The settings file " + path + (damaged ? " was damaged" : " was missing") +
                      (damaged ? " (kept as " + aside + ")" : std::string()) +
                      "; the last good copy of the settings was put back");
          SaveSettings();
          return;
        } else {
          BuildDefaults();
          g_settings.source = SettingsSource::kDamaged;
          ShowMessage("Warning: the settings file " + path + " was damaged (kept as " + aside +
                      ") and no good copy exists: the default settings and the first-start "
                      "password are in force");
          SaveSettings();
          return;
        }
      }
    } catch (...) {
      outcome = ReadOutcome::kError;
    }
  }
  BuildDefaults();
  if (outcome == ReadOutcome::kMissing) {
    g_settings.source = SettingsSource::kFirstStart;
    SaveSettings();
    return;
  }
  // Present but unreadable: the administrator's file must survive, so this run filters with the
  // defaults, never writes the file and accepts no password.
  Trace("settings file unreadable; defaults in memory, file left untouched\n");
  g_settings.source = SettingsSource::kUnreadable;
}

}  // namespace

int SaveSettings() noexcept {
  if (g_settings.source == SettingsSource::kUnreadable) return 0;
  g_settings.record.bytes[kDnsSwitchesSetOffset] = 1;  // the switches saved are the ones in force
  uint8_t cipherText[kSettingsRecordSize];
  if (EncipherSettings(g_settings.record.bytes, cipherText, kSettingsRecordSize) != 1) {
    ShowMessage("Unable to save the settings file: the cipher failed");
    return 0;
  }
  const std::string& path = Workspace().settingsFile;
  bool saved = false;
  try {
    // The good copy first: a save cut short leaves at least one of the two whole.
    saved = ReplaceEngineFile(path + ".good", cipherText, sizeof cipherText) == 1 &&
            ReplaceEngineFile(path, cipherText, sizeof cipherText) == 1;
  } catch (...) {
    errno = ENOMEM;
  }
  if (!saved) {
    const int error = errno;
    try {
      ShowMessage(std::string("Unable to save the settings file: ") + std::strerror(error));
    } catch (...) {
    }
    return 0;
  }
  return 1;
}

void SetPasswordRoundsForTests(uint32_t rounds) noexcept {
  if (rounds == 0) rounds = kPasswordRounds;
  g_newPasswordRounds.store(std::min(rounds, kPasswordRoundsMax), std::memory_order_relaxed);
}

int Authenticate(const char* password) noexcept {
  const PasswordSnapshot snapshot = TakeSnapshot();
  if (Matches(snapshot, password)) return 1;
  std::this_thread::sleep_for(kRefusalPause);
  return 0;
}

int IsAcceptablePassword(std::string_view password) noexcept {
  if (password.empty() || password.size() > static_cast<size_t>(kPasswordMaxLength)) return 0;
  for (const char c : password) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return 0;
  }
  return 1;
}

int ChangePassword(std::string_view oldPassword, std::string_view newPassword) noexcept {
  if (oldPassword.find('\0') != std::string_view::npos) return 0;  // could never match
  // The refusal is the result: the panel and ctl say why, so no message is raised.
  if (IsAcceptablePassword(newPassword) != 1) return 0;
  try {
    return ChangePassword(std::string(oldPassword).c_str(), std::string(newPassword).c_str());
  } catch (...) {
    return 0;
  }
}

int ChangePassword(const char* oldPassword, const char* newPassword) noexcept {
  const PasswordSnapshot snapshot = TakeSnapshot();
  if (!Matches(snapshot, oldPassword)) return 0;
  if (newPassword == nullptr || IsAcceptablePassword(newPassword) != 1) return 0;
  NewPassword fresh;
  if (!MakePassword(newPassword, &fresh)) return 0;
  const EngineGuard guard(EngineLock());
  // Refuse when the password changed while this call was hashing: the old one was checked
  // against a record that no longer holds.
  const uint8_t* b = g_settings.record.bytes;
  if (std::memcmp(b + kPasswordSaltOffset, snapshot.salt, sizeof snapshot.salt) != 0 ||
      std::memcmp(b + kPasswordHashOffset, snapshot.hash, sizeof snapshot.hash) != 0) {
    return 0;
  }
  // A password that did not reach the file would be lost at the next start: the old one stays.
  const SettingsRecord before = g_settings.record;
  PutPassword(g_settings.record, fresh);
  if (SaveSettings() != 1) {
    g_settings.record = before;
    return 0;
  }
  return 1;
}

int ChangeSettings(int filterStrength, int p2pFlag) noexcept {
  if (filterStrength < 0 || filterStrength > kFilterStrengthMax || p2pFlag < 0 || p2pFlag > 1) {
    Refuse("The filter strength is 0 to 100 and the peer-to-peer switch 0 or 1");
    return 0;
  }
  g_settings.record.bytes[kFilterStrengthOffset] = static_cast<uint8_t>(filterStrength & 0xFF);
  g_settings.record.bytes[kP2PFlagOffset] = static_cast<uint8_t>(p2pFlag & 0xFF);
  SaveSettings();
  return 1;
}

int GetFilterStrength() noexcept { return g_settings.record.FilterStrength(); }

int GetP2PFlag() noexcept { return g_settings.record.P2PFlag(); }

int getDefaultAction() noexcept { return g_settings.record.defaultAction(); }

int setDefaultAction(int defaultAction) noexcept {
  if (defaultAction != 0 && defaultAction != 1) {
    Refuse("The default action is 0 (allow) or 1 (block)");
    return 0;
  }
  g_settings.record.bytes[kDefaultActionOffset] = static_cast<uint8_t>(defaultAction & 0xFF);
  SaveSettings();
  return 1;
}

int LoadUsers() noexcept {
  ResetUsers();
  const int fd = OpenEngineFile(Workspace().usersFile, O_RDONLY);
  std::FILE* file = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
  if (file == nullptr) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  uint8_t record[kUserFileRecordSize];
  // A trailing piece shorter than a record would carry a cut address or switches: it is ignored.
  while (std::fread(record, 1, sizeof record, file) == sizeof record) AddUser(record);
  std::fclose(file);
  return Users().count;
}

void ResetSettingsStore() noexcept {
  std::memset(g_settings.record.bytes, 0, sizeof g_settings.record.bytes);
  g_settings.daysKept.store(0, std::memory_order_relaxed);
  g_settings.source = SettingsSource::kNotLoaded;
  SetFirstStartPassword("brisk");
}

}  // namespace qm
