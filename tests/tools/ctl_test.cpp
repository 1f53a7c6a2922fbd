// ctl_test.cpp: `quillmesh ctl` run as a user runs it, against a service in the test process.
#include <gtest/gtest.h>
#include <pty.h>

#include <ctime>

#include "engine/records/statistics.h"
#include "engine/records/url_log.h"
#include "tests/remote/socket_fixture.h"

namespace qm::test {
namespace {

class CtlTest : public SocketTest {
 protected:
  void SetUp() override {
    SocketTest::SetUp();
    Serve();
    passwordFile_ = Path("password");
    WriteFile(passwordFile_, std::string(kPassword) + "\r\n", 0600);
    WriteFile(Path("wrong"), "bristle\n", 0600);
  }
  CliRun Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"ctl", "--socket", socket_});
    return RunCli(args);
  }
  CliRun LoggedCtl(std::vector<std::string> args) {
    args.insert(args.begin(), {"--password-file", passwordFile_});
    return Ctl(args);
  }
  std::string passwordFile_;
};

// Every operation by its name, in one script.
TEST_F(CtlTest, CallsOperationsByNameAndPrintsEventsAndResults) {
  const std::string saved = Path("saved.txt");
  const std::string csv = Path("log.csv");
  const std::string html = Path("log.html");
  const std::string latin1 = Path("r\xe9sum\xe9.txt");  // a file name that is not UTF-8
  const struct {
    std::vector<std::string> args;
    const char* out;
  } steps[] = {
      {{"Authenticate", "nope"}, "0\n"},
      {{"Authenticate", kPassword}, "1\n"},
      {{"ChangePassword", kPassword, kPassword}, "1\n"},
      {{"Initialize", Path("elsewhere"), "0"}, ""},
      {{"addDomain", "example.org", "1"}, "1\n"},
      {{"addDomain", "friend.net", "0"}, "1\n"},
      {{"getDomainList"}, "0 friend.net\n1 example.org\n0\n"},
      {{"getDomainListCount", "1"}, "1\n"},
      {{"getDomainListCount2", "0"}, "1\n"},
      {{"ChangeSettings", "65", "1"}, ""},
      {{"GetP2PFlag"}, "1\n"},
      {{"setDefaultAction", "1"}, ""},
      {{"getDefaultAction"}, "1\n"},
      {{"SaveDomainFile", saved, "1"}, "1\n"},
      {{"SaveDomainFile", latin1, "1"}, "1\n"},
      {{"DeleteDomain", "example.org", "1"}, "1\n"},
      {{"LoadDomainsFromFile2", saved, "1"}, "UpdateDomainCount2 1 1\n1\n"},
      {{"loadDomainsFromFile", "1"}, "1\n"},
      {{"ClearDomainList2", "0"}, "1\n"},
      {{"getDomainListCount2", "0"}, "0\n"},
      {{"ClearDomainList"}, "1\n"},
      {{"getDomainListCount2", "1"}, "0\n"},
      {{"GenLogHTML", html, "01/01/2020", "12/31/2030", "", "0"}, "0\n"},
      {{"GenLogCSV", csv, "01/01/2020", "12/31/2030", "", "0"}, "1\n"},
      {{"GetLog", "0", "0"}, "\n"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.args[0]);
    const CliRun run = LoggedCtl(step.args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, step.out);
  }
  EXPECT_EQ(ReadFileBytes(saved), "example.org\r\n");
  EXPECT_EQ(ReadFileBytes(latin1), "example.org\r\n");
  EXPECT_NE(ReadFileBytes(html).find("<html"), std::string::npos);
  EXPECT_EQ(ReadFileBytes(csv).substr(0, 5), "Type,");
  // The read-only getters need no password.
  const CliRun strength = Ctl({"GetFilterStrength"});
  EXPECT_EQ(strength.status, 0) << strength.err;
  EXPECT_EQ(strength.out, "65\n");
}

