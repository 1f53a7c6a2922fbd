// settings_store.h: the 512-byte global settings record, kept enciphered in the settings file,
// the administrator password, and the start-up load of the users file.
//
// The administrator password is never kept recoverably: the record holds a random salt and a
// PBKDF2-HMAC-SHA256 hash of it in reserved bytes, and the `adminPassword` field stays zero.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

inline constexpr int kSettingsRecordSize = 512;

// Where each setting lives inside the record; every reader and writer goes through these.
inline constexpr int kFilterStrengthOffset = 4;         // content score at which a page is cut
inline constexpr int kP2PFlagOffset = 389;              // 1: peer-to-peer traffic dropped
inline constexpr int kContentFilterOffset = 390;        // 1: page content scored
inline constexpr int kUnauthenticatedUserOffset = 391;  // the rule for addresses of no user
inline constexpr int kDefaultActionOffset = 508;        // names on neither list: 0 pass, 1 block
inline constexpr int kEncryptedDnsStopOffset = 496;     // 1: DNS over TLS, QUIC and HTTPS stopped
inline constexpr int kSafeSearchOffset = 497;           // 1: search names answered by safe hosts
// 1: the two DNS switches above hold the administrator's choice. Records saved before the switches
// existed hold 0 here and 0 in both switches; they are read with the switches on, as at a first
// start. Every save writes 1.
inline constexpr int kDnsSwitchesSetOffset = 498;
// 1: a blocked conversation is dropped without a word; 0 (a first start, and every record saved
// before the switch existed): its ends are told (resets, a block page, "port unreachable").
inline constexpr int kBlockSilentOffset = 499;
inline constexpr int kStatisticsDaysOffset = 504;  // uint16 little-endian: days of statistics kept,
                                                   // 0 for kStatisticsDaysDefault

// Where the password hash lives inside the record (all in bytes that the layout reserves).
inline constexpr int kPasswordSaltOffset = 392;  // 16 bytes of random salt
inline constexpr int kPasswordSaltSize = 16;
inline constexpr int kAdminPasswordOffset = 408;  // the plain field: always zero once hashed
inline constexpr int kAdminPasswordSize = 40;
inline constexpr int kPasswordHashOffset = 448;  // 32 bytes of PBKDF2-HMAC-SHA256
inline constexpr int kPasswordHashSize = 32;
inline constexpr int kPasswordRoundsOffset = 480;  // uint32 little-endian: PBKDF2 iterations
inline constexpr int kPasswordFormatOffset = 484;  // 1: salt and hash present
inline constexpr int kPasswordMaxLength = 31;

// The values each setting may hold; a record holding any other is damaged, and an operation asked
// to store one refuses.
inline constexpr int kFilterStrengthMax = 100;     // 0..100
inline constexpr int kUnauthenticatedUserMax = 2;  // 0 allow, 1 block, 2 filter
inline constexpr int kStatisticsDaysDefault = 90;
inline constexpr int kStatisticsDaysMax = 3650;      // 1..3650 days of statistics kept
inline constexpr uint32_t kPasswordRounds = 100000;  // PBKDF2 iterations for new hashes
inline constexpr uint32_t kPasswordRoundsMax = 4 * kPasswordRounds;

// For test programs only (the engine and its hosts never call it): new password hashes of this
// process use `rounds` PBKDF2 iterations (clamped to 1..kPasswordRoundsMax; 0 puts back
// kPasswordRounds). Each hash keeps its own count in the record, so a check reads it either way.
// Tests make a fresh first-start password and log in hundreds of times.
void SetPasswordRoundsForTests(uint32_t rounds) noexcept;

// The record in its plain, in-memory form. Offsets are those of the stored record; reserved
// bytes pass through unchanged.
struct SettingsRecord {
  uint8_t bytes[kSettingsRecordSize];

  uint8_t FilterStrength() const noexcept { return bytes[kFilterStrengthOffset]; }
  uint8_t P2PFlag() const noexcept { return bytes[kP2PFlagOffset]; }
  uint8_t ContentFilter() const noexcept { return bytes[kContentFilterOffset]; }
  uint8_t unauthenticateduser() const noexcept { return bytes[kUnauthenticatedUserOffset]; }
  uint8_t defaultAction() const noexcept { return bytes[kDefaultActionOffset]; }
  uint8_t EncryptedDnsStop() const noexcept { return bytes[kEncryptedDnsStopOffset]; }
  uint8_t SafeSearch() const noexcept { return bytes[kSafeSearchOffset]; }
  uint8_t BlockSilent() const noexcept { return bytes[kBlockSilentOffset]; }
};

// The engine's settings record; the packet path reads it under EngineLock.
SettingsRecord& Settings() noexcept;

