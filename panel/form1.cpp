// form1.cpp: the main window, its start-up and the tray.
#include "panel/form1.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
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
#include "panel/pictures.h"

namespace qm::panel {
namespace {

// The DNS guard's switches as the main window shows them, in its settings card under the
// peer-to-peer switch.
struct DnsSwitchRow {
  // Passed as is to GetDnsGuard and SetDnsGuard, whose answers are 1 on, 0 off and -1 no such
  // switch.
  const char* name;  // the engine's name of the switch
  const char* object;
  const char* text;
  const char* tip;
  // Joined after "Turning on " or "Turning off " to name the change in the failure messages of
  // SwitchDnsGuard.
  const char* title;  // in "Turning on TITLE was not done: ..."
  // The box's top edge in the window, in pixels; the two rows sit 30 apart.
  int y;
};
// Indexed by the same number as the pair encryptedDns_, safeSearch_ in the constructor,
// ReadDnsGuard and SwitchDnsGuard, so the order of these rows must match that pair.
constexpr DnsSwitchRow kDnsSwitches[] = {
    {"encrypted-dns", "chkEncryptedDns", "Stop encrypted DNS (DNS over HTTPS, TLS, QUIC)",
     "Browsers and apps then look names up where the filter sees them", "the stop of encrypted DNS",
     248},
    {"safe-search", "chkSafeSearch", "Force safe search on Google, Bing, DuckDuckGo and YouTube",
     "Searches are answered by the providers' safe hosts", "safe search", 278}};

}  // namespace

// Bands of the slider's 0 to 100: under 40 Low, under 60 Medium, under 80 High, up to 100 Very
// High; for example 55 gives "Medium (55)". Above 100 the result is empty and callers keep the old
// label.
QString StrengthLabel(int value) {
  const QString number = QString::number(value);
  if (value < 40) return "Low (" + number + ")";
  if (value < 60) return "Medium (" + number + ")";
  if (value < 80) return "High (" + number + ")";
  if (value <= 100) return "Very High (" + number + ")";
  return {};
}

// Only builds the window at fixed positions and wires its signals; the engine is read only once
// Start() has succeeded, and this window is made the receiver of the engine's events at the end.
Form1::Form1(EnginePort& engine, const PanelSetup& setup, QWidget* parent)
    : QWidget(parent, Qt::Window), engine_(engine), setup_(setup) {
  setObjectName("Form1");
  setWindowTitle("Quillmesh Control Panel");
  setFixedSize(Tw(9420), Tw(7650));
  setAutoFillBackground(true);
  QPalette ground = palette();
  ground.setColor(QPalette::Window, Qt::white);
  setPalette(ground);

  new Picture("Picture1", "strength", this);
  // Each picture is found again by the object name given to its constructor, so those names must
  // stay unique among the children.
  findChild<Picture*>("Picture1")->setGeometry(36, 112, 168, 44);
  slider_ = new QSlider(Qt::Horizontal, this);
  slider_->setObjectName("Slider1");
  // The range is the one StrengthLabel gives names to; a step of 10 per page matches the tick
  // marks.
  slider_->setRange(0, 100);
  slider_->setSingleStep(1);
  slider_->setPageStep(10);
  slider_->setTickPosition(QSlider::TicksBelow);
  slider_->setTickInterval(10);
  slider_->setToolTip("Change filter strength");
  slider_->setGeometry(216, 114, 380, 32);

  filterType_ = new QLabel(this);
  filterType_->setObjectName("FilterType");
  filterType_->setAlignment(Qt::AlignCenter);
  filterType_->setFont(PanelFont("Lucida Console", 8.25, true));
  filterType_->setAutoFillBackground(true);
  QPalette orange = filterType_->palette();
  orange.setColor(QPalette::Window, kOrange);
  orange.setColor(QPalette::WindowText, palette().color(QPalette::HighlightedText));
  filterType_->setPalette(orange);
  filterType_->setGeometry(326, 152, 160, 22);

  new Picture("Picture2", "p2p", this);
  findChild<Picture*>("Picture2")->setGeometry(36, 192, 330, 44);
  check_ = new QCheckBox(this);
  check_->setObjectName("Check1");
  check_->setGeometry(378, 202, 24, 24);

  // Pointers to the two members, so the loop stores each new box in its own field; `i` is captured
  // by value so each box switches its own row.
  QCheckBox** dnsBoxes[] = {&encryptedDns_, &safeSearch_};
  for (int i = 0; i < 2; ++i) {
    const DnsSwitchRow& row = kDnsSwitches[i];
    auto* box = new QCheckBox(row.text, this);
    box->setObjectName(row.object);
    box->setToolTip(row.tip);
    box->setFont(PanelFont("Verdana", 10.5, true));
    QPalette dark = box->palette();
    dark.setColor(QPalette::WindowText, QColor(0x5A, 0x32, 0x00));
    box->setPalette(dark);
    box->setEnabled(false);  // until the engine has answered for it
    box->setGeometry(40, row.y, 560, 26);
    // clicked, not toggled: only the administrator's change is sent, never a read.
    connect(box, &QCheckBox::clicked, this, [this, i](bool on) { SwitchDnsGuard(i, on); });
    *dnsBoxes[i] = box;
  }

  const struct {
    const char* name;
    const char* image;
    const char* tip;
    int x;
    int y;
    bool small;
  } buttons[] = {{"PicViewLog", "button_log", "View URL log", 36, 332, false},
                 {"PicChangePassword", "button_password", "Change password", 178, 332, false},
                 {"PicAdvanced", "button_domains", "Domain filter", 320, 332, false},
                 {"PicHelp", "button_help", "Help", 462, 332, false},
                 {"PicOk", "button_ok", "Back to the tray", 392, 448, true},
                 {"PicExit", "button_exit", "Exit", 500, 448, true}};
  // The two small buttons are 96 by 40 pixels, the others 130 by 64.
  for (const auto& b : buttons) {
    auto* button = new PictureButton(b.name, b.image, b.tip, this);
    button->setGeometry(b.x, b.y, b.small ? 96 : 130, b.small ? 40 : 64);
  }
  new Picture("Picture3", "shield", this);
  findChild<Picture*>("Picture3")->setGeometry(36, 420, 56, 64);
  new Picture("Picture4", "tagline", this);
  findChild<Picture*>("Picture4")->setGeometry(100, 424, 260, 30);

  auto* version = new QLabel(QString("Version ") + kPanelVersion, this);
  version->setObjectName("Label2");
  version->setFont(PanelFont("Verdana", 9.75, true));
  version->setAttribute(Qt::WA_TranslucentBackground);
  QPalette versionText = version->palette();
  versionText.setColor(QPalette::WindowText, palette().color(QPalette::HighlightedText));
  version->setPalette(versionText);
  version->setGeometry(100, 456, 260, 24);

  connection_ = new QLabel(this);
  connection_->setObjectName("lblConnection");
  connection_->setFont(PanelFont("Verdana", 8.25, true));
  connection_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  connection_->setGeometry(316, 58, 300, 20);
  // Puts the label in its connected look before Start() reports the engine's real state.
  ConnectionChanged(true);

  status_ = new QLabel(this);
  status_->setObjectName("statusLine");
  status_->setFont(PanelFont("Verdana", 8.25, false));
  status_->setGeometry(36, 484, 500, 22);
  history_ = new QToolButton(this);
  history_->setObjectName("historyButton");
  history_->setText(tr("History"));
  history_->setToolTip(tr("What the service reported lately"));
  history_->setGeometry(544, 484, 72, 22);
  connect(history_, &QToolButton::clicked, this, &Form1::OpenHistory);

  // The label follows the slider; the engine is told when the administrator lets go of it (or
  // moves it by keys or clicks), not at every step of a drag.
  connect(slider_, &QSlider::valueChanged, this, &Form1::SliderChanged);
  // A drag is written once, on release; SliderChanged writes the other moves at once.
  connect(slider_, &QSlider::sliderReleased, this, &Form1::WriteSettings);
  // clicked, not toggled: only the administrator's change is sent, never a read.
  connect(check_, &QCheckBox::clicked, this, &Form1::WriteSettings);
  connect(findChild<PictureButton*>("PicViewLog"), &QAbstractButton::clicked, this,
          &Form1::OpenLog);
  connect(findChild<PictureButton*>("PicChangePassword"), &QAbstractButton::clicked, this,
          &Form1::OpenPassword);
  connect(findChild<PictureButton*>("PicAdvanced"), &QAbstractButton::clicked, this,
          &Form1::OpenDomainFilter);
  connect(findChild<PictureButton*>("PicHelp"), &QAbstractButton::clicked, this,
          [this] { DisplayHelp("Settings.html"); });
  connect(findChild<PictureButton*>("PicOk"), &QAbstractButton::clicked, this, &Form1::GoToTray);
  connect(findChild<PictureButton*>("PicExit"), &QAbstractButton::clicked, this, &Form1::Exit);
  // The statistics' windows.
  auto* dashboard = new QPushButton("Dashboard", this);
  dashboard->setObjectName("cmdDashboard");
  dashboard->setGeometry(392, 414, 96, 28);
  connect(dashboard, &QPushButton::clicked, this, &Form1::OpenDashboard);
  auto* blocks = new QPushButton("Blocks", this);
  blocks->setObjectName("cmdBlocks");
  blocks->setGeometry(500, 414, 96, 28);
  connect(blocks, &QPushButton::clicked, this, &Form1::OpenBlocks);

  // The timer only rereads the settings and is started by Start() once the engine has answered.
  refresh_.setInterval(kRefreshMs);
  connect(&refresh_, &QTimer::timeout, this, &Form1::Refresh);

  tray_ = new QSystemTrayIcon(QIcon(ImagePath("quillmesh")), this);
  tray_->setToolTip(kAppTitle);
  connect(tray_, &QSystemTrayIcon::activated, this, &Form1::TrayActivated);
  setWindowIcon(QIcon(ImagePath("quillmesh")));
  // From here on the engine's events (rows, counts, connection, news) reach this window; the
  // destructor clears it first.
  engine_.SetEvents(this);
  CentreOnScreen(this);
}

// The events' receiver is cleared before anything is deleted, so no event lands on a window that
// is being taken apart.
Form1::~Form1() {
  engine_.SetEvents(nullptr);
  tray_->hide();
  delete login_;
  delete password_;
  delete domain_;
  delete log_;
  delete dashboard_;  // while this window is whole: their ends reset the members
  delete blocks_;
}

bool Form1::Start() {
  // One panel per lock file: the lock is held for the life of lock_.
  lock_ = std::make_unique<QLockFile>(setup_.lockFile);
  lock_->setStaleLockTime(0);  // a lock is stale only when its process is gone
  // A wait of 0 makes tryLock answer at once instead of waiting for the other panel.
  if (!lock_->tryLock(0)) {
    // Not a box: the user asked for the panel, and the one that runs comes forward.
    if (CallFirstInstance()) {
      std::fputs("quillmesh-panel: already running; its window was brought to the front\n", stderr);
    } else {
      std::fputs("quillmesh-panel: already running (it did not answer)\n", stderr);
    }
    return false;
  }
  // Only the holder of the lock listens, so a later start can find this panel through the socket.
  ListenForSecondStart();
  // The setup may force the tray on or off; otherwise it follows whether the desktop has one.
  hasTray_ = setup_.tray.value_or(QSystemTrayIcon::isSystemTrayAvailable());
  findChild<PictureButton*>("PicOk")->setVisible(hasTray_);
  // An empty answer means the service started; any text is shown as the reason and the panel does
  // not start.
  if (setup_.startService) {
    if (const QString failure = setup_.startService(); !failure.isEmpty()) {
      engine_.Message(failure);
      return false;
    }
  }
  // While set, WriteSettings sends nothing, so the first reading of the settings is never written
  // back.
  loading_ = true;
  if (!engine_.Start()) {
    engine_.Message(engine_.StartFailure());
    loading_ = false;
    return false;
  }
  ShowSettings();
  ConnectionChanged(engine_.Connected());
  loading_ = false;
  // Polling begins only once the engine has answered and the controls show its values.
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

bool Form1::ListenForSecondStart() {
  instances_ = new QLocalServer(this);
  // Only the same user's processes may connect.
  instances_->setSocketOptions(QLocalServer::UserAccessOption);
  QLocalServer::removeServer(InstanceSocket());  // left by a panel that ended without cleaning
  if (!instances_->listen(InstanceSocket())) return false;
  connect(instances_, &QLocalServer::newConnection, this, [this] {
    // What a caller sends is never read: any connection counts as a request to come forward.
    while (QLocalSocket* caller = instances_->nextPendingConnection()) {
      connect(caller, &QLocalSocket::disconnected, caller, &QObject::deleteLater);
      caller->disconnectFromServer();
      ComeForward();
    }
  });
  return true;
}

// True when the running panel accepted the connection within two seconds; the "show" line is then
// written, though ListenForSecondStart never reads it.
bool Form1::CallFirstInstance() const {
  QLocalSocket first;
  first.connectToServer(InstanceSocket());
  if (!first.waitForConnected(2000)) return false;
  first.write("show\n");
  first.waitForBytesWritten(1000);
  first.disconnectFromServer();
  return true;
}

// A visible domain filter or password window comes forward first, since opening either hides the
// main window; then the main window if shown; otherwise the login window, so a hidden panel asks
// for the password again.
void Form1::ComeForward() {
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

// Without a tray and with the main window hidden, nothing is left to return to, so dismissing the
// login ends the panel.
void Form1::LoginDismissed() {
  if (!hasTray_ && !isVisible()) Exit();
}

// A read that fails keeps the value shown before; for example a failed strength read leaves
// shownStrength_ and so the slider as they were, while a good P2P read still updates the box.
void Form1::ShowSettings() {
  const int strength = engine_.GetFilterStrength();
  const bool strengthRead = !engine_.LastCallFailed();
  const int p2p = engine_.GetP2PFlag();
  const bool p2pRead = !engine_.LastCallFailed();
  if (strengthRead) shownStrength_ = strength;
  if (p2pRead) shownP2P_ = p2p == 1;
  if (!slider_->isSliderDown()) {
    // Blocked so that putting the engine's value on the slider does not raise SliderChanged and
    // write it back.
    const QSignalBlocker quiet(slider_);
    slider_->setValue(shownStrength_);
  }
  // From the slider, not shownStrength_: during a drag the slider is left where the hand holds it.
  const QString label = StrengthLabel(slider_->value());
  if (!label.isEmpty()) filterType_->setText(label);
  check_->setChecked(shownP2P_);  // clicked is not raised by this
}

void Form1::Refresh() {
  // Hidden windows are not polled, and a call on another thread is not interrupted.
  if (!isVisible() || engine_.Busy()) return;
  ShowSettings();
  ReadDnsGuard();
}

void Form1::RereadAll() {
  // An import holds the engine: this retries every quarter of the refresh interval until it ends.
  if (engine_.Busy()) {  // inside an import's wait: once it has ended
    QTimer::singleShot(kRefreshMs / 4, this, &Form1::RereadAll);
    return;
  }
  // Cleared first, so a later reconnection can queue another reread.
  rereadQueued_ = false;
  ShowSettings();
  if (isVisible()) ReadDnsGuard();
  if (domain_ != nullptr && domain_->isVisible()) domain_->RefreshLists();
  if (blocks_ != nullptr) blocks_->Search();
  if (dashboard_ != nullptr) dashboard_->Refresh();
  // The category windows are children of the domain filter window and are found through it.
  if (domain_ != nullptr) {
    for (CategoriesWindow* window : domain_->findChildren<CategoriesWindow*>()) window->Refresh();
  }
}

// Strength and the P2P flag always go together in one call, from what the controls show.
void Form1::WriteSettings() {
  if (loading_) return;
  // Whatever came of it, the controls then show what the engine holds: the change when it was
  // made, the values from before when it was not (refused, or no engine to tell).
  engine_.ChangeSettings(slider_->value(), check_->isChecked() ? 1 : 0);
  // Taken straight away, since the reads in ShowSettings set LastCallFailed again.
  const bool made = !engine_.LastCallFailed();
  ShowSettings();
  if (!made) engine_.Done(tr("The change of the filter settings"));
}

// During a drag only the label follows; keys and clicks on the track write at once.
void Form1::SliderChanged(int value) {
  const QString label = StrengthLabel(value);
  if (!label.isEmpty()) filterType_->setText(label);
  if (!slider_->isSliderDown()) WriteSettings();
}

void Form1::showform() {
  // The guard switches are read before the window shows, since Refresh skips hidden windows.
  ReadDnsGuard();
  setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

// A box is disabled when the call fails or the answer is neither 0 nor 1 (such as -1, no such
// switch); a disabled box keeps its last tick.
void Form1::ReadDnsGuard() {
  QCheckBox* boxes[] = {encryptedDns_, safeSearch_};
  for (int i = 0; i < 2; ++i) {
    const int state = engine_.GetDnsGuard(kDnsSwitches[i].name);
    const bool known = !engine_.LastCallFailed() && (state == 0 || state == 1);
    boxes[i]->setEnabled(known);
    if (known) boxes[i]->setChecked(state == 1);
  }
}

// The click has already flipped the box; it goes back to !on unless the call was made and answered
// 1, then the engine's state is read again.
void Form1::SwitchDnsGuard(int index, bool on) {
  const DnsSwitchRow& row = kDnsSwitches[index];
  QCheckBox* box = index == 0 ? encryptedDns_ : safeSearch_;
  const int done = engine_.SetDnsGuard(row.name, on ? 1 : 0);
  const QString what = QString(on ? "Turning on " : "Turning off ") + row.title;
  const bool made = !engine_.LastCallFailed();
  if (!made || done != 1) box->setChecked(!on);  // clicked: no call back
  ReadDnsGuard();                                // what the engine holds now, when it answers
  if (!made) {
    engine_.Done(what);
  } else if (done != 1) {
    // The call reached the engine but its answer was not 1.
    engine_.Message(what + " was refused by the service.");
  }
}

// Help pages are files of the setup's help folder, opened in the browser by the port.
void Form1::DisplayHelp(const QString& page) { engine_.OpenPage(setup_.helpFolder + "/" + page); }

// The tray icon is shown once and stays until Exit; later calls only hide the window.
void Form1::GoToTray() {
  if (!trayAdded_) {
    tray_->show();
    trayAdded_ = true;
  }
  hide();
}

// True only after GoToTray showed the icon and while the desktop still shows it.
bool Form1::TrayIconShown() const { return trayAdded_ && tray_->isVisible(); }

// Only a double-click while the main window is hidden opens anything, and that is the login, so
// the settings are reached only through the password.
void Form1::TrayActivated(QSystemTrayIcon::ActivationReason reason) {
  if (reason != QSystemTrayIcon::DoubleClick || isVisible()) return;
  loginWindow()->Open();
}

// Made on first use and kept; the destructor deletes it.
LoginWindow* Form1::loginWindow() {
  if (login_ == nullptr) login_ = new LoginWindow(*this);
  return login_;
}

ChangePasswordWindow* Form1::passwordWindow() {
  if (password_ == nullptr) password_ = new ChangePasswordWindow(*this);
  return password_;
}

// Made once and maximised only then; a later click just raises it, and its destruction clears log_
// so the next click makes a new one.
void Form1::OpenLog() {
  if (log_ == nullptr) {
    log_ = new LogWindow(*this);
    connect(log_, &QObject::destroyed, this, [this] { log_ = nullptr; });
    log_->showMaximized();
  }
  log_->raise();
  log_->activateWindow();
}

// A child of this window; the destroyed handler clears the pointer when it goes.
void Form1::OpenDashboard() {
  if (dashboard_ == nullptr) {
    dashboard_ = new DashboardWindow(engine_, this);
    connect(dashboard_, &QObject::destroyed, this, [this] { dashboard_ = nullptr; });
  }
  dashboard_->show();
  dashboard_->raise();
  dashboard_->activateWindow();
}

void Form1::OpenBlocks() {
  if (blocks_ == nullptr) {
    blocks_ = new BlocksWindow(engine_, this);
    connect(blocks_, &QObject::destroyed, this, [this] { blocks_ = nullptr; });
  }
  blocks_->show();
  blocks_->raise();
  blocks_->activateWindow();
}

// The fields are emptied first so nothing of an earlier opening shows; the main window hides while
// it is open.
void Form1::OpenPassword() {
  passwordWindow()->Clear();
  passwordWindow()->show();
  passwordWindow()->raise();
  hide();
}

// The lists are read only when the window is made, since it opens empty; later openings show it as
// it was left.
void Form1::OpenDomainFilter() {
  hide();
  if (domain_ == nullptr) {
    domain_ = new DomainFilterWindow(*this);
    connect(domain_, &QObject::destroyed, this, [this] { domain_ = nullptr; });
    domain_->RefreshLists();
  }
  domain_->show();
  domain_->raise();
}

// Hides the tray icon now; ending the program is left to the receiver of quitRequested.
void Form1::Exit() {
  tray_->hide();
  trayAdded_ = false;
  emit quitRequested();  // the program ends its event loop on it
}

// Any action other than 1 goes to the allow list (0), matching the window's two list numbers.
void Form1::OneDomain2(const QString& domainString, int action) {
  if (domain_ != nullptr) domain_->AddRow(domainString, action == 1 ? 1 : 0);
}

void Form1::UpdateDomainCount2(int action, int count) {
  if (domain_ == nullptr) return;
  domain_->SetHeading(action == 1 ? 1 : 0, count);
}

// News is added only when the state changes; on reconnection one reread is queued unless one
// already waits.
void Form1::ConnectionChanged(bool connected) {
  if (connected != connectedShown_) {
    connectedShown_ = connected;
    AddNews(connected ? tr("Connected to the service again; the windows show its settings anew.")
                      : tr("The service does not answer; the panel connects again as soon as it "
                           "is back. Changes are not possible meanwhile."));
    // Read after the call that noticed it has returned, never inside it.
    if (connected && !rereadQueued_) {
      rereadQueued_ = true;
      // A zero timer runs RereadAll after control returns to the event loop, outside the engine
      // call that noticed the change.
      QTimer::singleShot(0, this, &Form1::RereadAll);
    }
  }
  // White on the header while connected; white on red while not.
  QPalette colour = connection_->palette();
  colour.setColor(QPalette::WindowText, Qt::white);
  colour.setColor(QPalette::Window, QColor(0xB0, 0x1E, 0x1E));
  connection_->setPalette(colour);
  // The red ground is filled only while disconnected; connected, the label is transparent over the
  // header.
  connection_->setAutoFillBackground(!connected);
  connection_->setText(connected ? "Connected to the service"
                                 : " Not connected to the service: retrying ");
}

void Form1::ServiceNews(const QString& text) { AddNews(PlainNews(text)); }

// The status line holds only the latest news; the tooltip shows it whole when it is too long for
// the line, and news_ keeps it for the history.
void Form1::AddNews(const QString& text) {
  news_.Add(text);
  status_->setText(text);
  status_->setToolTip(text);
}

QString Form1::StatusText() const { return status_->text(); }

// The dialog is made once and found again by its object name; its list is refilled from news_ at
// every opening.
void Form1::OpenHistory() {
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

void Form1::paintEvent(QPaintEvent*) { PaintBackground(this, "main_background"); }

// The close is always ignored, so Qt never closes the window itself; the tray or Exit decides what
// follows.
void Form1::closeEvent(QCloseEvent* event) {
  // With a tray the panel goes on there; without one, closing the window ends it.
  event->ignore();
  if (hasTray_) {
    GoToTray();
  } else {
    Exit();
  }
}

}  // namespace qm::panel
