// quillmesh_ctrl.cpp: the in-process control: each operation takes the EngineLock as its row of
// the dispatch table says, calls the engine and narrows the result to the interface type.
#include "engine/control/quillmesh_ctrl.h"

#include <atomic>
#include <new>

#include "engine/capture/capture_thread.h"
#include "engine/control/engine_startup.h"
#include "engine/records/domain_import.h"
#include "engine/records/domain_list.h"
#include "engine/records/log_reports.h"
#include "engine/records/settings_store.h"
#include "engine/records/url_log.h"
#include "engine/support/engine_lock.h"

namespace qm {

struct CQuillmeshCtrl::State {
  explicit State(CNdisApi& kit) noexcept : capture(kit) {}
  std::atomic<QuillmeshEvents*> sink{nullptr};
  std::atomic<bool> initializeCalled{false};
  std::atomic<bool> initialized{false};
  CaptureThread capture;
};

namespace {

// An I2 result is the low 16 bits of the engine's result.
int16_t I2(int32_t value) noexcept { return static_cast<int16_t>(value); }

}  // namespace

CQuillmeshCtrl::CQuillmeshCtrl(CNdisApi& kit) noexcept : state_(new (std::nothrow) State(kit)) {}

CQuillmeshCtrl::~CQuillmeshCtrl() {
  if (state_) state_->capture.Stop();
  // A stop writes every URL log row queued so far (and shows what the writer had to say).
  const qm::EngineGuard guard(qm::EngineLock());
  qm::FlushUrlLog();
}

void CQuillmeshCtrl::SetEventSink(QuillmeshEvents* sink) noexcept {
  if (state_) state_->sink.store(sink);
}

bool CQuillmeshCtrl::Initialized() const noexcept {
  return state_ && state_->initialized.load(std::memory_order_acquire);
}

void CQuillmeshCtrl::Initialize(const std::string& tempPath, int16_t adapterIndex) noexcept {
  if (!state_ || state_->initializeCalled.exchange(true)) return;
  // the start-up steps, under the lock and released; a refused start captures nothing
  if (qm::Initialize(tempPath, adapterIndex) != 1) return;
  state_->initialized.store(true, std::memory_order_release);
  state_->capture.Start();
}

// Authenticate and ChangePassword take the lock themselves only while they read or store the
// password hash: the hashing and the one-second wait of a refusal run without it, so packets
// are not held up by a wrong password.
int16_t CQuillmeshCtrl::Authenticate(const std::string& password) noexcept {
  if (!Initialized()) return 0;
  return I2(qm::Authenticate(password.c_str()));
}

int16_t CQuillmeshCtrl::ChangePassword(const std::string& oldPassword,
                                       const std::string& newPassword) noexcept {
  if (!Initialized()) return 0;
  return I2(qm::ChangePassword(std::string_view(oldPassword), std::string_view(newPassword)));
}

void CQuillmeshCtrl::ChangeSettings(int16_t filterStrength, int16_t p2pFlag) noexcept {
  if (!Initialized()) return;
  const EngineGuard guard(EngineLock());
  qm::ChangeSettings(filterStrength, p2pFlag);
}

int16_t CQuillmeshCtrl::GetFilterStrength() noexcept {
  if (!Initialized()) return 0;
  const EngineGuard guard(EngineLock());
  return I2(qm::GetFilterStrength());
}

std::string CQuillmeshCtrl::GetLog(int16_t type, int16_t pageNumber) noexcept {
  if (!Initialized()) return {};
  const EngineGuard guard(EngineLock());
  return qm::GetLog(type, pageNumber);
}

int16_t CQuillmeshCtrl::GetP2PFlag() noexcept {
  if (!Initialized()) return 0;
  const EngineGuard guard(EngineLock());
  return I2(qm::GetP2PFlag());
}

int16_t CQuillmeshCtrl::GenLogHTML(const std::string& file, const std::string& startDate,
                                   const std::string& endDate, const std::string& ipAddress,
                                   int16_t type) noexcept {
  if (!Initialized()) return 0;
  const EngineGuard guard(EngineLock());
  return I2(qm::GenLogHTML(file.c_str(), startDate.c_str(), endDate.c_str(), ipAddress.c_str(),
                           type));
}

int16_t CQuillmeshCtrl::GenLogCSV(const std::string& file, const std::string& startDate,
                                  const std::string& endDate, const std::string& ipAddress,
                                  int16_t type) noexcept {
  if (!Initialized()) return 0;
  const EngineGuard guard(EngineLock());
  return I2(qm::GenLogCSV(file.c_str(), startDate.c_str(), endDate.c_str(), ipAddress.c_str(),
                          type));
}

int16_t CQuillmeshCtrl::addDomain(const std::string& domain, int16_t action) noexcept {
  if (!Initialized()) return 0;
  const EngineGuard guard(EngineLock());
  return I2(qm::addDomain(domain.c_str(), action));
}

// OneDomain2 is fired for each reported name while the lock is held; a handler may call
// operations (the lock is re-entrant).
int16_t CQuillmeshCtrl::getDomainList() noexcept {
  if (!Initialized()) return 0;
  const EngineGuard guard(EngineLock());
  QuillmeshEvents* sink = state_->sink.load();
  const DomainReport report = [sink](const char* name, int action) {
    if (sink == nullptr) return;
    try {
      sink->OneDomain2(std::string(name), I2(action));
    } catch (...) {  // a handler's failure ends nothing but its own event
    }
  };
  return I2(qm::getDomainList(report));
}

int16_t CQuillmeshCtrl::ClearDomainList() noexcept {
  if (!Initialized()) return 0;
  const EngineGuard guard(EngineLock());
  return I2(qm::ClearDomainList());
}

// Takes no lock.
int16_t CQuillmeshCtrl::loadDomainsFromFile(int16_t type) noexcept {
  if (!Initialized()) return 0;
  return I2(qm::loadDomainsFromFile(type));
}

// The import takes the lock around each of its steps, so the capture thread analyses frames
// between the lines; UpdateDomainCount2 is fired every 16th line without the lock.
int16_t CQuillmeshCtrl::LoadDomainsFromFile2(const std::string& file, int16_t type) noexcept {
  if (!Initialized()) return 0;
  QuillmeshEvents* sink = state_->sink.load();
  const DomainCountReport progress = [sink](int action, int32_t count) {
    if (sink == nullptr) return;
    try {
      sink->UpdateDomainCount2(I2(action), count);
    } catch (...) {
    }
  };
  return I2(qm::LoadDomainsFromFile2(file.c_str(), type, progress));
}

int16_t CQuillmeshCtrl::SaveDomainFile(const std::string& file, int16_t action) noexcept {
  if (!Initialized()) return 0;
  const EngineGuard guard(EngineLock());
  return I2(qm::SaveDomainFile(file.c_str(), action));
}

int16_t CQuillmeshCtrl::ClearDomainList2(int16_t action) noexcept {
  if (!Initialized()) return 0;
  const EngineGuard guard(EngineLock());
  return I2(qm::ClearDomainList2(action));
}

int16_t CQuillmeshCtrl::getDefaultAction() noexcept {
  if (!Initialized()) return 0;
  const EngineGuard guard(EngineLock());
  return I2(qm::getDefaultAction());
}

void CQuillmeshCtrl::setDefaultAction(int16_t defaultAction) noexcept {
  if (!Initialized()) return;
  const EngineGuard guard(EngineLock());
  qm::setDefaultAction(defaultAction);
}

int16_t CQuillmeshCtrl::getDomainListCount(int16_t action) noexcept {
  if (!Initialized()) return 0;
  const EngineGuard guard(EngineLock());
  return I2(qm::getDomainListCount(action));
}

int32_t CQuillmeshCtrl::getDomainListCount2(int16_t action) noexcept {
  if (!Initialized()) return 0;
  const EngineGuard guard(EngineLock());
  return qm::getDomainListCount2(action);
}

int16_t CQuillmeshCtrl::DeleteDomain(const std::string& domain, int16_t action) noexcept {
  if (!Initialized()) return 0;
  const EngineGuard guard(EngineLock());
  return I2(qm::DeleteDomain(domain.c_str(), action));
}

}  // namespace qm
