// local_port.h: the engine in the panel's own process: the control over the memory source, on a
// workspace below a folder the user names (`--local DIR`). No packets reach it; it serves for
// trying the windows without the service, and for the window tests.
#pragma once

#include <memory>

#include "panel/control_port.h"

namespace qm {
class MemorySource;
class CQuillmeshCtrl;
}  // namespace qm

namespace qm::panel {

class LocalPort : public ControlPort {
 public:
  // `folder` is the engine's TempPath: its files go to folder/temp.
  explicit LocalPort(const QString& folder);
  ~LocalPort() override;

  // Starts the engine on the folder (StartEngine: no packets, no categories); the engine's own
  // message boxes come through Message(). False when the folder or its state cannot be used:
  // StartFailure() says why.
  bool Start() override;
  QString StartFailure() const override;
  QString StartPagePath() const override;
  QString ReportPagePath() const override;

 private:
  LocalPort(const QString& folder, std::unique_ptr<MemorySource> source);
  QString folder_;
  QString failure_;
  std::unique_ptr<MemorySource> source_;
  std::unique_ptr<CQuillmeshCtrl> ctrl_;
};

}  // namespace qm::panel
