// ctl.cpp: `quillmesh ctl`: logs in to the service over its socket, calls one operation by name
// with arguments converted by the dispatch table's types (a count by its 32-bit form), prints
// the events and the result.
#include "tools/ctl.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "interface/operation_table.h"
#include "remote/client/control_client.h"
#include "remote/protocol/protocol.h"
#include "tools/command_line.h"
#include "tools/stats_table.h"

namespace qm {
namespace {

int Usage(const std::string& problem) { return BadUsage("ctl", problem, CtlUsage()); }

const char* TypeName(const ArgumentRow& a) {
  if (a.file == FileUse::kRead) return "path read";
  if (a.file == FileUse::kWrite) return "path written";
  switch (a.type) {
    case ValueType::kI2:
      return "I2";
    case ValueType::kI4:
      return "I4";
    case ValueType::kText:
      return "text";
    case ValueType::kNone:
      break;
  }
  return "";
}

void ListOperations() {
  std::printf(
      "usage: %sOperations and their arguments (* answered without login; an operation\n"
      "whose 16-bit count has a 32-bit form is called as that form):\n",
      CtlUsage());
  for (const OperationRow& op : kOperations) {
    std::printf("  %-20s", op.name);
    for (int i = 0; i < op.argumentCount; ++i) {
      std::printf(" %s:%s", op.arguments[static_cast<size_t>(i)].name,
                  TypeName(op.arguments[static_cast<size_t>(i)]));
    }
    std::printf("%s", op.answeredWithoutLogin() ? " *" : "");
    if (const OperationId wide = WideFormOf(op.id); wide != op.id) {
      std::printf("  (called as %s)", FindOperation(wide)->name);
    }
    std::printf("\n");
  }
}

// Converts the command line's arguments by the row's types; "" when they fit, else the fault.
std::string ConvertArguments(const OperationRow& op, const std::vector<std::string>& in,
                             std::vector<DispatchValue>* out) {
  if (static_cast<int>(in.size()) != op.argumentCount) {
    return std::string(op.name) + " takes " + std::to_string(op.argumentCount) +
           " argument(s), not " + std::to_string(in.size());
  }
  for (int i = 0; i < op.argumentCount; ++i) {
    const ArgumentRow& argument = op.arguments[static_cast<size_t>(i)];
    const std::string& text = in[static_cast<size_t>(i)];
    if (argument.type == ValueType::kText) {
      // A path is opened here and travels as a descriptor: any name the system takes will do.
      if (argument.file == FileUse::kNone && !IsUtf8(text)) {
        return std::string(argument.name) + " is not UTF-8 text";
      }
      out->push_back(DispatchValue::Text(text));
      continue;
    }
    int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    const bool i2 = argument.type == ValueType::kI2;
    if (error != std::errc() || end != text.data() + text.size() ||
        (i2 && (value < INT16_MIN || value > INT16_MAX))) {
      return std::string(argument.name) + " must be a whole number" +
             (i2 ? " from -32768 to 32767" : "") + ", not \"" + text + "\"";
    }
    out->push_back(i2 ? DispatchValue::I2(static_cast<int16_t>(value)) : DispatchValue::I4(value));
  }
  return "";
}

// The first line of a file, without its line end; false when it cannot be read.
bool ReadPasswordFile(const std::string& path, std::string* password) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return false;
  password->clear();
  for (int c; (c = std::fgetc(f)) != EOF && c != '\n';) *password += static_cast<char>(c);
  std::fclose(f);
  if (!password->empty() && password->back() == '\r') password->pop_back();
  return true;
}

// Asks the password on the terminal with echo off; false when there is no terminal.
bool AskPassword(std::string* password) {
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) return false;
  termios saved{};
  const bool isTerminal = ::tcgetattr(tty, &saved) == 0;
  if (isTerminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  static constexpr char kPrompt[] = "Password: ";
  (void)!::write(tty, kPrompt, sizeof kPrompt - 1);
  password->clear();
  char c = 0;
  while (::read(tty, &c, 1) == 1 && c != '\n') *password += c;
  if (!password->empty() && password->back() == '\r') password->pop_back();
  if (isTerminal) ::tcsetattr(tty, TCSAFLUSH, &saved);
  ::close(tty);
  return isTerminal;
}

// Prints each event of the call as a line: OneDomain2 as "LIST NAME", others by name.
class EventPrinter final : public QuillmeshEvents {
 public:
  void PageBlocked(const std::string& url) override {
    std::printf("PageBlocked %s\n", url.c_str());
  }
  void OneDomain(const std::string& d) override { std::printf("OneDomain %s\n", d.c_str()); }
  void OneDomain2(const std::string& d, int16_t action) override {
    std::printf("%d %s\n", action, d.c_str());
  }
  void UpdateDomainCount(int16_t action, int16_t count) override {
    std::printf("UpdateDomainCount %d %d\n", action, count);
  }
  void UpdateDomainCount2(int16_t action, int32_t count) override {
    std::printf("UpdateDomainCount2 %d %d\n", action, count);
  }
};

int NotReachable(const ControlClient& client, int connected, const std::string& socket) {
  if (connected == kConnectRefused) {
    std::fprintf(stderr, "quillmesh ctl: the service at %s refused the connection%s%s\n",
                 socket.c_str(), client.RefusalText().empty() ? "" : ": ",
                 client.RefusalText().c_str());
    return kCtlNotReachable;
  }
  if (connected == kConnectNoAccess) {
    std::fprintf(stderr,
                 "quillmesh ctl: this user may not use the service's socket %s.\n"
                 "Only root and members of the group %s may: add the user with \"sudo usermod "
                 "-aG %s USER\", then log in again.\n",
                 socket.c_str(), kControlGroup, kControlGroup);
    return kCtlNotReachable;
  }
  std::fprintf(
      stderr,
      "quillmesh ctl: the filter service is not reachable at %s (%s).\n"
      "Start it with \"systemctl start quillmesh\" (or run \"quillmesh run\" as root); "
      "only root and members of the group %s may use it.\n",
      socket.c_str(),
      connected == kConnectProtocol ? "it does not speak this protocol" : "nothing answers there",
      kControlGroup);
  return kCtlNotReachable;
}

// Why a made-up call was not made: 2 for what the caller got wrong, 3 for a lost service.
int CallNotMade(const ControlClient& client, const char* name) {
  if (client.LastStatus() == kCallNotConnected) {
    std::fprintf(stderr, "quillmesh ctl: the connection to the service broke during %s\n", name);
    return kCtlNotReachable;
  }
  const auto status = static_cast<ReplyStatus>(client.LastStatus());
  std::fprintf(stderr, "quillmesh ctl: the service did not run %s: %s\n", name,
               ReplyStatusText(status));
  return status == ReplyStatus::kLoginRequired ? kCtlLoginRefused : kCtlBadUsage;
}

int Run(const CtlOptions& o) {
  const OperationRow* named = FindOperation(o.operation);
  if (named == nullptr) return Usage("unknown operation \"" + o.operation + "\"");
  // A count is printed whole: an operation whose 16-bit count has a 32-bit form is called as
  // that form (same arguments), so getDomainListCount prints what getDomainListCount2 does.
  const OperationRow* op = FindOperation(WideFormOf(named->id));
  std::vector<DispatchValue> args;
  if (const std::string problem = ConvertArguments(*named, o.arguments, &args); !problem.empty()) {
    return Usage(problem);
  }
  std::string password;
  const bool login = !op->answeredWithoutLogin();
  if (login && !o.passwordFile.empty() && !ReadPasswordFile(o.passwordFile, &password)) {
    return Usage("cannot read the password file " + o.passwordFile);
  }
  // The password is asked before connecting: the service closes a connection that has not
  // logged in within seconds, which a person typing could exceed.
  if (login && o.passwordFile.empty() && !AskPassword(&password)) {
    return Usage("no terminal to ask the password on; give --password-file FILE");
  }
  ControlClient client;
  client.SetMessageHandler(
      [](const std::string& text) { std::fprintf(stderr, "message: %s\n", text.c_str()); });
  if (const int connected = client.Connect(o.socket); connected != kConnectOk) {
    return NotReachable(client, connected, o.socket);
  }
  if (login) {
    const int16_t accepted = client.Authenticate(password);
    if (client.LastStatus() != static_cast<int>(ReplyStatus::kOk)) {
      return CallNotMade(client, "Authenticate");
    }
    if (accepted != 1) {
      std::fprintf(stderr, "quillmesh ctl: login refused\n");
      return kCtlLoginRefused;
    }
  }
  EventPrinter printer;
  client.SetEventSink(&printer);
  DispatchValue result;
  int called = client.Call(op->id, args, &result);
  if (called != kDispatchOk && op != named &&
      client.LastStatus() == static_cast<int>(ReplyStatus::kUnknownOperation)) {
    op = named;  // a service from before the 32-bit form: the operation as named
    called = client.Call(op->id, args, &result);
  }
  if (called != kDispatchOk) return CallNotMade(client, op->name);
  switch (result.type) {
    case ValueType::kI2:
    case ValueType::kI4:
      std::printf("%d\n", result.number);
      break;
    case ValueType::kText:
      if (o.statisticsTable) {
        std::fputs(StatisticsTable(result.text).c_str(), stdout);
      } else {
        std::printf("%s\n", result.text.c_str());
      }
      break;
    case ValueType::kNone:
      break;
  }
  client.PollMessages();
  std::fflush(stdout);
  return kCtlCallMade;
}

}  // namespace

