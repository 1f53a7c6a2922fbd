// quillmesh_interface.h: the engine's control surface as an interface: its 21 operations and
// its 5 events. The in-process control (CQuillmeshCtrl) and the control-socket client both
// implement it, so the panel and the tools are written once against it. Header-only; it holds
// no engine state.
#pragma once

#include <cstdint>
#include <string>

namespace qm {

// Events the engine raises. They are fired synchronously on the thread that made the call that
// raised them, before that call returns: OneDomain2 from getDomainList with the EngineLock
// held, UpdateDomainCount2 from LoadDomainsFromFile2 every 16th line without it. PageBlocked,
// OneDomain and UpdateDomainCount are declared and never fired. A handler may call any
// operation (the lock is re-entrant).
class QuillmeshEvents {
 public:
  virtual ~QuillmeshEvents() = default;
  virtual void PageBlocked(const std::string& url) { (void)url; }
  virtual void OneDomain(const std::string& domainString) { (void)domainString; }
  virtual void OneDomain2(const std::string& domainString, int16_t action) {
    (void)domainString;
    (void)action;
  }
  virtual void UpdateDomainCount(int16_t action, int16_t count) {
    (void)action;
    (void)count;
  }
  virtual void UpdateDomainCount2(int16_t action, int32_t count) {
    (void)action;
    (void)count;
  }
};

// The 21 operations under their own names and types: text is UTF-8, I2 int16_t, I4 int32_t;
// an I2 result is the low 16 bits of the engine's result. Results as the engine documents
// them (engine/records headers). File arguments are paths opened with the caller's rights.
// Every operation other than Initialize answers 0 (or empty text) and changes nothing before
// Initialize has run.
class QuillmeshControl {
 public:
  virtual ~QuillmeshControl() = default;

  // The sink that receives the events of this control's calls; nullptr: events are dropped.
  // The sink must outlive its registration.
  virtual void SetEventSink(QuillmeshEvents* sink) noexcept = 0;

  virtual int16_t Authenticate(const std::string& password) noexcept = 0;                  // 1
  virtual int16_t ChangePassword(const std::string& oldPassword,
                                 const std::string& newPassword) noexcept = 0;            // 2
  virtual void ChangeSettings(int16_t filterStrength, int16_t p2pFlag) noexcept = 0;      // 3
  virtual int16_t GetFilterStrength() noexcept = 0;                                       // 4
  virtual std::string GetLog(int16_t type, int16_t pageNumber) noexcept = 0;              // 5
  virtual int16_t GetP2PFlag() noexcept = 0;                                              // 6
  virtual void Initialize(const std::string& tempPath, int16_t adapterIndex) noexcept = 0; // 7
  virtual int16_t GenLogHTML(const std::string& file, const std::string& startDate,
                             const std::string& endDate, const std::string& ipAddress,
                             int16_t type) noexcept = 0;                                  // 11
  virtual int16_t GenLogCSV(const std::string& file, const std::string& startDate,
                            const std::string& endDate, const std::string& ipAddress,
                            int16_t type) noexcept = 0;                                   // 12
  virtual int16_t addDomain(const std::string& domain, int16_t action) noexcept = 0;      // 13
  virtual int16_t getDomainList() noexcept = 0;                                           // 14
  virtual int16_t ClearDomainList() noexcept = 0;                                         // 15
  virtual int16_t loadDomainsFromFile(int16_t type) noexcept = 0;                         // 16
  virtual int16_t LoadDomainsFromFile2(const std::string& file, int16_t type) noexcept = 0; // 17
  virtual int16_t SaveDomainFile(const std::string& file, int16_t action) noexcept = 0;   // 18
  virtual int16_t ClearDomainList2(int16_t action) noexcept = 0;                          // 19
  virtual int16_t getDefaultAction() noexcept = 0;                                        // 20
  virtual void setDefaultAction(int16_t defaultAction) noexcept = 0;                      // 21
  virtual int16_t getDomainListCount(int16_t action) noexcept = 0;                        // 22
  virtual int32_t getDomainListCount2(int16_t action) noexcept = 0;                       // 23
  virtual int16_t DeleteDomain(const std::string& domain, int16_t action) noexcept = 0;   // 24
};

}  // namespace qm
