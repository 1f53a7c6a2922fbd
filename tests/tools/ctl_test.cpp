// ctl_test.cpp: `quillmesh ctl` run as a user runs it, against a service in the test process.
#include "tools/ctl.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <sstream>
#include <thread>

#include "engine/records/statistics.h"
#include "engine/records/url_log.h"
#include "tests/remote/socket_fixture.h"

namespace qm::test {
namespace {

using V = DispatchValue;

// Runs ctl as a separate process against a control service the fixture runs inside the test
// process. A test can check ctl's words, JSON and exit statuses, and can also reach the same
// service directly through ctrl_ or a logged-in ControlClient. SetUp calls SocketTest::SetUp and
// Serve, then writes the test password with a CRLF ending, and a wrong one, to files of mode 0600.
// Ctl puts the socket before every run's arguments, and LoggedCtl adds the password file so
// operations needing a login can run. Statuses seen here are 0 for done, kCtlRefused for a
// declined answer, 1 for a refused login, 2 for arguments or input ctl cannot use, and 3 for no
// service.
class CtlTest : public SocketTest {
 protected:
  void SetUp() override {
    SocketTest::SetUp();
    Serve();
    passwordFile_ = Path("password");
    WriteFile(passwordFile_, std::string(kPassword) + "\r\n", 0600);
    WriteFile(Path("wrong"), "bristle\n", 0600);
  }
  // Arguments are taken by value, so the inserted prefix never reaches the caller's vector.
  CliRun Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"ctl", "--socket", socket_});
    return RunCli(args);
  }
  // The password file goes in first and Ctl then puts the socket before it. Every logged run
  // becomes ctl --socket PATH --password-file FILE OPERATION ARGS.
  CliRun LoggedCtl(std::vector<std::string> args) {
    args.insert(args.begin(), {"--password-file", passwordFile_});
    return Ctl(args);
  }
  std::string passwordFile_;
};

// Every operation by its name, in one script.
TEST_F(CtlTest, CallsOperationsByNameAndPrintsEventsAndResults) {
  // The steps share one service and depend on their order. The entries added first appear in
  // getDomainList allow first. The saved block list is read back after its entry is deleted. The
  // 65 passed to ChangeSettings is what GetFilterStrength prints at the end.
  const std::string saved = Path("saved.txt");
  const std::string csv = Path("log.csv");
  const std::string html = Path("log.html");
  const std::string latin1 = Path("r\xe9sum\xe9.txt");  // a file name that is not UTF-8
  const struct {
    std::vector<std::string> args;
    const char* out;
    int status;
  } steps[] = {
      {{"Authenticate", "nope"}, "refused: wrong password\n", kCtlRefused},
      {{"Authenticate", kPassword}, "logged in\n", 0},
      {{"ChangePassword", kPassword, kPassword}, "password changed\n", 0},
      {{"Initialize", Path("elsewhere"), "0"}, "", 0},
      {{"addDomain", "example.org", "1"}, "added example.org to the block list\n", 0},
      {{"addDomain", "friend.net", "0"}, "added friend.net to the allow list\n", 0},
      {{"getDomainList"}, "allow friend.net\nblock example.org\n", 0},
      {{"getDomainListCount", "1"}, "1\n", 0},
      {{"getDomainListCount2", "0"}, "1\n", 0},
      {{"ChangeSettings", "65", "1"}, "", 0},
      {{"GetP2PFlag"}, "1\n", 0},
      {{"setDefaultAction", "1"}, "", 0},
      {{"getDefaultAction"}, "1\n", 0},
      {{"SaveDomainFile", saved, "1"}, "saved\n", 0},
      {{"SaveDomainFile", latin1, "1"}, "saved\n", 0},
      {{"DeleteDomain", "example.org", "1"}, "deleted (or it was not on the list)\n", 0},
      {{"LoadDomainsFromFile2", saved, "1"}, "added 1, already there 0, refused 0\n", 0},
      {{"loadDomainsFromFile", "1"}, "1\n", 0},
      {{"ClearDomainList2", "0"}, "cleared\n", 0},
      {{"getDomainListCount2", "0"}, "0\n", 0},
      {{"ClearDomainList"}, "both lists cleared\n", 0},
      {{"getDomainListCount2", "1"}, "0\n", 0},
      {{"GenLogHTML", html, "01/01/2020", "12/31/2030", "", "0"}, "written\n", 0},
      {{"GenLogCSV", csv, "01/01/2020", "12/31/2030", "", "0"}, "written\n", 0},
      {{"GetLog", "0", "0"}, "\n", 0},
  };
  // Output must match exactly, trailing newline included, and so must the status.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.args[0]);
    const CliRun run = LoggedCtl(step.args);
    EXPECT_EQ(run.status, step.status) << run.err;
    EXPECT_EQ(run.out, step.out);
  }
  // Saved files hold one name per line with CRLF endings, under either file name.
  EXPECT_EQ(ReadFileBytes(saved), "example.org\r\n");
  EXPECT_EQ(ReadFileBytes(latin1), "example.org\r\n");
  EXPECT_NE(ReadFileBytes(html).find("<html"), std::string::npos);
  EXPECT_EQ(ReadFileBytes(csv).substr(0, 5), "Type,");
  // The read-only getters need no password.
  const CliRun strength = Ctl({"GetFilterStrength"});
  EXPECT_EQ(strength.status, 0) << strength.err;
  EXPECT_EQ(strength.out, "65\n");
}

