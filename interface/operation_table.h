// operation_table.h: the control's operations as data: fixed dispatch identifiers, names,
// argument and result types, how each takes the EngineLock and who may call it over the control
// socket. Every layer reads these rows: the in-process control checks arguments and takes the
// lock by them, the socket's client and server speak them, `ctl` and the panel call by them.
// Header-only; it holds no engine state, so clients use it without linking the engine.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qm {

// Types of arguments and results. kNone only as a result (the operation returns nothing).
enum class ValueType : uint8_t { kNone = 0, kI2 = 1, kI4 = 2, kText = 3 };

// What a text argument names: plain text, or a file that the operation reads (an import) or
// writes (an export, a report). Over the control socket a file argument travels as a
// descriptor opened by the client with its own rights.
enum class FileUse : uint8_t { kNone = 0, kRead = 1, kWrite = 2 };

// How an operation holds the EngineLock; the control's one call path applies it.
enum class LockUse : uint8_t {
  kWholeCall = 0,  // from start to end
  kStartUp = 1,    // Initialize: during start-up, released before the capture thread starts
  kPerStep = 2,    // imports, subscriptions: the engine takes it around each of their steps;
                   // the statistics' reads need none (a database connection of their own)
  kNone = 3,       // loadDomainsFromFile: does nothing
  // Authenticate, ChangePassword: only while the stored hash is read or written; the hashing
  // and a refusal's one-second wait run without it, so a wrong password never pauses packets.
  kHashOutside = 4,
  // GenLogHTML, GenLogCSV, SaveDomainFile: the whole call when the file is a path. To a
  // descriptor, SaveDomainFile makes its output under the lock and writes it after the lock is
  // released; the reports read the URL log through a read transaction of their own and write as
  // they read, without the lock. A slow reader holds up nothing but its own call.
  kOutputOutside = 5,
};

// Who may call an operation on a control-socket connection.
enum class Access : uint8_t {
  kAfterLogin = 0,    // once Authenticate has answered 1 on the connection
  kWithoutLogin = 1,  // at any time (the read-only getters)
  kLogin = 2,         // at any time; a result of 1 logs the connection in, any other out
  kHostOnly = 3,      // the host's alone; a client's call is answered as done, reaching nothing
};

// The operations by their fixed dispatch identifiers. Identifiers 8 to 10 are not used.
// Identifiers from 31 on are kept in ranges by the part of the control they serve.
enum class OperationId : int32_t {
  kAuthenticate = 1,
  kChangePassword = 2,
  kChangeSettings = 3,
  kGetFilterStrength = 4,
  kGetLog = 5,
  kGetP2PFlag = 6,
  kInitialize = 7,
  kGenLogHTML = 11,
  kGenLogCSV = 12,
  kAddDomain = 13,
  kGetDomainList = 14,
  kClearDomainList = 15,
  kLoadDomainsFromFile = 16,
  kLoadDomainsFromFile2 = 17,
  kSaveDomainFile = 18,
  kClearDomainList2 = 19,
  kGetDefaultAction = 20,
  kSetDefaultAction = 21,
  kGetDomainListCount = 22,
  kGetDomainListCount2 = 23,
  kDeleteDomain = 24,
  kGetStatus = 25,
  kGetCategories = 26,
  kSetCategory = 27,
  kWhyName = 28,
  kAddSubscription = 29,
  kRemoveSubscription = 30,
  kGetDnsGuard = 31,
  kSetDnsGuard = 32,
  kGetStatistics = 40,
  kGetBlocks = 41,
  kGetStatisticsDays = 42,
  kSetStatisticsDays = 43,
  kGetDomainPage = 50,
  kCountDomainMatches = 51,
  kAddDomainChecked = 52,
  kGetLogPage = 53,
  kLoadDomainsFromFile3 = 54,
  kAddDomainEntry = 55,
  kImportDomainEntries = 56,
  kGetSubscriptions = 57,
  kGetBlockNotice = 60,
  kSetBlockNotice = 61,
};

inline constexpr int kMaxOperationArguments = 5;

struct ArgumentRow {
  ValueType type = ValueType::kNone;
  FileUse file = FileUse::kNone;
  const char* name = "";
};

