// form1.cpp: the main window, its start-up and the tray.
#include "panel/form1.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>
#include <QSlider>

#include "panel/blocks_window.h"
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
  const char* name;  // the engine's name of the switch
  const char* object;
  const char* text;
  const char* tip;
  const char* title;  // in "Turning on TITLE was not done: ..."
  int y;
};
constexpr DnsSwitchRow kDnsSwitches[] = {
    {"encrypted-dns", "chkEncryptedDns", "Stop encrypted DNS (DNS over HTTPS, TLS, QUIC)",
     "Browsers and apps then look names up where the filter sees them", "the stop of encrypted DNS",
     248},
    {"safe-search", "chkSafeSearch", "Force safe search on Google, Bing, DuckDuckGo and YouTube",
     "Searches are answered by the providers' safe hosts", "safe search", 278}};

}  // namespace

QString StrengthLabel(int value) {
  const QString number = QString::number(value);
  if (value < 40) return "Low (" + number + ")";
  if (value < 60) return "Medium (" + number + ")";
  if (value < 80) return "High (" + number + ")";
  if (value <= 100) return "Very High (" + number + ")";
  return {};
}

Form1::Form1(EnginePort& engine, const PanelSetup& setup, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      engine_(engine),
      setup_(setup) {
  setObjectName("Form1");
  setWindowTitle("Quillmesh Control Panel");
  setFixedSize(Tw(9420), Tw(7650));
  setAutoFillBackground(true);
  QPalette ground = palette();
  ground.setColor(QPalette::Window, Qt::white);
  setPalette(ground);

  new Picture("Picture1", "strength", this);
  findChild<Picture*>("Picture1")->setGeometry(36, 112, 168, 44);
  slider_ = new QSlider(Qt::Horizontal, this);
  slider_->setObjectName("Slider1");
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
  ConnectionChanged(true);

  connect(slider_, &QSlider::valueChanged, this, &Form1::SliderChanged);
  connect(check_, &QCheckBox::toggled, this, [this] { WriteSettings(); });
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

  tray_ = new QSystemTrayIcon(QIcon(ImagePath("quillmesh")), this);
  tray_->setToolTip(kAppTitle);
  connect(tray_, &QSystemTrayIcon::activated, this, &Form1::TrayActivated);
  setWindowIcon(QIcon(ImagePath("quillmesh")));
  engine_.SetEvents(this);
  CentreOnScreen(this);
}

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
  lock_ = std::make_unique<QLockFile>(setup_.lockFile);
  lock_->setStaleLockTime(0);  // a lock is stale only when its process is gone
  if (!lock_->tryLock(0)) {
    engine_.Message("Quillmesh is already running!");
    return false;
  }
  loading_ = true;
  if (!engine_.Start()) {
    engine_.Message(engine_.StartFailure());
    loading_ = false;
    return false;
  }
  slider_->setValue(engine_.GetFilterStrength());
  SliderChanged(slider_->value());  // the label is set even when the value did not change
  check_->setChecked(engine_.GetP2PFlag() == 1);
  ConnectionChanged(engine_.Connected());
  GoToTray();
  loading_ = false;
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    // No tray to come back from: ask for the password at once.
    loginWindow()->Open();
  }
  return true;
}

void Form1::WriteSettings() {
  if (loading_) return;
  engine_.ChangeSettings(slider_->value(), check_->isChecked() ? 1 : 0);
  engine_.Done("The change of the filter settings");
}

void Form1::SliderChanged(int value) {
  WriteSettings();
  const QString label = StrengthLabel(value);
  if (!label.isEmpty()) filterType_->setText(label);
}

void Form1::showform() {
  ReadDnsGuard();
  setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

void Form1::ReadDnsGuard() {
  QCheckBox* boxes[] = {encryptedDns_, safeSearch_};
  for (int i = 0; i < 2; ++i) {
    const int state = engine_.GetDnsGuard(kDnsSwitches[i].name);
    const bool known = !engine_.LastCallFailed() && (state == 0 || state == 1);
    boxes[i]->setEnabled(known);
    if (known) boxes[i]->setChecked(state == 1);
  }
}

void Form1::SwitchDnsGuard(int index, bool on) {
  const DnsSwitchRow& row = kDnsSwitches[index];
  QCheckBox* box = index == 0 ? encryptedDns_ : safeSearch_;
  const int done = engine_.SetDnsGuard(row.name, on ? 1 : 0);
  const QString what = QString(on ? "Turning on " : "Turning off ") + row.title;
  if (engine_.Done(what) && done != 1) {
    engine_.Message(what + " was refused by the service.");
  }
  if (engine_.LastCallFailed() || done != 1) box->setChecked(!on);  // clicked: no call back
}

void Form1::DisplayHelp(const QString& page) { engine_.OpenPage(setup_.helpFolder + "/" + page); }

void Form1::GoToTray() {
  if (!trayAdded_) {
    tray_->show();
    trayAdded_ = true;
  }
  hide();
}

bool Form1::TrayIconShown() const { return trayAdded_ && tray_->isVisible(); }

void Form1::TrayActivated(QSystemTrayIcon::ActivationReason reason) {
  if (reason != QSystemTrayIcon::DoubleClick || isVisible()) return;
  loginWindow()->Open();
}

LoginWindow* Form1::loginWindow() {
  if (login_ == nullptr) login_ = new LoginWindow(*this);
  return login_;
}

ChangePasswordWindow* Form1::passwordWindow() {
  if (password_ == nullptr) password_ = new ChangePasswordWindow(*this);
  return password_;
}

void Form1::OpenLog() {
  if (log_ == nullptr) {
    log_ = new LogWindow(*this);
    connect(log_, &QObject::destroyed, this, [this] { log_ = nullptr; });
    log_->showMaximized();
  }
  log_->raise();
  log_->activateWindow();
}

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

void Form1::OpenPassword() {
  passwordWindow()->Clear();
  passwordWindow()->show();
  passwordWindow()->raise();
  hide();
}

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

void Form1::Exit() {
  tray_->hide();
  trayAdded_ = false;
  QCoreApplication::exit(0);
}

void Form1::OneDomain2(const QString& domainString, int action) {
  if (domain_ != nullptr) domain_->AddRow(domainString, action == 1 ? 1 : 0);
}

void Form1::UpdateDomainCount2(int action, int count) {
  if (domain_ == nullptr) return;
  domain_->SetHeading(action == 1 ? 1 : 0, count);
  QCoreApplication::processEvents();
}

void Form1::ConnectionChanged(bool connected) {
  // White on the header while connected; white on red while not.
  QPalette colour = connection_->palette();
  colour.setColor(QPalette::WindowText, Qt::white);
  colour.setColor(QPalette::Window, QColor(0xB0, 0x1E, 0x1E));
  connection_->setPalette(colour);
  connection_->setAutoFillBackground(!connected);
  connection_->setText(connected ? "Connected to the service"
                                 : " Not connected to the service: retrying ");
}

void Form1::paintEvent(QPaintEvent*) { PaintBackground(this, "main_background"); }

void Form1::closeEvent(QCloseEvent* event) {
  // The window has no close box; leaving it is the buttons' business.
  event->ignore();
}

}  // namespace qm::panel
