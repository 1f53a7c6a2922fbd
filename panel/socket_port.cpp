// socket_port.cpp: the service behind the panel's port.
#include "panel/socket_port.h"

#include <QDir>
#include <QEventLoop>
#include <QStandardPaths>
#include <thread>
#include <vector>

#include "interface/report_pages.h"
#include "remote/protocol/protocol.h"

namespace qm::panel {

std::string DefaultSocketPath() { return kDefaultControlSocket; }

SocketPort::SocketPort(const QString& socketPath) : ControlPort(client), socketPath_(socketPath) {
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
  WriteStartPage(std::fopen(StartPagePath().toStdString().c_str(), "we"));
  QObject::connect(&messages_, &QTimer::timeout, [this] { client.PollMessages(); });
  messages_.start(2000);
  return true;
}

int SocketPort::Call(OperationId id, std::span<const DispatchValue> args, DispatchValue* result) {
  const OperationRow* row = FindOperation(id);
  if (row != nullptr && row->access == Access::kLogin) return Login(args, result);
  if (row != nullptr && row->fileArgument() >= 0 &&
      row->arguments[static_cast<size_t>(row->fileArgument())].file == FileUse::kRead) {
    return Import(id, args, result);
  }
  return ControlPort::Call(id, args, result);
}

int SocketPort::Login(std::span<const DispatchValue> args, DispatchValue* result) {
  if (!loggedIn_) {
    // The service closes a connection that has not logged in within seconds; the login window
    // may have stood open longer.
    if (!client.PollMessages()) client.Connect(socketPath_.toStdString());
    DispatchValue answer;
    const int called = ControlPort::Call(OperationId::kAuthenticate, args, &answer);
    loggedIn_ = called == kDispatchOk && answer.number == 1;
    if (result != nullptr) *result = std::move(answer);
    return called;
  }
  ControlClient check;
  if (check.Connect(socketPath_.toStdString()) != kConnectOk) return kDispatchUnknownId;
  return check.Call(OperationId::kAuthenticate, args, result);
}

int SocketPort::Import(OperationId id, std::span<const DispatchValue> args, DispatchValue* result) {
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
  int called = kDispatchUnknownId;
  QEventLoop wait;
  std::thread worker([&] {
    called = client.Call(id, args, result);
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
  return called;
}

QString SocketPort::StartPagePath() const { return pageFolder_ + "/url_file_home.html"; }

QString SocketPort::ReportPagePath() const { return pageFolder_ + "/temp.html"; }

}  // namespace qm::panel