struct OperationRow {
  OperationId id;
  const char* name;
  int argumentCount;
  std::array<ArgumentRow, kMaxOperationArguments> arguments;  // the argument check
  ValueType result;
  LockUse lock;
  Access access;

  constexpr int32_t dispid() const noexcept { return static_cast<int32_t>(id); }
  // The place of the file argument, or -1.
  constexpr int fileArgument() const noexcept {
    for (int i = 0; i < argumentCount; ++i) {
      if (arguments[static_cast<size_t>(i)].file != FileUse::kNone) return i;
    }
    return -1;
  }
  constexpr bool answeredWithoutLogin() const noexcept {
    return access == Access::kWithoutLogin || access == Access::kLogin;
  }
};

namespace operation_rows {
inline constexpr ArgumentRow I2(const char* n) { return {ValueType::kI2, FileUse::kNone, n}; }
inline constexpr ArgumentRow I4(const char* n) { return {ValueType::kI4, FileUse::kNone, n}; }
inline constexpr ArgumentRow Text(const char* n) { return {ValueType::kText, FileUse::kNone, n}; }
inline constexpr ArgumentRow In(const char* n) { return {ValueType::kText, FileUse::kRead, n}; }
inline constexpr ArgumentRow Out(const char* n) { return {ValueType::kText, FileUse::kWrite, n}; }
}  // namespace operation_rows

