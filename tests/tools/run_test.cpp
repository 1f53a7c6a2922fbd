// run_test.cpp: `quillmesh run` refuses a workspace whose state files cannot be trusted before it
// touches the packet path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/remote/socket_fixture.h"

namespace qm::test {
namespace {

// A FIFO in place of the settings file ends the start, and the message names it, before the
// queues are asked for: run as a user who could not bind them, it never gets as far as saying
// so.
TEST(RunStart, StateFilesAreCheckedBeforeTheQueues) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service as nobody";
  const uid_t nobody = 65534;
  const gid_t nogroup = 65534;
  TempDir dir;
  ::chmod(dir.str().c_str(), 0755);
  const std::string state = dir.str() + "/state";
  const std::string temp = state + "/temp";
  const std::string fifo = temp + "/globalfile";
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(temp.c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {state, temp, fifo}) {
    ASSERT_EQ(::chown(path.c_str(), nobody, nogroup), 0) << path;
  }
  const CliRun run =
      RunCli({"run", "--workspace", state, "--socket", dir.str() + "/control.sock", "--quiet"},
             nobody, nogroup);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find(fifo), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("Driver not installed"), std::string::npos) << run.err;
}

// A workspace that belongs to another user ends the start with the reason, before the queues are
// asked for: the service never filters without its state, or on someone else's.
TEST(RunStart, AnotherUsersWorkspaceEndsTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service as nobody";
  TempDir dir;
  ::chmod(dir.str().c_str(), 0755);
  const std::string state = dir.str() + "/state";
  ASSERT_EQ(::mkdir(state.c_str(), 0755), 0);
  const std::string temp = state + "/temp";
  const struct {
    mode_t mode;
    const char* why;
  } cases[] = {{0755, "belongs to another user"},
               {0700, "cannot be opened by this user (it belongs to another)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ::rmdir(temp.c_str());
    ASSERT_EQ(::mkdir(temp.c_str(), c.mode), 0);  // root's, not nobody's
    ::chmod(temp.c_str(), c.mode);
    const CliRun run =
        RunCli({"run", "--workspace", state, "--socket", dir.str() + "/control.sock", "--quiet"},
               65534, 65534);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("The workspace folder " + temp + " " + c.why +
                           "; the engine does not start on it"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("the filter did not start"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Driver not installed"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("filtering"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace qm::test
