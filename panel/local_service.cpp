// local_service.cpp: the panel's own `quillmesh run`.
#include "panel/local_service.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>

namespace qm::panel {

// Looks beside the panel first, then in the sibling tools folder, and returns the canonical path
// of the first regular, executable file it finds. Only when neither exists does it fall back to
// the PATH search, which returns an empty string when nothing is found.
QString FindServiceProgram(const QString& panelFolder) {
  for (const QString& candidate :
       {panelFolder + "/quillmesh", panelFolder + "/../tools/quillmesh"}) {
    const QFileInfo file(candidate);
    if (file.isFile() && file.isExecutable()) return file.canonicalFilePath();
  }
  return QStandardPaths::findExecutable("quillmesh");
}

LocalService::LocalService(const QString& program, const QString& folder)
    : program_(program), folder_(folder) {}

LocalService::~LocalService() { Stop(); }

bool LocalService::Start(int waitMs) {
  // Every failing branch ends through this: it stores the reason, wrapped in the common sentence,
  // in failure_ and yields false.
  const auto told = [this](const QString& why) {
    failure_ = QCoreApplication::translate("qm::panel::LocalService",
                                           "The panel's own Quillmesh service did not start: %1")
                   .arg(why);
    return false;
  };
  if (program_.isEmpty()) {
    return told(QCoreApplication::translate("qm::panel::LocalService",
                                            "the quillmesh command was not found."));
  }
  // mkpath also succeeds when the folder already exists. The child's socket lies in this folder,
  // so the child needs the folder before it starts.
  if (!QDir().mkpath(folder_)) {
    return told(
        QCoreApplication::translate("qm::panel::LocalService", "the folder %1 cannot be made.")
            .arg(folder_));
  }
  child_.setProgram(program_);
  child_.setArguments({"run", "--workspace", folder_, "--socket", SocketPath(), "--quiet"});
  // Merged channels let the single readAll below return both what the child printed and its error
  // output.
  child_.setProcessChannelMode(QProcess::MergedChannels);
  child_.start();
  if (!child_.waitForStarted(waitMs)) return told(child_.errorString());
  // At start-up, before the event loop runs: the panel has no window to keep alive yet.
  QDeadlineTimer until(waitMs);
  // Each round tries the socket for up to 200 ms and then gives the child up to 100 ms to end. A
  // child that exits during start-up is therefore reported with its own output soon after it
  // exits, not when the full wait runs out.
  while (!until.hasExpired()) {
    QLocalSocket probe;
    probe.connectToServer(SocketPath());
    if (probe.waitForConnected(200)) return true;
    // Waiting for its end is also how the child's end is noticed without an event loop.
    if (child_.waitForFinished(100) || child_.state() == QProcess::NotRunning) {
      return told(QString::fromLocal8Bit(child_.readAll()).trimmed());
    }
  }
  // The child is still running but its socket never answered, so it is stopped rather than left
  // behind after a failed start.
  Stop();
  return told(QCoreApplication::translate("qm::panel::LocalService",
                                          "its control socket %1 did not answer in time.")
                  .arg(SocketPath()));
}

// A child that has not ended 10 seconds after terminate is killed. A child that never started or
// has already ended returns at once, so the destructor's call is harmless then.
void LocalService::Stop() {
  if (child_.state() == QProcess::NotRunning) return;
  child_.terminate();
  if (!child_.waitForFinished(10000)) {
    child_.kill();
    child_.waitForFinished(2000);
  }
}

}  // namespace qm::panel
