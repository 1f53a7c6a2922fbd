// screenshots.cpp: every window, saved as a picture.
#include "panel/screenshots.h"

#include <QAbstractButton>
#include <QAction>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QSlider>
#include <QStringList>
#include <QTableWidget>
#include <QTextStream>
#include <QWidget>
#include <cstdio>

#include "panel/blocks_window.h"
#include "panel/change_password.h"
#include "panel/dashboard_window.h"
#include "panel/domain_filter.h"
#include "panel/log_window.h"
#include "panel/login.h"
#include "panel/main_window.h"

namespace qm::panel {
namespace {

// Drives a started panel through its windows and saves each one as a PNG in a folder. Save first
// runs Settle, which spins the event loop for a quarter second so pending layouts and paints land
// before the grab. Click presses a child button by object name and does nothing when none is
// found. SaveScreenshots visits the windows in a fixed order: login, main, history, log, password,
// domain filter with categories and a message box, dashboard, and blocks. A failed save, and most
// missing windows, clear ok, which decides the 0 or 1 result.
void Settle() {
  QDeadlineTimer until(250);
  while (!until.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

bool Save(QWidget* window, const QString& folder, const QString& name) {
  Settle();
  const QString path = folder + "/" + name + ".png";
  const bool saved = window->grab().save(path);
  // Each picture prints one line on stderr, "saved" or "FAILED" followed by the path, so a run's
  // output shows which ones failed.
  std::fprintf(stderr, "%s %s\n", saved ? "saved" : "FAILED", qPrintable(path));
  return saved;
}

void Click(QWidget* window, const char* button) {
  if (auto* b = window->findChild<QAbstractButton*>(button)) b->click();
}

}  // namespace

int SaveScreenshots(MainWindow& main, const QString& folder) {
  QDir().mkpath(folder);
  bool ok = true;
  // An unset variable gives a null array, and the login step below then falls back to the built-in
  // password.
  const QByteArray password = qgetenv("QM_PANEL_PASSWORD");
  LoginWindow* login = main.loginWindow();
  login->Open();
  // The first picture shows the field with some text in it; the real password is put in only
  // afterwards.
  login->findChild<QLineEdit*>("passwordEdit")->setText("secret");
  ok &= Save(login, folder, "login");
  login->findChild<QLineEdit*>("passwordEdit")->setText(password.isNull() ? "brisk" : password);
  login->LogIn();
  // A failed login leaves the main window hidden, which counts as a failure.
  ok &= main.isVisible();
  ok &= Save(&main, folder, "main_window");
  // The status line and its history with a message the service sends on its own.
  main.ServiceNews(
      "Subscribed lists: 1200 entries read, 8 public suffixes and 1 invalid names refused");
  ok &= Save(&main, folder, "main_window_news");
  main.OpenHistory();
  if (auto* history = main.findChild<QWidget*>("historyWindow")) {
    ok &= Save(history, folder, "history");
    history->hide();
  } else {
    ok = false;
  }

  Click(&main, "logButton");
  LogWindow* log = main.logWindow();
  if (log != nullptr) {
    log->showNormal();
    log->resize(900, 560);
    auto* from = log->findChild<QWidget*>("akDate1");
    ok &= Save(log, folder, "log_start");
    // The start date moves a week back through its "date" property, after the first log picture,
    // so the viewed log spans seven days.
    if (from != nullptr) from->setProperty("date", QDate::currentDate().addDays(-7));
    log->View();
    ok &= Save(log, folder, "log");
    log->Next();
    log->Next();
    ok &= Save(log, folder, "log_last_page");
    log->resize(10, 10);  // held at the layout's least size
    ok &= Save(log, folder, "log_smallest");
    log->close();
  }

  Click(&main, "passwordButton");
  ok &= Save(main.passwordWindow(), folder, "password");
  // Cancel closes the password window before the domain filter opens.
  main.passwordWindow()->Cancel();

  Click(&main, "domainsButton");
  if (DomainFilterWindow* domains = main.domainWindow()) {
    ok &= Save(domains, folder, "domain_filter");
    // The categories frame is opened through its menu action; without that action the frame is
    // still looked for, and its absence fails the run.
    if (auto* item = domains->findChild<QAction*>("mnuCategories")) item->trigger();
    if (auto* categories = domains->findChild<QWidget*>("frmCategories")) {
      categories->resize(900, 420);
      ok &= Save(categories, folder, "categories");
      categories->close();
    } else {
      ok = false;
    }
    auto box = MakeMessageBox(
        "Current Default action is ALLOW. Change to BLOCK?\r\n"
        "ALLOW: Domains not in any list are allowed\r\n"
        "BLOCK: Domains not in any list are blocked",
        EnginePort::Buttons::OkCancel, kAppTitle);
    // show rather than exec, so the box does not block and can be grabbed like any window.
    box->show();
    ok &= Save(box.get(), folder, "message_default_action");
  } else {
    ok = false;
  }

  main.OpenDashboard();
  if (DashboardWindow* dashboard = main.dashboardWindow()) {
    ok &= Save(dashboard, folder, "dashboard");
    dashboard->close();
  } else {
    ok = false;
  }
  main.OpenBlocks();
  if (BlocksWindow* blocks = main.blocksWindow()) {
    ok &= Save(blocks, folder, "blocks");
    blocks->findChild<QLineEdit*>("txtName")->setText("example.com");
    blocks->Search();
    // Selecting the first result row makes the picture show a selection.
    if (auto* table = blocks->findChild<QTableWidget*>("lstBlocks")) table->selectRow(0);
    ok &= Save(blocks, folder, "blocks_searched");
    blocks->close();
  } else {
    ok = false;
  }
  return ok ? 0 : 1;
}

}  // namespace qm::panel
