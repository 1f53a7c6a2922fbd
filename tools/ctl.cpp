// ctl.cpp: `quillmesh ctl`: logs in to the service over its socket, calls one operation by name
// with arguments converted by the dispatch table's types (a count by its 32-bit form), prints
// the events and the result.
#include "tools/ctl.h"

#include <fcntl.h>
#include <sys/mman.h>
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

constexpr int kCtlListPage = 500;  // names asked of GetDomainPage at a time

// Operations ctl calls in a form that answers in words, when the service has it; the form asked
// for is called instead by a service from before it.
struct WordedFormRow {
  OperationId asked;
  OperationId worded;
};
constexpr WordedFormRow kWordedForms[] = {
    {OperationId::kAddDomain, OperationId::kAddDomainEntry},
    {OperationId::kAddDomainChecked, OperationId::kAddDomainEntry},
    {OperationId::kLoadDomainsFromFile2, OperationId::kImportDomainEntries},
    {OperationId::kLoadDomainsFromFile3, OperationId::kImportDomainEntries},
};

// What a number answered means, for operations whose answers have a meaning (the operation
// table's comments and the engine's headers). An answer without a row is a count or a setting,
// printed as the number, a success.
struct ResultWordsRow {
  OperationId id;
  int32_t value;
  bool ok;
  const char* words;
};
constexpr ResultWordsRow kResultWords[] = {
    {OperationId::kAuthenticate, 1, true, "logged in"},
    {OperationId::kAuthenticate, 0, false, "refused: wrong password"},
    {OperationId::kChangePassword, 1, true, "password changed"},
    {OperationId::kChangePassword, 0, false,
     "refused: the old password is wrong or the new one "
     "cannot be used"},
    {OperationId::kAddDomain, 1, true, "added"},
    {OperationId::kAddDomain, 0, false, "not added: not a name, already listed or not written"},
    {OperationId::kAddDomainChecked, 1, true, "added"},
    {OperationId::kAddDomainChecked, 0, false, "not added: the list file could not be written"},
    {OperationId::kAddDomainChecked, -1, false, "refused: not a name"},
    {OperationId::kAddDomainChecked, -2, false, "refused: an address, not a name"},
    {OperationId::kAddDomainChecked, -3, true, "already on that list"},
    {OperationId::kAddDomainChecked, -4, false, "refused: already on the other list"},
    {OperationId::kAddDomainChecked, -5, false, "refused: the list is 0 (allow) or 1 (block)"},
    {OperationId::kClearDomainList, 1, true, "both lists cleared"},
    {OperationId::kClearDomainList, 0, false, "not cleared: a list file could not be written"},
    {OperationId::kClearDomainList2, 1, true, "cleared"},
    {OperationId::kClearDomainList2, 0, false,
     "not cleared: the list is not 0 or 1, or its file "
     "could not be written"},
    {OperationId::kDeleteDomain, 1, true, "deleted (or it was not on the list)"},
    {OperationId::kDeleteDomain, 0, false, "not deleted: the list file could not be written"},
    {OperationId::kSaveDomainFile, 1, true, "saved"},
    {OperationId::kSaveDomainFile, -1, false, "not saved: the list cannot be read"},
    {OperationId::kSaveDomainFile, -2, false, "not saved: the file cannot be written"},
    {OperationId::kGenLogHTML, 1, true, "written (a further page may follow)"},
    {OperationId::kGenLogHTML, 0, true, "written"},
    {OperationId::kGenLogHTML, -1, false, "written in part: the log could not be read to its end"},
    {OperationId::kGenLogHTML, -2, false, "not written: the file cannot be created"},
    {OperationId::kGenLogCSV, 1, true, "written"},
    {OperationId::kGenLogCSV, -1, false, "written in part: the log could not be read to its end"},
    {OperationId::kGenLogCSV, -2, false, "not written: the file cannot be created"},
    {OperationId::kSetCategory, 1, true, "done"},
    {OperationId::kSetCategory, 0, true,
     "done, but the state file could not be written: the "
     "change holds until the service stops"},
    {OperationId::kSetCategory, -1, false, "refused: no such category, or not 0 or 1"},
    {OperationId::kAddSubscription, 1, true, "subscribed"},
    {OperationId::kAddSubscription, 0, false,
     "subscribed, but the source could not be read now: "
     "it is tried again daily"},
    {OperationId::kAddSubscription, -1, false,
     "refused: a bad category or source, or already "
     "subscribed"},
    {OperationId::kRemoveSubscription, 1, true, "removed"},
    {OperationId::kRemoveSubscription, -1, false, "refused: no such subscription"},
    {OperationId::kGetDnsGuard, -1, false, "refused: no such switch"},
    {OperationId::kSetDnsGuard, -1, false, "refused: no such switch or value"},
    {OperationId::kSetStatisticsDays, 1, true, "stored"},
    {OperationId::kSetStatisticsDays, 0, false, "refused: from 1 to 3650 days"},
    {OperationId::kCountDomainMatches, -1, false, "refused: a bad list number or filter"},
    {OperationId::kSetBlockNotice, 1, true, "stored"},
    {OperationId::kSetBlockNotice, -1, false, "refused: 1 (say so) or 0 (silent)"},
};