TEST_F(CtlTest, ExitStatusTellsWhatWentWrong) {
  const struct {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* err;  // a part of standard error
  } cases[] = {
      {"unknown operation", {"--password-file", "x", "getdomainlist"}, 2, "unknown operation"},
      {"too few arguments", {"addDomain", "a.org"}, 2, "takes 2 argument(s), not 1"},
      {"not a number", {"addDomain", "a.org", "one"}, 2, "must be a whole number"},
      {"I2 out of range", {"ClearDomainList2", "40000"}, 2, "from -32768 to 32767"},
      {"wrong password", {"--password-file", "WRONG", "ClearDomainList"}, 1, "login refused"},
      {"no terminal", {"ClearDomainList"}, 2, "give --password-file"},
      {"unreadable password file",
       {"--password-file", "/nonexistent", "ClearDomainList"},
       2,
       "cannot read the password file"},
      {"stats days out of range", {"stats", "--days", "0"}, 2, "from 1 to 366"},
      {"stats days not a number", {"stats", "--days", "week"}, 2, "from 1 to 366"},
      {"stats with more", {"stats", "--days", "3", "more"}, 2, "only --days N"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      if (a == "WRONG") a = Path("wrong");
    }
    const CliRun run = Ctl(args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  const CliRun absent = RunCli({"ctl", "--socket", Path("none.sock"), "GetFilterStrength"});
  EXPECT_EQ(absent.status, 3);
  EXPECT_NE(absent.err.find("systemctl start quillmesh"), std::string::npos) << absent.err;

  const CliRun list = RunCli({"ctl"});
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("GenLogHTML           File:path written StartDate:text EndDate:text "
                          "IPAddress:text Type:I2\n"),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("  GetFilterStrength    *\n"), std::string::npos);
}

// `ctl stats` lays GetStatistics's answer out as a table: a row per day, the total, the reasons,
// the top names and clients.
TEST_F(CtlTest, StatsPrintsBlocksMadeAsATable) {
  const uint8_t client[4] = {10, 1, 2, 3};
  {
    const EngineGuard guard(EngineLock());
    LogBlock("bad.example", "block list", client);
    LogBlock("bad.example", "category adult", client);
  }
  const CliRun run = LoggedCtl({"stats", "--days", "3"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string today = LocalDate(std::time(nullptr));
  const std::string expected[] = {
      "Day                HTTP      HTTPS       QUIC        DNS    Blocked\n",
      "\n" + today + "            0          0          0          0          2\n",
      "\nTotal                 0          0          0          0          2\n",
      "\nBlocked by reason:\n           1  block list\n           1  category adult\n",
      "\nMost blocked names:\n           2  bad.example\n",
      "\nClients blocked most:\n           2  10.1.2.3\n",
  };
  for (const std::string& part : expected) {
    EXPECT_NE(run.out.find(part), std::string::npos) << part << "\nin\n" << run.out;
  }
}

// Without a password file the password is asked on the terminal, and not echoed.
TEST_F(CtlTest, AsksThePasswordWithoutEcho) {
  int terminal = -1;
  std::string program = QM_CLI_PATH;
  std::vector<std::string> args = {program, "ctl", "--socket", socket_, "getDomainListCount2", "1"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(98);
  }
  std::string seen;
  char buffer[256];
  while (seen.find("Password: ") == std::string::npos) {
    const ssize_t n = ::read(terminal, buffer, sizeof buffer);
    ASSERT_GT(n, 0) << seen;
    seen.append(buffer, static_cast<size_t>(n));
  }
  const std::string typed = std::string(kPassword) + "\n";
  ASSERT_EQ(::write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;) {
    seen.append(buffer, static_cast<size_t>(n));
  }
  ::close(terminal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << seen;
  EXPECT_EQ(seen.find(kPassword), std::string::npos) << seen;
  EXPECT_NE(seen.find("0\r\n"), std::string::npos) << seen;
}

}  // namespace
}  // namespace qm::test
