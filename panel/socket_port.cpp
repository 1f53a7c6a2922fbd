// socket_port.cpp: the service behind the panel's port.
#include "panel/socket_port.h"

#include <QDir>
#include <QEventLoop>
#include <QStandardPaths>
#include <thread>
#include <vector>

#include "engine/records/report_pages.h"
#include "remote/protocol.h"

namespace qm::panel {

std::string DefaultSocketPath() { return kDefaultControlSocket; }

SocketPort::SocketPort(const QString& socketPath)
    : ControlPort(client), socketPath_(socketPath) {
  QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (runtime.isEmpty()) runtime = QDir::tempPath();
  pageFolder_ = runtime + "/quillmesh-panel";
}

SocketPort::~SocketPort() {
  messages_.stop();
  client.SetEventSink(nullptr);
  client.SetMessageHandler({});
  client.Close();
}

void SocketPort::ShowServiceMessages() {
  client.SetMessageHandler(
      [this](const std::string& text) { Message(QString::fromStdString(text)); });
}

bool SocketPort::Start() {
  ShowServiceMessages();
  const int connected = client.Connect(socketPath_.toStdString());
  if (connected != kConnectOk) {
    if (connected == kConnectNoService) {
      failure_ = "The Quillmesh service is not running (nothing answers at " + socketPath_ +
                 ").\nStart it with:\n    sudo systemctl start quillmesh";
    } else if (connected == kConnectRefused) {
      failure_ = "The Quillmesh service refused this panel: " +
                 QString::fromStdString(client.RefusalText()) +
                 "\nThe panel's user must be root or a member of the group quillmesh.";
    } else {
      failure_ = "The Quillmesh service at " + socketPath_ +
                 " did not answer as expected. Restart it with:\n"
                 "    sudo systemctl restart quillmesh";
    }
    return false;
  }
  QDir().mkpath(pageFolder_);
  QFile::setPermissions(pageFolder_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  WriteStartPage(StartPagePath().toStdString());
  QObject::connect(&messages_, &QTimer::timeout, [this] { client.PollMessages(); });
  messages_.start(2000);
  return true;
}

int SocketPort::Authenticate(const QString& password) {
  if (!loggedIn_) {
    const int result = ControlPort::Authenticate(password);
    loggedIn_ = result == 1;
    return result;
  }
  ControlClient check;
  if (check.Connect(socketPath_.toStdString()) != kConnectOk) return 0;
  return check.Authenticate(password.toStdString());
}

int SocketPort::LoadDomainsFromFile2(const QString& file, int type) {
  struct Relay : ::qm::QuillmeshEvents {  // filled on the worker thread, read after it ends
    std::vector<std::pair<int16_t, int32_t>> counts;
    std::vector<std::string> messages;
    void UpdateDomainCount2(int16_t action, int32_t count) override {
      counts.emplace_back(action, count);
    }
  } relay;
  messages_.stop();
  client.SetEventSink(&relay);
  client.SetMessageHandler([&relay](const std::string& text) { relay.messages.push_back(text); });
  int result = 0;
  QEventLoop wait;
  std::thread worker([&] {
    result = client.LoadDomainsFromFile2(file.toStdString(), static_cast<int16_t>(type));
    QMetaObject::invokeMethod(&wait, &QEventLoop::quit, Qt::QueuedConnection);
  });
  wait.exec(QEventLoop::ExcludeUserInputEvents);
  worker.join();
  client.SetEventSink(Sink());
  ShowServiceMessages();
  messages_.start();
  for (const std::string& text : relay.messages) Message(QString::fromStdString(text));
  if (events_ != nullptr) {
    for (const auto& [action, count] : relay.counts) events_->UpdateDomainCount2(action, count);
  }
  return result;
}

QString SocketPort::StartPagePath() const { return pageFolder_ + "/url_file_home.html"; }

QString SocketPort::ReportPagePath() const { return pageFolder_ + "/temp.html"; }

}  // namespace qm::panel