// The operations, in identifier order. The engine's invokers (engine/control/
// engine_operations.cpp) follow the same order, checked when the engine is compiled.
//
// GetStatus answers "flows=N domain_flows=N content_flows=N p2p_flows=N url_log_rows=N
// capture_rounds=N dns_queries=N dns_answered=N dns_refused=N dns_ech_removed=N
// dns_unfollowed=N url_log_lost=N block_notices=N block_notices_limited=N": flows in the flow
// table, flows cut off by the domain lists, by content and as peer-to-peer since start-up, rows
// in the URL log, rounds of the capture loop (at least one a second while it runs; a watchdog
// reads a stuck loop from it), then the DNS guard's counts since start-up: queries read, queries
// it answered itself (blocked, the canary, safe search), port 853 packets refused, answers whose
// ECH offer it took off, and TCP query segments dropped because they could not be followed; then
// url_log_lost=N, URL log and block rows lost since the log was opened (the queue full, a
// damaged database); then the packets made to tell blocked conversations' ends, and those left
// unmade for the rate limit. StatusField reads one.
//
// GetCategories answers one line per category, "NAME on|off ENTRIES SOURCE[ SOURCE...]"
// (sources: the list files and subscriptions it was read from). SetCategory switches one on (1)
// or off (0): 1 done, 0 the state file could not be written (the change holds), -1 no such
// category. WhyName answers which rule decides a name: "allow list", "block list",
// "category NAME (entry E)", "name score S (threshold T)" or "default action", each after
// "allowed: " or "blocked: ". AddSubscription and RemoveSubscription keep a category's list of
// https or http URLs (or files of the service's host) read into it, downloaded again daily (an
// http one with a warning, as anyone on the way can change it): 1 done, 0 the
// source could not be read (an added source is kept and tried again), -1 refused (bad category
// or source, or for removal, unknown).
//
// GetDnsGuard and SetDnsGuard read and set the DNS guard's switches, "encrypted-dns" (DNS over
// TLS and QUIC refused, the browsers' canary name answered NXDOMAIN) and "safe-search" (search
// names answered with the providers' safe hosts): 1 on, 0 off; -1 no such switch or value.
//
// GetBlockNotice and SetBlockNotice read and set how a block ends a conversation: 1 "say so"
// (the client gets a reset, a block page for a plain HTTP request, or "port unreachable" for
// QUIC, and the server a reset; the default), 0 "silent" (its packets are only dropped). Set
// answers 1 stored, -1 another value.
//
// GetStatistics answers the counts of the `Days` local days ending today (1..366): requests
// judged by kind and blocks per day and per hour, blocks by reason, the top blocked names and
// clients, as lines (see ReadStatistics in engine/records/statistics.h):
//   day DATE HTTP HTTPS QUIC DNS BLOCKS         hour DATE HH HTTP HTTPS QUIC DNS BLOCKS
//   reason DATE COUNT REASON                    name COUNT NAME          client COUNT CLIENT
// GetBlocks answers rows of the table of blocks, newest first, after `Offset` of them, at most
// `Count` (cut to 500), whose name and client contain the texts given and whose reason is the one
// given (empty texts: any), one per line: "TIME\tCLIENT\tNAME\tREASON". GetStatisticsDays and
// SetStatisticsDays read and store how many days the statistics are kept (1..3650, 90 until
// changed): 1 stored, 0 refused.
//
// GetDomainPage answers the names of one list (0 allow, 1 block) that contain Filter (any case;
// empty: all), Count of them (at most 500) after the first Offset matches, each ending in "\n";
// CountDomainMatches counts them (-1 bad list or filter). The two page through lists of any
// length. AddDomainChecked adds a name as addDomain does and says why not: 1 added, 0 the list
// file could not take it, -1 not a host name (or a public suffix alone), -2 an IPv6 address
// rather than a name (a URL gives its host, which is added),
// -3 already on that list, -4 already on the other list, -5 bad list number. GetLogPage answers
// GenLogHTML's page as text, after a first line with GenLogHTML's result ("1\n<html>..."): a
// page that needs no file, for a client whose descriptors cannot reach the service (a socket
// forwarded over SSH). LoadDomainsFromFile3 is LoadDomainsFromFile2 with the number of names added
// whole (I4): the 16-bit import answers its low 16 bits, so an import of 40,000 names reads as
// -25,536 there.
//
// AddDomainEntry adds what a person typed as addDomain does (a URL gives its host, "=NAME" an
// exact-only entry, an international name its ASCII form) and answers "STATE\tENTRY\tWORDS":
// STATE one of added, already, other-list, refused, not-written; ENTRY the entry as stored (empty
// when there is none); WORDS the outcome for people ("added www.example.com to the block list",
// "refused: \"com\" is a public suffix alone (...)"). ImportDomainEntries imports as
// LoadDomainsFromFile2 does and answers "added=N already=N refused=N", then one line per refusal
// kept ("line 4: \"com\" is ..."), at most 5; or "failed: WHY" when nothing was imported.
// GetSubscriptions answers one line per subscription: "CATEGORY SOURCE: N names, fetched
// 2026-12-14 21:05 UTC" or "CATEGORY SOURCE: never fetched", then "; the latest try failed: WHY"
// when the latest fetch since the service started failed, and " (plain http)" for an http one.
// clang-format off
inline constexpr std::array<OperationRow, 43> kOperations = [] {
  using namespace operation_rows;
  using V = ValueType;
  using L = LockUse;
  using A = Access;
  using O = OperationId;
  return std::array<OperationRow, 43>{{
      {O::kAuthenticate, "Authenticate", 1, {Text("Password")}, V::kI2, L::kHashOutside,
       A::kLogin},
      {O::kChangePassword, "ChangePassword", 2, {Text("OldPassword"), Text("NewPassword")},
       V::kI2, L::kHashOutside, A::kAfterLogin},
      {O::kChangeSettings, "ChangeSettings", 2, {I2("FilterStrength"), I2("P2PFlag")}, V::kNone,
       L::kWholeCall, A::kAfterLogin},
      {O::kGetFilterStrength, "GetFilterStrength", 0, {}, V::kI2, L::kWholeCall,
       A::kWithoutLogin},
      {O::kGetLog, "GetLog", 2, {I2("Type"), I2("PageNumber")}, V::kText, L::kWholeCall,
       A::kAfterLogin},
      {O::kGetP2PFlag, "GetP2PFlag", 0, {}, V::kI2, L::kWholeCall, A::kWithoutLogin},
      {O::kInitialize, "Initialize", 2, {Text("TempPath"), I2("AdapterIndex")}, V::kNone,
       L::kStartUp, A::kHostOnly},
      {O::kGenLogHTML, "GenLogHTML", 5,
       {Out("File"), Text("StartDate"), Text("EndDate"), Text("IPAddress"), I2("Type")}, V::kI2,
       L::kOutputOutside, A::kAfterLogin},
      {O::kGenLogCSV, "GenLogCSV", 5,
       {Out("File"), Text("StartDate"), Text("EndDate"), Text("IPAddress"), I2("Type")}, V::kI2,
       L::kOutputOutside, A::kAfterLogin},
      {O::kAddDomain, "addDomain", 2, {Text("Domain"), I2("Action")}, V::kI2, L::kWholeCall,
       A::kAfterLogin},
      {O::kGetDomainList, "getDomainList", 0, {}, V::kI2, L::kWholeCall, A::kAfterLogin},
      {O::kClearDomainList, "ClearDomainList", 0, {}, V::kI2, L::kWholeCall, A::kAfterLogin},
      {O::kLoadDomainsFromFile, "loadDomainsFromFile", 1, {I2("Type")}, V::kI2, L::kNone,
       A::kAfterLogin},
      {O::kLoadDomainsFromFile2, "LoadDomainsFromFile2", 2, {In("File"), I2("Type")}, V::kI2,
       L::kPerStep, A::kAfterLogin},
      {O::kSaveDomainFile, "SaveDomainFile", 2, {Out("File"), I2("Action")}, V::kI2,
       L::kOutputOutside, A::kAfterLogin},
      {O::kClearDomainList2, "ClearDomainList2", 1, {I2("Action")}, V::kI2, L::kWholeCall,
       A::kAfterLogin},
      {O::kGetDefaultAction, "getDefaultAction", 0, {}, V::kI2, L::kWholeCall,
       A::kWithoutLogin},
      {O::kSetDefaultAction, "setDefaultAction", 1, {I2("DefaultAction")}, V::kNone,
       L::kWholeCall, A::kAfterLogin},
      {O::kGetDomainListCount, "getDomainListCount", 1, {I2("Action")}, V::kI2, L::kWholeCall,
       A::kAfterLogin},
      {O::kGetDomainListCount2, "getDomainListCount2", 1, {I2("Action")}, V::kI4, L::kWholeCall,
       A::kAfterLogin},
      {O::kDeleteDomain, "DeleteDomain", 2, {Text("Domain"), I2("Action")}, V::kI2,
       L::kWholeCall, A::kAfterLogin},
      {O::kGetStatus, "GetStatus", 0, {}, V::kText, L::kWholeCall, A::kAfterLogin},
      {O::kGetCategories, "GetCategories", 0, {}, V::kText, L::kWholeCall, A::kAfterLogin},
      {O::kSetCategory, "SetCategory", 2, {Text("Category"), I2("Enabled")}, V::kI2,
       L::kWholeCall, A::kAfterLogin},
      {O::kWhyName, "WhyName", 1, {Text("Name")}, V::kText, L::kWholeCall, A::kAfterLogin},
      {O::kAddSubscription, "AddSubscription", 2, {Text("Category"), Text("Source")}, V::kI2,
       L::kPerStep, A::kAfterLogin},
      {O::kRemoveSubscription, "RemoveSubscription", 2, {Text("Category"), Text("Source")},
       V::kI2, L::kPerStep, A::kAfterLogin},
      {O::kGetDnsGuard, "GetDnsGuard", 1, {Text("Switch")}, V::kI2, L::kWholeCall,
       A::kAfterLogin},
      {O::kSetDnsGuard, "SetDnsGuard", 2, {Text("Switch"), I2("Enabled")}, V::kI2, L::kWholeCall,
       A::kAfterLogin},
      {O::kGetStatistics, "GetStatistics", 1, {I2("Days")}, V::kText, L::kPerStep,
       A::kAfterLogin},
      {O::kGetBlocks, "GetBlocks", 5,
       {I4("Offset"), I2("Count"), Text("Name"), Text("Client"), Text("Reason")}, V::kText,
       L::kPerStep, A::kAfterLogin},
      {O::kGetStatisticsDays, "GetStatisticsDays", 0, {}, V::kI2, L::kWholeCall, A::kAfterLogin},
      {O::kSetStatisticsDays, "SetStatisticsDays", 1, {I2("Days")}, V::kI2, L::kWholeCall,
       A::kAfterLogin},
      {O::kGetDomainPage, "GetDomainPage", 4,
       {I2("Action"), I4("Offset"), I2("Count"), Text("Filter")}, V::kText, L::kWholeCall,
       A::kAfterLogin},
      {O::kCountDomainMatches, "CountDomainMatches", 2, {I2("Action"), Text("Filter")}, V::kI4,
       L::kWholeCall, A::kAfterLogin},
      {O::kAddDomainChecked, "AddDomainChecked", 2, {Text("Domain"), I2("Action")}, V::kI2,
       L::kWholeCall, A::kAfterLogin},
      {O::kGetLogPage, "GetLogPage", 4,
       {Text("StartDate"), Text("EndDate"), Text("IPAddress"), I2("Page")}, V::kText,
       L::kPerStep, A::kAfterLogin},
      {O::kLoadDomainsFromFile3, "LoadDomainsFromFile3", 2, {In("File"), I2("Type")}, V::kI4,
       L::kPerStep, A::kAfterLogin},
      {O::kAddDomainEntry, "AddDomainEntry", 2, {Text("Domain"), I2("Action")}, V::kText,
       L::kWholeCall, A::kAfterLogin},
      {O::kImportDomainEntries, "ImportDomainEntries", 2, {In("File"), I2("Type")}, V::kText,
       L::kPerStep, A::kAfterLogin},
      {O::kGetSubscriptions, "GetSubscriptions", 0, {}, V::kText, L::kPerStep, A::kAfterLogin},
      {O::kGetBlockNotice, "GetBlockNotice", 0, {}, V::kI2, L::kWholeCall, A::kAfterLogin},
      {O::kSetBlockNotice, "SetBlockNotice", 1, {I2("SaySo")}, V::kI2, L::kWholeCall,
       A::kAfterLogin},
  }};
}();
// clang-format on

