// engine_port.h: the one way the panel's windows reach the engine: every operation goes through
// Call by its row of the operations table, and the typed forms the windows use (same names,
// results as the engine gives them) are written once here over it. It also carries every
// message box, file dialog and help page the windows open, so that tests answer them.
// The real port is the control-socket client (socket_port.h); the panel has no other way to the
// engine. Windows include this header and never an engine one (the operations table is the
// clients' vocabulary, not the engine's).
#pragma once

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <array>
#include <memory>
#include <span>

#include "interface/operation_table.h"

class QMessageBox;

namespace qm::panel {

// The product's one name: the title of every message box that is given no caption of its own.
inline const char* const kAppTitle = "Quillmesh";
// The package's version, as the build names it.
inline const char* const kPanelVersion = QM_VERSION;

// The engine's events that the panel handles; the main window receives them. They arrive on
// the window thread, inside the call that raised them.
class PortEvents {
 public:
  virtual ~PortEvents() = default;
  virtual void OneDomain2(const QString& domainString, int action) = 0;
  virtual void UpdateDomainCount2(int action, int count) = 0;
  // The port lost its engine (false) or reached it again (true).
  virtual void ConnectionChanged(bool /*connected*/) {}
  // What the service says between calls and beside them (list loads, subscriptions, warnings):
  // news for the status line, never a box, since the user did not ask for it.
  virtual void ServiceNews(const QString& /*text*/) {}
};

class EnginePort {
 public:
  virtual ~EnginePort() = default;

  // Where the panel's start-up initialised the engine: brings the engine up (in-process) or
  // connects to the service. False: no engine to talk to; StartFailure() says why and how to
  // start it.
  virtual bool Start() = 0;
  virtual QString StartFailure() const { return {}; }
  // Whether the engine answers now; a port that can lose it tells the events' receiver when
  // this changes (ConnectionChanged).
  virtual bool Connected() const { return true; }
  // Whether a call is in progress on another thread (an import): the windows' own rounds of
  // reading wait for the next one.
  virtual bool Busy() const { return false; }

  // Whether the last of the typed calls below was not made (the engine did not answer, or
  // refused the call), and why, as a sentence for the user.
  bool LastCallFailed() const { return lastCallFailed_; }
  virtual QString CallFailure() const { return "the engine did not make the call."; }
  // After a typed call: true when it was made; otherwise shows "<what> was not done: <why>"
  // and returns false.
  bool Done(const QString& what) {
    if (!lastCallFailed_) return true;
    Message(QCoreApplication::translate("qm::panel::EnginePort", "%1 was not done: %2")
                .arg(what, CallFailure()));
    return false;
  }

  // The one way to the engine: operation `id` with `args` as its row types them, *result its
  // typed result. kDispatchOk, or a failure code of the operations table (nothing called).
  virtual int Call(OperationId id, std::span<const DispatchValue> args, DispatchValue* result) = 0;

  // The operations the windows use, through Call. Results as the engine documents them; 0
  // when the call was not made.
  int Authenticate(const QString& password) { return Number(OperationId::kAuthenticate, password); }
  int ChangePassword(const QString& oldPassword, const QString& newPassword) {
    return Number(OperationId::kChangePassword, oldPassword, newPassword);
  }
  void ChangeSettings(int filterStrength, int p2pFlag) {
    Number(OperationId::kChangeSettings, filterStrength, p2pFlag);
  }
  int GetFilterStrength() { return Number(OperationId::kGetFilterStrength); }
  int GetP2PFlag() { return Number(OperationId::kGetP2PFlag); }
  int GenLogHTML(const QString& file, const QString& startDate, const QString& endDate,
                 const QString& ipAddress, int type) {
    return Number(OperationId::kGenLogHTML, file, startDate, endDate, ipAddress, type);
  }
  int GenLogCSV(const QString& file, const QString& startDate, const QString& endDate,
                const QString& ipAddress, int type) {
    return Number(OperationId::kGenLogCSV, file, startDate, endDate, ipAddress, type);
  }
  int addDomain(const QString& domain, int action) {
    return Number(OperationId::kAddDomain, domain, action);
  }
  // 1 added; 0 not written; -1 not a name; -2 an address, not a name; -3 on that list
  // already; -4 on the other list; -5 bad list.
  int AddDomainChecked(const QString& domain, int action) {
    return Number(OperationId::kAddDomainChecked, domain, action);
  }
  // What a person typed, added as the service reads it (a URL gives its host): the outcome's
  // state ("added", "already", "other-list", "refused", "not-written"), the entry stored and the
  // outcome in words. All empty when the call was not made.
  struct EntryAnswer {
    QString state;
    QString entry;
    QString words;
  };
  EntryAnswer AddDomainEntry(const QString& text, int action) {
    const QStringList parts = Text(OperationId::kAddDomainEntry, text, action).split('\t');
    if (parts.size() < 3) return {};
    return {parts[0], parts[1], parts.mid(2).join('\t')};
  }
  // One line per subscription: its names, last good fetch and latest failure (GetSubscriptions).
  QString GetSubscriptions() { return Text(OperationId::kGetSubscriptions); }
  // The names of list `action` containing `filter`, `count` of them after `offset` matches.
  QStringList GetDomainPage(int action, int offset, int count, const QString& filter) {
    const QString page = Text(OperationId::kGetDomainPage, action, Wide{offset}, count, filter);
    return page.split('\n', Qt::SkipEmptyParts);
  }
  int CountDomainMatches(int action, const QString& filter) {
    return Number(OperationId::kCountDomainMatches, action, filter);
  }
  int getDomainList() { return Number(OperationId::kGetDomainList); }
  // The import by its 32-bit form: the number of names added whole; -1, -2 the file cannot be
  // read; -3 the list could not be written.
  int LoadDomainsFromFile3(const QString& file, int type) {
    return Number(OperationId::kLoadDomainsFromFile3, file, type);
  }
  int SaveDomainFile(const QString& file, int action) {
    return Number(OperationId::kSaveDomainFile, file, action);
  }
  int ClearDomainList2(int action) { return Number(OperationId::kClearDomainList2, action); }
  int getDefaultAction() { return Number(OperationId::kGetDefaultAction); }
  void setDefaultAction(int defaultAction) {
    Number(OperationId::kSetDefaultAction, defaultAction);
  }
  int getDomainListCount2(int action) { return Number(OperationId::kGetDomainListCount2, action); }
  int DeleteDomain(const QString& domain, int action) {
    return Number(OperationId::kDeleteDomain, domain, action);
  }
  // The categories: one line each, "NAME on|off ENTRIES SOURCES"; empty when not called.
  QString GetCategories() { return Text(OperationId::kGetCategories); }
  int SetCategory(const QString& category, int enabled) {
    return Number(OperationId::kSetCategory, category, enabled);
  }
  QString WhyName(const QString& name) { return Text(OperationId::kWhyName, name); }
  // The DNS guard's switches, "encrypted-dns" and "safe-search": 1 on, 0 off, -1 no such switch
  // (or, when setting, a value other than 0 or 1).
  int GetDnsGuard(const QString& name) { return Number(OperationId::kGetDnsGuard, name); }
  int SetDnsGuard(const QString& name, int on) {
    return Number(OperationId::kSetDnsGuard, name, on);
  }
  // How a block ends a conversation: 1 say so (a reset, a block page), 0 silent (only dropped).
  int GetBlockNotice() { return Number(OperationId::kGetBlockNotice); }
  int SetBlockNotice(int saySo) { return Number(OperationId::kSetBlockNotice, saySo); }
  int AddSubscription(const QString& category, const QString& source) {
    return Number(OperationId::kAddSubscription, category, source);
  }
  int RemoveSubscription(const QString& category, const QString& source) {
    return Number(OperationId::kRemoveSubscription, category, source);
  }

