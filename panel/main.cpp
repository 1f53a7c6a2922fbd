// main.cpp: the panel's start: the port (the service's control socket, or `--local DIR` for an
// engine inside the panel), the main window's start-up, the event loop.
//   quillmesh-panel [--local DIR] [--socket PATH] [--screenshots DIR]
#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <memory>

#include "panel/form1.h"
#include "panel/local_port.h"
#include "panel/look.h"
#include "panel/screenshots.h"
#include "panel/socket_port.h"

namespace {

// The help pages: installed beside the program's share folder, or in the source tree when the
// panel runs from its build folder.
QString HelpFolder() {
  const QString installed = QCoreApplication::applicationDirPath() + "/../share/quillmesh/help";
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
  parser.setApplicationDescription("Quillmesh administrator panel");
  parser.addHelpOption();
  const QCommandLineOption local("local",
                                 "Run the engine inside the panel on folder DIR "
                                 "(no packets reach it).",
                                 "DIR");
  const QString defaultSocket = QString::fromStdString(qm::panel::DefaultSocketPath());
  const QCommandLineOption socket("socket", "The service's control socket.", "PATH", defaultSocket);
  const QCommandLineOption shots("screenshots",
                                 "Save a picture of every window into DIR "
                                 "and end.",
                                 "DIR");
  parser.addOptions({local, socket, shots});
  parser.process(app);

  std::unique_ptr<qm::panel::EnginePort> port;
  if (parser.isSet(local)) {
    const QString folder = QDir(parser.value(local)).absolutePath();
    port = std::make_unique<qm::panel::LocalPort>(folder);
  } else {
    port = std::make_unique<qm::panel::SocketPort>(parser.value(socket));
  }
  qm::panel::PanelSetup setup;
  setup.lockFile = LockFile();
  setup.helpFolder = HelpFolder();
  qm::panel::Form1 main(*port, setup);
  if (!main.Start()) return 1;
  if (parser.isSet(shots)) return qm::panel::SaveScreenshots(main, parser.value(shots));
  return QApplication::exec();
}