// Operations whose I2 result is a count that can pass 32,767, each with its 32-bit form: the
// same arguments, the whole count as I4. The 16-bit rows stay for the clients that speak them;
// `ctl` calls the 32-bit form whichever of the two is named.
struct WideFormRow {
  OperationId narrow;
  OperationId wide;
};
inline constexpr std::array<WideFormRow, 2> kWideForms = {{
    {OperationId::kGetDomainListCount, OperationId::kGetDomainListCount2},
    {OperationId::kLoadDomainsFromFile2, OperationId::kLoadDomainsFromFile3},
}};

// The 32-bit form of operation `id`, or `id` itself when it has none.
constexpr OperationId WideFormOf(OperationId id) noexcept {
  for (const WideFormRow& row : kWideForms) {
    if (row.narrow == id) return row.wide;
  }
  return id;
}

// Each pair: an I2 row and an I4 row that take the same arguments. (Rows are found by index:
// a pointer compared with null is no constant expression under the sanitizers.)
constexpr bool WideFormsMatch() noexcept {
  for (const WideFormRow& pair : kWideForms) {
    size_t narrowAt = kOperations.size();
    size_t wideAt = kOperations.size();
    for (size_t i = 0; i < kOperations.size(); ++i) {
      if (kOperations[i].id == pair.narrow) narrowAt = i;
      if (kOperations[i].id == pair.wide) wideAt = i;
    }
    if (narrowAt == kOperations.size() || wideAt == kOperations.size()) return false;
    const OperationRow& narrow = kOperations[narrowAt];
    const OperationRow& wide = kOperations[wideAt];
    if (narrow.result != ValueType::kI2 || wide.result != ValueType::kI4 ||
        narrow.argumentCount != wide.argumentCount) {
      return false;
    }
    for (int i = 0; i < narrow.argumentCount; ++i) {
      const ArgumentRow& a = narrow.arguments[static_cast<size_t>(i)];
      const ArgumentRow& b = wide.arguments[static_cast<size_t>(i)];
      if (a.type != b.type || a.file != b.file) return false;
    }
  }
  return true;
}
static_assert(WideFormsMatch(), "a 32-bit form takes its 16-bit form's arguments, answers I4");