const ResultWordsRow* WordsOf(OperationId id, int32_t value) {
  for (const ResultWordsRow& row : kResultWords) {
    if (row.id == id && row.value == value) return &row;
  }
  return nullptr;
}

// `text` as a JSON string, quotes included.
std::string Json(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// The lines of `text`, without their line ends.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t from = 0; from < text.size();) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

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

// AddDomainEntry's answer "STATE\tENTRY\tWORDS" for people or as JSON. An entry already on the
// list asked for is a success: the list holds it.
int PrintAddedEntry(const char* asked, const std::string& answer, bool json) {
  const size_t first = answer.find('\t');
  const size_t second = first == std::string::npos ? first : answer.find('\t', first + 1);
  const std::string state = answer.substr(0, first);
  const std::string entry =
      second == std::string::npos ? "" : answer.substr(first + 1, second - first - 1);
  const std::string words = second == std::string::npos ? answer : answer.substr(second + 1);
  const bool ok = state == "added" || state == "already";
  if (json) {
    std::printf("{\"operation\":%s,\"ok\":%s,\"state\":%s,\"entry\":%s,\"message\":%s}\n",
                Json(asked).c_str(), ok ? "true" : "false", Json(state).c_str(),
                Json(entry).c_str(), Json(words).c_str());
  } else {
    std::printf("%s\n", words.c_str());
  }
  return ok ? kCtlCallMade : kCtlRefused;
}

// ImportDomainEntries' answer: "added=N already=N refused=N" and the refusals kept, or
// "failed: WHY".
int PrintImport(const char* asked, const std::string& answer, bool json) {
  const std::vector<std::string> lines = Lines(answer);
  const std::string head = lines.empty() ? "" : lines.front();
  const bool ok = head.rfind("failed: ", 0) != 0;
  const int64_t added = StatusField(head, "added");
  const int64_t already = StatusField(head, "already");
  const int64_t refused = StatusField(head, "refused");
  if (json) {
    std::string line = "{\"operation\":" + Json(asked) + ",\"ok\":" + (ok ? "true" : "false");
    if (ok) {
      line += ",\"added\":" + std::to_string(added) + ",\"already\":" + std::to_string(already) +
              ",\"refused\":" + std::to_string(refused) + ",\"reasons\":[";
      for (size_t i = 1; i < lines.size(); ++i) line += (i > 1 ? "," : "") + Json(lines[i]);
      line += "]";
    } else {
      line += ",\"message\":" + Json(head);
    }
    std::printf("%s}\n", line.c_str());
    return ok ? kCtlCallMade : kCtlRefused;
  }
  if (!ok) {
    std::printf("%s\n", head.c_str());
    return kCtlRefused;
  }
  std::printf("added %lld, already there %lld, refused %lld\n", static_cast<long long>(added),
              static_cast<long long>(already), static_cast<long long>(refused));
  for (size_t i = 1; i < lines.size(); ++i) std::printf("  %s\n", lines[i].c_str());
  if (refused > static_cast<int64_t>(lines.size()) - 1 && lines.size() > 1) {
    std::printf("  (and %lld more refused)\n",
                static_cast<long long>(refused - static_cast<int64_t>(lines.size()) + 1));
  }
  return kCtlCallMade;
}

// List `action` whole, in one pass however long it is: SaveDomainFile's text written by the
// service into a memory file of this process. 1 read (a missing list file reads as empty); 0 not
// (no memory file, or the service could not write it); -1 the call was not made.
int ReadWholeList(ControlClient& client, int16_t action, std::vector<std::string>* names) {
  const int fd = ::memfd_create("quillmesh-list", MFD_CLOEXEC);
  if (fd < 0) return 0;
  const std::vector<DispatchValue> args = {DispatchValue::Text(""), DispatchValue::I2(action)};
  DispatchValue answer;
  const int called = client.Call(OperationId::kSaveDomainFile, args, &answer, fd);
  std::string text;
  if (called == kDispatchOk && answer.number == 1 && ::lseek(fd, 0, SEEK_SET) == 0) {
    char buffer[1 << 16];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (called != kDispatchOk) return -1;
  if (answer.number != 1 && answer.number != -1) return 0;
  for (std::string& line : Lines(text)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) names->push_back(std::move(line));
  }
  return 1;
}

// List `action` a page at a time through GetDomainPage (a service that cannot write the memory
// file). 1 read; -1 a call was not made.
int ReadListPages(ControlClient& client, int16_t action, std::vector<std::string>* names) {
  for (int32_t offset = 0;;) {
    const std::vector<DispatchValue> page = {DispatchValue::I2(action), DispatchValue::I4(offset),
                                             DispatchValue::I2(static_cast<int16_t>(kCtlListPage)),
                                             DispatchValue::Text("")};
    DispatchValue answer;
    if (client.Call(OperationId::kGetDomainPage, page, &answer) != kDispatchOk) return -1;
    const std::vector<std::string> got = Lines(answer.text);
    names->insert(names->end(), got.begin(), got.end());
    offset += static_cast<int32_t>(got.size());
    if (got.size() < static_cast<size_t>(kCtlListPage)) return 1;
  }
}

// getDomainList to the end of both lists (the operation itself reports 128 names a list):
// "allow NAME" and "block NAME" lines, or {"allow":[...],"block":[...]}.
int PrintDomainLists(ControlClient& client, const CtlOptions& o) {
  std::string json = "{\"operation\":\"getDomainList\",\"ok\":true";
  for (int16_t action = 0; action < 2; ++action) {
    std::vector<std::string> names;
    int read = ReadWholeList(client, action, &names);
    if (read == 0) read = ReadListPages(client, action, &names);
    if (read < 0) return CallNotMade(client, "getDomainList");
    json += action == 0 ? ",\"allow\":[" : "],\"block\":[";
    for (size_t i = 0; i < names.size(); ++i) {
      if (o.json) {
        json += (i == 0 ? "" : ",") + Json(names[i]);
      } else {
        std::printf("%s %s\n", action == 0 ? "allow" : "block", names[i].c_str());
      }
    }
  }
  if (o.json) std::printf("%s]}\n", json.c_str());
  client.PollMessages();
  std::fflush(stdout);
  return kCtlCallMade;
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
  if (named->id == OperationId::kGetDomainList) return PrintDomainLists(client, o);
  // An operation that answers in words, when the service has it.
  for (const WordedFormRow& row : kWordedForms) {
    if (row.asked != named->id) continue;
    DispatchValue answer;
    if (client.Call(row.worded, args, &answer) == kDispatchOk) {
      // A file this user cannot open never reaches the service.
      if (answer.text.empty()) answer.text = "failed: the file cannot be read";
      const int status = row.worded == OperationId::kAddDomainEntry
                             ? PrintAddedEntry(named->name, answer.text, o.json)
                             : PrintImport(named->name, answer.text, o.json);
      client.PollMessages();
      std::fflush(stdout);
      return status;
    }
    if (client.LastStatus() != static_cast<int>(ReplyStatus::kUnknownOperation)) {
      return CallNotMade(client, FindOperation(row.worded)->name);
    }
  }
  EventPrinter printer;
  if (!o.json) client.SetEventSink(&printer);
  DispatchValue result;
  int called = client.Call(op->id, args, &result);
  if (called != kDispatchOk && op != named &&
      client.LastStatus() == static_cast<int>(ReplyStatus::kUnknownOperation)) {
    op = named;  // a service from before the 32-bit form: the operation as named
    called = client.Call(op->id, args, &result);
  }
  if (called != kDispatchOk) return CallNotMade(client, op->name);
  bool ok = true;
  std::string words;
  if (result.type == ValueType::kI2 || result.type == ValueType::kI4) {
    if (const ResultWordsRow* row = WordsOf(named->id, result.number)) {
      ok = row->ok;
      words = row->words;
    }
  }
  if (o.json) {
    std::string line = "{\"operation\":" + Json(named->name) + ",\"ok\":" + (ok ? "true" : "false");
    if (result.type == ValueType::kText) line += ",\"result\":" + Json(result.text);
    if (result.type == ValueType::kI2 || result.type == ValueType::kI4) {
      line += ",\"result\":" + std::to_string(result.number);
    }
    if (!words.empty()) line += ",\"message\":" + Json(words);
    std::printf("%s}\n", line.c_str());
  } else {
    switch (result.type) {
      case ValueType::kI2:
      case ValueType::kI4:
        if (words.empty()) {
          std::printf("%d\n", result.number);
        } else {
          std::printf("%s\n", words.c_str());
        }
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
  }
  client.PollMessages();
  std::fflush(stdout);
  return ok ? kCtlCallMade : kCtlRefused;
}

}  // namespace

const char* CtlUsage() noexcept {
  return "quillmesh ctl [--socket PATH] [--password-file FILE] [--json] [OPERATION [ARGS...]]\n"
         "       quillmesh ctl [--socket PATH] [--password-file FILE] stats [--days N]\n";
}

CLI::App* AddCtlCommand(CLI::App& host, CtlOptions* options) {
  CLI::App* command = AddCommand(host, "ctl", CtlUsage());
  command->prefix_command();  // the operation and everything after it are kept as they are
  AddTextOption(*command, "--socket", &options->socket, "a path");
  AddTextOption(*command, "--password-file", &options->passwordFile, "a path");
  command->add_flag("--json", options->json);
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
