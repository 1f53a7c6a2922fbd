// dispatch_table.h: the control's operations as data: fixed dispatch identifiers, names,
// argument and result types, and how each takes the EngineLock. Hosts look an operation up by
// name and invoke it by identifier with typed values; the control socket speaks this table, so
// server and client read the same rows. Header-only; it holds no engine state.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/control/quillmesh_interface.h"

namespace qm {

// Types of arguments and results. kNone only as a result (the operation returns nothing).
enum class ValueType : uint8_t { kNone = 0, kI2 = 1, kI4 = 2, kText = 3 };

// What a text argument names: plain text, or a file that the operation reads (an import) or
// writes (an export, a report). Over the control socket a file argument travels as a
// descriptor opened by the client with its own rights.
enum class FileUse : uint8_t { kNone = 0, kRead = 1, kWrite = 2 };

// How an operation holds the EngineLock.
enum class LockUse : uint8_t {
  kWholeCall = 0,  // from start to end
  kStartUp = 1,    // Initialize: during start-up, released before the capture thread starts
  kPerStep = 2,    // LoadDomainsFromFile2: around each step of the import
  kNone = 3,       // loadDomainsFromFile: does nothing
  // Authenticate, ChangePassword: only while the stored hash is read or written; the hashing
  // and a refusal's one-second wait run without it, so a wrong password never pauses packets.
  kHashOutside = 4,
};

inline constexpr int kMaxOperationArguments = 5;

struct ArgumentSpec {
  ValueType type = ValueType::kNone;
  FileUse file = FileUse::kNone;
  const char* name = "";
};

struct OperationSpec {
  int32_t dispid;
  const char* name;
  int argumentCount;
  std::array<ArgumentSpec, kMaxOperationArguments> arguments;
  ValueType result;
  LockUse lock;
  // Answered on a control-socket connection that has not logged in.
  bool withoutLogin;
};

namespace dispatch_detail {
inline constexpr ArgumentSpec I2(const char* n) { return {ValueType::kI2, FileUse::kNone, n}; }
inline constexpr ArgumentSpec Text(const char* n) { return {ValueType::kText, FileUse::kNone, n}; }
inline constexpr ArgumentSpec In(const char* n) { return {ValueType::kText, FileUse::kRead, n}; }
inline constexpr ArgumentSpec Out(const char* n) { return {ValueType::kText, FileUse::kWrite, n}; }
}  // namespace dispatch_detail

// The 21 operations, in identifier order. Identifiers 8 to 10 are not used.
inline constexpr std::array<OperationSpec, 21> kOperations = [] {
  using namespace dispatch_detail;
  using V = ValueType;
  using L = LockUse;
  return std::array<OperationSpec, 21>{{
      {1, "Authenticate", 1, {Text("Password")}, V::kI2, L::kHashOutside, true},
      {2, "ChangePassword", 2, {Text("OldPassword"), Text("NewPassword")}, V::kI2,
       L::kHashOutside, false},
      {3, "ChangeSettings", 2, {I2("FilterStrength"), I2("P2PFlag")}, V::kNone, L::kWholeCall,
       false},
      {4, "GetFilterStrength", 0, {}, V::kI2, L::kWholeCall, true},
      {5, "GetLog", 2, {I2("Type"), I2("PageNumber")}, V::kText, L::kWholeCall, false},
      {6, "GetP2PFlag", 0, {}, V::kI2, L::kWholeCall, true},
      {7, "Initialize", 2, {Text("TempPath"), I2("AdapterIndex")}, V::kNone, L::kStartUp, false},
      {11, "GenLogHTML", 5,
       {Out("File"), Text("StartDate"), Text("EndDate"), Text("IPAddress"), I2("Type")}, V::kI2,
       L::kWholeCall, false},
      {12, "GenLogCSV", 5,
       {Out("File"), Text("StartDate"), Text("EndDate"), Text("IPAddress"), I2("Type")}, V::kI2,
       L::kWholeCall, false},
      {13, "addDomain", 2, {Text("Domain"), I2("Action")}, V::kI2, L::kWholeCall, false},
      {14, "getDomainList", 0, {}, V::kI2, L::kWholeCall, false},
      {15, "ClearDomainList", 0, {}, V::kI2, L::kWholeCall, false},
      {16, "loadDomainsFromFile", 1, {I2("Type")}, V::kI2, L::kNone, false},
      {17, "LoadDomainsFromFile2", 2, {In("File"), I2("Type")}, V::kI2, L::kPerStep, false},
      {18, "SaveDomainFile", 2, {Out("File"), I2("Action")}, V::kI2, L::kWholeCall, false},
      {19, "ClearDomainList2", 1, {I2("Action")}, V::kI2, L::kWholeCall, false},
      {20, "getDefaultAction", 0, {}, V::kI2, L::kWholeCall, true},
      {21, "setDefaultAction", 1, {I2("DefaultAction")}, V::kNone, L::kWholeCall, false},
      {22, "getDomainListCount", 1, {I2("Action")}, V::kI2, L::kWholeCall, false},
      {23, "getDomainListCount2", 1, {I2("Action")}, V::kI4, L::kWholeCall, false},
      {24, "DeleteDomain", 2, {Text("Domain"), I2("Action")}, V::kI2, L::kWholeCall, false},
  }};
}();

// Event identifiers and their parameters.
struct EventSpec {
  int32_t dispid;
  const char* name;
  int parameterCount;
  std::array<ValueType, 2> parameters;
  bool fired;  // false: declared, never raised by the engine
};
inline constexpr std::array<EventSpec, 5> kEvents = {{
    {2, "PageBlocked", 1, {ValueType::kText}, false},
    {3, "OneDomain", 1, {ValueType::kText}, false},
    {4, "OneDomain2", 2, {ValueType::kText, ValueType::kI2}, true},
    {5, "UpdateDomainCount", 2, {ValueType::kI2, ValueType::kI2}, false},
    {6, "UpdateDomainCount2", 2, {ValueType::kI2, ValueType::kI4}, true},
}};
inline constexpr int32_t kEventOneDomain2 = 4;
inline constexpr int32_t kEventUpdateDomainCount2 = 6;

// One typed argument or result. I2 values are held widened; only the low 16 bits count.
struct DispatchValue {
  ValueType type = ValueType::kNone;
  int32_t number = 0;
  std::string text;