// Each case has the fixture's socket and, unless it names one itself, no password file, so
// ClearDomainList alone fails asking for --password-file. Operation names are matched with their
// case, so getdomainlist is unknown.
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
    // Any argument equal to WRONG becomes the path of the file SetUp wrote with a wrong password.
    for (std::string& a : args) {
      if (a == "WRONG") a = Path("wrong");
    }
    const CliRun run = Ctl(args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // A socket path with nothing listening gives status 3 and a hint on how to start the service.
  const CliRun absent = RunCli({"ctl", "--socket", Path("none.sock"), "GetFilterStrength"});
  EXPECT_EQ(absent.status, 3);
  EXPECT_NE(absent.err.find("systemctl start quillmesh"), std::string::npos) << absent.err;

  // With no operation, ctl lists each operation with its arguments' names and types and exits 0.
  // The listing shows that LoadDomainsFromFile2 is called as LoadDomainsFromFile3.
  const CliRun list = RunCli({"ctl"});
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("GenLogHTML           File:path written StartDate:text EndDate:text "
                          "IPAddress:text Type:I2\n"),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("  GetFilterStrength    *\n"), std::string::npos);
  EXPECT_NE(list.out.find("  LoadDomainsFromFile2 File:path read Type:I2  (called as "
                          "LoadDomainsFromFile3)\n"),
            std::string::npos)
      << list.out;
}

