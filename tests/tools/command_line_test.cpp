// command_line_test.cpp: the host's commands run as a user runs them, with arguments they cannot
// use: one line naming the option or argument, the command's usage, exit status 2, and nothing
// started or written. `help` and `--help` print the usage and succeed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/remote/socket_fixture.h"

namespace qm::test {
namespace {

// Runs the built program as a user would and checks how it answers arguments it cannot use and
// requests for help. Each bad-argument case names the exact first line of standard error and how
// the next line, the usage, begins. The loop then requires exit status 2, empty standard output
// and no workspace folder made. Help cases require status 0, empty standard error and output that
// starts with the given text. 65534 is the user and group id the commands run under when the tests
// run as root.
constexpr uid_t kNobody = 65534;

// A wrongly accepted `run` must not reach the packet queues: as root, the commands run as nobody.
CliRun RunAsUser(const std::vector<std::string>& args) {
  // Only root can switch to another user, so other runs keep the caller's own ids.
  return ::geteuid() == 0 ? RunCli(args, kNobody, kNobody) : RunCli(args);
}

TEST(CommandLine, ArgumentsACommandCannotUseEndItWithALineNamingThem) {
  TempDir dir;
  ::chmod(dir.str().c_str(), 0755);
  const std::string ws = dir.str() + "/ws";  // never created: the parse fails first
  // An option given without its value, as with --gso last on the line, names only what it needs,
  // with no ", not" part. The --gso=yes case shows that a value may also follow an equals sign.
  const struct {
    std::vector<std::string> args;
    const char* error;  // the first line of standard error
    const char* usage;  // the start of the line after it
  } cases[] = {
      {{"bogus"}, "quillmesh: unknown command \"bogus\"", "Quillmesh "},
      {{"run", "--bogus"}, "quillmesh run: unknown option --bogus", "usage: quillmesh run"},
      {{"run", "--gso", "2"},
       "quillmesh run: --gso needs 0 or 1, not \"2\"",
       "usage: quillmesh run"},
      {{"run", "--gso=yes"},
       "quillmesh run: --gso needs 0 or 1, not \"yes\"",
       "usage: quillmesh run"},
      {{"run", "--quiet", "--gso"}, "quillmesh run: --gso needs 0 or 1", "usage: quillmesh run"},
      {{"run", "--workspace", ""},
       "quillmesh run: --workspace needs a folder, not an empty one",
       "usage: quillmesh run"},
      {{"run", "--workspace", ws, "now"},
       "quillmesh run: run takes no arguments: now",
       "usage: quillmesh run"},
      {{"replay", "--workspace", ws, "--strength", "101", "a.pcap"},
       "quillmesh replay: --strength needs a number from 0 to 100, not \"101\"",
       "usage: quillmesh replay"},
      {{"replay", "--workspace", ws, "--strength", "-1", "a.pcap"},
       "quillmesh replay: --strength needs a number from 0 to 100, not \"-1\"",
       "usage: quillmesh replay"},
      {{"replay", "--workspace", ws, "--strength", "5x", "a.pcap"},
       "quillmesh replay: --strength needs a number from 0 to 100, not \"5x\"",
       "usage: quillmesh replay"},
      {{"replay", "--workspace", ws, "a.pcap", "--strength"},
       "quillmesh replay: --strength needs a number from 0 to 100",
       "usage: quillmesh replay"},
      {{"replay", "--workspace", ws, "--p2p", "on", "a.pcap"},
       "quillmesh replay: --p2p needs 0 or 1, not \"on\"",
       "usage: quillmesh replay"},
      {{"replay", "--workspace", ws, "--default-action", "2", "a.pcap"},
       "quillmesh replay: --default-action needs 0 or 1, not \"2\"",
       "usage: quillmesh replay"},
      {{"replay", "--workspace", ws, "--categories", "adult,,doh", "a.pcap"},
       "quillmesh replay: --categories needs NAME,NAME or none, not \"adult,,doh\"",
       "usage: quillmesh replay"},
      {{"replay", "--workspace", ws, "--allow", "", "a.pcap"},
       "quillmesh replay: --allow needs a path, not an empty one",
       "usage: quillmesh replay"},
      {{"replay", "--workspace", ws, "--verbose", "a.pcap"},
       "quillmesh replay: unknown option --verbose",
       "usage: quillmesh replay"},
      {{"replay", "a.pcap"},
       "quillmesh replay: --workspace DIR is required",
       "usage: quillmesh replay"},
      {{"replay", "--workspace", ws},
       "quillmesh replay: no capture file given",
       "usage: quillmesh replay"},
      {{"replay", "--workspace", ws, "a.pcap", "b.pcap"},
       "quillmesh replay: more than one capture file given: b.pcap",
       "usage: quillmesh replay"},
      {{"ctl", "--socket"}, "quillmesh ctl: --socket needs a path", "usage: quillmesh ctl"},
      {{"ctl", "--timeout", "3", "GetFilterStrength"},
       "quillmesh ctl: unknown option --timeout",
       "usage: quillmesh ctl"},
      {{"ctl", "stats", "--days", "367"},
       "quillmesh ctl: --days needs a number of days from 1 to 366, not \"367\"",
       "usage: quillmesh ctl"},
      {{"ctl", "stats", "--days"},
       "quillmesh ctl: --days needs a number of days from 1 to 366",
       "usage: quillmesh ctl"},
  };
  for (const auto& c : cases) {
    std::string line;
    // The trace shows the arguments as typed, each after a space.
    for (const std::string& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    const CliRun run = RunAsUser(c.args);
    EXPECT_EQ(run.status, 2) << run.err;
    // Standard error must hold at least one whole line. The usage check then compares, from just
    // after that line, only as many characters as the expected start has.
    const size_t end = run.err.find('\n');
    ASSERT_NE(end, std::string::npos) << run.err;
    EXPECT_EQ(run.err.substr(0, end), c.error);
    EXPECT_EQ(run.err.compare(end + 1, std::string(c.usage).size(), c.usage), 0) << run.err;
    EXPECT_EQ(run.out, "");
    // The same never-created path is checked after every case, so each parse must fail before a
    // workspace is made.
    EXPECT_FALSE(std::filesystem::exists(ws));
  }
}

// An empty argument list prints the general usage, just as help and --help do.
TEST(CommandLine, HelpPrintsTheUsageAndSucceeds) {
  const struct {
    std::vector<std::string> args;
    const char* out;  // the start of standard output
  } cases[] = {
      {{}, "Quillmesh "},
      {{"help"}, "Quillmesh "},
      {{"--help"}, "Quillmesh "},
      {{"run", "--help"}, "usage: quillmesh run [--workspace DIR] [--socket PATH] [--gateway]"},
      {{"replay", "-h"}, "usage: quillmesh replay --workspace DIR [--strength N]"},
      {{"ctl", "--help"}, "usage: quillmesh ctl [--socket PATH] [--password-file FILE]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(nothing)" : c.args[0]);
    const CliRun run = RunAsUser(c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    // rfind at position 0 returns 0 only when the output begins with the expected text.
    EXPECT_EQ(run.out.rfind(c.out, 0), 0u) << run.out;
    EXPECT_EQ(run.err, "");
  }
  // The whole usage names every command.
  const CliRun help = RunAsUser({"help"});
  // Each command's line in the full usage starts after a newline and seven spaces, the width of
  // "usage: ".
  for (const char* command : {"\n       quillmesh run [", "\n       quillmesh ctl [",
                              "\n       quillmesh ctl [--socket PATH] [--password-file FILE] stats",
                              "\n       quillmesh replay --workspace DIR"}) {
    EXPECT_NE(help.out.find(command), std::string::npos) << command << "\nin\n" << help.out;
  }
}

}  // namespace
}  // namespace qm::test