  static DispatchValue I2(int16_t v) { return {ValueType::kI2, v, {}}; }
  static DispatchValue I4(int32_t v) { return {ValueType::kI4, v, {}}; }
  static DispatchValue Text(std::string v) { return {ValueType::kText, 0, std::move(v)}; }
};

// Results of LookupOperation and InvokeOperation.
inline constexpr int kDispatchOk = 1;
inline constexpr int kDispatchUnknownName = -1;     // no operation of that name
inline constexpr int kDispatchUnknownId = -2;       // no operation with that identifier
inline constexpr int kDispatchWrongCount = -3;      // argument count differs from the row's
inline constexpr int kDispatchWrongType = -4;       // an argument of another type than the row's
inline constexpr int kDispatchValueOutOfRange = -5; // an I2 argument outside -32,768..32,767

// The row of an operation by its exact name (names are case-sensitive), or nullptr.
inline const OperationSpec* FindOperation(std::string_view name) noexcept {
  for (const OperationSpec& op : kOperations) {
    if (name == op.name) return &op;
  }
  return nullptr;
}

// The row of an operation by its dispatch identifier, or nullptr.
inline const OperationSpec* FindOperation(int32_t dispid) noexcept {
  for (const OperationSpec& op : kOperations) {
    if (op.dispid == dispid) return &op;
  }
  return nullptr;
}

// The identifier of an operation by name: kDispatchOk and *dispid set, or kDispatchUnknownName.
inline int LookupOperation(std::string_view name, int32_t* dispid) noexcept {
  const OperationSpec* op = FindOperation(name);
  if (op == nullptr) return kDispatchUnknownName;
  *dispid = op->dispid;
  return kDispatchOk;
}

// Checks `args` against the row: count, types, I2 range. kDispatchOk or a failure code.
inline int CheckArguments(const OperationSpec& op, std::span<const DispatchValue> args) noexcept {
  if (static_cast<int>(args.size()) != op.argumentCount) return kDispatchWrongCount;
  for (int i = 0; i < op.argumentCount; ++i) {
    if (args[i].type != op.arguments[i].type) return kDispatchWrongType;
    if (args[i].type == ValueType::kI2 && (args[i].number < INT16_MIN || args[i].number > INT16_MAX)) {
      return kDispatchValueOutOfRange;
    }
  }
  return kDispatchOk;
}

// Calls operation `dispid` on `control` with `args`; on kDispatchOk *result holds the typed
// result (type kNone for operations that return nothing). Any failure leaves the engine
// untouched: nothing is called.
inline int InvokeOperation(QuillmeshControl& control, int32_t dispid,
                           std::span<const DispatchValue> args, DispatchValue* result) noexcept {
  const OperationSpec* op = FindOperation(dispid);
  if (op == nullptr) return kDispatchUnknownId;
  if (const int checked = CheckArguments(*op, args); checked != kDispatchOk) return checked;
  auto i2 = [&](int i) { return static_cast<int16_t>(args[i].number); };
  auto text = [&](int i) -> const std::string& { return args[i].text; };
  DispatchValue r;
  switch (dispid) {
    case 1: r = DispatchValue::I2(control.Authenticate(text(0))); break;
    case 2: r = DispatchValue::I2(control.ChangePassword(text(0), text(1))); break;
    case 3: control.ChangeSettings(i2(0), i2(1)); break;
    case 4: r = DispatchValue::I2(control.GetFilterStrength()); break;
    case 5: r = DispatchValue::Text(control.GetLog(i2(0), i2(1))); break;
    case 6: r = DispatchValue::I2(control.GetP2PFlag()); break;
    case 7: control.Initialize(text(0), i2(1)); break;
    case 11: r = DispatchValue::I2(control.GenLogHTML(text(0), text(1), text(2), text(3), i2(4))); break;
    case 12: r = DispatchValue::I2(control.GenLogCSV(text(0), text(1), text(2), text(3), i2(4))); break;
    case 13: r = DispatchValue::I2(control.addDomain(text(0), i2(1))); break;
    case 14: r = DispatchValue::I2(control.getDomainList()); break;
    case 15: r = DispatchValue::I2(control.ClearDomainList()); break;
    case 16: r = DispatchValue::I2(control.loadDomainsFromFile(i2(0))); break;
    case 17: r = DispatchValue::I2(control.LoadDomainsFromFile2(text(0), i2(1))); break;
    case 18: r = DispatchValue::I2(control.SaveDomainFile(text(0), i2(1))); break;
    case 19: r = DispatchValue::I2(control.ClearDomainList2(i2(0))); break;
    case 20: r = DispatchValue::I2(control.getDefaultAction()); break;
    case 21: control.setDefaultAction(i2(0)); break;
    case 22: r = DispatchValue::I2(control.getDomainListCount(i2(0))); break;
    case 23: r = DispatchValue::I4(control.getDomainListCount2(i2(0))); break;
    case 24: r = DispatchValue::I2(control.DeleteDomain(text(0), i2(1))); break;
    default: return kDispatchUnknownId;
  }
  if (result != nullptr) *result = std::move(r);
  return kDispatchOk;
}

}  // namespace qm
