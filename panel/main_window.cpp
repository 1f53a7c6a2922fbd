// main_window.cpp: the main window, its start-up and the tray.
#include "panel/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>
#include <cstdio>

#include "panel/blocks_window.h"
#include "panel/categories_window.h"
#include "panel/change_password.h"
#include "panel/dashboard_window.h"
#include "panel/domain_filter.h"
#include "panel/log_window.h"
#include "panel/login.h"
#include "panel/look.h"

namespace qm::panel {
namespace {

// The DNS guard's switches as the main window shows them, in its settings card under the
// peer-to-peer switch.
struct DnsSwitchRow {
  const char* name;  // the engine's name of the switch
  const char* object;
  const char* text;
  const char* tip;
  const char* title;  // in "Turning on TITLE was not done: ..."
};
constexpr DnsSwitchRow kDnsSwitches[] = {
    {"encrypted-dns", "encryptedDnsCheck",
     QT_TRANSLATE_NOOP("qm::panel::MainWindow", "Stop encrypted DNS (DNS over HTTPS, TLS, QUIC)"),
     QT_TRANSLATE_NOOP("qm::panel::MainWindow",
                       "Browsers and apps then look names up where the filter sees them"),
     QT_TRANSLATE_NOOP("qm::panel::MainWindow", "the stop of encrypted DNS")},
    {"safe-search", "safeSearchCheck",
     QT_TRANSLATE_NOOP("qm::panel::MainWindow",
                       "Force safe search on Google, Bing, DuckDuckGo and YouTube"),
     QT_TRANSLATE_NOOP("qm::panel::MainWindow",
                       "Searches are answered by the providers' safe hosts"),
     QT_TRANSLATE_NOOP("qm::panel::MainWindow", "safe search")}};

QString Tr(const char* text) { return QCoreApplication::translate("qm::panel::MainWindow", text); }

// The window's header: the product's mark and name on the panel's orange, and room on the right
// (the connection's state).
QWidget* MakeHeader(QWidget* parent, QLabel* right) {
  auto* header = new QFrame(parent);
  header->setObjectName("header");
  header->setStyleSheet(
      "#header { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #E0861C, "
      "stop:1 #FCBA5A); } #header QLabel { color: white; }");
  auto* mark = new QLabel(header);
  mark->setPixmap(QIcon(ImagePath("quillmesh")).pixmap(48, 48));
  auto* name = new QLabel(QStringLiteral("Quillmesh"), header);
  QFont big = name->font();
  big.setPointSizeF(big.pointSizeF() * 1.8);
  big.setBold(true);
  name->setFont(big);
  auto* subtitle = new QLabel(Tr("Web content filter: control panel"), header);
  auto* names = new QVBoxLayout;
  names->setSpacing(0);
  names->addWidget(name);
  names->addWidget(subtitle);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(16, 10, 16, 10);
  row->addWidget(mark);
  row->addLayout(names);
  row->addStretch(1);
  row->addWidget(right, 0, Qt::AlignBottom);
  return header;
}

}  // namespace

QString StrengthLabel(int value) {
  if (value < 0 || value > 100) return {};
  const char* level = value < 40   ? QT_TRANSLATE_NOOP("qm::panel::MainWindow", "Low (%1)")
                      : value < 60 ? QT_TRANSLATE_NOOP("qm::panel::MainWindow", "Medium (%1)")
                      : value < 80 ? QT_TRANSLATE_NOOP("qm::panel::MainWindow", "High (%1)")
                                   : QT_TRANSLATE_NOOP("qm::panel::MainWindow", "Very High (%1)");
  return Tr(level).arg(value);
}

MainWindow::MainWindow(EnginePort& engine, const PanelSetup& setup, QWidget* parent)
    : QWidget(parent, Qt::Window), engine_(engine), setup_(setup) {
  setObjectName("mainWindow");
  setWindowTitle(tr("Quillmesh Control Panel"));
  setWindowIcon(QIcon(ImagePath("quillmesh")));

  connection_ = new QLabel(this);
  connection_->setObjectName("connectionLabel");
  connection_->setMargin(2);
  QFont bold = connection_->font();
  bold.setBold(true);
  connection_->setFont(bold);
  ConnectionChanged(true);

  // The settings card.
  auto* settings = new QGroupBox(tr("Filter settings"), this);
  settings->setObjectName("settingsBox");
  auto* strengthCaption = new QLabel(tr("Filter &strength:"), settings);
  slider_ = new QSlider(Qt::Horizontal, settings);
  slider_->setObjectName("strengthSlider");
  slider_->setRange(0, 100);
  slider_->setSingleStep(1);
  slider_->setPageStep(10);
  slider_->setTickPosition(QSlider::TicksBelow);
  slider_->setTickInterval(10);
  slider_->setToolTip(tr("How strictly pages are judged by their words: higher blocks more"));
  strengthCaption->setBuddy(slider_);
  filterType_ = new QLabel(settings);
  filterType_->setObjectName("strengthLabel");
  filterType_->setAlignment(Qt::AlignCenter);
  filterType_->setMinimumWidth(filterType_->fontMetrics().horizontalAdvance(StrengthLabel(100)) +
                               16);
  filterType_->setStyleSheet(
      "QLabel { background: #FCBA5A; color: #3A2000; border-radius: 3px; "
      "padding: 2px 6px; font-weight: bold; }");
  check_ = new QCheckBox(tr("Block &peer-to-peer file sharing"), settings);
  check_->setObjectName("p2pCheck");
  auto* settingsGrid = new QGridLayout(settings);
  settingsGrid->addWidget(strengthCaption, 0, 0);
  settingsGrid->addWidget(slider_, 0, 1);
  settingsGrid->addWidget(filterType_, 0, 2);
  settingsGrid->addWidget(check_, 1, 0, 1, 3);
  QCheckBox** dnsBoxes[] = {&encryptedDns_, &safeSearch_};
  for (int i = 0; i < 2; ++i) {
    const DnsSwitchRow& row = kDnsSwitches[i];
    auto* box = new QCheckBox(Tr(row.text), settings);
    box->setObjectName(row.object);
    box->setToolTip(Tr(row.tip));
    box->setEnabled(false);  // until the engine has answered for it
    // clicked, not toggled: only the administrator's change is sent, never a read.
    connect(box, &QCheckBox::clicked, this, [this, i](bool on) { SwitchDnsGuard(i, on); });
    settingsGrid->addWidget(box, 2 + i, 0, 1, 3);
    *dnsBoxes[i] = box;
  }
  blockNotice_ =
      new QCheckBox(tr("Show a block page or an error at once when a site is blocked"), settings);
  blockNotice_->setObjectName("blockNoticeCheck");
  blockNotice_->setToolTip(
      tr("Off: blocked sites are silently dropped, and browsers wait until they give up"));
  blockNotice_->setEnabled(false);  // until the engine has answered for it
  connect(blockNotice_, &QCheckBox::clicked, this, &MainWindow::SwitchBlockNotice);
  settingsGrid->addWidget(blockNotice_, 4, 0, 1, 3);
  settingsGrid->setColumnStretch(1, 1);

  // The tools: one button per window.
  auto* tools = new QGroupBox(tr("Tools"), this);
  auto* toolRow = new QGridLayout(tools);
  const struct {
    const char* name;
    const char* text;
    const char* tip;
    void (MainWindow::*open)();
  } buttons[] = {
      {"logButton", QT_TR_NOOP("URL &log"), QT_TR_NOOP("The addresses visited and blocked"),
       &MainWindow::OpenLog},
      {"domainsButton", QT_TR_NOOP("&Domain filter"),
       QT_TR_NOOP("The block and allow lists, the default action and the categories"),
       &MainWindow::OpenDomainFilter},
      {"dashboardButton", QT_TR_NOOP("Dash&board"), QT_TR_NOOP("What was blocked today and lately"),
       &MainWindow::OpenDashboard},
      {"blocksButton", QT_TR_NOOP("&Blocks"), QT_TR_NOOP("Every blocked conversation, searched"),
       &MainWindow::OpenBlocks},
      {"passwordButton", QT_TR_NOOP("Change &password"), QT_TR_NOOP("The administrator's password"),
       &MainWindow::OpenPassword},
      {"helpButton", QT_TR_NOOP("&Help"), QT_TR_NOOP("How the panel works"),
       &MainWindow::OpenSettingsHelp},
  };
  int index = 0;
  for (const auto& b : buttons) {
    auto* button = new QPushButton(tr(b.text), tools);
    button->setObjectName(b.name);
    button->setToolTip(tr(b.tip));
    connect(button, &QPushButton::clicked, this, b.open);
    toolRow->addWidget(button, index / 3, index % 3);
    ++index;
  }

  // The foot: version, the way to the tray and out; the status line with its history.
  auto* version = new QLabel(tr("Version %1").arg(QString::fromLatin1(kPanelVersion)), this);
  version->setObjectName("versionLabel");
  auto* toTray = new QPushButton(tr("&Hide to tray"), this);
  toTray->setObjectName("trayButton");
  toTray->setToolTip(tr("The panel goes on in the notification area"));
  connect(toTray, &QPushButton::clicked, this, &MainWindow::GoToTray);
  auto* exit = new QPushButton(tr("E&xit"), this);
  exit->setObjectName("exitButton");
  connect(exit, &QPushButton::clicked, this, &MainWindow::Exit);
  auto* foot = new QHBoxLayout;
  foot->addWidget(version);
  foot->addStretch(1);
  foot->addWidget(toTray);
  foot->addWidget(exit);

  status_ = new QLabel(this);
  status_->setObjectName("statusLine");
  status_->setWordWrap(true);
  status_->setTextFormat(Qt::PlainText);
  status_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Room for three lines from the start, so that news never squeezes the settings; a longer
  // report is whole in the tool tip and the history.
  status_->setFixedHeight(status_->fontMetrics().lineSpacing() * 3 + 4);
  history_ = new QToolButton(this);
  history_->setObjectName("historyButton");
  history_->setText(tr("His&tory"));
  history_->setToolTip(tr("What the service reported lately"));
  connect(history_, &QToolButton::clicked, this, &MainWindow::OpenHistory);
  auto* statusRow = new QHBoxLayout;
  statusRow->addWidget(status_, 1);
  statusRow->addWidget(history_, 0, Qt::AlignTop);

  auto* body = new QVBoxLayout;
  body->setContentsMargins(16, 12, 16, 12);
  body->addWidget(settings);
  body->addWidget(tools);
  body->addLayout(statusRow);
  body->addLayout(foot);
  auto* page = new QVBoxLayout(this);
  // Never smaller than its contents: a long status line makes the window taller, not the
  // settings tighter.
  page->setSizeConstraint(QLayout::SetMinimumSize);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  page->addWidget(MakeHeader(this, connection_));
  page->addLayout(body, 1);

  // The label follows the slider; the engine is told when the administrator lets go of it (or
  // moves it by keys or clicks), not at every step of a drag.
  connect(slider_, &QSlider::valueChanged, this, &MainWindow::SliderChanged);
  connect(slider_, &QSlider::sliderReleased, this, &MainWindow::WriteSettings);
  // clicked, not toggled: only the administrator's change is sent, never a read.
  connect(check_, &QCheckBox::clicked, this, &MainWindow::WriteSettings);

  refresh_.setInterval(kRefreshMs);
  connect(&refresh_, &QTimer::timeout, this, &MainWindow::Refresh);

  tray_ = new QSystemTrayIcon(QIcon(ImagePath("quillmesh")), this);
  tray_->setToolTip(QString::fromLatin1(kAppTitle));
  connect(tray_, &QSystemTrayIcon::activated, this, &MainWindow::TrayActivated);
  engine_.SetEvents(this);
  resize(sizeHint().expandedTo(QSize(560, 0)));
  CentreOnScreen(this);
}

MainWindow::~MainWindow() {
  engine_.SetEvents(nullptr);
  tray_->hide();
  delete login_;
  delete password_;
  delete domain_;
  delete log_;
  delete dashboard_;  // while this window is whole: their ends reset the members
  delete blocks_;
}

bool MainWindow::Start() {
  lock_ = std::make_unique<QLockFile>(setup_.lockFile);
  lock_->setStaleLockTime(0);  // a lock is stale only when its process is gone
  if (!lock_->tryLock(0)) {
    // Not a box: the user asked for the panel, and the one that runs comes forward.
    if (CallFirstInstance()) {
      std::fputs("quillmesh-panel: already running; its window was brought to the front\n", stderr);
    } else {
      std::fputs("quillmesh-panel: already running (it did not answer)\n", stderr);
    }
    return false;
  }
  ListenForSecondStart();
  hasTray_ = setup_.tray.value_or(QSystemTrayIcon::isSystemTrayAvailable());
  findChild<QPushButton*>("trayButton")->setVisible(hasTray_);
  if (setup_.startService) {
    if (const QString failure = setup_.startService(); !failure.isEmpty()) {
      engine_.Message(failure);
      return false;
    }
  }
  loading_ = true;
  if (!engine_.Start()) {
    engine_.Message(engine_.StartFailure());
    loading_ = false;
    return false;
  }
  ShowSettings();
  ConnectionChanged(engine_.Connected());
  loading_ = false;
  refresh_.start();
  if (hasTray_) {
    GoToTray();
  } else {
    // No tray to come back from: the password is asked at once, and the main window then
    // stays on the screen until it is closed.
    hide();
    loginWindow()->Open();
  }
  return true;
}

bool MainWindow::ListenForSecondStart() {
  instances_ = new QLocalServer(this);
  instances_->setSocketOptions(QLocalServer::UserAccessOption);
  QLocalServer::removeServer(InstanceSocket());  // left by a panel that ended without cleaning
  if (!instances_->listen(InstanceSocket())) return false;
  connect(instances_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* caller = instances_->nextPendingConnection()) {
      connect(caller, &QLocalSocket::disconnected, caller, &QObject::deleteLater);
      caller->disconnectFromServer();
      ComeForward();
    }
  });
  return true;
}