// `ctl stats` lays GetStatistics's answer out as a table: a row per day, the total, the reasons,
// the top names and clients.
TEST_F(CtlTest, StatsPrintsBlocksMadeAsATable) {
  const uint8_t client[4] = {10, 1, 2, 3};
  {
    // Two blocks of one name from one client, for two reasons. Today's row and the total show 2,
    // each reason shows 1, and the name and the client show 2 each.
    const EngineGuard guard(EngineLock());
    LogBlock("bad.example", "block list", client);
    LogBlock("bad.example", "category adult", client);
  }
  const CliRun run = LoggedCtl({"stats", "--days", "3"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The day column comes from LocalDate of the current time, so the expected row is today's local
  // date.
  const std::string today = LocalDate(std::time(nullptr));
  const std::string expected[] = {
      "Day                HTTP      HTTPS       QUIC        DNS    Blocked\n",
      "\n" + today + "            0          0          0          0          2\n",
      "\nTotal                 0          0          0          0          2\n",
      "\nBlocked by reason:\n           1  block list\n           1  category adult\n",
      "\nMost blocked names:\n           2  bad.example\n",
      "\nClients blocked most:\n           2  10.1.2.3\n",
  };
  // Each part is searched for anywhere in the output, so the order of the sections is not checked.
  for (const std::string& part : expected) {
    EXPECT_NE(run.out.find(part), std::string::npos) << part << "\nin\n" << run.out;
  }
}

// What people type comes back as what was stored, or why not, with a status scripts can test;
// --json gives the same as one object. Lists print to their end, past the 128 names
// getDomainList reports itself.
TEST_F(CtlTest, ResultsInWordsStatusesAndJson) {
  // Steps run in order on one list. A URL is stored as its lowercase host, a repeat is reported as
  // already there, and AddDomainChecked refuses to allow a blocked name. With --json, a refusal
  // gives ok false, state refused and an empty entry. A name with non-ASCII letters comes back in
  // its xn-- form with its leading = kept.
  const struct {
    std::vector<std::string> args;
    const char* out;
    int status;
  } steps[] = {
      {{"addDomain", "https://www.Example.COM/path", "1"},
       "added www.example.com to the block list\n",
       0},
      {{"addDomain", "www.example.com", "1"}, "www.example.com is already on the block list\n", 0},
      {{"AddDomainChecked", "www.example.com", "0"},
       "www.example.com is already on the block list; delete it there first\n",
       kCtlRefused},
      {{"addDomain", "com", "1"},
       "refused: \"com\" is a public suffix alone (it would cover every site below it)\n",
       kCtlRefused},
      {{"addDomain", "not a name", "0"},
       "refused: \"not a name\" is not a host name (spaces inside, or no host in it)\n",
       kCtlRefused},
      {{"--json", "addDomain",
        "=b\xc3\xbc"
        "cher.example",
        "0"},
       "{\"operation\":\"addDomain\",\"ok\":true,\"state\":\"added\",\"entry\":"
       "\"=xn--bcher-kva.example\",\"message\":\"added =xn--bcher-kva.example to the allow "
       "list\"}\n",
       0},
      {{"--json", "addDomain", "co.uk", "1"},
       "{\"operation\":\"addDomain\",\"ok\":false,\"state\":\"refused\",\"entry\":\"\","
       "\"message\":\"refused: \\\"co.uk\\\" is a public suffix alone (it would cover every "
       "site below it)\"}\n",
       kCtlRefused},
      {{"--json", "getDomainListCount2", "1"},
       "{\"operation\":\"getDomainListCount2\",\"ok\":true,\"result\":1}\n",
       0},
      {{"--json", "SetCategory", "nope", "1"},
       "{\"operation\":\"SetCategory\",\"ok\":false,\"result\":-1,\"message\":\"refused: no "
       "such category, or not 0 or 1\"}\n",
       kCtlRefused},
      {{"SaveDomainFile", Path("no/such/folder.txt"), "1"},
       "not saved: the file cannot be written\n",
       kCtlRefused},
  };
  for (const auto& step : steps) {
    // The trace is the last argument followed by the second one, or the first when there are only
    // two; for example, addDomain com 1 traces as "1 com".
    SCOPED_TRACE(step.args.back() + " " + step.args[step.args.size() > 2 ? 1 : 0]);
    const CliRun run = LoggedCtl(step.args);
    EXPECT_EQ(run.status, step.status) << run.err;
    EXPECT_EQ(run.out, step.out);
  }

  std::string names = "# made for the test\ncom\nwww.example.com\n";
  for (int i = 0; i < 300; ++i) names += "http://n" + std::to_string(i) + ".example/page\n";
  names += "bad name\nsemi;colon.example\n";
  const std::string list = Path("names.txt");
  WriteFile(list, names, 0644);
  const CliRun import = LoggedCtl({"LoadDomainsFromFile2", list, "1"});
  EXPECT_EQ(import.status, 0) << import.err;
  EXPECT_EQ(import.out,
            "added 300, already there 1, refused 3\n"
            "  line 2: \"com\" is a public suffix alone (it would cover every site below it)\n"
            "  line 304: \"bad name\" is not a host name (spaces inside, or no host in it)\n"
            "  line 305: \"semi;colon.example\" is not a host name (only letters, digits, \"-\", "
            "\"_\" and dots)\n");
  // In JSON, a file that cannot be read gives only ok false and a message, with no counts.
  const CliRun missing = LoggedCtl({"--json", "LoadDomainsFromFile3", Path("missing.txt"), "1"});
  EXPECT_EQ(missing.status, kCtlRefused);
  EXPECT_EQ(missing.out,
            "{\"operation\":\"LoadDomainsFromFile3\",\"ok\":false,\"message\":\"failed: the file "
            "cannot be read\"}\n");

  const CliRun all = LoggedCtl({"getDomainList"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 302);  // 301 blocked, 1 allowed
  EXPECT_NE(all.out.find("block n299.example\n"), std::string::npos);
  EXPECT_EQ(all.out.rfind("allow =xn--bcher-kva.example\nblock www.example.com\n", 0), 0u);
  const CliRun json = LoggedCtl({"--json", "getDomainList"});
  EXPECT_EQ(json.out.rfind("{\"operation\":\"getDomainList\",\"ok\":true,\"allow\":[\"=xn--"
                           "bcher-kva.example\"],\"block\":[\"www.example.com\",\"n0.example\",",
                           0),
            0u)
      << json.out.substr(0, 200);
  // The JSON ends with the last URL's host closing the block array and then the object; that
  // ending is 17 characters long.
  EXPECT_EQ(json.out.substr(json.out.size() - 17), "\"n299.example\"]}\n");
}

// What one way of importing answered: the names added, the list's count asked after it, and
// the largest count its UpdateDomainCount2 events carried (-1: the way shows no events).
struct Imported {
  int64_t added = 0;
  int64_t count = 0;
  int64_t largestEvent = -1;
};

// `ctl`'s output of an import: "added N, already there N, refused N".
Imported ReadCtlImport(const CliRun& run) {
  Imported got;
  if (run.out.rfind("added ", 0) == 0) got.added = std::atoll(run.out.c_str() + 6);
  return got;
}

// A list of more names than 16 bits can count: the import's and the count's 32-bit forms answer
// the whole number in process, over the control socket and in `ctl`'s output (which calls the
// 32-bit form when the 16-bit one is named), and the events carry it whole. The 16-bit forms
// answer their old callers as before: small counts whole, long ones as their low 16 bits.
TEST_F(CtlTest, CountsPastSixteenBitsComeBackWhole) {
  constexpr int kNames = 70000;  // past 65,536: a wrapped count cannot pass for the whole one
  const std::string big = Path("big.txt");
  {
    std::string names;
    for (int i = 0; i < kNames; ++i) names += "n" + std::to_string(i) + ".example\n";
    WriteFile(big, names, 0644);
  }
  const std::unique_ptr<ControlClient> client = LoggedIn();
  // Keeps the largest count any UpdateDomainCount2 event carried over the socket. Only the
  // control-socket way resets it and reads it.
  struct CountSink : QuillmeshEvents {
    int32_t largest = -1;
    void UpdateDomainCount2(int16_t, int32_t count) override { largest = std::max(largest, count); }
  } socketEvents;
  client->SetEventSink(&socketEvents);
  // Runs a count operation on the block list through ctl and reads the number its output starts
  // with.
  const auto ctlCount = [&](const char* operation) {
    const CliRun run = LoggedCtl({operation, "1"});
    EXPECT_EQ(run.status, 0) << run.err;
    return std::atoll(run.out.c_str());
  };
  const auto ctlImport = [&](const char* operation) {
    const CliRun run = LoggedCtl({operation, big, "1"});
    EXPECT_EQ(run.status, 0) << run.err;
    Imported got = ReadCtlImport(run);
    // An import named by its 16-bit form is counted through the 16-bit count, so both ctl outputs
    // must show the whole 70,000, not a wrapped value.
    got.count = ctlCount(operation == std::string("LoadDomainsFromFile2") ? "getDomainListCount"
                                                                          : "getDomainListCount2");
    return got;
  };
  const struct {
    const char* way;
    std::function<Imported()> import;
  } ways[] = {
      {"in process",
       [&] {
         // Called by operation id, the import must answer a 32-bit I4.
         const V args[] = {V::Text(big), V::I2(1)};
         V result;
         EXPECT_EQ(ctrl_->Call(OperationId::kLoadDomainsFromFile3, args, &result), kDispatchOk);
         EXPECT_EQ(result.type, ValueType::kI4);
         return Imported{result.number, ctrl_->getDomainListCount2(1)};
       }},
      {"control socket",
       [&] {
         socketEvents.largest = -1;
         const int32_t added = client->LoadDomainsFromFile3(big, 1);
         return Imported{added, client->getDomainListCount2(1), socketEvents.largest};
       }},
      {"ctl, 32-bit names", [&] { return ctlImport("LoadDomainsFromFile3"); }},
      {"ctl, 16-bit names", [&] { return ctlImport("LoadDomainsFromFile2"); }},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.way);
    // Each way starts from an empty block list, so each one adds all 70,000 names.
    ASSERT_EQ(ctrl_->ClearDomainList2(1), 1);
    const Imported got = w.import();
    EXPECT_EQ(got.added, kNames);
    EXPECT_EQ(got.count, kNames);
    if (got.largestEvent != -1) {  // the last event may come a few lines before the end
      EXPECT_GT(got.largestEvent, 65536);
      EXPECT_LE(got.largestEvent, kNames);
    }
  }

  // The whole list through ctl, in file order, however long it is.
  const CliRun listed = LoggedCtl({"getDomainList"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  // One line per name: all 70,000 are printed, the first two in file order.
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), kNames);
  EXPECT_EQ(listed.out.rfind("block n0.example\nblock n1.example\n", 0), 0u);
  EXPECT_NE(listed.out.find("block n" + std::to_string(kNames - 1) + ".example\n"),
            std::string::npos);

  // The 16-bit forms over the socket: the long list's count as its low 16 bits, as always...
  EXPECT_EQ(client->getDomainListCount(1), static_cast<int16_t>(kNames));
  // ...and small counts whole.
  const std::string small = Path("small.txt");
  // Kept to 16 bits, the 70,000 above is 4,464 (70,000 − 65,536). Three names fit in 16 bits, so
  // the 16-bit forms give 3 both over the socket and in process.
  WriteFile(small, "a.example\nb.example\nc.example\n", 0644);
  ASSERT_EQ(ctrl_->ClearDomainList2(1), 1);
  EXPECT_EQ(client->LoadDomainsFromFile2(small, 1), 3);
  EXPECT_EQ(client->getDomainListCount(1), 3);
  EXPECT_EQ(ctrl_->getDomainListCount(1), 3);
}

// A service from before the import's worded and 32-bit forms answers them as unknown operations:
// `ctl` then makes the call as named and prints the service's 16-bit answer.
TEST_F(CtlTest, OnAnOlderServiceCallsTheOperationAsNamed) {
  // The thread acts as an older service on a socket of its own. It accepts one connection and
  // sends a hello with a "0.9" version text. It then answers each request by its id: ids from
  // kLoadDomainsFromFile3 up get unknown operation, id 1 gets I2 1, and any other id gets I2 7.
  const std::string path = Path("older.sock");
  const std::string list = Path("list.txt");
  WriteFile(list, "a.example\n", 0644);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying at most sizeof sun_path − 1 bytes into the zeroed address keeps the path
  // NUL-terminated.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  SetSocketTimeouts(listener, 0, 10000);  // accept gives up when ctl never comes
  std::vector<int32_t> asked;
  std::thread older([&] {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // If accept gives up, the thread ends without answering, and the joins below still finish.
    if (fd < 0) return;
    SetSocketTimeouts(fd, 5000, 5000);
    SendFrameBytes(fd, EncodeHello(kProtocolVersion, "0.9"));
    std::string payload;
    std::vector<int> descriptors;
    // The loop ends when ReceiveFrame stops returning 1, as when ctl closes its end.
    while (ReceiveFrame(fd, kMaxReplyPayload, &payload, &descriptors) == 1) {
      // Descriptors sent with a frame are closed at once, since this service uses none.
      CloseDescriptors(&descriptors);
      DecodedRequest request;
      const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
      if (DecodeRequest({bytes, payload.size()}, &request) != kFrameOk) continue;  // its hello
      asked.push_back(request.dispid);
      const V answer = V::I2(static_cast<int16_t>(request.dispid == 1 ? 1 : 7));
      SendFrameBytes(fd, request.dispid >= static_cast<int32_t>(OperationId::kLoadDomainsFromFile3)
                             ? EncodeReply(ReplyStatus::kUnknownOperation, nullptr)
                             : EncodeReply(ReplyStatus::kOk, &answer));
    }
    ::close(fd);
  });
  const CliRun run = RunCli({"ctl", "--socket", path, "--password-file", passwordFile_,
                             "LoadDomainsFromFile2", list, "1"});
  // Joining first means asked is read only after the thread has stopped writing to it.
  older.join();
  ::close(listener);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "7\n");
  // Authenticate, the worded form, the 32-bit form, as named.
  EXPECT_EQ(asked, (std::vector<int32_t>{1, 56, 54, 17}));
}

// Without a password file the password is asked on the terminal, and not echoed.
TEST_F(CtlTest, AsksThePasswordWithoutEcho) {
  int terminal = -1;
  std::string program = QM_CLI_PATH;
  std::vector<std::string> args = {program, "ctl", "--socket", socket_, "getDomainListCount2", "1"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // forkpty gives the child a terminal to ask on. The child replaces itself with the program and
  // exits with 98 only if execv fails.
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(98);
  }
  std::string seen;
  char buffer[256];
  // Reads until the prompt appears, failing the test if the terminal closes first.
  while (seen.find("Password: ") == std::string::npos) {
    const ssize_t n = ::read(terminal, buffer, sizeof buffer);
    ASSERT_GT(n, 0) << seen;
    seen.append(buffer, static_cast<size_t>(n));
  }
  const std::string typed = std::string(kPassword) + "\n";
  ASSERT_EQ(::write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  // Reads everything until read returns 0 or an error, once the child is gone.
  for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;) {
    seen.append(buffer, static_cast<size_t>(n));
  }
  ::close(terminal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << seen;
  // The typed password must not appear anywhere in what the terminal showed.
  EXPECT_EQ(seen.find(kPassword), std::string::npos) << seen;
  // The terminal turns the program's newline into CRLF, so the empty list's count arrives as 0
  // followed by CRLF.
  EXPECT_NE(seen.find("0\r\n"), std::string::npos) << seen;
}

}  // namespace
}  // namespace qm::test
