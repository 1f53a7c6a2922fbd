// quillmesh_ctrl.h: the in-process control: the engine driven through its 21 operations, with
// the capture thread that Initialize starts. One control per process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/capture/ndis_api.h"
#include "engine/control/quillmesh_interface.h"

namespace qm {

class CQuillmeshCtrl final : public QuillmeshControl {
 public:
  // The control intercepts through `kit`, which must outlive it. Constructing does nothing
  // else: nothing is intercepted until Initialize.
  explicit CQuillmeshCtrl(CNdisApi& kit) noexcept;
  // Stops interception first (every adapter back to normal operation, queues flushed, events
  // released), then the capture thread ends and is joined.
  ~CQuillmeshCtrl() override;
  CQuillmeshCtrl(const CQuillmeshCtrl&) = delete;
  CQuillmeshCtrl& operator=(const CQuillmeshCtrl&) = delete;

  void SetEventSink(QuillmeshEvents* sink) noexcept override;

  int16_t Authenticate(const std::string& password) noexcept override;
  int16_t ChangePassword(const std::string& oldPassword,
                         const std::string& newPassword) noexcept override;
  void ChangeSettings(int16_t filterStrength, int16_t p2pFlag) noexcept override;
  int16_t GetFilterStrength() noexcept override;
  std::string GetLog(int16_t type, int16_t pageNumber) noexcept override;
  int16_t GetP2PFlag() noexcept override;
  // Runs the start-up steps under the EngineLock, then starts the capture thread. A second
  // call is ignored.
  void Initialize(const std::string& tempPath, int16_t adapterIndex) noexcept override;
  int16_t GenLogHTML(const std::string& file, const std::string& startDate,
                     const std::string& endDate, const std::string& ipAddress,
                     int16_t type) noexcept override;
  int16_t GenLogCSV(const std::string& file, const std::string& startDate,
                    const std::string& endDate, const std::string& ipAddress,
                    int16_t type) noexcept override;
  int16_t addDomain(const std::string& domain, int16_t action) noexcept override;
  int16_t getDomainList() noexcept override;
  int16_t ClearDomainList() noexcept override;
  int16_t loadDomainsFromFile(int16_t type) noexcept override;
  int16_t LoadDomainsFromFile2(const std::string& file, int16_t type) noexcept override;
  int16_t SaveDomainFile(const std::string& file, int16_t action) noexcept override;
  int16_t ClearDomainList2(int16_t action) noexcept override;
  int16_t getDefaultAction() noexcept override;
  void setDefaultAction(int16_t defaultAction) noexcept override;
  int16_t getDomainListCount(int16_t action) noexcept override;
  int32_t getDomainListCount2(int16_t action) noexcept override;
  int16_t DeleteDomain(const std::string& domain, int16_t action) noexcept override;

  // True once Initialize has run on this control.
  bool Initialized() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qm
