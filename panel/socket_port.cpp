// socket_port.cpp: the service behind the panel's port.
#include "panel/socket_port.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QStandardPaths>
#include <array>
#include <charconv>
#include <thread>
#include <vector>

#include "interface/report_pages.h"
#include "remote/protocol/protocol.h"

namespace qm::panel {

namespace {

// Carries the panel's control calls to the service over its local socket. The ControlClient comes
// from ClientHolder, listed as the first base, so it is built before ControlPort receives it.
// Start connects, installs the message handler, prepares an owner-only page folder and start page,
// and starts a two-second timer. Tick then polls for messages and, once the panel is logged in,
// reconnects after a drop. Call routes each operation by its table row: logins to Login, log pages
// to LogPage, file-reading imports to Import on a worker thread, and the rest straight through,
// with one retry on a fresh connection. All paths share the connected and logged-in flags, the
// kept password, the last connect result and the busy flag.
QString Tr(const char* text) { return QCoreApplication::translate("qm::panel::SocketPort", text); }

}  // namespace

std::string DefaultSocketPath() { return kDefaultControlSocket; }

QString ConnectFailureText(int connected, const QString& path, const QString& refusal) {
  // Any code other than the three named ones falls to the generic "did not answer" text.
  switch (connected) {
    case kConnectNoService:
      return Tr("The Quillmesh service is not running (nothing answers at %1).\nStart it "
                "with:\n    sudo systemctl start quillmesh")
          .arg(path);
    case kConnectNoAccess:
      return Tr("This user may not use the Quillmesh service (no access to %1).\nOnly root and "
                "members of the group quillmesh may. Add the user to the group with:\n    sudo "
                "usermod -aG quillmesh $USER\nthen log out and in again.")
          .arg(path);
    case kConnectRefused:
      return Tr("The Quillmesh service refused this panel: %1\nThe panel's user must be root "
                "or a member of the group quillmesh.")
          .arg(refusal);
    default:
      return Tr("The Quillmesh service at %1 did not answer as expected. Restart it with:\n    "
                "sudo systemctl restart quillmesh")
          .arg(path);
  }
}

SocketPort::SocketPort(const QString& socketPath) : ControlPort(client), socketPath_(socketPath) {
  QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  // With no runtime location, the temporary folder is used instead.
  if (runtime.isEmpty()) runtime = QDir::tempPath();
  pageFolder_ = runtime + "/quillmesh-panel";
}

SocketPort::~SocketPort() {
  // The timer stops first so Tick cannot run during teardown. Then the sink and handler are
  // cleared so the client can no longer call back into this object, and last the client is closed.
  messages_.stop();
  client.SetEventSink(nullptr);
  client.SetMessageHandler({});
  client.Close();
}

void SocketPort::ShowServiceMessages() {
  // Every message goes to News; Import replaces this handler for its duration and calls this again
  // to restore it.
  client.SetMessageHandler([this](const std::string& text) { News(QString::fromStdString(text)); });
}

bool SocketPort::Start() {
  ShowServiceMessages();
  lastConnect_ = client.Connect(socketPath_.toStdString());
  // Only this path sets failure_, which StartFailure returns.
  if (lastConnect_ != kConnectOk) {
    failure_ =
        ConnectFailureText(lastConnect_, socketPath_, QString::fromStdString(client.RefusalText()));
    return false;
  }
  connected_ = true;
  QDir().mkpath(pageFolder_);
  QFile::setPermissions(pageFolder_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  // "e" opens the file close-on-exec, a glibc extension.
  WriteStartPage(std::fopen(StartPagePath().toStdString().c_str(), "we"));
  // The timer is connected only after a successful connect, so a failed Start leaves no polling.
  QObject::connect(&messages_, &QTimer::timeout, [this] { Tick(); });
  messages_.start(2000);
  return true;
}

void SocketPort::SetConnected(bool connected) {
  // Listeners are told only on a real change, so each transition reaches them once.
  if (connected == connected_) return;
  connected_ = connected;
  if (events_ != nullptr) events_->ConnectionChanged(connected);
}

bool SocketPort::Reconnect() {
  lastConnect_ = client.Connect(socketPath_.toStdString());
  if (lastConnect_ != kConnectOk) {
    SetConnected(false);
    return false;
  }
  // Only a logged-in panel authenticates again; otherwise the new connection waits for Login.
  if (loggedIn_) {
    const std::array<DispatchValue, 1> password{DispatchValue::Text(password_)};
    DispatchValue answer;
    if (ControlPort::Call(OperationId::kAuthenticate, password, &answer) != kDispatchOk) {
      SetConnected(false);
      return false;
    }
    // The connection still counts as connected, but the panel is now logged out and forgets the
    // password.
    if (answer.number != 1) {  // changed meanwhile by someone else: the user logs in again
      loggedIn_ = false;
      password_.clear();
    }
  }
  SetConnected(true);
  return true;
}

void SocketPort::Tick() {
  // A true result from PollMessages ends the tick; only a false one goes on to reconnecting.
  if (client.PollMessages()) return;
  // Before a login the service closes an idle connection by design: the next call connects.
  if (!loggedIn_) return;
  SetConnected(false);
  Reconnect();
}

QString SocketPort::CallFailure() const {
  // When disconnected, a permission refusal repeats the connect text; any other cause gets the
  // text about the service being unreachable.
  if (!connected_) {
    if (lastConnect_ == kConnectNoAccess) {
      return ConnectFailureText(lastConnect_, socketPath_, QString());
    }
    return Tr("the Quillmesh service does not answer at %1.\nThe panel connects again by "
              "itself as soon as the service is back (start it with: sudo systemctl start "
              "quillmesh).")
        .arg(socketPath_);
  }
  if (client.LastStatus() == static_cast<int>(ReplyStatus::kLoginRequired)) {
    return Tr("the Quillmesh service asks for the password again. Log in again from the tray.");
  }
  return Tr("the Quillmesh service refused the call.");
}

int SocketPort::CallOnce(OperationId id, bool import, std::span<const DispatchValue> args,
                         DispatchValue* result) {
  return import ? Import(id, args, result) : ControlPort::Call(id, args, result);
}

int SocketPort::Call(OperationId id, std::span<const DispatchValue> args, DispatchValue* result) {
  const OperationRow* row = FindOperation(id);
  // Operations without a table row go straight to the base port.
  if (row == nullptr) return ControlPort::Call(id, args, result);
  if (row->access == Access::kLogin) return Login(args, result);
  if (id == OperationId::kGenLogHTML) return LogPage(args, result);
  // An import is an operation whose file argument the service reads; a negative fileArgument()
  // means there is no file argument.
  const bool import =
      row->fileArgument() >= 0 &&
      row->arguments[static_cast<size_t>(row->fileArgument())].file == FileUse::kRead;
  // A dead client reconnects first; if that fails, the call is reported as not made.
  if (!client.Connected() && !Reconnect()) return kDispatchUnknownId;
  int called = CallOnce(id, import, args, result);
  if (called == kDispatchUnknownId && client.LastStatus() == kCallNotConnected) {
    // The connection is gone (the service restarted since the last call): once more on a new
    // one. A call whose request was read but whose reply was lost runs twice; every operation
    // the panel makes leaves the same state when made twice.
    if (!Reconnect()) return called;
    called = CallOnce(id, import, args, result);
  }
  // connected_ follows the client after every call and notifies listeners on a change.
  SetConnected(client.Connected());
  // After a successful change, args is {old, new}, and the new password replaces the kept one so a
  // later Reconnect logs in with it.
  if (id == OperationId::kChangePassword && called == kDispatchOk && result != nullptr &&
      result->number == 1 && args.size() == 2) {
    password_ = args[1].text;
  }
  return called;
}

int SocketPort::LogPage(std::span<const DispatchValue> args, DispatchValue* result) {
  // args[0] is the target file path; the other four are passed on as GetLogPage's selection.
  if (args.size() != 5) return kDispatchWrongCount;
  const std::array<DispatchValue, 4> selection{args[1], args[2], args[3], args[4]};
  DispatchValue page;
  // The request goes back through Call, so it gets the reconnect and retry.
  const int called = Call(OperationId::kGetLogPage, selection, &page);
  if (called != kDispatchOk) return called;
  const std::string& text = page.text;
  const size_t line = text.find('\n');
  // The first line holds the count, and -2 marks any failure. With "3\n<html>...", made is 3 and
  // "<html>..." is written. A first line "3x" fails the end check and gives -2.
  int made = -2;
  if (line != std::string::npos) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + line, made);
    if (error != std::errc() || end != text.data() + line) made = -2;
  }
  // Written with this user's rights where the window reads it.
  QFile file(QString::fromStdString(args[0].text));
  // Without a newline this size is never used, because the condition below short-circuits first.
  const qint64 size = static_cast<qint64>(text.size() - (line == std::string::npos ? 0 : line + 1));
  if (line == std::string::npos || !file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      file.write(text.data() + line + 1, size) != size) {
    made = -2;
  }
  // The dispatch itself counts as successful; page failures show only as -2 in the result.
  if (result != nullptr) *result = DispatchValue::I2(static_cast<int16_t>(made));
  return kDispatchOk;
}

