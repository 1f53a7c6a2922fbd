// control_port.h: the port over an implementation of the engine's control surface (the
// control socket's client): calls handed to it, events forwarded to the main window.
#pragma once

#include <string>

#include "interface/quillmesh_interface.h"
#include "panel/engine_port.h"

namespace qm::panel {

class ControlPort : public EnginePort, private QuillmeshEvents {
 public:
  // The port registers itself as `control`'s event sink; the owner of both takes it out
  // (SetEventSink(nullptr)) before either goes.
  explicit ControlPort(QuillmeshControl& control);

  // Hands the call to the control as it is.
  int Call(OperationId id, std::span<const DispatchValue> args, DispatchValue* result) override;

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
