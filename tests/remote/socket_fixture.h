// socket_fixture.h: an engine on a fresh workspace (memory source) served on a control socket in
// the test process, raw connections that speak frames by hand, and a runner of the command-line
// host as another user.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/control/quillmesh_ctrl.h"
#include "engine/source/memory_source.h"
#include "remote/client/control_client.h"
#include "remote/protocol/frame_io.h"
#include "remote/protocol/protocol.h"
#include "remote/server/control_server.h"
#include "tests/common/engine_fixture.h"

namespace qm::test {

inline constexpr const char* kPassword = "brisk";

// True when another thread could take the EngineLock right now.
inline bool LockFreeForOthers() {
  bool free = false;
  std::thread other([&] {
    free = EngineLock().try_lock();
    if (free) EngineLock().unlock();
  });
  other.join();
  return free;
}

// A connection that writes and reads frames by hand.
class RawConnection {
 public:
  explicit RawConnection(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    SetSocketTimeouts(fd_, 5000, 5000);
  }
  ~RawConnection() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  bool connected() const { return connected_; }

  bool Send(const std::string& bytes, int descriptor = -1) {
    return SendFrameBytes(fd_, bytes, descriptor) == 1;
  }
  // The next frame decoded; kind kHello with protocol 0 when none could be read.
  DecodedFrame Next() {
    std::string payload;
    std::vector<int> fds;
    DecodedFrame f;
    if (ReceiveFrame(fd_, kMaxReplyPayload, &payload, &fds) != 1 ||
        DecodeFrame({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}, &f) !=
            kFrameOk) {
      return DecodedFrame{};
    }
    return f;
  }
  // Reads the service's hello and answers it.
  bool Greet() {
    const DecodedFrame hello = Next();
    return hello.kind == FrameKind::kHello && hello.protocol == kProtocolVersion &&
           Send(EncodeHello(kProtocolVersion, ""));
  }
  // Sends a request and reads frames up to its reply; events and messages land in *before.
  DecodedFrame Request(int32_t dispid, std::vector<WireValue> args,
                       std::vector<DecodedFrame>* before = nullptr, int descriptor = -1) {
    if (!Send(EncodeRequest(dispid, args), descriptor)) return DecodedFrame{};
    for (;;) {
      DecodedFrame f = Next();
      if (f.kind != FrameKind::kEvent && f.kind != FrameKind::kMessage) return f;
      if (before != nullptr) before->push_back(std::move(f));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

inline WireValue W(DispatchValue v) { return {std::move(v), false}; }
inline WireValue Descriptor() { return {{}, true}; }

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetEngineUnits();
    SetMessageSink([this](const std::string& text) { messages_.push_back(text); });
    ctrl_ = std::make_unique<CQuillmeshCtrl>(source_);
    ctrl_->Initialize(dir_.str(), 0);
    socket_ = (dir_.path() / "run" / "control.sock").string();
  }
  void TearDown() override {
    if (server_) server_->Stop();
    server_.reset();
    ctrl_.reset();
    ResetEngineUnits();
    SetMessageSink({});
  }

  void Serve(ControlServerOptions options = {}) {
    options.engineVersion = "1.0";
    server_ = std::make_unique<ControlServer>(*ctrl_, options);
    ASSERT_EQ(server_->Start(socket_), 1);
  }

  // A library client connected and logged in.
  std::unique_ptr<ControlClient> LoggedIn() {
    auto client = std::make_unique<ControlClient>();
    EXPECT_EQ(client->Connect(socket_), kConnectOk);
    EXPECT_EQ(client->Authenticate(kPassword), 1);
    return client;
  }

  std::string Path(const char* name) const { return (dir_.path() / name).string(); }

  // Writes a file of the given mode (root's).
  static void WriteFile(const std::string& path, const std::string& bytes, mode_t mode) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    ::chmod(path.c_str(), mode);
  }

  static int32_t Count(int list) {
    const EngineGuard guard(EngineLock());
    return getDomainListCount2(list);
  }

  TempDir dir_;
  MemorySource source_;
  std::unique_ptr<CQuillmeshCtrl> ctrl_;
  std::unique_ptr<ControlServer> server_;
  std::string socket_;
  std::vector<std::string> messages_;
};

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the command-line host with `args`, as user `uid` (group `gid`) unless uid is 0.
inline CliRun RunCli(const std::vector<std::string>& args, uid_t uid = 0, gid_t gid = 0) {
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return {};
  std::vector<char*> argv;
  std::string program = QM_CLI_PATH;
  argv.push_back(program.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::setsid();  // no controlling terminal: the password cannot be asked
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
      ::_exit(99);
    }
    ::execv(argv[0], argv.data());
    ::_exit(98);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  CliRun run;
  auto drain = [](int fd, std::string* out) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out->append(buffer, static_cast<size_t>(n));
    ::close(fd);
  };
  std::thread errReader([&] { drain(errPipe[0], &run.err); });
  drain(outPipe[0], &run.out);
  errReader.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace qm::test
