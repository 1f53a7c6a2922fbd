// control_port.cpp: the control surface behind the panel's port.
#include "panel/control_port.h"

namespace qm::panel {

// Registering in the constructor means the control's events reach this port from the moment it
// exists.
ControlPort::ControlPort(QuillmeshControl& control) : control_(control) {
  control_.SetEventSink(this);
}

int ControlPort::Call(OperationId id, std::span<const DispatchValue> args, DispatchValue* result) {
  return control_.Call(id, args, result);
}

// Events that arrive while no receiver is set are dropped. The name is converted from std::string
// to QString for the receiver.
void ControlPort::OneDomain2(const std::string& domainString, int16_t action) {
  if (events_ != nullptr) events_->OneDomain2(QString::fromStdString(domainString), action);
}

void ControlPort::UpdateDomainCount2(int16_t action, int32_t count) {
  if (events_ != nullptr) events_->UpdateDomainCount2(action, count);
}

}  // namespace qm::panel
