// state_files_test.cpp: state files that are not what they should be (links, FIFOs, a folder
// swapped under the engine, files cut short or missing) never make the engine write elsewhere,
// hang, or forget the administrator's lists.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "engine/records/domain_import.h"
#include "engine/records/domain_list.h"
#include "engine/support/workspace.h"
#include "tests/reliability/reliability_fixture.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

class StateFilesTest : public ReliabilityTest {
 protected:
  // Runs `body` in a child process; true when it ended by itself within `seconds`.
  static bool EndsWithin(int seconds, const std::function<void()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
      body();
      ::_exit(0);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (::waitpid(child, &status, WNOHANG) == child) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return false;
  }
  std::string Victim() const { return dir_.str() + "/victim"; }
};

// The temp folder swapped for one holding domain_data.1 -> victim while the engine runs: the
// engine goes on writing into the folder it checked, and the victim keeps its bytes and mode.
TEST_F(StateFilesTest, FolderSwappedUnderTheEngineLeavesTheVictimAlone) {
  Start();
  ASSERT_EQ(addDomain("before.example", 1), 1);
  std::ofstream(Victim(), std::ios::binary) << "victim bytes";
  ::chmod(Victim().c_str(), 0644);
  const std::string temp = Workspace().tempFolder;
  fs::rename(temp, temp + ".moved");
  fs::create_directory(temp);
  fs::create_symlink(Victim(), temp + "/domain_data.1");

  EXPECT_EQ(addDomain("after.example", 1), 1);
  EXPECT_EQ(DeleteDomain("before.example", 1), 1);
  EXPECT_EQ(ReadFileBytes(Victim()), "victim bytes");
  struct stat info {};
  ASSERT_EQ(::stat(Victim().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // The record went to the checked folder's list file.
  EXPECT_NE(ReadFileBytes(temp + ".moved/domain_data.1").find("after.example"), std::string::npos);
  fs::remove(temp + "/domain_data.1");
  fs::remove(temp);
  fs::rename(temp + ".moved", temp);
}

// Planted before the start, a link or a FIFO in place of any state file ends the start with a
// message naming it; and no read or write of the stores follows the link or waits on the FIFO.
TEST_F(StateFilesTest, LinksAndFifosInPlaceOfStateFilesAreRefusedWithoutHanging) {
  std::ofstream(Victim(), std::ios::binary) << "victim bytes";
  for (const char* name :
       {"globalfile", "domain_data.0", "domain_data.1", "userfile", "url_file"}) {
    for (const bool fifo : {false, true}) {
      SCOPED_TRACE(std::string(name) + (fifo ? " fifo" : " link"));
      ResetStores();
      ASSERT_EQ(BuildWorkspace(dir_.str()), 1);
      for (const auto& entry : fs::directory_iterator(Workspace().tempFolder)) {
        fs::remove_all(entry.path());
      }
      const std::string path = File(name);
      if (fifo) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      } else {
        fs::create_symlink(Victim(), path);
      }
      messages_.clear();
      EXPECT_EQ(CheckStateFiles(), 0);
      ASSERT_EQ(messages_.size(), 1u);
      EXPECT_NE(messages_[0].find(path), std::string::npos) << messages_[0];
      // Even without the check, the stores neither hang nor touch the victim.
      EXPECT_TRUE(EndsWithin(10, [&] {
        Start();
        addDomain("x.example", 0);
        addDomain("y.example", 1);
        ChangeSettings(50, 1);
      }));
      EXPECT_EQ(ReadFileBytes(Victim()), "victim bytes");
      fs::remove(path);
      CloseUrlLog();
    }
  }
}

// The workspace and every folder above it: root's or this user's, and writable by no one else
// unless sticky (as /tmp).
TEST_F(StateFilesTest, FoldersAboveTheWorkspaceAreChecked) {
  const std::string parent = dir_.str() + "/parent";
  fs::create_directory(parent);
  const struct {
    mode_t mode;
    uid_t owner;
    int usable;
  } cases[] = {{0755, ::geteuid(), 1},
               {0777, ::geteuid(), -1},
               {0775, ::geteuid(), -1},
               {01777, ::geteuid(), 1},
               {0755, 65534, ::geteuid() == 65534 ? 1 : -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.owner));
    if (c.owner != ::geteuid() && ::geteuid() != 0) continue;  // only root can give it away
    ASSERT_EQ(::chmod(parent.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(parent.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    messages_.clear();
    EXPECT_EQ(BuildWorkspace(parent), c.usable);
    if (c.usable != 1) {
      ASSERT_EQ(messages_.size(), 1u);
      EXPECT_NE(messages_[0].find(parent), std::string::npos) << messages_[0];
    }
    ::chown(parent.c_str(), ::geteuid(), static_cast<gid_t>(-1));
  }
  ASSERT_EQ(BuildWorkspace(dir_.str()), 1);
}

// A missing or empty log file is a new log: the lists stay as their files hold them.
TEST_F(StateFilesTest, MissingLogNeverEmptiesTheLists) {
  Start();
  ASSERT_EQ(addDomain("allowed.example", 0), 1);
  ASSERT_EQ(addDomain("blocked.example", 1), 1);
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty log" : "missing log");
    CloseUrlLog();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(Workspace().urlLogFile + suffix);
    if (empty) std::ofstream(Workspace().urlLogFile, std::ios::binary).flush();
    Restart();
    EXPECT_EQ(LookupDomain("allowed.example"), 0);
    EXPECT_EQ(LookupDomain("blocked.example"), 1);
    EXPECT_EQ(getDomainListCount2(1), 1);
  }
}

// A list file cut inside its header: a name added after it (one by one or by import) is written
// after a whole header and is still there after a restart.
TEST_F(StateFilesTest, ListFileShorterThanItsHeaderIsRepaired) {
  Start();
  const std::string names = File("names.txt");
  std::ofstream(names, std::ios::binary) << "imported.example\r\n";
  for (const bool import : {false, true}) {
    SCOPED_TRACE(import ? "import" : "addDomain");
    ClearDomainList2(1);
    fs::resize_file(File("domain_data.1"), 100);
    Restart();
    if (import) {
      EXPECT_EQ(LoadDomainsFromFile2(names.c_str(), 1, {}), 1);
    } else {
      EXPECT_EQ(addDomain("added.example", 1), 1);
    }
    Restart();
    EXPECT_EQ(LookupDomain(import ? "imported.example" : "added.example"), 1);
    EXPECT_EQ(getDomainListCount2(1), 1);
    EXPECT_EQ(fs::file_size(File("domain_data.1")), 512u + 64u);
  }
}

}  // namespace
}  // namespace qm::test
