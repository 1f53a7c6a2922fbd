// socket_port.h: the port the installed panel uses: the service's control over its socket.
// The panel's own files (the log window's pages) live in the user's runtime folder; the
// service is handed them as descriptors by the client library.
#pragma once

#include <string>

#include "panel/control_port.h"
#include "remote/control_client.h"

namespace qm::panel {

// The service's socket.
std::string DefaultSocketPath();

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

 private:
  QString socketPath_;
  QString pageFolder_;
  QString failure_;
};

}  // namespace qm::panel