// Events by their identifiers.
enum class EventId : int32_t {
  kPageBlocked = 2,
  kOneDomain = 3,
  kOneDomain2 = 4,
  kUpdateDomainCount = 5,
  kUpdateDomainCount2 = 6,
};

struct EventRow {
  EventId id;
  const char* name;
  int parameterCount;
  std::array<ValueType, 2> parameters;
  bool fired;  // false: declared, never raised by the engine
};
inline constexpr std::array<EventRow, 5> kEvents = {{
    {EventId::kPageBlocked, "PageBlocked", 1, {ValueType::kText}, false},
    {EventId::kOneDomain, "OneDomain", 1, {ValueType::kText}, false},
    {EventId::kOneDomain2, "OneDomain2", 2, {ValueType::kText, ValueType::kI2}, true},
    {EventId::kUpdateDomainCount, "UpdateDomainCount", 2, {ValueType::kI2, ValueType::kI2}, false},
    {EventId::kUpdateDomainCount2, "UpdateDomainCount2", 2, {ValueType::kI2, ValueType::kI4}, true},
}};

// One typed argument or result. I2 values are held widened; only the low 16 bits count.
struct DispatchValue {
  ValueType type = ValueType::kNone;
  int32_t number = 0;
  std::string text;

  static DispatchValue I2(int16_t v) { return {ValueType::kI2, v, {}}; }
  static DispatchValue I4(int32_t v) { return {ValueType::kI4, v, {}}; }
  static DispatchValue Text(std::string v) { return {ValueType::kText, 0, std::move(v)}; }
};