bool MainWindow::CallFirstInstance() const {
  QLocalSocket first;
  first.connectToServer(InstanceSocket());
  if (!first.waitForConnected(2000)) return false;
  first.write("show\n");
  first.waitForBytesWritten(1000);
  first.disconnectFromServer();
  return true;
}

void MainWindow::ComeForward() {
  QWidget* windows[] = {domain_, password_};
  for (QWidget* window : windows) {
    if (window != nullptr && window->isVisible()) {
      window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
      window->raise();
      window->activateWindow();
      return;
    }
  }
  if (isVisible()) {
    showform();
    return;
  }
  loginWindow()->Open();
}

void MainWindow::LoginDismissed() {
  if (!hasTray_ && !isVisible()) Exit();
}

void MainWindow::ShowSettings() {
  const int strength = engine_.GetFilterStrength();
  const bool strengthRead = !engine_.LastCallFailed();
  const int p2p = engine_.GetP2PFlag();
  const bool p2pRead = !engine_.LastCallFailed();
  if (strengthRead) shownStrength_ = strength;
  if (p2pRead) shownP2P_ = p2p == 1;
  if (!slider_->isSliderDown()) {
    const QSignalBlocker quiet(slider_);
    slider_->setValue(shownStrength_);
  }
  const QString label = StrengthLabel(slider_->value());
  if (!label.isEmpty()) filterType_->setText(label);
  check_->setChecked(shownP2P_);  // clicked is not raised by this
}

