// engine_port.h: the one way the panel's windows reach the engine. Its methods mirror the
// control operations (same names, results as the engine gives them); it also carries every
// message box, file dialog and help page the windows open, so that tests answer them.
// Two real ports exist: the in-process control over the memory kit (local_port.h) and the
// control-socket client (socket_port.h). Windows include this header and never an engine one.
#pragma once

#include <QString>
#include <memory>

class QMessageBox;

namespace qm::panel {

// Title of every message box that is given no caption of its own.
inline const char* const kAppTitle = "Quillmesh for Windows";

// The engine's events that the panel handles; the main window receives them. They arrive on
// the window thread, inside the call that raised them.
class PortEvents {
 public:
  virtual ~PortEvents() = default;
  virtual void OneDomain2(const QString& domainString, int action) = 0;
  virtual void UpdateDomainCount2(int action, int count) = 0;
};

class EnginePort {
 public:
  virtual ~EnginePort() = default;

  // Where the panel's start-up initialised the engine: brings the engine up (in-process) or
  // connects to the service. False: no engine to talk to; StartFailure() says why and how to
  // start it.
  virtual bool Start() = 0;
  virtual QString StartFailure() const { return {}; }

  // The control operations. Results as the engine documents them.
  virtual int Authenticate(const QString& password) = 0;
  virtual int ChangePassword(const QString& oldPassword, const QString& newPassword) = 0;
  virtual void ChangeSettings(int filterStrength, int p2pFlag) = 0;
  virtual int GetFilterStrength() = 0;
  virtual int GetP2PFlag() = 0;
  virtual int GenLogHTML(const QString& file, const QString& startDate, const QString& endDate,
                         const QString& ipAddress, int type) = 0;
  virtual int GenLogCSV(const QString& file, const QString& startDate, const QString& endDate,
                        const QString& ipAddress, int type) = 0;
  virtual int addDomain(const QString& domain, int action) = 0;
  virtual int getDomainList() = 0;
  virtual int LoadDomainsFromFile2(const QString& file, int type) = 0;
  virtual int SaveDomainFile(const QString& file, int action) = 0;
  virtual int ClearDomainList2(int action) = 0;
  virtual int getDefaultAction() = 0;
  virtual void setDefaultAction(int defaultAction) = 0;
  virtual int getDomainListCount2(int action) = 0;
  virtual int DeleteDomain(const QString& domain, int action) = 0;

  // The log window's pages: the start page shown at opening, and the report page that
  // GenLogHTML rewrites on every page request. Both are files the panel's user can read.
  virtual QString StartPagePath() const = 0;
  virtual QString ReportPagePath() const = 0;

  // Receiver of the engine's events (the main window); nullptr drops them.
  void SetEvents(PortEvents* events) { events_ = events; }

  // --- The desktop: modal boxes and dialogs, answered by tests. ---
  enum class Buttons { Ok, YesNo, OkCancel };
  // A message box; true when the answer was Yes or OK.
  virtual bool Message(const QString& text, Buttons buttons = Buttons::Ok,
                       const QString& caption = QString::fromLatin1(kAppTitle));
  // The open and save dialogs with an empty file name and one filter such as
  // "Text (*.txt)"; an empty result means cancelled.
  virtual QString OpenFileName(const QString& filter);
  virtual QString SaveFileName(const QString& filter);
  // Opens a local HTML page in the desktop's browser.
  virtual void OpenPage(const QString& path);

 protected:
  PortEvents* events_ = nullptr;
};

// The box Message() shows, not yet shown.
std::unique_ptr<QMessageBox> MakeMessageBox(const QString& text, EnginePort::Buttons buttons,
                                           const QString& caption);

}  // namespace qm::panel