int SocketPort::Login(std::span<const DispatchValue> args, DispatchValue* result) {
  if (!loggedIn_) {
    // The service closes a connection that has not logged in within seconds; the login window
    // may have stood open longer.
    if (!client.PollMessages() && !Reconnect()) return kDispatchUnknownId;
    DispatchValue answer;
    int called = ControlPort::Call(OperationId::kAuthenticate, args, &answer);
    // One retry covers a connection that dropped between the poll and the call.
    if (called == kDispatchUnknownId && client.LastStatus() == kCallNotConnected && Reconnect()) {
      called = ControlPort::Call(OperationId::kAuthenticate, args, &answer);
    }
    SetConnected(client.Connected());
    // The panel is logged in only on a successful dispatch with answer 1, and only then is the
    // password kept.
    loggedIn_ = called == kDispatchOk && answer.number == 1;
    password_ = loggedIn_ && !args.empty() ? args[0].text : std::string();
    if (result != nullptr) *result = std::move(answer);
    return called;
  }
  // When already logged in, the password is checked on a separate temporary connection, so
  // loggedIn_ and the main connection stay as they are.
  ControlClient check;
  lastConnect_ = check.Connect(socketPath_.toStdString());
  if (lastConnect_ != kConnectOk) {
    SetConnected(false);
    return kDispatchUnknownId;
  }
  return check.Call(OperationId::kAuthenticate, args, result);
}