  // The statistics of the `days` days ending today, as lines (see GetStatistics in the operations
  // table); empty when not called.
  QString GetStatistics(int days) { return Text(OperationId::kGetStatistics, days); }
  // Rows of the table of blocks, newest first, "TIME\tCLIENT\tNAME\tREASON" per line; empty when
  // there are none or the call was not made (*called says which).
  QString GetBlocks(int offset, int count, const QString& name, const QString& client,
                    const QString& reason, bool* called = nullptr) {
    const std::array<DispatchValue, 5> values{DispatchValue::I4(offset), Value(count), Value(name),
                                              Value(client), Value(reason)};
    DispatchValue result;
    const bool made = Call(OperationId::kGetBlocks, values, &result) == kDispatchOk;
    if (called != nullptr) *called = made;
    return made ? QString::fromStdString(result.text) : QString();
  }

  // The log window's pages: the start page shown at opening, and the report page that
  // GenLogHTML rewrites on every page request. Both are files the panel's user can read.
  virtual QString StartPagePath() const = 0;
  virtual QString ReportPagePath() const = 0;

  // Receiver of the engine's events (the main window); nullptr drops them.
  void SetEvents(PortEvents* events) { events_ = events; }
  // Hands a message of the engine to the receiver as news.
  void News(const QString& text) {
    if (events_ != nullptr) events_->ServiceNews(text);
  }

  // --- The desktop: modal boxes and dialogs, answered by tests. ---
  enum class Buttons { Ok, YesNo, OkCancel };
  // A message box; true when the answer was Yes or OK.
  virtual bool Message(const QString& text, Buttons buttons = Buttons::Ok,
                       const QString& caption = QString::fromLatin1(kAppTitle));
  // The open and save dialogs with an empty file name and one filter such as
  // "Text (*.txt)"; an empty result means cancelled.
  virtual QString OpenFileName(const QString& filter);
  virtual QString SaveFileName(const QString& filter);
  // Opens a local HTML page in the desktop's browser.
  virtual void OpenPage(const QString& path);

 protected:
  PortEvents* events_ = nullptr;

 private:
  struct Wide {  // an I4 argument
    int value;
  };
  // Calls `id` with Qt text as UTF-8 text and numbers as I2 (every number the windows pass is
  // one); the result's number, or 0 when the call was not made.
  template <typename... A>
  int Number(OperationId id, const A&... args) {
    const std::array<DispatchValue, sizeof...(A)> values{Value(args)...};
    DispatchValue result;
    lastCallFailed_ = Call(id, values, &result) != kDispatchOk;
    return lastCallFailed_ ? 0 : result.number;
  }
  // The same for a text result; empty when the call was not made.
  template <typename... A>
  QString Text(OperationId id, const A&... args) {
    const std::array<DispatchValue, sizeof...(A)> values{Value(args)...};
    DispatchValue result;
    lastCallFailed_ = Call(id, values, &result) != kDispatchOk;
    return lastCallFailed_ ? QString() : QString::fromStdString(result.text);
  }
  static DispatchValue Value(const QString& text) {
    return DispatchValue::Text(text.toStdString());
  }
  static DispatchValue Value(int number) { return DispatchValue::I2(static_cast<int16_t>(number)); }
  static DispatchValue Value(Wide number) { return DispatchValue::I4(number.value); }
  bool lastCallFailed_ = false;
};

// The box Message() shows, not yet shown.
std::unique_ptr<QMessageBox> MakeMessageBox(const QString& text, EnginePort::Buttons buttons,
                                            const QString& caption);

}  // namespace qm::panel