// Results of LookupOperation and a control's Call.
inline constexpr int kDispatchOk = 1;
inline constexpr int kDispatchUnknownName = -1;      // no operation of that name
inline constexpr int kDispatchUnknownId = -2;        // no operation with that identifier
inline constexpr int kDispatchWrongCount = -3;       // argument count differs from the row's
inline constexpr int kDispatchWrongType = -4;        // an argument of another type than the row's
inline constexpr int kDispatchValueOutOfRange = -5;  // an I2 argument outside -32,768..32,767

// The row of an operation by its exact name (names are case-sensitive), or nullptr.
inline const OperationRow* FindOperation(std::string_view name) noexcept {
  for (const OperationRow& op : kOperations) {
    if (name == op.name) return &op;
  }
  return nullptr;
}

// The row of an operation by its identifier, or nullptr (also for a number no row has).
inline const OperationRow* FindOperation(OperationId id) noexcept {
  for (const OperationRow& op : kOperations) {
    if (op.id == id) return &op;
  }
  return nullptr;
}

// The identifier of an operation by name: kDispatchOk and *id set, or kDispatchUnknownName.
inline int LookupOperation(std::string_view name, OperationId* id) noexcept {
  const OperationRow* op = FindOperation(name);
  if (op == nullptr) return kDispatchUnknownName;
  *id = op->id;
  return kDispatchOk;
}

// Checks `args` against the row: count, types, I2 range. With `fileAsDescriptor` the file
// argument's place is not checked (the file travels as a descriptor beside the values).
// kDispatchOk or a failure code.
inline int CheckArguments(const OperationRow& op, std::span<const DispatchValue> args,
                          bool fileAsDescriptor = false) noexcept {
  if (static_cast<int>(args.size()) != op.argumentCount) return kDispatchWrongCount;
  for (int i = 0; i < op.argumentCount; ++i) {
    const ArgumentRow& row = op.arguments[static_cast<size_t>(i)];
    const DispatchValue& arg = args[static_cast<size_t>(i)];
    if (fileAsDescriptor && row.file != FileUse::kNone) continue;
    if (arg.type != row.type) return kDispatchWrongType;
    if (arg.type == ValueType::kI2 && (arg.number < INT16_MIN || arg.number > INT16_MAX)) {
      return kDispatchValueOutOfRange;
    }
  }
  return kDispatchOk;
}

// One field of GetStatus's answer by its name ("flows", "url_log_rows", ...), or -1 when the
// answer has none of that name.
inline int64_t StatusField(std::string_view status, std::string_view name) noexcept {
  size_t at = 0;
  while (at < status.size()) {
    size_t end = status.find(' ', at);
    if (end == std::string_view::npos) end = status.size();
    const std::string_view field = status.substr(at, end - at);
    if (field.size() > name.size() && field.substr(0, name.size()) == name &&
        field[name.size()] == '=') {
      const std::string_view digits = field.substr(name.size() + 1);
      int64_t value = -1;
      const auto [stop, error] =
          std::from_chars(digits.data(), digits.data() + digits.size(), value);
      return error == std::errc() && stop == digits.data() + digits.size() && value >= 0 ? value
                                                                                         : -1;
    }
    at = end + 1;
  }
  return -1;
}

}  // namespace qm
