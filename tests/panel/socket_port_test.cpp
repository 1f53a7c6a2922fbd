// socket_port_test.cpp: the windows over the real control socket, served from this process by
// the service's server over an engine on the memory source.
#include "panel/socket_port.h"

#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSlider>
#include <QTest>
#include <QTextBrowser>
#include <functional>

#include "engine/control/quillmesh_ctrl.h"
#include "engine/records/dns_switches.h"
#include "engine/source/memory_source.h"
#include "panel/change_password.h"
#include "panel/domain_filter.h"
#include "panel/local_service.h"
#include "panel/log_window.h"
#include "panel/login.h"
#include "tests/panel/panel_fixture.h"

namespace qm::panel::test {
namespace {

TEST_F(ServiceTest, LoginImportAndLogPageThroughTheService) {
  ASSERT_TRUE(main_->Start());
  EXPECT_TRUE(port_->boxes.empty());
  LoginWindow* login = main_->loginWindow();
  auto* password = login->findChild<QLineEdit*>("passwordEdit");
  QTest::keyClicks(password, "brisk");
  QTest::keyClick(password, Qt::Key_Return);
  ASSERT_TRUE(main_->isVisible());

  // An import: the service reads the file through the descriptor this panel opened, and the
  // count events come back to the window's heading.
  const QString list = Path("block.txt");
  {
    QFile file(list);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    for (int i = 0; i < 200; ++i) file.write(QString("site%1.example\r\n").arg(i).toUtf8());
  }
  main_->findChild<QAbstractButton*>("domainsButton")->click();
  DomainFilterWindow* domains = main_->domainWindow();
  ASSERT_NE(domains, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(domains));  // drawn on the screen, as the user sees it
  std::vector<QString> headings;
  struct HeadingWatch : QObject {
    std::vector<QString>* seen;
    bool eventFilter(QObject* object, QEvent* event) override {
      if (event->type() == QEvent::Paint) seen->push_back(static_cast<QLabel*>(object)->text());
      return false;
    }
  } watch;
  watch.seen = &headings;
  auto* heading = domains->findChild<QLabel*>("lblBlockList");
  heading->installEventFilter(&watch);
  port_->files = {list};
  domains->Import(1);
  heading->removeEventFilter(&watch);
  EXPECT_EQ(port_->boxes.back().text, "Loaded 200 domains from file " + list);
  // One count every 16 lines, each painted.
  const auto painted = [&](const char* text) {
    return std::find(headings.begin(), headings.end(), QString(text)) - headings.begin();
  };
  EXPECT_LT(painted("Block List (1)"), painted("Block List (17)"));
  EXPECT_LT(painted("Block List (17)"), painted("Block List (193)"));
  EXPECT_LT(painted("Block List (193)"), static_cast<std::ptrdiff_t>(headings.size()));
  EXPECT_EQ(heading->text(), "Block List (200)");
  EXPECT_EQ(domains->findChild<QListWidget*>("lstBlockList")->count(), 128);
  domains->close();

  // A log page, written by the service into the panel's own folder.
  {
    const EngineGuard guard(EngineLock());
    const uint8_t address[4] = {10, 0, 0, 7};
    for (int i = 0; i < 3; ++i) {
      const std::string url = "http://logged" + std::to_string(i) + ".example/";
      LogUrl(url.c_str(), static_cast<int>(url.size()), 0, address);
    }
  }
  main_->findChild<QAbstractButton*>("logButton")->click();
  LogWindow* log = main_->logWindow();
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->ShownPage(), Path("run") + "/quillmesh-panel/url_file_home.html");
  EXPECT_TRUE(QFile::exists(log->ShownPage()));
  log->View();
  EXPECT_EQ(log->LastPageResult(), 0);
  EXPECT_EQ(log->ShownPage(), Path("run") + "/quillmesh-panel/temp.html");
  EXPECT_EQ(log->findChild<QTextBrowser*>("reportView")->toPlainText().count("http://logged"), 3);
}

TEST_F(ServiceTest, WrongOldPasswordDoesNotLogThePanelOut) {
  ASSERT_TRUE(main_->Start());
  EXPECT_EQ(port_->Authenticate("brisk"), 1);
  main_->loginWindow()->hide();
  main_->showform();
  main_->findChild<QAbstractButton*>("passwordButton")->click();
  QWidget* window = main_->passwordWindow();
  QTest::keyClicks(window->findChild<QLineEdit*>("OldPassword"), "wrong");
  QTest::keyClick(window->findChild<QLineEdit*>("Repeat"), Qt::Key_Return);
  EXPECT_EQ(port_->boxes.back().text, "Incorrect Old Password");
  window->findChild<QAbstractButton*>("cancelButton")->click();
  main_->findChild<QSlider*>("strengthSlider")->setValue(33);
  EXPECT_EQ(ctrl_->GetFilterStrength(), 33);  // the change reached the engine
}

TEST_F(ServiceTest, NoServiceSaysHowToStartItAndEnds) {
  server_.reset();
  EXPECT_FALSE(main_->Start());
  ASSERT_EQ(port_->boxes.size(), 1u);
  EXPECT_TRUE(port_->boxes[0].text.contains("sudo systemctl start quillmesh"))
      << port_->boxes[0].text.toStdString();
}

// The service restarts under a logged-in panel: while it is away every change is reported as not
// done (none claims success) and the window says it is not connected; once it is back the panel
// connects and logs in again by itself, and the same changes reach the new service.
TEST_F(ServiceTest, ReconnectsAfterTheServiceRestartsAndNeverClaimsAFailedCall) {
  LogIn();
  EXPECT_EQ(Connection(), "Connected to the service");
  main_->findChild<QAbstractButton*>("domainsButton")->click();
  DomainFilterWindow* domains = main_->domainWindow();
  ASSERT_NE(domains, nullptr);
  StopService();

  const QString csv = Path("log.csv");
  const struct {
    const char* what;
    std::function<void()> act;
    const char* notDone;
  } actions[] = {
      {"slider", [&] { main_->findChild<QSlider*>("strengthSlider")->setValue(61); },
       "The change of the filter settings was not done: "},
      {"add",
       [&] {
         QTest::keyClicks(domains->findChild<QLineEdit*>("Domain"), "lost.example");
         domains->Add();
       },
       "Adding 'lost.example' was not done: "},
      {"password",
       [&] {
         QWidget* window = main_->passwordWindow();
         for (const char* box : {"OldPassword", "NewPassword", "Repeat"}) {
           window->findChild<QLineEdit*>(box)->setText(box[0] == 'O' ? "brisk" : "newer");
         }
         static_cast<ChangePasswordWindow*>(window)->Change();
       },
       "The change of the password was not done: "},
      {"export",
       [&] {
         main_->findChild<QAbstractButton*>("logButton")->click();
         port_->files = {csv};
         main_->logWindow()->ExportCsv();
       },
       "Saving the URL log was not done: "},
  };
  for (const auto& a : actions) {
    SCOPED_TRACE(a.what);
    port_->boxes.clear();
    a.act();
    ASSERT_EQ(port_->boxes.size(), 1u);
    EXPECT_TRUE(port_->boxes[0].text.startsWith(a.notDone)) << port_->boxes[0].text.toStdString();
    EXPECT_TRUE(port_->boxes[0].text.contains("does not answer at " + Path("control.sock")));
    EXPECT_EQ(Connection(), "Not connected to the service: retrying");
  }
  domains->RefreshLists();
  EXPECT_EQ(domains->findChild<QLabel*>("lblBlockList")->text(), "Block List (not known)");
  EXPECT_FALSE(QFile::exists(csv) && QFile(csv).size() > 0);

  StartService();
  // The panel notices by itself within its two-second round.
  EXPECT_TRUE(QTest::qWaitFor([&] { return Connection() == "Connected to the service"; }, 10000));
  port_->boxes.clear();
  main_->findChild<QSlider*>("strengthSlider")->setValue(62);
  EXPECT_EQ(ctrl_->GetFilterStrength(), 62);
  domains->findChild<QLineEdit*>("Domain")->clear();
  QTest::keyClicks(domains->findChild<QLineEdit*>("Domain"), "kept.example");
  domains->Add();
  EXPECT_EQ(ctrl_->getDomainListCount2(1), 1);
  EXPECT_EQ(domains->findChild<QLabel*>("lblBlockList")->text(), "Block List (1)");
  port_->files = {csv};
  main_->logWindow()->ExportCsv();
  EXPECT_EQ(port_->boxes.back().text, "URL Log saved to " + csv);
  EXPECT_TRUE(QFile::exists(csv));

  // A valid new password is taken, and the panel keeps the new one for the next restart.
  ChangePasswordWindow* password = main_->passwordWindow();
  for (const char* box : {"OldPassword", "NewPassword", "Repeat"}) {
    password->findChild<QLineEdit*>(box)->setText(box[0] == 'O' ? "brisk" : "newer");
  }
  password->Change();
  EXPECT_EQ(port_->boxes.back().text, "Password successfully changed");
  StopService();
  StartService();
  main_->findChild<QSlider*>("strengthSlider")->setValue(63);  // the call itself connects again
  EXPECT_EQ(ctrl_->GetFilterStrength(), 63);
  EXPECT_EQ(Connection(), "Connected to the service");
}

// The DNS guard's boxes over the socket: read after the login, a click changes the service's
// switch (kept in its settings across a restart); a click the service does not take is reported
// as not done and the box shows the switch as it still is.
TEST_F(ServiceTest, DnsGuardBoxesSetTheServicesSwitchesAndShowAFailedChange) {
  const auto serviceSwitch = [](const char* name) {
    const EngineGuard guard(EngineLock());
    return GetDnsGuard(name);
  };
  LogIn();
  auto* encrypted = main_->findChild<QCheckBox*>("encryptedDnsCheck");
  auto* safe = main_->findChild<QCheckBox*>("safeSearchCheck");
  ASSERT_NE(encrypted, nullptr);
  ASSERT_NE(safe, nullptr);
  ASSERT_TRUE(safe->isEnabled());
  EXPECT_TRUE(safe->isChecked());
  safe->click();
  EXPECT_EQ(serviceSwitch("safe-search"), 0);
  EXPECT_EQ(serviceSwitch("encrypted-dns"), 1);
  EXPECT_TRUE(port_->boxes.empty());

  StopService();
  encrypted->click();
  ASSERT_EQ(port_->boxes.size(), 1u);
  EXPECT_TRUE(port_->boxes[0].text.startsWith(
      "Turning off the stop of encrypted DNS was not done: the Quillmesh service does not answer"))
      << port_->boxes[0].text.toStdString();
  EXPECT_TRUE(encrypted->isChecked());  // put back: the switch is still on

  StartService();
  EXPECT_TRUE(QTest::qWaitFor([&] { return Connection() == "Connected to the service"; }, 10000));
  EXPECT_EQ(serviceSwitch("encrypted-dns"), 1);
  EXPECT_EQ(serviceSwitch("safe-search"), 0);  // the restarted service read it from its settings
  safe->setChecked(true);                      // whatever the box shows, opening reads the service
  main_->GoToTray();
  main_->showform();
  EXPECT_TRUE(encrypted->isChecked());
  EXPECT_FALSE(safe->isChecked());
  port_->boxes.clear();
  encrypted->click();
  EXPECT_EQ(serviceSwitch("encrypted-dns"), 0);
  EXPECT_TRUE(port_->boxes.empty());
}

// Each way the socket cannot be reached has its own advice; a user without the right is not told
// that the service is not running.
TEST(ConnectFailureText, SaysWhatToDoForEachFailure) {
  const QString path = "/run/quillmesh/control.sock";
  const struct {
    int connected;
    const char* says;
    const char* never;
  } cases[] = {
      {kConnectNoService, "sudo systemctl start quillmesh", "usermod"},
      {kConnectNoAccess, "sudo usermod -aG quillmesh $USER", "not running"},
      {kConnectRefused, "refused this panel: busy", "not running"},
      {kConnectProtocol, "sudo systemctl restart quillmesh", "not running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connected);
    const QString text = ConnectFailureText(c.connected, path, "busy");
    EXPECT_TRUE(text.contains(c.says)) << text.toStdString();
    EXPECT_FALSE(text.contains(c.never)) << text.toStdString();
  }
}

// --local: a `quillmesh` that cannot be found, or that ends before its socket answers (here
// `quillmesh run` refused by its own argument check), is said with what it wrote.
TEST(LocalService, AChildThatDoesNotServeIsSaidWithItsWords) {
  qm::test::TempDir dir;
  const QString folder = QString::fromStdString(dir.str()) + "/local";
  LocalService missing(QString(), folder);
  EXPECT_FALSE(missing.Start(2000));
  EXPECT_TRUE(missing.Failure().contains("the quillmesh command was not found"))
      << missing.Failure().toStdString();

  QFile script(QString::fromStdString(dir.str()) + "/quillmesh");
  ASSERT_TRUE(script.open(QIODevice::WriteOnly));
  script.write("#!/bin/sh\necho \"quillmesh: the netfilter queue cannot be had\" >&2\nexit 1\n");
  script.close();
  script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  EXPECT_EQ(FindServiceProgram(QString::fromStdString(dir.str())), script.fileName());
  LocalService ends(script.fileName(), folder);
  EXPECT_FALSE(ends.Start(5000));
  EXPECT_TRUE(ends.Failure().contains("the netfilter queue cannot be had"))
      << ends.Failure().toStdString();
  EXPECT_EQ(ends.SocketPath(), folder + "/control.sock");
}

}  // namespace
}  // namespace qm::panel::test