int SocketPort::Import(OperationId id, std::span<const DispatchValue> args, DispatchValue* result) {
  // The worker thread hands each count and message to the window thread as it arrives (queued
  // to `wait`, so in order and before the quit that follows them): the heading grows while the
  // service reads.
  struct Relay : ::qm::QuillmeshEvents {
    QEventLoop* wait;
    SocketPort* port;
    void UpdateDomainCount2(int16_t action, int32_t count) override {
      SocketPort* to = port;
      // The queued call on `wait`, which lives on the window thread, runs the forward there
      // instead of on the worker.
      QMetaObject::invokeMethod(
          wait,
          [to, action, count] {
            if (to->events_ != nullptr) to->events_->UpdateDomainCount2(action, count);
          },
          Qt::QueuedConnection);
    }
  } relay;
  QEventLoop wait;
  relay.wait = &wait;
  relay.port = this;
  // The timer stops so Tick does not poll the client while the worker uses it.
  messages_.stop();
  busy_ = true;
  client.SetEventSink(&relay);
  client.SetMessageHandler([this, &wait](const std::string& text) {
    const QString news = QString::fromStdString(text);
    QMetaObject::invokeMethod(
        &wait, [this, news] { News(news); }, Qt::QueuedConnection);
  });
  int called = kDispatchUnknownId;
  // The worker captures locals by reference; they outlive it because join follows.
  std::thread worker([&] {
    called = client.Call(id, args, result);
    // The quit is queued after all forwarded counts and messages, so they are delivered before
    // exec returns.
    QMetaObject::invokeMethod(&wait, &QEventLoop::quit, Qt::QueuedConnection);
  });
  // Paint and other events run while this waits, but user input does not.
  wait.exec(QEventLoop::ExcludeUserInputEvents);
  worker.join();
  client.SetEventSink(Sink());
  ShowServiceMessages();
  busy_ = false;
  // start() with no argument reuses the 2000 ms interval.
  messages_.start();
  return called;
}

QString SocketPort::StartPagePath() const { return pageFolder_ + "/url_file_home.html"; }

QString SocketPort::ReportPagePath() const { return pageFolder_ + "/temp.html"; }

}  // namespace qm::panel