void MainWindow::Refresh() {
  if (!isVisible() || engine_.Busy()) return;
  ShowSettings();
  ReadDnsGuard();
}

void MainWindow::RereadAll() {
  if (engine_.Busy()) {  // inside an import's wait: once it has ended
    QTimer::singleShot(kRefreshMs / 4, this, &MainWindow::RereadAll);
    return;
  }
  rereadQueued_ = false;
  ShowSettings();
  if (isVisible()) ReadDnsGuard();
  if (domain_ != nullptr && domain_->isVisible()) domain_->RefreshLists();
  if (blocks_ != nullptr) blocks_->Search();
  if (dashboard_ != nullptr) dashboard_->Refresh();
  if (domain_ != nullptr) {
    for (CategoriesWindow* window : domain_->findChildren<CategoriesWindow*>()) window->Refresh();
  }
}

void MainWindow::WriteSettings() {
  if (loading_) return;
  // Whatever came of it, the controls then show what the engine holds: the change when it was
  // made, the values from before when it was not (refused, or no engine to tell).
  engine_.ChangeSettings(slider_->value(), check_->isChecked() ? 1 : 0);
  const bool made = !engine_.LastCallFailed();
  ShowSettings();
  if (!made) engine_.Done(tr("The change of the filter settings"));
}

