// engine_startup_test.cpp: the workspace, left-over body files and a second start.
#include "engine/control/engine_startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/flow/flow_table.h"
#include "engine/proto/http/body_files.h"
#include "engine/support/block_pool.h"
#include "engine/support/engine_lock.h"
#include "engine/support/messages.h"
#include "engine/support/workspace.h"
#include "tests/common/password_rounds.h"
#include "tests/common/test_workspace.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Six files are planted in temp before Initialize. The three asserted gone have a six-digit number
// up to 032767 followed by ".gz" or ".dechunked.gz". The three asserted kept are a non-numeric
// name, a number past 32767 and a name with a trailing ".bak".
TEST(EngineStartupTest, BuildsThePrivateWorkspaceAndRemovesLeftOverBodyFiles) {
  test::TempDir dir;
  const fs::path temp = dir.path() / "temp";
  fs::create_directory(temp);
  for (const char* name : {"000000.gz", "000017.dechunked.gz", "032767.gz", "notes.gz", "032768.gz",
                           "000001.gz.bak"}) {
    std::ofstream(temp / name) << "left over";
  }
  // Without this reset, flows left by an earlier test in the same process could make FlowsInUse
  // below read non-zero.
  FlowTableStartState();  // every record new, as in a fresh process
  Initialize(dir.str(), 0);
  EXPECT_TRUE(EngineInitialized());
  // All four workspace files sit in <root>/temp under fixed names.
  EXPECT_EQ(Workspace().settingsFile, dir.str() + "/temp/globalfile");
  EXPECT_EQ(Workspace().urlLogFile, dir.str() + "/temp/url_file");
  EXPECT_EQ(Workspace().domainBase, dir.str() + "/temp/domain_data");
  EXPECT_EQ(Workspace().usersFile, dir.str() + "/temp/userfile");
  for (const char* gone : {"000000.gz", "000017.dechunked.gz", "032767.gz"}) {
    EXPECT_FALSE(fs::exists(temp / gone)) << gone;
  }
  for (const char* kept : {"notes.gz", "032768.gz", "000001.gz.bak"}) {
    EXPECT_TRUE(fs::exists(temp / kept)) << kept;
  }
  EXPECT_NE(ZenMalloc(1512), nullptr);  // the pool is set up
  EXPECT_EQ(FlowsInUse(), 0);
}

// Twelve components of 40 letters each add 12 × 41 = 492 characters to the root. The workspace and
// body file paths therefore run well past 256 characters.
TEST(EngineStartupTest, NewFolderIsPrivateAndLongPathsDoNotOverflow) {
  test::TempDir dir;
  std::string deep = dir.str();
  for (int i = 0; i < 12; ++i) {  // well past 256 characters
    deep += "/" + std::string(40, static_cast<char>('a' + i));
    fs::create_directory(deep);
  }
  Initialize(deep, 3);
  struct stat info {};
  ASSERT_EQ(::stat((deep + "/temp").c_str(), &info), 0);
  // Only the permission bits are compared, and they must be exactly 0700: owner only.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(Workspace().tempFolder, deep + "/temp");
  // The body file path keeps the whole long root instead of being cut, so its length exceeds 256.
  EXPECT_GT(std::string(BodyFilePath(32767, true)).size(), 256u);
}

// The same lock object must survive a second Initialize, while the workspace moves to the new
// root.
TEST(EngineStartupTest, SecondInitializeKeepsTheSameLockAndRebuildsTheWorkspace) {
  test::TempDir first;
  test::TempDir second;
  Initialize(first.str(), 0);
  std::recursive_mutex* lock = &EngineLock();
  Initialize(second.str(), 0);
  EXPECT_EQ(&EngineLock(), lock);
  EXPECT_EQ(Workspace().tempFolder, second.str() + "/temp");
  // The lock is re-entrant and free after start-up.
  {
    // A second guard on the same thread would deadlock on a non-recursive mutex; the
    // std::recursive_mutex lets it through.
    const EngineGuard outer(EngineLock());
    const EngineGuard inner(EngineLock());
  }
  // A successful try_lock shows Initialize left the lock free. The unlock is needed, or later
  // tests would find it held.
  EXPECT_TRUE(EngineLock().try_lock());
  EngineLock().unlock();
}

// An existing folder of the engine's user is made private; one that is a symbolic link or
// belongs to another user is refused with a message, and nothing is written into it.
TEST(EngineStartupTest, ExistingWorkspaceFolderIsMadePrivateOrRefused) {
  enum class Kind { kOwnOpen, kLink, kForeign };
  const struct {
    const char* name;
    Kind kind;
    const char* message;  // empty: the folder is used
  } cases[] = {
      {"own folder, mode 0755", Kind::kOwnOpen, ""},
      {"symbolic link", Kind::kLink, "is a symbolic link"},
      {"another user's folder", Kind::kForeign, "belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::TempDir elsewhere;
    const fs::path temp = dir.path() / "temp";
    // For the link case, the inspected folder is the link's target, so the mode and emptiness
    // checks see what the engine could have reached through the link.
    fs::path inspected = temp;
    switch (c.kind) {
      case Kind::kOwnOpen:
        fs::create_directory(temp);
        ::chmod(temp.c_str(), 0755);
        break;
      case Kind::kLink:
        fs::create_directory_symlink(elsewhere.path(), temp);
        inspected = elsewhere.path();
        break;
      case Kind::kForeign:
        if (::geteuid() != 0) continue;  // only root can give a folder away
        fs::create_directory(temp);
        ::chmod(temp.c_str(), 0777);
        // The folder is handed to effective uid + 1, a user other than the one running the engine.
        ASSERT_EQ(::chown(temp.c_str(), ::geteuid() + 1, ::getegid()), 0);
        break;
    }
    std::vector<std::string> messages;
    SetMessageSink([&](const std::string& text) { messages.push_back(text); });
    const int started = Initialize(dir.str(), 0);
    // The sink lambda holds a reference to messages, which dies at the end of each iteration, so
    // the sink is cleared before that.
    SetMessageSink({});
    struct stat info {};
    ASSERT_EQ(::stat(inspected.c_str(), &info), 0);
    // Initialize returns 1 when the engine starts on the folder and 0 when it refuses.
    EXPECT_EQ(started, *c.message == '\0' ? 1 : 0);
    if (*c.message == '\0') {
      // The 07777 mask includes the setuid, setgid and sticky bits, so these must be cleared as
      // well as the 0755 being narrowed.
      EXPECT_EQ(info.st_mode & 07777, 0700u);
      EXPECT_EQ(Workspace().tempFolder, temp.string());
      EXPECT_TRUE(fs::exists(temp / "globalfile"));
      EXPECT_TRUE(messages.empty());
      continue;
    }
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], "The workspace folder " + temp.string() + " " + c.message +
                               "; the engine does not start on it");
    EXPECT_TRUE(fs::is_empty(inspected));
    // On refusal, settingsFile begins with "/dev/null/", a path under a non-directory, so no file
    // can be created there.
    EXPECT_NE(Workspace().settingsFile.rfind("/dev/null/", 0), std::string::npos);
  }
}

}  // namespace
}  // namespace qm
