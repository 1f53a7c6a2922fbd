// main_window_test.cpp: the main window's start-up, its settings controls, the tray, the single
// instance, the product's name and version.
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>

#include "panel/change_password.h"
#include "panel/domain_filter.h"
#include "panel/login.h"
#include "tests/panel/panel_fixture.h"

namespace qm::panel::test {
namespace {

TEST_F(PanelTest, StartReadsTheSettingsBackWithoutWritingThem) {
  // A second run of the panel on the same service: strength 62, file sharing blocked.
  ctrl_->ChangeSettings(62, 1);
  main_.reset();
  port_ = std::make_unique<TestPort>(Path("control.sock"));
  main_ = std::make_unique<MainWindow>(*port_, setup_);
  ASSERT_TRUE(main_->Start());
  EXPECT_EQ(Find<QSlider>(main_.get(), "strengthSlider")->value(), 62);
  EXPECT_EQ(Find<QLabel>(main_.get(), "strengthLabel")->text(), "High (62)");
  EXPECT_TRUE(Find<QCheckBox>(main_.get(), "p2pCheck")->isChecked());
  EXPECT_TRUE(port_->settingsWritten.empty());
  EXPECT_FALSE(main_->Loading());
  EXPECT_FALSE(main_->isVisible());  // in the tray
  EXPECT_TRUE(port_->boxes.empty());
}

TEST_F(PanelTest, SliderLabelsNameTheStrength) {
  auto* slider = Find<QSlider>(main_.get(), "strengthSlider");
  auto* label = Find<QLabel>(main_.get(), "strengthLabel");
  const struct {
    int value;
    const char* label;
  } cases[] = {{0, "Low (0)"},         {39, "Low (39)"},        {40, "Medium (40)"},
               {59, "Medium (59)"},    {60, "High (60)"},       {79, "High (79)"},
               {80, "Very High (80)"}, {100, "Very High (100)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    slider->setValue(c.value);
    EXPECT_EQ(label->text(), c.label);
    EXPECT_EQ(port_->GetFilterStrength(), c.value);  // written through to the engine
  }
  EXPECT_EQ(StrengthLabel(101), QString());  // above the range the label stays as it was
}

TEST_F(PanelTest, SliderAndCheckBoxWriteBothSettings) {
  auto* check = Find<QCheckBox>(main_.get(), "p2pCheck");
  check->setChecked(false);
  check->click();
  Find<QSlider>(main_.get(), "strengthSlider")->setValue(70);
  ASSERT_FALSE(port_->settingsWritten.empty());
  EXPECT_EQ(port_->settingsWritten.back(), std::make_pair(70, 1));
  check->click();
  EXPECT_EQ(port_->settingsWritten.back(), std::make_pair(70, 0));
  EXPECT_EQ(port_->GetFilterStrength(), 70);
  EXPECT_EQ(port_->GetP2PFlag(), 0);
}

// The DNS guard's boxes are read when the window opens after a login and set the engine's
// switches when clicked; a change made elsewhere shows at the next opening.
TEST_F(PanelTest, DnsGuardBoxesShowAndSetTheSwitches) {
  const struct {
    const char* box;
    const char* name;
  } switches[] = {{"encryptedDnsCheck", "encrypted-dns"}, {"safeSearchCheck", "safe-search"}};
  for (const auto& s : switches) {
    EXPECT_FALSE(Find<QCheckBox>(main_.get(), s.box)->isEnabled()) << s.box;  // not read yet
  }
  main_->loginWindow()->hide();
  main_->showform();
  for (const auto& s : switches) {
    SCOPED_TRACE(s.box);
    auto* box = Find<QCheckBox>(main_.get(), s.box);
    ASSERT_TRUE(box->isEnabled());
    EXPECT_TRUE(box->isChecked());  // on at a first start
    EXPECT_TRUE(
        box->text().startsWith(s.box[0] == 'e' ? "Stop encrypted DNS" : "Force safe search"));
    box->click();
    EXPECT_EQ(port_->GetDnsGuard(s.name), 0);
    EXPECT_FALSE(box->isChecked());
    box->click();
    EXPECT_EQ(port_->GetDnsGuard(s.name), 1);
    ASSERT_EQ(port_->SetDnsGuard(s.name, 0), 1);  // as `quillmesh ctl` would
    EXPECT_TRUE(box->isChecked());
    main_->GoToTray();
    main_->showform();
    EXPECT_FALSE(box->isChecked());
  }
  // What a block says: the same box, the same truth.
  auto* notice = Find<QCheckBox>(main_.get(), "blockNoticeCheck");
  ASSERT_TRUE(notice->isEnabled());
  EXPECT_TRUE(notice->isChecked());  // a block says so at a first start
  notice->click();
  EXPECT_EQ(port_->GetBlockNotice(), 0);
  ASSERT_EQ(port_->SetBlockNotice(1), 1);  // as `quillmesh ctl` would
  main_->GoToTray();
  main_->showform();
  EXPECT_TRUE(notice->isChecked());
  EXPECT_TRUE(port_->boxes.empty());
}

TEST_F(PanelTest, TrayDoubleClickWhileHiddenIsTheOnlyWayToTheLogin) {
  // As on a desktop with a notification area: the panel starts there, the login window closed.
  main_.reset();
  setup_.tray = true;
  main_ = std::make_unique<MainWindow>(*port_, setup_);
  ASSERT_TRUE(main_->Start());
  LoginWindow* login = main_->loginWindow();
  EXPECT_FALSE(login->isVisible());
  for (auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::Context,
                      QSystemTrayIcon::MiddleClick, QSystemTrayIcon::Unknown}) {
    main_->TrayActivated(reason);
    EXPECT_FALSE(login->isVisible()) << reason;
  }
  main_->TrayActivated(QSystemTrayIcon::DoubleClick);
  EXPECT_TRUE(login->isVisible());
  login->hide();
  main_->showform();
  main_->TrayActivated(QSystemTrayIcon::DoubleClick);
  EXPECT_FALSE(login->isVisible());

  EXPECT_TRUE(main_->TrayIconShown());
  Click(main_.get(), "trayButton");
  EXPECT_FALSE(main_->isVisible());
  EXPECT_TRUE(main_->TrayIconShown());
  Click(main_.get(), "exitButton");
  EXPECT_FALSE(main_->TrayIconShown());
}

TEST_F(PanelTest, HelpButtonsOpenShippedPages) {
  setup_.helpFolder = QStringLiteral(QM_PANEL_HELP_SOURCE);
  MainWindow main(*port_, setup_);
  Click(&main, "helpButton");
  main.DisplayHelp("URL Log.html");
  main.DisplayHelp("Domain Filtering.html");
  ASSERT_EQ(port_->pages.size(), 3u);
  EXPECT_EQ(port_->pages[0], setup_.helpFolder + "/Settings.html");
  for (const QString& page : port_->pages) {
    QFile file(page);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << page.toStdString();
    const QByteArray text = file.readAll();
    EXPECT_TRUE(text.contains("<h1>")) << page.toStdString();
    EXPECT_GT(text.size(), 1500) << page.toStdString();
  }
  // Every page's links lead to pages that are shipped.
  const QDir help(setup_.helpFolder);
  const QStringList pages = help.entryList({"*.html"});
  EXPECT_GE(pages.size(), 5);
  const QRegularExpression link("href=\"([^\"#:]+)\"");
  for (const QString& page : pages) {
    QFile file(help.filePath(page));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    for (auto m = link.globalMatch(text); m.hasNext();) {
      const QString target = m.next().captured(1);
      EXPECT_TRUE(QFile::exists(help.filePath(target)))
          << page.toStdString() << " -> " << target.toStdString();
    }
  }
}

// Every window and box carries the one product name, and the main window the package's version
// as the build gives it (no edition, no other product's name).
TEST_F(PanelTest, OneProductNameAndThePackagesVersion) {
  const QString version = Find<QLabel>(main_.get(), "versionLabel")->text();
  EXPECT_EQ(version, QString("Version ") + QM_VERSION);
  EXPECT_TRUE(QRegularExpression("^Version \\d+\\.\\d+\\.\\d+$").match(version).hasMatch())
      << version.toStdString();
  EXPECT_EQ(QString(kAppTitle), "Quillmesh");
  std::vector<QString> titles = {main_->windowTitle(), main_->loginWindow()->windowTitle(),
                                 main_->passwordWindow()->windowTitle()};
  main_->loginWindow()->hide();
  main_->showform();
  Click(main_.get(), "domainsButton");
  ASSERT_NE(main_->domainWindow(), nullptr);
  titles.push_back(main_->domainWindow()->windowTitle());
  for (const QString& title : titles) {
    SCOPED_TRACE(title.toStdString());
    EXPECT_TRUE(title.startsWith("Quillmesh "));
    for (const char* other : {"Windows", "Pro ", "Professional", "Pornography"}) {
      EXPECT_FALSE(title.contains(other));
    }
  }
}

// Without a notification area the panel's windows stay on the screen: the login window comes up
// at start, and closing it (before a login) or the main window ends the panel. With one, closing
// the main window puts the panel back in the tray.
TEST_F(PanelTest, WithoutATrayTheWindowsStayAndClosingQuits) {
  ASSERT_FALSE(main_->HasTray());  // the offscreen platform has none
  QSignalSpy quit(main_.get(), &MainWindow::quitRequested);
  LoginWindow* login = main_->loginWindow();
  ASSERT_TRUE(login->isVisible());
  login->close();
  EXPECT_EQ(quit.count(), 1);

  login->Open();
  auto* password = login->findChild<QLineEdit*>("passwordEdit");
  QTest::keyClicks(password, "brisk");
  QTest::keyClick(password, Qt::Key_Return);
  ASSERT_TRUE(main_->isVisible());
  EXPECT_FALSE(
      Find<QWidget>(main_.get(), "trayButton")->isVisibleTo(main_.get()));  // no tray to go to
  main_->close();
  EXPECT_EQ(quit.count(), 2);

  setup_.tray = true;
  setup_.lockFile = Path("tray.lock");
  MainWindow inTray(*port_, setup_);
  QSignalSpy trayQuit(&inTray, &MainWindow::quitRequested);
  ASSERT_TRUE(inTray.Start());
  EXPECT_FALSE(inTray.isVisible());
  EXPECT_FALSE(inTray.loginWindow()->isVisible());
  inTray.showform();
  inTray.close();
  EXPECT_FALSE(inTray.isVisible());
  EXPECT_TRUE(inTray.TrayIconShown());
  inTray.loginWindow()->Dismiss();
  EXPECT_EQ(trayQuit.count(), 0);
  EXPECT_TRUE(port_->boxes.empty());
}

// A second start brings the first panel's window forward: the login window when it was put
// away, the main window when it is open; the second ends without a box.
TEST_F(PanelTest, SecondStartBringsTheFirstForward) {
  LoginWindow* login = main_->loginWindow();
  login->hide();
  {
    MainWindow second(*port_, setup_);
    EXPECT_FALSE(second.Start());
  }
  EXPECT_TRUE(QTest::qWaitFor([&] { return login->isVisible(); }, 5000));
  login->hide();
  main_->showform();
  main_->showMinimized();
  {
    MainWindow second(*port_, setup_);
    EXPECT_FALSE(second.Start());
  }
  EXPECT_TRUE(QTest::qWaitFor([&] { return !main_->isMinimized(); }, 5000));
  EXPECT_FALSE(login->isVisible());
  EXPECT_TRUE(port_->boxes.empty());
}

TEST_F(PanelTest, SecondInstanceIsRefusedAndTheFirstGoesOn) {
  // The first panel is a real process holding the lock; this window is the second start.
  main_.reset();
  QProcess first;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("XDG_RUNTIME_DIR", Path("runtime"));
  QDir().mkpath(Path("runtime"));
  QFile::setPermissions(Path("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  first.setProcessEnvironment(env);
  first.start(QM_PANEL_PROGRAM, {"--socket", Path("control.sock")});
  ASSERT_TRUE(first.waitForStarted());
  const QString lock = Path("runtime") + "/quillmesh-panel.lock";
  QDeadlineTimer until(10000);
  while (!QFile::exists(lock) && !until.hasExpired()) QTest::qWait(50);
  ASSERT_TRUE(QFile::exists(lock));

  setup_.lockFile = lock;
  MainWindow second(*port_, setup_);
  EXPECT_FALSE(second.Start());
  EXPECT_TRUE(port_->boxes.empty());  // no box: the first one is called forward instead
  QTest::qWait(200);
  EXPECT_EQ(first.state(), QProcess::Running);
  first.kill();
  first.waitForFinished();
}

}  // namespace
}  // namespace qm::panel::test
