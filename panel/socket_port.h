// socket_port.h: the port the installed panel uses: the service's control over its socket.
// The panel's own files (the log window's pages) live in the user's runtime folder; the
// service is handed them as descriptors by the client library.
#pragma once

#include <QTimer>
#include <string>

#include "panel/control_port.h"
#include "remote/client/control_client.h"

namespace qm::panel {

// The service's socket.
std::string DefaultSocketPath();

// What the panel tells its user when ControlClient::Connect answered `connected` (not
// kConnectOk) for the socket at `path`; `refusal` is the service's own word of a refusal.
QString ConnectFailureText(int connected, const QString& path, const QString& refusal);

namespace detail {
struct ClientHolder {  // built before the port, which registers itself as the client's sink
  ControlClient client;
};
}  // namespace detail

class SocketPort : private detail::ClientHolder, public ControlPort {
 public:
  explicit SocketPort(const QString& socketPath);
  ~SocketPort() override;

  // Connects; when nothing answers, StartFailure() tells how to start the service. Writes
  // the log window's start page into the user's folder.
  bool Start() override;
  QString StartFailure() const override { return failure_; }
  QString StartPagePath() const override;
  QString ReportPagePath() const override;

  // Calls the service, two kinds of operation in their own way (by their rows):
  // - A login (Authenticate): the service logs a connection in on a matching password and out
  //   on any other. Once this panel is logged in, a password is checked on a connection of its
  //   own (the password window's check of the old password), so that a mistyped one does not
  //   log the panel out. The password that logged in is kept in memory for reconnecting.
  // - An import (a file read): the service answers it with all its counts at the end.
  //   Meanwhile the call runs on a worker thread and the window keeps repainting (input waits
  //   until the import is done); the counts and any message are then handed to the window in
  //   order.
  // - A log page (GenLogHTML): asked as text (GetLogPage) and written into the file here, so
  //   that it needs no descriptor and works through a socket forwarded over SSH.
  // A call that finds the connection gone (the service restarted) connects again, logs in
  // again with the kept password, and is made once more; when that fails too, the call was
  // not made and CallFailure() says why.
  int Call(OperationId id, std::span<const DispatchValue> args, DispatchValue* result) override;

  bool Connected() const override { return connected_; }
  bool Busy() const override { return busy_; }
  QString CallFailure() const override;

 private:
  int Login(std::span<const DispatchValue> args, DispatchValue* result);
  int LogPage(std::span<const DispatchValue> args, DispatchValue* result);
  int Import(OperationId id, std::span<const DispatchValue> args, DispatchValue* result);
  int CallOnce(OperationId id, bool import, std::span<const DispatchValue> args,
               DispatchValue* result);
  // Connects again and logs in with the kept password; false when the service does not answer.
  bool Reconnect();
  // Every two seconds: the service's messages; a broken connection is noticed, and while the
  // panel holds a password it is made again as soon as the service answers.
  void Tick();
  void SetConnected(bool connected);
  void ShowServiceMessages();
  QString socketPath_;
  QString pageFolder_;
  QString failure_;
  bool loggedIn_ = false;
  bool connected_ = false;
  bool busy_ = false;     // an import runs on the worker thread
  std::string password_;  // the one that logged this panel in; empty when logged out
  int lastConnect_ = kConnectOk;
  QTimer messages_;  // the service's messages that arrive between calls
};

}  // namespace qm::panel
