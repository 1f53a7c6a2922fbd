// main_window.h: the main window. It owns nothing of the engine but the one port every window uses;
// it starts the panel (single instance, engine, settings read back, tray), shows whether the
// engine answers, the filter strength, the peer-to-peer switch and the DNS guard's switches, opens
// the other windows, and hands the engine's domain-list events to the domain filter window.
#pragma once

#include <QLockFile>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "panel/engine_port.h"
#include "panel/service_news.h"

class QCheckBox;
class QLabel;
class QLocalServer;
class QSlider;
class QToolButton;

namespace qm::panel {

class BlocksWindow;
class ChangePasswordWindow;
class DashboardWindow;
class DomainFilterWindow;
class LoginWindow;
class LogWindow;

// Where the panel finds what lies outside it.
struct PanelSetup {
  QString lockFile;    // the single-instance lock, in the user's runtime folder; the first
                       // panel listens beside it (".sock") for a second start's call
  QString helpFolder;  // the HTML help pages
  // Whether the desktop has a notification area; unset: asked of the desktop at start.
  std::optional<bool> tray;
  // When set, called once the panel holds its lock and before it connects: starts the service
  // the panel reaches (--local); an empty answer, or why it did not start.
  std::function<QString()> startService;
};

// How often the main window reads the service's settings again while it is shown, so that a
// change made elsewhere (quillmesh ctl, another panel) shows.
inline constexpr int kRefreshMs = 2000;

// "Low (39)" ... "Very High (100)"; empty for values above 100 (the label stays as it was).
QString StrengthLabel(int value);

class MainWindow : public QWidget, public PortEvents {
  Q_OBJECT
 public:
  MainWindow(EnginePort& engine, const PanelSetup& setup, QWidget* parent = nullptr);
  ~MainWindow() override;

  // The start-up steps. False: the panel must end: another instance runs (it has been asked
  // to come to the front), or there is no engine to talk to (the reason has been shown).
  bool Start();

  // Reads the filter strength and the peer-to-peer switch from the engine and shows them; when
  // the engine does not answer, the controls show the last values it answered.
  void ShowSettings();
  // While the window is shown: the settings and the DNS guard's switches read again.
  void Refresh();
  // After a reconnection: every open window reads its state again.
  void RereadAll();
  // A second start asked for the panel: the window that the user last had comes to the front
  // (the login window when the panel was in the tray).
  void ComeForward();
  // Whether the panel lives in the desktop's notification area (otherwise its windows stay on
  // the screen and closing the main window quits).
  bool HasTray() const { return hasTray_; }
  // The login window was closed or cancelled: without a tray and before a login, the panel ends.
  void LoginDismissed();
  // The status line's text and the news it has shown, oldest first.
  QString StatusText() const;
  const NewsHistory& News() const { return news_; }
  // Opens the short history of the service's news.
  void OpenHistory();

  // Brings the window up after a successful login, with the DNS guard's switches read anew.
  void showform();
  // Sets the DNS guard's boxes from the engine. A switch the engine does not answer for leaves
  // its box disabled until the next read (the boxes need a login over the socket).
  void ReadDnsGuard();
  // Opens help page `page` ("Settings.html", "URL Log.html", "Domain Filtering.html").
  void DisplayHelp(const QString& page);
  // Adds the tray icon (once) and hides the window.
  void GoToTray();
  // The tray icon's reports: a double-click while the window is hidden opens the login window.
  void TrayActivated(QSystemTrayIcon::ActivationReason reason);

  EnginePort& engine() { return engine_; }
  bool Loading() const { return loading_; }
  bool TrayIconShown() const;
  // The other windows, created on first use.
  LoginWindow* loginWindow();
  ChangePasswordWindow* passwordWindow();
  DomainFilterWindow* domainWindow() { return domain_; }
  LogWindow* logWindow() { return log_; }
  // The dashboard and the blocks view: opened (or raised) by their buttons, nullptr when closed.
  DashboardWindow* dashboardWindow() { return dashboard_; }
  BlocksWindow* blocksWindow() { return blocks_; }
  void OpenDashboard();
  void OpenBlocks();

  // PortEvents.
  void OneDomain2(const QString& domainString, int action) override;
  void UpdateDomainCount2(int action, int count) override;
  void ConnectionChanged(bool connected) override;
  void ServiceNews(const QString& text) override;

 signals:
  // The panel is to end (Exit, or the main window or the login closed without a tray); the
  // program quits its event loop on it.
  void quitRequested();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void WriteSettings();
  void SliderChanged(int value);
  // The administrator clicked the box of DNS guard switch `index` (0 encrypted DNS, 1 safe
  // search) to `on`: the engine is told; a call not made or refused is reported, the box put back.
  void SwitchDnsGuard(int index, bool on);
  // The administrator clicked the box that says whether a block says so.
  void SwitchBlockNotice(bool on);
  template <typename Window>
  void ShowOwnWindow(Window*& window);
  void OpenLog();
  void OpenPassword();
  void OpenDomainFilter();
  void OpenSettingsHelp();
  void Exit();
  // Shows `text` on the status line and keeps it in the history.
  void AddNews(const QString& text);
  // The first panel answers a second start (ComeForward); false when it cannot listen.
  bool ListenForSecondStart();
  // A second start: asks the first panel to come forward; true when it was reached.
  bool CallFirstInstance() const;
  QString InstanceSocket() const { return setup_.lockFile + ".sock"; }

  EnginePort& engine_;
  PanelSetup setup_;
  std::unique_ptr<QLockFile> lock_;
  bool loading_ = false;
  bool hasTray_ = false;
  bool rereadQueued_ = false;
  bool connectedShown_ = true;
  int shownStrength_ = 0;  // the last values the engine answered
  bool shownP2P_ = false;
  QTimer refresh_;
  QLocalServer* instances_ = nullptr;
  NewsHistory news_;
  QLabel* status_;           // "statusLine": the latest news
  QToolButton* history_;     // "historyButton": opens the news history
  QSlider* slider_;          // "strengthSlider"
  QLabel* filterType_;       // "strengthLabel"
  QCheckBox* check_;         // "p2pCheck"
  QCheckBox* encryptedDns_;  // "encryptedDnsCheck": the switch "encrypted-dns"
  QCheckBox* safeSearch_;    // "safeSearchCheck": the switch "safe-search"
  QCheckBox* blockNotice_;   // "blockNoticeCheck": a block says so (1) or is silent (0)
  QLabel* connection_;       // "connectionLabel": whether the engine answers
  QSystemTrayIcon* tray_;
  bool trayAdded_ = false;
  LoginWindow* login_ = nullptr;
  ChangePasswordWindow* password_ = nullptr;
  DomainFilterWindow* domain_ = nullptr;
  LogWindow* log_ = nullptr;
  DashboardWindow* dashboard_ = nullptr;  // children of this window, deleted on close
  BlocksWindow* blocks_ = nullptr;
};

}  // namespace qm::panel
