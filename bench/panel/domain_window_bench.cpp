// domain_window_bench.cpp: the domain filter window with the 61,162-name list: opening it,
// importing the list through it, and scrolling its rows, over the control socket (the panel
// reaches the engine no other way). `longest_pause_ms` is the longest time the window's event loop
// did not run during the import (how long the window stood frozen at worst).
#include <benchmark/benchmark.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QListWidget>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <memory>

#include "engine/control/quillmesh_ctrl.h"
#include "engine/source/memory_source.h"
#include "panel/domain_filter.h"
#include "panel/look.h"
#include "panel/main_window.h"
#include "panel/socket_port.h"
#include "remote/server/control_server.h"
#include "tests/common/engine_fixture.h"

namespace qm::panel {
namespace {

const QString kList = QStringLiteral(QM_TESTDATA_DIR "/domains/adult-domains.txt");

template <typename Port>
class Quiet : public Port {  // every box answered Yes/OK, every dialog with the list
 public:
  using Port::Port;
  bool Message(const QString&, EnginePort::Buttons, const QString&) override { return true; }
  QString OpenFileName(const QString&) override { return kList; }
};

// A started panel over a fresh engine, through the control socket.
struct Panel {
  Panel() {
    qm::test::ResetEngineUnits();
    folder = dir.str() + "/engine";
    QDir().mkpath(QString::fromStdString(folder));
    setup.lockFile = QString::fromStdString(dir.str() + "/panel.lock");
    ctrl = std::make_unique<CQuillmeshCtrl>(source);
    ctrl->Initialize(folder, 0);
    ControlServerOptions options;
    options.engineVersion = "1.0";
    server = std::make_unique<ControlServer>(*ctrl, options);
    server->Start(dir.str() + "/control.sock");
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(dir.str()));
    port = std::make_unique<Quiet<SocketPort>>(QString::fromStdString(dir.str() + "/control.sock"));
    main = std::make_unique<MainWindow>(*port, setup);
    main->Start();
    port->Authenticate("brisk");
  }
  ~Panel() {
    main.reset();
    port.reset();
    server.reset();
    ctrl.reset();
    qm::test::ResetEngineUnits();
  }
  DomainFilterWindow* OpenWindow() {
    main->showform();
    main->findChild<QAbstractButton*>("domainsButton")->click();
    return main->domainWindow();
  }
  qm::test::TempDir dir;
  std::string folder;
  MemorySource source;
  std::unique_ptr<CQuillmeshCtrl> ctrl;
  std::unique_ptr<ControlServer> server;
  std::unique_ptr<EnginePort> port;
  PanelSetup setup;
  std::unique_ptr<MainWindow> main;
};

// The longest time the window's event loop did not run: a timer due every millisecond
// notes when it really ran.
struct PauseWatch {
  QElapsedTimer clock;
  qint64 last = 0;
  qint64 longest = 0;
  QTimer tick;
  PauseWatch() {
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [this] { Turn(); });
  }
  void Start() {
    clock.start();
    last = 0;
    longest = 0;
    tick.start();
  }
  void Turn() {
    const qint64 now = clock.nsecsElapsed();
    longest = std::max(longest, now - last);
    last = now;
  }
};

void ImportThroughTheWindow(benchmark::State& state) {
  double longest = 0;
  int64_t count = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Panel panel;
    DomainFilterWindow* window = panel.OpenWindow();
    PauseWatch watch;
    state.ResumeTiming();
    watch.Start();
    window->Import(1);
    watch.Turn();
    state.PauseTiming();
    watch.tick.stop();
    longest = std::max(longest, watch.longest / 1e6);
    count = panel.port->getDomainListCount2(1);
    state.ResumeTiming();
  }
  state.counters["names"] = static_cast<double>(count);
  state.counters["longest_pause_ms"] = longest;
}
BENCHMARK(ImportThroughTheWindow)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opening the window (its refresh) and scrolling both its lists end to end, with the whole
// list on the engine's block list.
void OpenAndScroll(benchmark::State& state) {
  Panel panel;
  panel.port->LoadDomainsFromFile3(kList, 1);
  for (auto _ : state) {
    DomainFilterWindow* window = panel.OpenWindow();
    auto* list = window->findChild<QListWidget*>("lstBlockList");
    QScrollBar* bar = list->verticalScrollBar();
    for (int v = bar->minimum(); v <= bar->maximum(); v += std::max(1, bar->singleStep())) {
      bar->setValue(v);
      QCoreApplication::processEvents();
    }
    window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  state.counters["names"] = panel.port->getDomainListCount2(1);
}
BENCHMARK(OpenAndScroll)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qm::panel

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  qm::panel::InstallFontFallbacks();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