void MainWindow::SliderChanged(int value) {
  const QString label = StrengthLabel(value);
  if (!label.isEmpty()) filterType_->setText(label);
  if (!slider_->isSliderDown()) WriteSettings();
}

void MainWindow::showform() {
  ReadDnsGuard();
  setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

void MainWindow::ReadDnsGuard() {
  QCheckBox* boxes[] = {encryptedDns_, safeSearch_};
  for (int i = 0; i < 2; ++i) {
    const int state = engine_.GetDnsGuard(kDnsSwitches[i].name);
    const bool known = !engine_.LastCallFailed() && (state == 0 || state == 1);
    boxes[i]->setEnabled(known);
    if (known) boxes[i]->setChecked(state == 1);
  }
  // With them, the switch of what a block says.
  const int saySo = engine_.GetBlockNotice();
  const bool known = !engine_.LastCallFailed() && (saySo == 0 || saySo == 1);
  blockNotice_->setEnabled(known);
  if (known) blockNotice_->setChecked(saySo == 1);
}

void MainWindow::SwitchBlockNotice(bool on) {
  const int done = engine_.SetBlockNotice(on ? 1 : 0);
  const bool made = !engine_.LastCallFailed();
  if (!made || done != 1) blockNotice_->setChecked(!on);  // clicked: no call back
  ReadDnsGuard();
  const QString what = on ? tr("Showing blocks at once") : tr("Blocking silently");
  if (!made) {
    engine_.Done(what);
  } else if (done != 1) {
    engine_.Message(tr("%1 was refused by the service.").arg(what));
  }
}

void MainWindow::SwitchDnsGuard(int index, bool on) {
  const DnsSwitchRow& row = kDnsSwitches[index];
  QCheckBox* box = index == 0 ? encryptedDns_ : safeSearch_;
  const int done = engine_.SetDnsGuard(row.name, on ? 1 : 0);
  const QString what = (on ? tr("Turning on %1") : tr("Turning off %1")).arg(Tr(row.title));
  const bool made = !engine_.LastCallFailed();
  if (!made || done != 1) box->setChecked(!on);  // clicked: no call back
  ReadDnsGuard();                                // what the engine holds now, when it answers
  if (!made) {
    engine_.Done(what);
  } else if (done != 1) {
    engine_.Message(tr("%1 was refused by the service.").arg(what));
  }
}

void MainWindow::OpenSettingsHelp() { DisplayHelp("Settings.html"); }

void MainWindow::DisplayHelp(const QString& page) {
  engine_.OpenPage(setup_.helpFolder + "/" + page);
}

void MainWindow::GoToTray() {
  if (!trayAdded_) {
    tray_->show();
    trayAdded_ = true;
  }
  hide();
}

bool MainWindow::TrayIconShown() const { return trayAdded_ && tray_->isVisible(); }

void MainWindow::TrayActivated(QSystemTrayIcon::ActivationReason reason) {
  if (reason != QSystemTrayIcon::DoubleClick || isVisible()) return;
  loginWindow()->Open();
}

LoginWindow* MainWindow::loginWindow() {
  if (login_ == nullptr) login_ = new LoginWindow(*this);
  return login_;
}

ChangePasswordWindow* MainWindow::passwordWindow() {
  if (password_ == nullptr) password_ = new ChangePasswordWindow(*this);
  return password_;
}

void MainWindow::OpenLog() {
  if (log_ == nullptr) {
    log_ = new LogWindow(*this);
    connect(log_, &QObject::destroyed, this, [this] { log_ = nullptr; });
    log_->showMaximized();
  }
  log_->raise();
  log_->activateWindow();
}

// Shows the window `window` points at, made first when there is none; the pointer goes back to
// nullptr when the window is destroyed.
template <typename Window>
void MainWindow::ShowOwnWindow(Window*& window) {
  if (window == nullptr) {
    window = new Window(engine_, this);
    connect(window, &QObject::destroyed, this, [&window] { window = nullptr; });
  }
  window->show();
  window->raise();
  window->activateWindow();
}

void MainWindow::OpenDashboard() { ShowOwnWindow(dashboard_); }

void MainWindow::OpenBlocks() { ShowOwnWindow(blocks_); }

void MainWindow::OpenPassword() {
  passwordWindow()->Clear();
  passwordWindow()->show();
  passwordWindow()->raise();
  hide();
}

void MainWindow::OpenDomainFilter() {
  hide();
  if (domain_ == nullptr) {
    domain_ = new DomainFilterWindow(*this);
    connect(domain_, &QObject::destroyed, this, [this] { domain_ = nullptr; });
    domain_->RefreshLists();
  }
  domain_->show();
  domain_->raise();
}

void MainWindow::Exit() {
  tray_->hide();
  trayAdded_ = false;
  emit quitRequested();  // the program ends its event loop on it
}

void MainWindow::OneDomain2(const QString& domainString, int action) {
  if (domain_ != nullptr) domain_->AddRow(domainString, action == 1 ? 1 : 0);
}

void MainWindow::UpdateDomainCount2(int action, int count) {
  if (domain_ == nullptr) return;
  domain_->SetHeading(action == 1 ? 1 : 0, count);
}

void MainWindow::ConnectionChanged(bool connected) {
  if (connected != connectedShown_) {
    connectedShown_ = connected;
    AddNews(connected ? tr("Connected to the service again; the windows show its settings anew.")
                      : tr("The service does not answer; the panel connects again as soon as it "
                           "is back. Changes are not possible meanwhile."));
    // Read after the call that noticed it has returned, never inside it.
    if (connected && !rereadQueued_) {
      rereadQueued_ = true;
      QTimer::singleShot(0, this, &MainWindow::RereadAll);
    }
  }
  // White on the header while connected; white on red while not.
  connection_->setStyleSheet(connected ? QString("QLabel { color: white; }")
                                       : QString("QLabel { color: white; background: #B01E1E; "
                                                 "padding: 2px 6px; }"));
  connection_->setText(connected ? tr("Connected to the service")
                                 : tr("Not connected to the service: retrying"));
}

void MainWindow::ServiceNews(const QString& text) { AddNews(PlainNews(text)); }

void MainWindow::AddNews(const QString& text) {
  news_.Add(text);
  status_->setText(text);
  status_->setToolTip(text);
}

QString MainWindow::StatusText() const { return status_->text(); }

void MainWindow::OpenHistory() {
  auto* window = findChild<QDialog*>("historyWindow");
  if (window == nullptr) {
    window = new QDialog(this);
    window->setObjectName("historyWindow");
    window->setWindowTitle(tr("Quillmesh: what the service reported"));
    auto* list = new QListWidget(window);
    list->setObjectName("historyList");
    list->setWordWrap(true);
    auto* close = new QDialogButtonBox(QDialogButtonBox::Close, window);
    connect(close, &QDialogButtonBox::rejected, window, &QDialog::hide);
    auto* layout = new QVBoxLayout(window);
    layout->addWidget(list);
    layout->addWidget(close);
    window->resize(560, 320);
  }
  auto* list = window->findChild<QListWidget*>("historyList");
  list->clear();
  list->addItems(news_.Lines());
  if (list->count() == 0) list->addItem(tr("Nothing reported since the panel started."));
  list->scrollToBottom();
  window->show();
  window->raise();
  window->activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // With a tray the panel goes on there; without one, closing the window ends it.
  event->ignore();
  if (hasTray_) {
    GoToTray();
  } else {
    Exit();
  }
}

}  // namespace qm::panel
