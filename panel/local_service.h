// local_service.h: `quillmesh-panel --local DIR`: a `quillmesh run` of the panel's own, a child
// process serving the workspace below DIR on a socket in DIR, which the panel then reaches as it
// reaches the installed service. The child needs what the service needs to filter (the right to
// manage the firewall's queues); it ends with the panel.
#pragma once

#include <QProcess>
#include <QString>

namespace qm::panel {

class LocalService {
 public:
  // `program`: the `quillmesh` command; `folder`: the workspace's parent folder.
  LocalService(const QString& program, const QString& folder);
  ~LocalService();  // Stop()
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  // Starts the child and waits until its socket answers (up to `waitMs`). False: the child did
  // not start or ended; Failure() says why, with what it wrote.
  bool Start(int waitMs = 15000);
  QString SocketPath() const { return folder_ + "/control.sock"; }
  QString Failure() const { return failure_; }
  // Asks the child to end (SIGTERM, as the service manager does) and waits for it.
  void Stop();

 private:
  QString program_;
  QString folder_;
  QString failure_;
  QProcess child_;
};

// The `quillmesh` command beside the panel (installed together, or both in one build folder),
// else the one on the PATH; empty when there is none.
QString FindServiceProgram(const QString& panelFolder);

}  // namespace qm::panel
