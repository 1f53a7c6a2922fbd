// settings_store_test.cpp: the settings file and its cipher, the password, the users file.
#include "engine/records/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/records/dns_switches.h"
#include "engine/records/settings_cipher.h"
#include "engine/support/byte_order.h"
#include "tests/records/records_fixture.h"

namespace qm::test {
namespace {

using Clock = std::chrono::steady_clock;

class SettingsStoreTest : public RecordsTest {
 protected:
  std::string SettingsPath() const { return Workspace().settingsFile; }
  static std::string RecordBytes() {
    return std::string(reinterpret_cast<const char*>(Settings().bytes), kSettingsRecordSize);
  }
  // Enciphers `record` into the file at `path`, as a save by any version writes it.
  static void WriteRecord(const std::string& path, const SettingsRecord& record) {
    uint8_t cipher[kSettingsRecordSize];
    ASSERT_EQ(EncipherSettings(record.bytes, cipher, kSettingsRecordSize), 1);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(cipher), sizeof cipher);
  }
};

TEST_F(SettingsStoreTest, FirstStartWritesDefaults) {
  Start();
  EXPECT_EQ(LastSettingsSource(), SettingsSource::kFirstStart);
  const std::string file = ReadFileBytes(SettingsPath());
  ASSERT_EQ(file.size(), 512u);
  struct stat info {};
  ASSERT_EQ(::stat(SettingsPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(GetFilterStrength(), 62);
  EXPECT_EQ(GetP2PFlag(), 1);
  EXPECT_EQ(Settings().ContentFilter(), 1);
  EXPECT_EQ(Settings().unauthenticateduser(), 2);
  EXPECT_EQ(getDefaultAction(), 0);
  EXPECT_EQ(Authenticate("brisk"), 1);
  // The password is kept only as a salted hash: neither the record nor the file holds its text.
  EXPECT_EQ(RecordBytes().substr(kAdminPasswordOffset, kAdminPasswordSize),
            std::string(kAdminPasswordSize, '\0'));
  EXPECT_EQ(RecordBytes().find("brisk"), std::string::npos);
  EXPECT_EQ(file.find("brisk"), std::string::npos);
}

TEST_F(SettingsStoreTest, DefaultActionIsStoredInTheSettings) {
  Start();
  EXPECT_EQ(getDefaultAction(), 0);
  EXPECT_EQ(setDefaultAction(1), 1);
  EXPECT_EQ(getDefaultAction(), 1);
  Restart();
  EXPECT_EQ(getDefaultAction(), 1);
}

// What the record cannot hold is refused at the door, with a message, and nothing changes: not
// the record, not the file.
TEST_F(SettingsStoreTest, OutOfRangeValuesAreRefusedAndChangeNothing) {
  Start();
  ASSERT_EQ(ChangeSettings(70, 0), 1);
  ASSERT_EQ(setDefaultAction(1), 1);
  const std::string file = ReadFileBytes(SettingsPath());
  const std::string record = RecordBytes();
  const struct {
    int strength, p2p;
  } settings[] = {{101, 1}, {150, 1}, {255, 1}, {300, 1}, {-5, 1}, {50, 2}, {50, -1}, {50, 0x101}};
  for (const auto& c : settings) {
    SCOPED_TRACE(std::to_string(c.strength) + " " + std::to_string(c.p2p));
    messages_.clear();
    EXPECT_EQ(ChangeSettings(c.strength, c.p2p), 0);
    EXPECT_EQ(messages_.size(), 1u);
  }
  for (const int action : {2, 16, 0x100, 0x101, -1}) {
    SCOPED_TRACE(action);
    messages_.clear();
    EXPECT_EQ(setDefaultAction(action), 0);
    EXPECT_EQ(messages_.size(), 1u);
  }
  EXPECT_EQ(RecordBytes(), record);
  EXPECT_EQ(ReadFileBytes(SettingsPath()), file);
  EXPECT_EQ(GetFilterStrength(), 70);
  EXPECT_EQ(getDefaultAction(), 1);
  EXPECT_EQ(ChangeSettings(0, 1), 1);  // both ends of the range are fine
  EXPECT_EQ(ChangeSettings(100, 0), 1);
}

TEST_F(SettingsStoreTest, RestartReadsBackExactlyWhatWasSaved) {
  Start();
  ASSERT_EQ(ChangeSettings(100, 0), 1);
  EXPECT_EQ(GetFilterStrength(), 100);
  EXPECT_EQ(GetP2PFlag(), 0);
  Settings().bytes[100] = 0x77;  // reserved bytes pass through
  Settings().bytes[511] = 0x5A;
  ASSERT_EQ(SaveSettings(), 1);
  const std::string first = ReadFileBytes(SettingsPath());
  ASSERT_EQ(SaveSettings(), 1);
  EXPECT_EQ(ReadFileBytes(SettingsPath()), first);  // same record, same file
  EXPECT_NE(first, RecordBytes());                  // and the file is enciphered
  const std::string saved = RecordBytes();

  Restart();
  EXPECT_EQ(LastSettingsSource(), SettingsSource::kFile);
  EXPECT_EQ(RecordBytes(), saved);
  EXPECT_EQ(Authenticate("brisk"), 1);
  EXPECT_FALSE(std::filesystem::exists(SettingsPath() + ".new"));
}

TEST_F(SettingsStoreTest, RefusedPasswordAnswersLateWithoutHoldingTheLock) {
  Start();
  const auto began = Clock::now();
  auto refused = std::async(std::launch::async, [] { return Authenticate("Brisk"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Meanwhile another thread (the capture thread) can take the lock.
  auto other = std::async(std::launch::async, [] {
    const bool got = EngineLock().try_lock();
    if (got) EngineLock().unlock();
    return got;
  });
  EXPECT_TRUE(other.get());
  EXPECT_EQ(refused.get(), 0);
  EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(900));
  EXPECT_EQ(Authenticate("brisk "), 0);
  EXPECT_EQ(Authenticate(nullptr), 0);
}

TEST_F(SettingsStoreTest, ChangePasswordRules) {
  Start();
  const std::string p31(31, 'x');
  const std::string p32(32, 'y');
  EXPECT_EQ(ChangePassword("wrong", "new"), 0);
  EXPECT_EQ(ChangePassword("brisk", p32.c_str()), 0);
  EXPECT_EQ(ChangePassword("brisk", nullptr), 0);
  EXPECT_EQ(ChangePassword("brisk", p31.c_str()), 1);
  EXPECT_EQ(Authenticate(p31.c_str()), 1);
  EXPECT_EQ(Authenticate((p31 + "x").c_str()), 0);

  Restart();
  EXPECT_EQ(Authenticate(p31.c_str()), 1);
  // Empty, control characters, a NUL inside (only the string_view form can carry one): refused.
  const std::string_view refused[] = {
      "", "tab\there", "line\n", "del\x7f", std::string_view("nul\0after", 9), "\x1b[2J"};
  for (const std::string_view password : refused) {
    SCOPED_TRACE(std::string(password));
    messages_.clear();
    EXPECT_EQ(IsAcceptablePassword(password), 0);
    EXPECT_EQ(ChangePassword(std::string_view(p31), password), 0);
    EXPECT_TRUE(messages_.empty());  // the result says it; the panel and ctl explain
  }
  EXPECT_EQ(ChangePassword(p31.c_str(), ""), 0);
  EXPECT_EQ(Authenticate(p31.c_str()), 1);  // nothing changed
  EXPECT_EQ(ChangePassword(std::string_view(p31), std::string_view("caf\xc3\xa9 ok")), 1);
  EXPECT_EQ(Authenticate("caf\xc3\xa9 ok"), 1);
}

TEST_F(SettingsStoreTest, FirstStartPasswordComesFromTheHost) {
  SetFirstStartPassword("gatekeeper");
  Start();
  EXPECT_EQ(Authenticate("gatekeeper"), 1);
  EXPECT_EQ(Authenticate("brisk"), 0);
}

// The hashes of the shipped engine carry kPasswordRounds; a count asked for by a test program
// goes with its hash into the record, and a restart checks the password against that count.
TEST_F(SettingsStoreTest, PasswordHashesKeepTheirRoundCount) {
  const auto storedRounds = [] {
    return ReadLittleEndian32(Settings().bytes + kPasswordRoundsOffset);
  };
  SetPasswordRoundsForTests(0);
  Start();
  SetPasswordRoundsForTests(kTestPasswordRounds);
  EXPECT_EQ(storedRounds(), kPasswordRounds);
  EXPECT_EQ(Authenticate("brisk"), 1);
  ASSERT_EQ(ChangePassword("brisk", "kestrel"), 1);
  EXPECT_EQ(storedRounds(), kTestPasswordRounds);
  Restart();
  EXPECT_EQ(Authenticate("kestrel"), 1);
  EXPECT_EQ(Authenticate("brisk"), 0);
}

// Without a good copy the damaged file is kept aside and the defaults come in, said aloud.
TEST_F(SettingsStoreTest, DamagedFileWithoutGoodCopyGivesDefaultsLoudly) {
  std::ofstream(SettingsPath(), std::ios::binary) << std::string(100, 'z');
  Start();
  EXPECT_EQ(LastSettingsSource(), SettingsSource::kDamaged);
  EXPECT_EQ(ReadFileBytes(SettingsPath() + ".damaged"), std::string(100, 'z'));
  EXPECT_EQ(ReadFileBytes(SettingsPath()).size(), 512u);
  EXPECT_EQ(GetFilterStrength(), 62);
  EXPECT_EQ(Authenticate("brisk"), 1);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_NE(messages_[0].find("no good copy"), std::string::npos) << messages_[0];
}

// A settings file cut short, or overwritten with bytes that decipher to out-of-range fields, is
// put back from the good copy written beside it at every save: the administrator keeps the
// password and the settings.
TEST_F(SettingsStoreTest, DamagedFileComesBackFromTheGoodCopy) {
  std::string noise(512, '\0');
  uint32_t seed = 12345;
  for (char& c : noise) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
  const struct {
    const char* name;
    std::function<void(const std::string&)> damage;
  } cases[] = {
      {"cut to 300 bytes",
       [](const std::string& path) { std::filesystem::resize_file(path, 300); }},
      {"512 random bytes",
       [&](const std::string& path) { std::ofstream(path, std::ios::binary) << noise; }},
      {"removed", [](const std::string& path) { std::filesystem::remove(path); }},
      {"mark of the DNS switches out of range",
       [](const std::string& path) {
         SettingsRecord r = Settings();
         r.bytes[kDnsSwitchesSetOffset] = 7;
         WriteRecord(path, r);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    ASSERT_EQ(ChangeSettings(80, 0), 1);
    ASSERT_EQ(setDefaultAction(1), 1);
    ASSERT_EQ(ChangePassword("brisk", "secret"), 1);
    c.damage(SettingsPath());
    const std::string damaged =
        std::filesystem::exists(SettingsPath()) ? ReadFileBytes(SettingsPath()) : std::string();
    messages_.clear();
    Restart();
    EXPECT_EQ(LastSettingsSource(), SettingsSource::kRestored);
    EXPECT_EQ(GetFilterStrength(), 80);
    EXPECT_EQ(GetP2PFlag(), 0);
    EXPECT_EQ(getDefaultAction(), 1);
    EXPECT_EQ(Authenticate("secret"), 1);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_NE(messages_[0].find("last good copy"), std::string::npos) << messages_[0];
    if (!damaged.empty()) {
      EXPECT_EQ(ReadFileBytes(SettingsPath() + ".damaged"), damaged);
    }
    Restart();
    EXPECT_EQ(LastSettingsSource(), SettingsSource::kFile);  // the file itself is whole again
    // Back to the first start for the next case.
    std::filesystem::remove(SettingsPath());
    std::filesystem::remove(SettingsPath() + ".good");
    std::filesystem::remove(SettingsPath() + ".damaged");
  }
}

// Each field is checked on its own: one byte out of range makes the record damaged.
TEST_F(SettingsStoreTest, EveryFieldIsCheckedOnLoad) {
  Start();
  SettingsRecord good = Settings();
  ASSERT_EQ(IsValidSettingsRecord(good), 1);
  const struct {
    int offset;
    uint8_t value;
  } cases[] = {
      {kFilterStrengthOffset, 101},    {kP2PFlagOffset, 2},        {kContentFilterOffset, 2},
      {kUnauthenticatedUserOffset, 3}, {kDefaultActionOffset, 16}, {kPasswordFormatOffset, 0},
      {kEncryptedDnsStopOffset, 2},    {kSafeSearchOffset, 2},     {kDnsSwitchesSetOffset, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    SettingsRecord r = good;
    r.bytes[c.offset] = c.value;
    EXPECT_EQ(IsValidSettingsRecord(r), 0);
  }
  for (const uint32_t rounds : {0u, kPasswordRoundsMax + 1, 0xFFFFFFFFu}) {
    SettingsRecord r = good;
    WriteLittleEndian32(r.bytes + kPasswordRoundsOffset, rounds);
    EXPECT_EQ(IsValidSettingsRecord(r), 0) << rounds;
  }
  SettingsRecord r = good;
  WriteLittleEndian32(r.bytes + kPasswordRoundsOffset, kPasswordRoundsMax);
  EXPECT_EQ(IsValidSettingsRecord(r), 1);
}

// A settings file saved before the DNS switches existed holds zeros where they and their mark are:
// it is whole, and reads with both switches on, as a first start sets them. A switch the
// administrator turned off and saved stays off.
TEST_F(SettingsStoreTest, DnsSwitchesOfAnEarlierFileReadAsAtAFirstStart) {
  Start();
  ASSERT_EQ(ChangeSettings(70, 0), 1);
  const SettingsRecord saved = Settings();
  EXPECT_EQ(saved.bytes[kDnsSwitchesSetOffset], 1);
  const struct {
    const char* file;
    uint8_t encrypted, safe, mark;  // as the file holds them
    int encryptedOn, safeOn;        // as read
  } cases[] = {
      {"earlier version", 0, 0, 0, 1, 1},
      {"switches without their mark, one off", 0, 1, 0, 0, 1},
      {"switches without their mark, the other off", 1, 0, 0, 1, 0},
      {"both turned off and saved", 0, 0, 1, 0, 0},
      {"both on and saved", 1, 1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    SettingsRecord r = saved;
    r.bytes[kEncryptedDnsStopOffset] = c.encrypted;
    r.bytes[kSafeSearchOffset] = c.safe;
    r.bytes[kDnsSwitchesSetOffset] = c.mark;
    WriteRecord(SettingsPath(), r);
    messages_.clear();
    Restart();
    EXPECT_EQ(LastSettingsSource(), SettingsSource::kFile);  // not damaged
    EXPECT_TRUE(messages_.empty());
    EXPECT_EQ(GetDnsGuard("encrypted-dns"), c.encryptedOn);
    EXPECT_EQ(GetDnsGuard("safe-search"), c.safeOn);
    EXPECT_EQ(GetFilterStrength(), 70);  // the rest as saved
    EXPECT_EQ(Authenticate("brisk"), 1);
    // The next save marks them, whatever the file held.
    ASSERT_EQ(SaveSettings(), 1);
    Restart();
    EXPECT_EQ(Settings().bytes[kDnsSwitchesSetOffset], 1);
    EXPECT_EQ(GetDnsGuard("encrypted-dns"), c.encryptedOn);
    EXPECT_EQ(GetDnsGuard("safe-search"), c.safeOn);
  }

  // An earlier good copy is read the same way when it has to be put back.
  SettingsRecord earlier = saved;
  earlier.bytes[kEncryptedDnsStopOffset] = earlier.bytes[kSafeSearchOffset] = 0;
  earlier.bytes[kDnsSwitchesSetOffset] = 0;
  WriteRecord(SettingsPath() + ".good", earlier);
  std::filesystem::resize_file(SettingsPath(), 300);
  Restart();
  EXPECT_EQ(LastSettingsSource(), SettingsSource::kRestored);
  EXPECT_EQ(GetDnsGuard("encrypted-dns"), 1);
  EXPECT_EQ(GetDnsGuard("safe-search"), 1);
}

// Switched off through the operation, both stay off across restarts.
TEST_F(SettingsStoreTest, DnsSwitchesTurnedOffStayOff) {
  Start();
  EXPECT_EQ(GetDnsGuard("encrypted-dns"), 1);
  EXPECT_EQ(GetDnsGuard("safe-search"), 1);
  ASSERT_EQ(SetDnsGuard("encrypted-dns", 0), 1);
  ASSERT_EQ(SetDnsGuard("safe-search", 0), 1);
  for (int run = 0; run < 2; ++run) {
    Restart();
    EXPECT_EQ(LastSettingsSource(), SettingsSource::kFile);
    EXPECT_EQ(GetDnsGuard("encrypted-dns"), 0);
    EXPECT_EQ(GetDnsGuard("safe-search"), 0);
  }
  // And the good copy holds them off too.
  std::filesystem::remove(SettingsPath());
  Restart();
  EXPECT_EQ(LastSettingsSource(), SettingsSource::kRestored);
  EXPECT_EQ(GetDnsGuard("encrypted-dns"), 0);
  EXPECT_EQ(GetDnsGuard("safe-search"), 0);
}

TEST_F(SettingsStoreTest, UnreadableFileIsNeverOverwritten) {
  Start();
  ChangeSettings(80, 0);
  ASSERT_EQ(ChangePassword("brisk", "secret"), 1);
  const std::string kept = SettingsPath() + ".kept";
  std::filesystem::rename(SettingsPath(), kept);
  std::filesystem::create_directory(SettingsPath());  // opens, but every read fails

  Restart();
  EXPECT_EQ(LastSettingsSource(), SettingsSource::kUnreadable);
  EXPECT_EQ(GetFilterStrength(), 62);   // filtering goes on with the defaults
  EXPECT_EQ(Authenticate("brisk"), 0);  // but nobody gets in with the first-start password
  ChangeSettings(10, 1);
  EXPECT_EQ(SaveSettings(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(SettingsPath()));

  std::filesystem::remove(SettingsPath());
  std::filesystem::rename(kept, SettingsPath());
  Restart();
  EXPECT_EQ(GetFilterStrength(), 80);
  EXPECT_EQ(GetP2PFlag(), 0);
  EXPECT_EQ(Authenticate("secret"), 1);
}

TEST(SettingsCipherTest, FixedKeysAndSingleBlocks) {
  uint8_t plain[64];
  for (int i = 0; i < 64; ++i) plain[i] = static_cast<uint8_t>(i % 16 * 17);
  uint8_t cipher[64];
  ASSERT_EQ(EncipherSettings(plain, cipher, 64), 1);
  // No chaining: equal blocks encipher equally, and every block differs from its plain text.
  for (int b = 1; b < 4; ++b) EXPECT_EQ(std::memcmp(cipher, cipher + 16 * b, 16), 0);
  EXPECT_NE(std::memcmp(cipher, plain, 16), 0);
  // The keys are the same in every run: a file written once must decipher forever.
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", cipher[i]);
  EXPECT_STREQ(hex, "325bec28ed4898f836b228f92a139e25");
  uint8_t back[64];
  ASSERT_EQ(DecipherSettings(cipher, back, 64), 1);
  EXPECT_EQ(std::memcmp(back, plain, 64), 0);
  EXPECT_EQ(EncipherSettings(plain, cipher, 20), 0);
  for (int k = 1; k < kSettingsCipherRounds; ++k) {
    int same = 0;
    for (int i = 0; i < 16; ++i) same += SettingsKeyByte(k, i) == SettingsKeyByte(k - 1, i);
    EXPECT_LT(same, 16) << "key " << k;
  }
}

// A users-file record for `address` with its own strength.
std::string UserRecordBytes(uint32_t address, uint8_t strength) {
  std::string r(256, '\0');
  r[4] = static_cast<char>(strength);
  for (int i = 0; i < 4; ++i) r[5 + i] = static_cast<char>(address >> (24 - 8 * i));
  r[9] = 1;
  r[10] = 1;
  r[11] = 0;
  return r;
}

int32_t UserPosition(uint32_t address) {
  const uint8_t key[4] = {static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                          static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
  const void* v = KeyMapFind(Users().index, key, 4);
  if (v == nullptr) return -1;
  int32_t position;
  std::memcpy(&position, v, 4);
  return position;
}

TEST_F(SettingsStoreTest, UsersFileFirstRecordWinsAndTrailingPieceIsIgnored) {
  std::string file = UserRecordBytes(0x0A000007, 30) + UserRecordBytes(0x0A000008, 40) +
                     UserRecordBytes(0x0A000007, 99);
  file += UserRecordBytes(0x0A000009, 50).substr(0, 100);  // cut short
  std::ofstream(Workspace().usersFile, std::ios::binary) << file;
  Start();
  ASSERT_EQ(Users().count, 2);
  EXPECT_EQ(UserPosition(0x0A000007), 0);
  EXPECT_EQ(UserPosition(0x0A000008), 1);
  EXPECT_EQ(UserPosition(0x0A000009), -1);
  EXPECT_EQ(Users().users[0].filterStrength(), 30);
  EXPECT_EQ(Users().users[0].configuration(), 1);
  EXPECT_EQ(Users().users[1].filterStrength(), 40);
}

TEST_F(SettingsStoreTest, UsersTableHoldsAtMost4096) {
  std::string file;
  for (uint32_t i = 0; i <= 4096; ++i) file += UserRecordBytes(0xC0A80000 + i, 10);
  std::ofstream(Workspace().usersFile, std::ios::binary) << file;
  Start();
  EXPECT_EQ(Users().count, 4096);
  EXPECT_EQ(UserPosition(0xC0A80000 + 4095), 4095);
  EXPECT_EQ(UserPosition(0xC0A80000 + 4096), -1);

  std::filesystem::remove(Workspace().usersFile);
  Restart();
  EXPECT_EQ(Users().count, 0);
}

}  // namespace
}  // namespace qm::test
