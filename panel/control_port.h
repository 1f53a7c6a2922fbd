// control_port.h: the port over any implementation of the engine's control surface (the
// in-process control or the socket client): operations converted between Qt and UTF-8 text,
// events forwarded to the main window.
#pragma once

#include <string>

#include "engine/control/quillmesh_interface.h"
#include "panel/engine_port.h"

namespace qm::panel {

class ControlPort : public EnginePort, private QuillmeshEvents {
 public:
  // The port registers itself as `control`'s event sink; the owner of both takes it out
  // (SetEventSink(nullptr)) before either goes.
  explicit ControlPort(QuillmeshControl& control);

  int Authenticate(const QString& password) override;
  int ChangePassword(const QString& oldPassword, const QString& newPassword) override;
  void ChangeSettings(int filterStrength, int p2pFlag) override;
  int GetFilterStrength() override;
  int GetP2PFlag() override;
  int GenLogHTML(const QString& file, const QString& startDate, const QString& endDate,
                 const QString& ipAddress, int type) override;
  int GenLogCSV(const QString& file, const QString& startDate, const QString& endDate,
                const QString& ipAddress, int type) override;
  int addDomain(const QString& domain, int action) override;
  int getDomainList() override;
  int LoadDomainsFromFile2(const QString& file, int type) override;
  int SaveDomainFile(const QString& file, int action) override;
  int ClearDomainList2(int action) override;
  int getDefaultAction() override;
  void setDefaultAction(int defaultAction) override;
  int getDomainListCount2(int action) override;
  int DeleteDomain(const QString& domain, int action) override;

 protected:
  QuillmeshControl& control() { return control_; }
  // This port as the control's event sink (to register it again after a temporary one).
  QuillmeshEvents* Sink() { return this; }

 private:
  void OneDomain2(const std::string& domainString, int16_t action) override;
  void UpdateDomainCount2(int16_t action, int32_t count) override;

  QuillmeshControl& control_;
};

}  // namespace qm::panel
