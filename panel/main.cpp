// main.cpp: the panel's start: the port (the service's control socket, or `--local DIR` for a
// `quillmesh run` of the panel's own on that folder), the main window's start-up, the event loop.
//   quillmesh-panel [--local DIR] [--socket PATH] [--screenshots DIR]
#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <memory>

#include "panel/local_service.h"
#include "panel/look.h"
#include "panel/main_window.h"
#include "panel/screenshots.h"
#include "panel/socket_port.h"

namespace {

// The help pages: installed beside the program's share folder, or in the source tree when the
// panel runs from its build folder.
QString HelpFolder() {
  const QString installed =
      QCoreApplication::applicationDirPath() + "/../share/quillmesh-panel/help";
  if (QFileInfo(installed).isDir()) return QDir(installed).absolutePath();
  return QStringLiteral(QM_PANEL_HELP_SOURCE);
}

QString LockFile() {
  QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (runtime.isEmpty()) runtime = QDir::tempPath();
  return runtime + "/quillmesh-panel.lock";
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("quillmesh-panel");
  // No display name: on X11 and Wayland Qt would append it to every window's caption.
  QApplication::setQuitOnLastWindowClosed(false);
  qm::panel::InstallFontFallbacks();

  QCommandLineParser parser;
  parser.setApplicationDescription(
      QApplication::translate("main", "Quillmesh administrator panel"));
  parser.addHelpOption();
  const QCommandLineOption local(
      "local",
      QApplication::translate("main",
                              "Start a Quillmesh service of this panel's own on folder DIR "
                              "(quillmesh run; it needs the rights the service needs) and "
                              "administer it."),
      "DIR");
  const QString defaultSocket = QString::fromStdString(qm::panel::DefaultSocketPath());
  const QCommandLineOption socket("socket",
                                  QApplication::translate("main", "The service's control socket."),
                                  "PATH", defaultSocket);
  const QCommandLineOption shots(
      "screenshots",
      QApplication::translate("main", "Save a picture of every window into DIR and end."), "DIR");
  parser.addOptions({local, socket, shots});
  parser.process(app);

  qm::panel::PanelSetup setup;
  std::unique_ptr<qm::panel::LocalService> service;
  QString socketPath = parser.value(socket);
  if (parser.isSet(local)) {
    const QString folder = QDir(parser.value(local)).absolutePath();
    service = std::make_unique<qm::panel::LocalService>(
        qm::panel::FindServiceProgram(QCoreApplication::applicationDirPath()), folder);
    socketPath = service->SocketPath();
    // Started once this panel holds its single-instance lock.
    setup.startService = [&service] { return service->Start() ? QString() : service->Failure(); };
  }
  auto port = std::make_unique<qm::panel::SocketPort>(socketPath);
  setup.lockFile = LockFile();
  setup.helpFolder = HelpFolder();
  qm::panel::MainWindow main(*port, setup);
  QObject::connect(&main, &qm::panel::MainWindow::quitRequested, &app, &QCoreApplication::quit,
                   Qt::QueuedConnection);
  if (!main.Start()) return 1;
  if (parser.isSet(shots)) return qm::panel::SaveScreenshots(main, parser.value(shots));
  return QApplication::exec();
}
