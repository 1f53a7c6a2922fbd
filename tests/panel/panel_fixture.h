// panel_fixture.h: the panel's windows over a real service on a fresh workspace, reached through
// the control socket as the installed panel reaches it, with the message boxes and file dialogs
// answered by the test.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QString>
#include <QTest>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine/control/quillmesh_ctrl.h"
#include "engine/source/memory_source.h"
#include "panel/login.h"
#include "panel/main_window.h"
#include "panel/socket_port.h"
#include "remote/server/control_server.h"
#include "tests/common/engine_fixture.h"
#include "tests/common/test_workspace.h"

// Failure messages show Qt text as text.
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}

namespace qm::panel::test {

// A real port with the desktop answered: every box is recorded and answered from `answers`
// (Yes/OK when it is empty), every file dialog from `files` (cancelled when empty).
template <typename Port>
class Answered : public Port {
 public:
  using Port::Port;
  using Buttons = EnginePort::Buttons;
  struct Box {
    QString text;
    Buttons buttons;
    QString caption;
  };
  std::vector<Box> boxes;
  std::deque<bool> answers;
  std::deque<QString> files;
  std::vector<QString> filters;
  std::vector<QString> pages;
  std::vector<std::pair<int, int>> settingsWritten;

  bool Message(const QString& text, Buttons buttons, const QString& caption) override {
    boxes.push_back({text, buttons, caption});
    if (answers.empty()) return true;
    const bool answer = answers.front();
    answers.pop_front();
    return answer;
  }
  QString OpenFileName(const QString& filter) override { return NextFile(filter); }
  QString SaveFileName(const QString& filter) override { return NextFile(filter); }
  void OpenPage(const QString& path) override { pages.push_back(path); }
  int Call(OperationId id, std::span<const DispatchValue> args, DispatchValue* result) override {
    if (id == OperationId::kChangeSettings && args.size() == 2) {
      settingsWritten.emplace_back(args[0].number, args[1].number);
    }
    return Port::Call(id, args, result);
  }
  std::vector<QString> Texts() const {
    std::vector<QString> texts;
    for (const Box& b : boxes) texts.push_back(b.text);
    return texts;
  }

 private:
  QString NextFile(const QString& filter) {
    filters.push_back(filter);
    if (files.empty()) return {};
    QString file = files.front();
    files.pop_front();
    return file;
  }
};

using TestPort = Answered<SocketPort>;

// The service, served from this process by the service's server over an engine on the memory
// source (the same server `quillmesh run` uses), and the panel's main window over the control
// socket, not started yet. The service can be stopped and started again under the open panel; it
// keeps its password and settings in its workspace meanwhile.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartService();
    qputenv("XDG_RUNTIME_DIR", Path("run").toUtf8());
    QDir().mkpath(Path("run"));
    QFile::setPermissions(Path("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    port_ = std::make_unique<TestPort>(Path("control.sock"));
    setup_.lockFile = Path("panel.lock");
    main_ = std::make_unique<MainWindow>(*port_, setup_);
  }
  void TearDown() override {
    main_.reset();
    port_.reset();
    server_.reset();
    ctrl_.reset();
    qm::test::ResetEngineUnits();
    qunsetenv("XDG_RUNTIME_DIR");
  }
  QString Path(const char* name) const { return QString::fromStdString(dir_.str()) + "/" + name; }
  template <typename T>
  static T* Find(QWidget* window, const char* name) {
    T* found = window->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  static void Click(QWidget* window, const char* button) {
    if (auto* b = Find<QAbstractButton>(window, button)) b->click();
  }
  // The service on its workspace, which keeps the password and settings across restarts.
  void StartService() {
    qm::test::ResetEngineUnits();
    ctrl_ = std::make_unique<CQuillmeshCtrl>(source_);
    QDir().mkpath(Path("service"));
    ctrl_->Initialize(dir_.str() + "/service", 0);
    ControlServerOptions options;
    options.engineVersion = "1.0";
    server_ = std::make_unique<ControlServer>(*ctrl_, options);
    ASSERT_EQ(server_->Start(Path("control.sock").toStdString()), 1);
  }
  void StopService() {
    server_.reset();
    ctrl_.reset();
  }
  void LogIn() {
    ASSERT_TRUE(main_->Start());
    auto* password = main_->loginWindow()->findChild<QLineEdit*>("passwordEdit");
    QTest::keyClicks(password, "brisk");
    QTest::keyClick(password, Qt::Key_Return);
    ASSERT_TRUE(main_->isVisible());
  }
  // `quillmesh ctl` on this service's socket, logged in with the first password; its exit code.
  int Ctl(const QStringList& operation) {
    const QString passwordFile = Path("ctl.password");
    QFile file(passwordFile);
    if (!file.exists() && file.open(QIODevice::WriteOnly)) file.write("brisk\n");
    file.close();
    QProcess ctl;
    ctl.start(QM_QUILLMESH_PROGRAM, QStringList{"ctl", "--socket", Path("control.sock"),
                                                "--password-file", passwordFile} +
                                        operation);
    if (!ctl.waitForFinished(20000)) return -1;
    ctlOutput_ = ctl.readAllStandardOutput() + ctl.readAllStandardError();
    return ctl.exitStatus() == QProcess::NormalExit ? ctl.exitCode() : -1;
  }
  QString Connection() { return main_->findChild<QLabel*>("connectionLabel")->text().trimmed(); }

  QByteArray ctlOutput_;
  qm::test::TempDir dir_;
  MemorySource source_;
  std::unique_ptr<CQuillmeshCtrl> ctrl_;
  std::unique_ptr<ControlServer> server_;
  std::unique_ptr<TestPort> port_;
  PanelSetup setup_;
  std::unique_ptr<MainWindow> main_;
};

// The same, with the panel started and logged in to the service (the main window hidden: this
// platform has no tray, so the login window is open).
class PanelTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ASSERT_TRUE(main_->Start());
    ASSERT_EQ(port_->Authenticate("brisk"), 1);
  }
};

}  // namespace qm::panel::test
