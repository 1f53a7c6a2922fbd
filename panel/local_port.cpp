// local_port.cpp: the in-process engine behind the panel's port.
#include "panel/local_port.h"

#include "engine/control/engine_startup.h"
#include "engine/control/quillmesh_ctrl.h"
#include "engine/source/memory_source.h"
#include "engine/support/messages.h"

namespace qm::panel {

LocalPort::LocalPort(const QString& folder) : LocalPort(folder, std::make_unique<MemorySource>()) {}

LocalPort::LocalPort(const QString& folder, std::unique_ptr<MemorySource> source)
    : ControlPort(*new CQuillmeshCtrl(*source)), folder_(folder), source_(std::move(source)) {
  ctrl_.reset(static_cast<CQuillmeshCtrl*>(&control()));
}

LocalPort::~LocalPort() {
  SetMessageSink({});
  control().SetEventSink(nullptr);
  ctrl_.reset();  // the capture thread stops before the source goes
  source_.reset();
}

bool LocalPort::Start() {
  SetMessageSink([this](const std::string& text) { News(QString::fromStdString(text)); });
  // The engine as the service starts it, without packets, categories or the service's threads.
  EngineStartOptions start;
  start.workspace = folder_.toStdString();
  std::string error;
  if (StartEngine(*ctrl_, start, &error) != kEngineStarted) {
    failure_ = QString::fromStdString("The engine did not start: " + error + ".");
    return false;
  }
  return true;
}

QString LocalPort::StartFailure() const { return failure_; }

QString LocalPort::StartPagePath() const { return folder_ + "/temp/url_file_home.html"; }

QString LocalPort::ReportPagePath() const { return folder_ + "/temp/temp.html"; }

}  // namespace qm::panel