const char* CtlUsage() noexcept {
  return "quillmesh ctl [--socket PATH] [--password-file FILE] [OPERATION [ARGS...]]\n"
         "       quillmesh ctl [--socket PATH] [--password-file FILE] stats [--days N]\n";
}

CLI::App* AddCtlCommand(CLI::App& host, CtlOptions* options) {
  CLI::App* command = AddCommand(host, "ctl", CtlUsage());
  command->prefix_command();  // the operation and everything after it are kept as they are
  AddTextOption(*command, "--socket", &options->socket, "a path");
  AddTextOption(*command, "--password-file", &options->passwordFile, "a path");
  // GetStatistics as a table, 7 days unless --days says.
  CLI::App* stats = AddCommand(*command, "stats", CtlUsage());
  options->days = kCtlStatsDaysDefault;
  AddNumberOption(*stats, "--days", &options->days, 1, 366, "a number of days from 1 to 366");
  stats->callback([stats, options] {
    RefuseExtras(*stats, "stats takes only --days N");
    options->operation = "GetStatistics";
    options->statisticsTable = true;
    options->arguments = {std::to_string(options->days)};
  });
  command->callback([command, stats, options] {
    if (stats->parsed() > 0) return;
    const std::vector<std::string> rest = command->remaining();
    if (rest.empty()) return;
    const std::string& first = rest.front();
    if (first.size() > 1 && first[0] == '-' && FindOperation(first) == nullptr) {
      throw UsageProblem("unknown option " + first);
    }
    options->operation = first;
    options->arguments.assign(rest.begin() + 1, rest.end());
  });
  return command;
}

int RunCtl(const CtlOptions& options) noexcept {
  try {
    if (options.operation.empty()) {
      ListOperations();
      return kCtlCallMade;
    }
    return Run(options);
  } catch (...) {
    std::fprintf(stderr, "quillmesh ctl: out of memory\n");
    return kCtlBadUsage;
  }
}

}  // namespace qm
