// reliability_fixture.h: the record stores on a workspace where faults can be made: a small
// file system of its own that can be filled, files that cannot be changed, a second process, and
// an engine process killed in the middle of a write.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/records/records_fixture.h"

namespace qm::test {

class ReliabilityTest : public RecordsTest {
 protected:
  void TearDown() override {
    for (const std::string& path : immutable_) SetImmutable(path, false);
    RecordsTest::TearDown();  // closes the database before its file system goes
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
  }

  // Moves the workspace onto a tmpfs of `bytes` that this test mounts. False when this process
  // may not mount (the test then skips itself).
  bool UseSmallDisk(long bytes) {
    disk_ = dir_.str() + "/disk";
    ::mkdir(disk_.c_str(), 0700);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      return false;
    }
    mounted_ = true;
    return BuildWorkspace(disk_) == 1;
  }

  // Fills the small disk, then gives `leave` bytes back. The filler stays until FreeDisk.
  void FillDisk(long leave = 0) {
    filler_ = disk_ + "/filler";
    const int fd = ::open(filler_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<char> block(4096, 'f');
    off_t size = 0;
    for (;;) {
      const ssize_t n = ::write(fd, block.data(), block.size());
      if (n <= 0) break;
      size += n;
    }
    ASSERT_EQ(errno, ENOSPC);
    ASSERT_EQ(::ftruncate(fd, size > leave ? size - leave : 0), 0);
    ::close(fd);
  }
  void FreeDisk() { ::unlink(filler_.c_str()); }

  // Sets or clears the immutable attribute: the file (or folder) can then be neither written,
  // renamed over nor removed, even by root. False when the file system or this process cannot.
  bool SetImmutable(const std::string& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    if (ok && on) immutable_.push_back(path);
    return ok;
  }

  // Runs `work` in a forked copy of this engine, which kills itself with SIGKILL when `work`
  // returns (or is killed earlier by the caller). Returns the child's process id.
  static pid_t Child(const std::function<void()>& work) {
    const pid_t child = ::fork();
    if (child == 0) {
      work();
      ::raise(SIGKILL);
      ::_exit(0);
    }
    return child;
  }
  // Waits for the child and checks that SIGKILL ended it.
  static void ExpectKilled(pid_t child) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
  }

  // Names in the workspace folder, for checking that no scratch file is left behind.
  std::vector<std::string> FolderNames() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(Workspace().tempFolder)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Whether any message so far starts with `prefix`.
  bool Said(const std::string& prefix) const {
    for (const std::string& m : messages_) {
      if (m.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  // Writes `names` as a text list (outside the workspace) and returns its path.
  std::string TextList(const std::vector<std::string>& names) const {
    const std::string path = dir_.str() + "/list.txt";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    for (const std::string& n : names) std::fprintf(f, "%s\r\n", n.c_str());
    std::fclose(f);
    return path;
  }

  static std::vector<std::string> Names(const std::string& prefix, int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back(prefix + std::to_string(i) + ".test");
    return names;
  }

  std::string disk_;
  std::string filler_;
  bool mounted_ = false;
  std::vector<std::string> immutable_;
};

}  // namespace qm::test
