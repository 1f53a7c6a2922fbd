// quillmesh_interface.h: the engine's control surface as an interface: the operations of the
// operations table and the 5 events. The in-process control (CQuillmeshCtrl) and the
// control-socket client both implement it, so the panel and the tools are written once against
// it. Header-only; it holds no engine state.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

#include "interface/operation_table.h"

namespace qm {

// Events the engine raises. They are fired synchronously on the thread that made the call that
// raised them, before that call returns: OneDomain2 from getDomainList with the EngineLock
// held, UpdateDomainCount2 (the list's count whole, as I4) from LoadDomainsFromFile2 and
// LoadDomainsFromFile3 every 16th line without it. PageBlocked, OneDomain and UpdateDomainCount
// are declared and never fired. A handler may call any operation (the lock is re-entrant).
class QuillmeshEvents {
 public:
  virtual ~QuillmeshEvents() = default;
  virtual void PageBlocked(const std::string& url) { (void)url; }
  virtual void OneDomain(const std::string& domainString) { (void)domainString; }
  virtual void OneDomain2(const std::string& domainString, int16_t action) {
    (void)domainString;
    (void)action;
  }
  virtual void UpdateDomainCount(int16_t action, int16_t count) {
    (void)action;
    (void)count;
  }
  virtual void UpdateDomainCount2(int16_t action, int32_t count) {
    (void)action;
    (void)count;
  }
};

// The control: the operations of the table (operation_table.h) under their own names and
// types: text is UTF-8, I2 int16_t, I4 int32_t; an I2 result is the low 16 bits of the engine's
// result. Results as the engine documents them (engine/records headers). File arguments are
// paths opened with the caller's rights. Every operation other than Initialize answers 0 (or
// empty text) and changes nothing before Initialize has run.
//
// An implementation (the in-process control, the socket client) provides Call, the one way in;
// the typed forms below are written once here and go through it, so a new operation needs no
// code in either implementation.
class QuillmeshControl {
 public:
  virtual ~QuillmeshControl() = default;

  // The sink that receives the events of this control's calls; nullptr: events are dropped.
  // The sink must outlive its registration.
  virtual void SetEventSink(QuillmeshEvents* sink) noexcept = 0;

  // Calls operation `id` with `args` as its row types them. `descriptor` >= 0 stands for the
  // row's file argument, already open with the right access (its place in `args` may hold
  // anything). Returns kDispatchOk with *result typed as the row's result (kNone for
  // operations that return nothing), or a failure code of operation_table.h, in which case
  // nothing was called. Implementations may add failure codes of their own (the socket client:
  // no reply).
  virtual int Call(OperationId id, std::span<const DispatchValue> args, DispatchValue* result,
                   int descriptor = -1) noexcept = 0;

