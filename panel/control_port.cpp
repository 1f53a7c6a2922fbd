// control_port.cpp: the control surface behind the panel's port.
#include "panel/control_port.h"

namespace qm::panel {
namespace {

std::string Utf8(const QString& text) { return text.toStdString(); }
int16_t I2(int value) { return static_cast<int16_t>(value); }

}  // namespace

ControlPort::ControlPort(QuillmeshControl& control) : control_(control) {
  control_.SetEventSink(this);
}

int ControlPort::Authenticate(const QString& password) {
  return control_.Authenticate(Utf8(password));
}

int ControlPort::ChangePassword(const QString& oldPassword, const QString& newPassword) {
  return control_.ChangePassword(Utf8(oldPassword), Utf8(newPassword));
}

void ControlPort::ChangeSettings(int filterStrength, int p2pFlag) {
  control_.ChangeSettings(I2(filterStrength), I2(p2pFlag));
}

int ControlPort::GetFilterStrength() { return control_.GetFilterStrength(); }

int ControlPort::GetP2PFlag() { return control_.GetP2PFlag(); }

int ControlPort::GenLogHTML(const QString& file, const QString& startDate,
                            const QString& endDate, const QString& ipAddress, int type) {
  return control_.GenLogHTML(Utf8(file), Utf8(startDate), Utf8(endDate), Utf8(ipAddress),
                             I2(type));
}

int ControlPort::GenLogCSV(const QString& file, const QString& startDate,
                           const QString& endDate, const QString& ipAddress, int type) {
  return control_.GenLogCSV(Utf8(file), Utf8(startDate), Utf8(endDate), Utf8(ipAddress),
                            I2(type));
}

int ControlPort::addDomain(const QString& domain, int action) {
  return control_.addDomain(Utf8(domain), I2(action));
}

int ControlPort::getDomainList() { return control_.getDomainList(); }

int ControlPort::LoadDomainsFromFile2(const QString& file, int type) {
  return control_.LoadDomainsFromFile2(Utf8(file), I2(type));
}

int ControlPort::SaveDomainFile(const QString& file, int action) {
  return control_.SaveDomainFile(Utf8(file), I2(action));
}

int ControlPort::ClearDomainList2(int action) { return control_.ClearDomainList2(I2(action)); }

int ControlPort::getDefaultAction() { return control_.getDefaultAction(); }

void ControlPort::setDefaultAction(int defaultAction) {
  control_.setDefaultAction(I2(defaultAction));
}

int ControlPort::getDomainListCount2(int action) {
  return control_.getDomainListCount2(I2(action));
}

int ControlPort::DeleteDomain(const QString& domain, int action) {
  return control_.DeleteDomain(Utf8(domain), I2(action));
}

void ControlPort::OneDomain2(const std::string& domainString, int16_t action) {
  if (events_ != nullptr) events_->OneDomain2(QString::fromStdString(domainString), action);
}

void ControlPort::UpdateDomainCount2(int16_t action, int32_t count) {
  if (events_ != nullptr) events_->UpdateDomainCount2(action, count);
}

}  // namespace qm::panel
