// local_port.cpp: the in-process engine behind the panel's port.
#include "panel/local_port.h"

#include <QDir>

#include "engine/capture/memory_kit.h"
#include "engine/control/quillmesh_ctrl.h"
#include "engine/support/messages.h"

namespace qm::panel {

LocalPort::LocalPort(const QString& folder) : LocalPort(folder, std::make_unique<MemoryKit>()) {}

LocalPort::LocalPort(const QString& folder, std::unique_ptr<MemoryKit> kit)
    : ControlPort(*new CQuillmeshCtrl(*kit)), folder_(folder), kit_(std::move(kit)) {
  ctrl_.reset(static_cast<CQuillmeshCtrl*>(&control()));
}

LocalPort::~LocalPort() {
  SetMessageSink({});
  control().SetEventSink(nullptr);
  ctrl_.reset();  // interception stops before the kit goes
  kit_.reset();
}

bool LocalPort::Start() {
  QDir().mkpath(folder_);
  SetMessageSink([this](const std::string& text) { Message(QString::fromStdString(text)); });
  control().Initialize(folder_.toStdString(), 0);
  return true;
}

QString LocalPort::StartPagePath() const { return folder_ + "/temp/url_file_home.html"; }

QString LocalPort::ReportPagePath() const { return folder_ + "/temp/temp.html"; }

}  // namespace qm::panel