  int16_t Authenticate(const std::string& password) noexcept {
    return Typed<int16_t>(OperationId::kAuthenticate, password);
  }
  int16_t ChangePassword(const std::string& oldPassword, const std::string& newPassword) noexcept {
    return Typed<int16_t>(OperationId::kChangePassword, oldPassword, newPassword);
  }
  void ChangeSettings(int16_t filterStrength, int16_t p2pFlag) noexcept {
    Typed<void>(OperationId::kChangeSettings, filterStrength, p2pFlag);
  }
  int16_t GetFilterStrength() noexcept { return Typed<int16_t>(OperationId::kGetFilterStrength); }
  std::string GetLog(int16_t type, int16_t pageNumber) noexcept {
    return Typed<std::string>(OperationId::kGetLog, type, pageNumber);
  }
  int16_t GetP2PFlag() noexcept { return Typed<int16_t>(OperationId::kGetP2PFlag); }
  void Initialize(const std::string& tempPath, int16_t adapterIndex) noexcept {
    Typed<void>(OperationId::kInitialize, tempPath, adapterIndex);
  }
  int16_t GenLogHTML(const std::string& file, const std::string& startDate,
                     const std::string& endDate, const std::string& ipAddress,
                     int16_t type) noexcept {
    return Typed<int16_t>(OperationId::kGenLogHTML, file, startDate, endDate, ipAddress, type);
  }
  int16_t GenLogCSV(const std::string& file, const std::string& startDate,
                    const std::string& endDate, const std::string& ipAddress,
                    int16_t type) noexcept {
    return Typed<int16_t>(OperationId::kGenLogCSV, file, startDate, endDate, ipAddress, type);
  }
  int16_t addDomain(const std::string& domain, int16_t action) noexcept {
    return Typed<int16_t>(OperationId::kAddDomain, domain, action);
  }
  int16_t getDomainList() noexcept { return Typed<int16_t>(OperationId::kGetDomainList); }
  int16_t ClearDomainList() noexcept { return Typed<int16_t>(OperationId::kClearDomainList); }
  int16_t loadDomainsFromFile(int16_t type) noexcept {
    return Typed<int16_t>(OperationId::kLoadDomainsFromFile, type);
  }
  int16_t LoadDomainsFromFile2(const std::string& file, int16_t type) noexcept {
    return Typed<int16_t>(OperationId::kLoadDomainsFromFile2, file, type);
  }
  // LoadDomainsFromFile2 with the number of names added whole.
  int32_t LoadDomainsFromFile3(const std::string& file, int16_t type) noexcept {
    return Typed<int32_t>(OperationId::kLoadDomainsFromFile3, file, type);
  }
  int16_t SaveDomainFile(const std::string& file, int16_t action) noexcept {
    return Typed<int16_t>(OperationId::kSaveDomainFile, file, action);
  }
  int16_t ClearDomainList2(int16_t action) noexcept {
    return Typed<int16_t>(OperationId::kClearDomainList2, action);
  }
  int16_t getDefaultAction() noexcept { return Typed<int16_t>(OperationId::kGetDefaultAction); }
  void setDefaultAction(int16_t defaultAction) noexcept {
    Typed<void>(OperationId::kSetDefaultAction, defaultAction);
  }
  int16_t getDomainListCount(int16_t action) noexcept {
    return Typed<int16_t>(OperationId::kGetDomainListCount, action);
  }
  int32_t getDomainListCount2(int16_t action) noexcept {
    return Typed<int32_t>(OperationId::kGetDomainListCount2, action);
  }
  int16_t DeleteDomain(const std::string& domain, int16_t action) noexcept {
    return Typed<int16_t>(OperationId::kDeleteDomain, domain, action);
  }
  // The engine's figures (operation_table.h tells the fields; StatusField reads one).
  std::string GetStatus() noexcept { return Typed<std::string>(OperationId::kGetStatus); }
  std::string GetCategories() noexcept { return Typed<std::string>(OperationId::kGetCategories); }
  int16_t SetCategory(const std::string& category, int16_t enabled) noexcept {
    return Typed<int16_t>(OperationId::kSetCategory, category, enabled);
  }
  std::string WhyName(const std::string& name) noexcept {
    return Typed<std::string>(OperationId::kWhyName, name);
  }
  int16_t AddSubscription(const std::string& category, const std::string& source) noexcept {
    return Typed<int16_t>(OperationId::kAddSubscription, category, source);
  }
  int16_t RemoveSubscription(const std::string& category, const std::string& source) noexcept {
    return Typed<int16_t>(OperationId::kRemoveSubscription, category, source);
  }

  // Calls `id` with `args` converted to values (std::string as text, int16_t as I2, int32_t as
  // I4) and returns the result as R (void, int16_t, int32_t or std::string): 0 or empty when
  // the call was not made.
  template <typename R, typename... A>
  R Typed(OperationId id, const A&... args) noexcept {
    try {
      const std::array<DispatchValue, sizeof...(A)> values{ValueOf(args)...};
      DispatchValue result;
      const int called = Call(id, values, &result);
      if constexpr (std::is_same_v<R, std::string>) {
        return called == kDispatchOk ? std::move(result.text) : std::string();
      } else if constexpr (!std::is_void_v<R>) {
        return called == kDispatchOk ? static_cast<R>(result.number) : R{0};
      }
    } catch (...) {  // no memory for a text argument: the call was not made
      if constexpr (!std::is_void_v<R>) return R{};
    }
  }

 private:
  static DispatchValue ValueOf(const std::string& text) { return DispatchValue::Text(text); }
  static DispatchValue ValueOf(int16_t number) { return DispatchValue::I2(number); }
  static DispatchValue ValueOf(int32_t number) { return DispatchValue::I4(number); }
};

}  // namespace qm