// The password a first start gives the administrator (a setting of the host; "brisk" until the
// host sets another). Takes effect at the next LoadSettings that finds no settings file.
void SetFirstStartPassword(const std::string& password) noexcept;

// How the latest LoadSettings found the settings file.
enum class SettingsSource {
  kNotLoaded,   // LoadSettings has not run
  kFile,        // read and deciphered
  kFirstStart,  // no file: defaults built and written
  kRestored,    // damaged or missing: kept aside as "<settings file>.damaged" when present, the
                // last good copy ("<settings file>.good") put back in its place (message shown)
  kDamaged,     // damaged (short, or a field out of range) and no good copy: kept aside as
                // "<settings file>.damaged", defaults written (message shown)
  kUnreadable,  // present but could not be read: defaults in memory only, file left untouched,
                // password refused and nothing saved until the next start
};
SettingsSource LastSettingsSource() noexcept;

// 1 when every field of `record` holds a value it may hold (strength 0..100, the switches, the
// mark of the DNS switches and the default action 0 or 1, the rule for unknown addresses 0..2, a
// password hash present with 1..400,000 rounds, days of statistics 0..3650); else 0.
int IsValidSettingsRecord(const SettingsRecord& record) noexcept;

// Start-up step: reads the settings file and checks it field by field (see SettingsSource for
// every outcome). A record without the mark of the DNS switches (kDnsSwitchesSetOffset) and with
// both switches 0 was saved before they existed: both are turned on. Caller holds EngineLock.
void LoadSettings() noexcept;

// Marks the DNS switches as set (kDnsSwitchesSetOffset) and writes the enciphered record to the
// settings file by replacing it atomically (a new file,
// flushed to disk, renamed over the old one), mode 0600, and the same bytes to the good copy
// "<settings file>.good" beside it, which start-up puts back when the file is found damaged.
// Returns 1 written; 0 not written (file error, shown as a message naming its cause, or the
// store is read-only because the file was unreadable at start). Callers go on either way: the
// record in memory keeps its values. Caller holds EngineLock.
int SaveSettings() noexcept;

// 1 when `password` is the administrator password; 0 otherwise, answered about one second later.
// Takes EngineLock only to copy the stored hash: it hashes and waits without it, so the caller
// must not hold EngineLock.
int Authenticate(const char* password) noexcept;

// 1 when `password` can be a password: 1 to 31 bytes, none of them a control character (below
// 0x20, or 0x7F; a NUL inside the text counts). Else 0.
int IsAcceptablePassword(std::string_view password) noexcept;

// 1 changed and saved; 0 refused: wrong old password (no wait), new password absent or not
// acceptable (IsAcceptablePassword; a message says why), or the settings file could not be
// written (the old password stays). Like Authenticate it hashes outside EngineLock and takes the
// lock itself; the caller must not hold it. The string_view form sees a NUL inside the text.
int ChangePassword(const char* oldPassword, const char* newPassword) noexcept;
int ChangePassword(std::string_view oldPassword, std::string_view newPassword) noexcept;

// Stores both values and saves: 1 stored (saved or not, as SaveSettings says); 0 refused, nothing
// changed, a message says why: `filterStrength` outside 0..100 or `p2pFlag` not 0 or 1.
// Caller holds EngineLock.
int ChangeSettings(int filterStrength, int p2pFlag) noexcept;

// The stored bytes (0..255). Caller holds EngineLock.
int GetFilterStrength() noexcept;
int GetP2PFlag() noexcept;

// The default action for names on neither domain list: 0 lets them through, other values block.
int getDefaultAction() noexcept;

// Stores `defaultAction` in the settings record and saves the settings file: 1 stored; 0 refused
// (not 0 or 1: nothing changed, a message says why).
int setDefaultAction(int defaultAction) noexcept;

// Days of statistics kept (1..3650; 90 until changed). Caller holds EngineLock.
int GetStatisticsDays() noexcept;

// Stores `days` and saves the settings file: 1 stored (saved or not, as SaveSettings says); 0
// refused (outside 1..3650: nothing changed, a message says why). Caller holds EngineLock.
int SetStatisticsDays(int days) noexcept;

// The days kept as the URL log's writer prunes by them, readable without EngineLock: 0 until
// LoadSettings has run (nothing is pruned before the setting is known), then GetStatisticsDays.
int StatisticsDaysKept() noexcept;

// Start-up step: fills the users table from the users file, 256-byte records in file order; the
// first record of an address wins and at most 4,096 users are kept. A trailing piece shorter than
// 256 bytes is not a record and is ignored. A missing or unreadable file gives no users.
// Returns the number of users loaded. Caller holds EngineLock.
int LoadUsers() noexcept;

// Puts the store back to its start state: record zero, not loaded, first-start password "brisk".
void ResetSettingsStore() noexcept;

}  // namespace qm
