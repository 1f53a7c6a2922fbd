// control_server.cpp: accepting, checking and serving the control socket's connections.
#include "remote/server/control_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interface/operation_table.h"
#include "remote/protocol/frame_io.h"
#include "remote/protocol/protocol.h"
#include "remote/server/connection_accounts.h"

namespace qm {
namespace {

// The cap on one connection's unsent message frames. PostMessage skips a connection whose queue is
// full.
constexpr size_t kMaxQueuedMessages = 64;
constexpr int kRefusalSendMs = 200;  // a refused peer gets its reason only if it fits at once

// The frames a call sends back, gathered while the call runs (on the thread that makes it).
thread_local std::string* t_gathered = nullptr;

// t_gathered is set only by Call around control.Call. Because it is thread_local, events raised on
// another thread or outside a call are dropped, and so is an event whose encoding throws.
void Gather(EventId eventId, std::span<const DispatchValue> parameters) noexcept {
  if (t_gathered == nullptr) return;
  try {
    t_gathered->append(EncodeEvent(static_cast<int32_t>(eventId), parameters));
  } catch (...) {
  }
}

// The sink the server installs on the control: each event joins the frames of the call that
// raised it.
class EventGatherer final : public QuillmeshEvents {
 public:
  // Each override packs the event's arguments in signature order and hands them to Gather under
  // its event identifier.
  void PageBlocked(const std::string& url) override {
    const DispatchValue p[] = {DispatchValue::Text(url)};
    Gather(EventId::kPageBlocked, p);
  }
  void OneDomain(const std::string& domain) override {
    const DispatchValue p[] = {DispatchValue::Text(domain)};
    Gather(EventId::kOneDomain, p);
  }
  void OneDomain2(const std::string& domain, int16_t action) override {
    const DispatchValue p[] = {DispatchValue::Text(domain), DispatchValue::I2(action)};
    Gather(EventId::kOneDomain2, p);
  }
  void UpdateDomainCount(int16_t action, int16_t count) override {
    const DispatchValue p[] = {DispatchValue::I2(action), DispatchValue::I2(count)};
    Gather(EventId::kUpdateDomainCount, p);
  }
  void UpdateDomainCount2(int16_t action, int32_t count) override {
    const DispatchValue p[] = {DispatchValue::I2(action), DispatchValue::I4(count)};
    Gather(EventId::kUpdateDomainCount2, p);
  }
};

// An empty name is "no group". A lookup error, including an entry too large for the 4096-byte
// buffer, also reads as a missing group.
bool LookupGroup(const std::string& name, gid_t* gid) noexcept {
  if (name.empty()) return false;
  std::array<char, 4096> buffer{};
  group entry{};
  group* found = nullptr;
  if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return false;
  }
  *gid = found->gr_gid;
  return true;
}

// True when the existing socket folder `folder` (`info` its stat) is the service's own and keeps
// the group `groupId` out: it belongs to this process's user, is shared with no one (neither
// sticky nor writable by others), holds nothing but what may stand at `socketPath`, and neither
// through its group nor for others can it be searched. A folder shared with other files (say
// /run itself) is left as it is.
bool SocketFolderToGive(const std::string& folder, const std::string& socketPath,
                        const struct stat& info, gid_t groupId) {
  // The folder must belong to the effective user and be neither sticky nor writable by group or
  // others.
  if (info.st_uid != ::geteuid() || (info.st_mode & (S_ISVTX | 0022)) != 0) return false;
  // Folders the group can already search, or that others can search, need nothing given.
  const bool groupSearches = info.st_gid == groupId && (info.st_mode & 0010) != 0;
  if (groupSearches || (info.st_mode & 0001) != 0) return false;
  DIR* entries = ::opendir(folder.c_str());
  if (entries == nullptr) return false;
  // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is the name.
  const std::string socketName = socketPath.substr(socketPath.rfind('/') + 1);
  bool onlyTheSocket = true;
  // Any entry other than ".", ".." and the socket's own name marks the folder as shared.
  while (const dirent* entry = ::readdir(entries)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && name != socketName) onlyTheSocket = false;
  }
  ::closedir(entries);
  return onlyTheSocket;
}

// True when the user `uid` (primary group `gid`) belongs to `groupId`.
bool UserInGroup(uid_t uid, gid_t gid, gid_t groupId) noexcept {
  // A matching primary group answers without any lookup. Otherwise the user's supplementary groups
  // are read by name. A user in more than 256 groups makes getgrouplist fail, which reads as not a
  // member.
  if (gid == groupId) return true;
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return false;
  }
  std::array<gid_t, 256> groups{};
  int count = static_cast<int>(groups.size());
  if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) return false;
  for (int i = 0; i < count; ++i) {
    if (groups[static_cast<size_t>(i)] == groupId) return true;
  }
  return false;
}

// The steady clock keeps login deadlines and back-off waits unaffected by wall-clock changes.
int64_t NowMs() noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Checks the connected peer from its credentials: 1 allowed (*uid is the peer's user); 0 refused
// with *why set.
int CheckPeer(int socket, const std::string& groupName, uid_t* uid, std::string* why) noexcept {
  // SO_PEERCRED reports the credentials the peer had when it connected.
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    *why = "Quillmesh: the service could not read this connection's credentials.";
    return 0;
  }
  *uid = peer.uid;
  // Root is admitted whether or not the group exists.
  if (peer.uid == 0) return 1;
  gid_t groupId = 0;
  const bool groupExists = LookupGroup(groupName, &groupId);
  if (groupExists && UserInGroup(peer.uid, peer.gid, groupId)) return 1;
  // If building the text throws, *why keeps its earlier value and the peer is still refused.
  try {
    *why = "Quillmesh: user " + std::to_string(peer.uid) + " may not use the filter service: " +
           (groupExists ? "only root and members of the group " + groupName + " may connect."
                        : "only root may connect (there is no group " + groupName + ").");
  } catch (...) {
  }
  return 0;
}

// Owned through State::connections. Its thread holds a reference to it, so Reap and Stop join the
// thread before the record and its descriptors go. The mutex guards only the message queue.
struct Connection {
  int fd = -1;
  uid_t uid = 0;  // the peer's user
  int wake = -1;  // eventfd: messages are queued
  std::thread thread;
  std::atomic<bool> finished{false};
  std::mutex mutex;
  std::deque<std::string> messages;  // encoded message frames
};

}  // namespace

// The accept thread and every connection thread capture this state by reference. It sits behind
// ControlServer's pointer, so its address stays fixed while they run.
struct ControlServer::State {
  State(QuillmeshControl& c, ControlServerOptions o)
      : control(c),
        options(std::move(o)),
        accounts(ConnectionLimits{options.maxConnections, options.maxConnectionsPerUser,
                                  options.freeLoginFailures, options.firstLoginWaitMs,
                                  options.longestLoginWaitMs}) {}
  QuillmeshControl& control;
  ControlServerOptions options;
  ConnectionAccounts accounts;  // slots per user and failed logins
  EventGatherer gatherer;
  std::string path;
  int listenFd = -1;
  // An eventfd that Stop writes to wake the accept thread's poll.
  int stopEvent = -1;
  bool serving = false;
  // Read by the accept loop and by every connection thread on each round.
  std::atomic<bool> stopping{false};
  std::thread acceptThread;
  mutable std::mutex mutex;  // guards connections
  std::list<std::unique_ptr<Connection>> connections;

  void AcceptLoop() noexcept;
  void Serve(Connection& c) noexcept;
  std::string Call(Connection& c, const std::string& payload, std::vector<int>& descriptors,
                   bool* loggedIn) noexcept;
  bool WaitUntil(Connection& c, int64_t atMs) noexcept;
  void Log(const std::string& line) noexcept;
  void Reap() noexcept;
  // The caller must hold the mutex, as ConnectionCount does. Records that are finished but not yet
  // reaped are not counted.
  int ActiveCount() const noexcept {
    int n = 0;
    for (const auto& c : connections) n += c->finished ? 0 : 1;
    return n;
  }
};

namespace {

// Writes a refusal (a message saying why, then the status) and closes the connection without
// reading from it.
void Refuse(int fd, const std::string& why, ReplyStatus status) noexcept {
  // The short timeouts mean a peer that never reads holds the accept thread for only a bounded
  // time. The descriptor is closed even if encoding or sending throws.
  try {
    SetSocketTimeouts(fd, kRefusalSendMs, kRefusalSendMs);
    SendFrameBytes(fd, EncodeMessage(why) + EncodeReply(status, nullptr));
  } catch (...) {
  }
  ::close(fd);
}

// The eventfd counter is cleared before the queue is drained, so a message posted meanwhile is
// either sent by this loop or leaves the eventfd readable for the next poll. Each frame is sent
// outside the lock, so PostMessage never waits on a slow peer. Returns false on the first failed
// send.
bool SendMessages(Connection& c) noexcept {
  uint64_t ignored = 0;
  (void)!::read(c.wake, &ignored, sizeof ignored);
  for (;;) {
    std::string frame;
    {
      const std::lock_guard<std::mutex> lock(c.mutex);
      if (c.messages.empty()) return true;
      frame = std::move(c.messages.front());
      c.messages.pop_front();
    }
    if (SendFrameBytes(c.fd, frame) != 1) return false;
  }
}

}  // namespace

// Uses options.log when set, otherwise one line on stderr. A throwing logger is ignored.
void ControlServer::State::Log(const std::string& line) noexcept {
  try {
    if (options.log) {
      options.log(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  } catch (...) {
  }
}

// Waits on the connection's own thread until `atMs` (engine messages are still delivered). False
// when the server stops or the connection broke meanwhile.
bool ControlServer::State::WaitUntil(Connection& c, int64_t atMs) noexcept {
  // Polls only the wake descriptor, for the time left, so queued messages still go out during a
  // login wait. The stop flag is checked each round. An interrupted poll just loops.
  for (int64_t now = NowMs(); now < atMs && !stopping; now = NowMs()) {
    pollfd wait{c.wake, POLLIN, 0};
    const int64_t left = atMs - now;
    if (::poll(&wait, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
    if ((wait.revents & POLLIN) && !SendMessages(c)) return false;
  }
  return !stopping;
}

// Returns the whole answer to one request: the gathered event frames, then the reply. Every
// refusal before control.Call leaves the engine untouched. The checks run in order: decoding,
// operation, login, argument count, descriptors, host-only access.
std::string ControlServer::State::Call(Connection& c, const std::string& payload,
                                       std::vector<int>& descriptors, bool* loggedIn) noexcept {
  try {
    DecodedRequest request;
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(payload.data()),
                                         payload.size());
    // The frame's count of descriptor places must match the descriptors actually received with it.
    if (DecodeRequest(bytes, &request) != kFrameOk ||
        static_cast<size_t>(request.descriptorCount) != descriptors.size()) {
      return EncodeReply(ReplyStatus::kMalformed, nullptr);
    }
    const OperationRow* op = FindOperation(static_cast<OperationId>(request.dispid));
    if (op == nullptr) return EncodeReply(ReplyStatus::kUnknownOperation, nullptr);
    // Before a login succeeds, only operations marked answeredWithoutLogin are served.
    if (!*loggedIn && !op->answeredWithoutLogin()) {
      return EncodeReply(ReplyStatus::kLoginRequired, nullptr);
    }
    // A file argument travels as a descriptor, every other argument as a value.
    if (request.argumentCount != op->argumentCount) {
      return EncodeReply(ReplyStatus::kWrongArguments, nullptr);
    }
    std::array<DispatchValue, kMaxOperationArguments> args{};
    for (int i = 0; i < op->argumentCount; ++i) {
      const WireValue& arg = request.arguments[static_cast<size_t>(i)];
      const bool file = op->arguments[static_cast<size_t>(i)].file != FileUse::kNone;
      // A file argument must arrive as a descriptor place, and a value argument must not.
      if (file != arg.descriptor) return EncodeReply(ReplyStatus::kWrongArguments, nullptr);
      args[static_cast<size_t>(i)] = arg.value;
    }
    const std::span<const DispatchValue> values(args.data(),
                                                static_cast<size_t>(op->argumentCount));
    // The host starts the engine on its own state folder before it serves; a client's
    // Initialize would name a folder for the service to build, so it is answered as the
    // ignored second call it is and never reaches the engine.
    if (op->access == Access::kHostOnly) return EncodeReply(ReplyStatus::kOk, nullptr);
    const bool login = op->access == Access::kLogin;
    // Login operations wait until the moment ReserveLogin reserved. Every reservation must be
    // ended through EndLogin, or the try would stay counted as in progress. So a broken wait ends
    // it as abandoned.
    if (login && !WaitUntil(c, accounts.ReserveLogin(c.uid, NowMs()))) {
      accounts.EndLogin(c.uid, kLoginAbandoned, NowMs());
      return EncodeReply(ReplyStatus::kMalformed, nullptr);  // the connection is closing
    }
    std::string out;
    DispatchValue result;
    // Events raised during this call are appended to out ahead of the reply. The pointer is
    // cleared afterwards, and in the catch, so it never outlives out.
    t_gathered = &out;
    // Serve closes the received descriptors once the reply is built, after this call returns.
    const int descriptor = op->fileArgument() >= 0 ? descriptors.front() : -1;
    const int invoked = control.Call(op->id, values, &result, descriptor);
    t_gathered = nullptr;
    if (login) {
      // A login counts as accepted only when the call succeeded and its result is 1. A failed
      // dispatch counts as neither accepted nor refused.
      const bool accepted = invoked == kDispatchOk && result.number == 1;
      const int failures = accounts.EndLogin(c.uid,
                                             invoked != kDispatchOk ? kLoginAbandoned
                                             : accepted             ? kLoginAccepted
                                                                    : kLoginRefused,
                                             NowMs());
      if (invoked == kDispatchOk && !accepted) {
        Log("Quillmesh: login refused on the control socket for user " + std::to_string(c.uid) +
            " (" + std::to_string(failures) + " failed in a row)");
      }
    }
    // On a failed dispatch, the gathered events are dropped with out and only the status goes
    // back.
    if (invoked != kDispatchOk) return EncodeReply(ReplyStatus::kWrongArguments, nullptr);
    // A later login call that does not answer 1 logs the connection out again.
    if (login) *loggedIn = result.number == 1;
    out += EncodeReply(ReplyStatus::kOk, &result);
    return out;
  } catch (...) {
    t_gathered = nullptr;
    return EncodeReply(ReplyStatus::kMalformed, nullptr);
  }
}

// Sends its hello, expects the client's hello, then serves one request at a time until the peer
// goes, the server stops, a frame is too large or the login deadline passes. Afterwards it
// releases the slot and marks the record finished for Reap.
void ControlServer::State::Serve(Connection& c) noexcept {
  SetSocketTimeouts(c.fd, options.sendTimeoutMs, options.receiveTimeoutMs);
  bool helloDone = false;
  bool loggedIn = false;
  // Counted from the accept, hello included. Once logged in, the poll has no timeout.
  int64_t loginDeadline = NowMs() + options.loginTimeoutMs;  // while not logged in
  std::string payload;
  std::vector<int> descriptors;
  bool open = SendFrameBytes(c.fd, EncodeHello(kProtocolVersion, options.engineVersion)) == 1;
  while (open && !stopping) {
    int timeout = -1;
    if (!loggedIn) {
      const int64_t left = loginDeadline - NowMs();
      if (left <= 0) break;  // no login in time: closed
      timeout = static_cast<int>(left);
    }
    pollfd waits[2] = {{c.fd, POLLIN, 0}, {c.wake, POLLIN, 0}};
    if (::poll(waits, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Queued messages go out before any request is read.
    if ((waits[1].revents & POLLIN) && !SendMessages(c)) break;
    // A wake-up or a timeout with no request loops, and the login deadline is checked again.
    if (waits[0].revents == 0) continue;
    // A result of 0 or -1 ends the connection silently, and -2 with kTooLarge. A -3 is answered
    // kMalformed and the connection stays open, even before the hello.
    const int got = ReceiveFrame(c.fd, kMaxRequestPayload, &payload, &descriptors);
    std::string reply;
    if (got == 0 || got == -1) break;
    if (got == -2) {
      SendFrameBytes(c.fd, EncodeReply(ReplyStatus::kTooLarge, nullptr));
      break;  // the rest of that frame cannot be told from the next one
    }
    if (got == -3) {
      reply = EncodeReply(ReplyStatus::kMalformed, nullptr);
    } else if (!helloDone) {
      DecodedFrame hello;
      const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(payload.data()),
                                           payload.size());
      // Descriptors sent with the hello are closed unused.
      CloseDescriptors(&descriptors);
      // A first frame that is not a decodable hello ends the connection with kMalformed. Another
      // protocol version ends it with kVersion.
      if (DecodeFrame(bytes, &hello) != kFrameOk || hello.kind != FrameKind::kHello) {
        SendFrameBytes(c.fd, EncodeReply(ReplyStatus::kMalformed, nullptr));
        break;
      }
      if (hello.protocol != kProtocolVersion) {
        SendFrameBytes(c.fd, EncodeReply(ReplyStatus::kVersion, nullptr));
        break;
      }
      // The client's hello gets no reply.
      helloDone = true;
      continue;
    } else {
      const bool wasLoggedIn = loggedIn;
      reply = Call(c, payload, descriptors, &loggedIn);
      // Losing the login starts a fresh loginTimeoutMs from now.
      if (wasLoggedIn && !loggedIn) loginDeadline = NowMs() + options.loginTimeoutMs;
    }
    CloseDescriptors(&descriptors);
    open = SendFrameBytes(c.fd, reply) == 1;
  }
  // Covers the break paths that skip the close after each reply.
  CloseDescriptors(&descriptors);
  ::shutdown(c.fd, SHUT_RDWR);  // the client sees the end now; the descriptor goes at reaping
  // The slot is released before finished is set, so Reap and ConnectionCount never see a finished
  // record still holding a slot.
  accounts.Release(c.uid);
  c.finished = true;
}

// Finished records are spliced out under the lock, then joined and closed outside it. It runs only
// before each accept (and Stop handles the rest), so a finished connection's descriptors stay open
// until then.
void ControlServer::State::Reap() noexcept {
  std::list<std::unique_ptr<Connection>> done;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    for (auto it = connections.begin(); it != connections.end();) {
      if ((*it)->finished) {
        done.splice(done.end(), connections, it++);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : done) {
    if (c->thread.joinable()) c->thread.join();
    ::close(c->fd);
    ::close(c->wake);
  }
}

// Each accepted peer is checked by credentials, then given a slot for its user, then a record and
// a serving thread. Refusals are written from this thread.
void ControlServer::State::AcceptLoop() noexcept {
  while (!stopping) {
    pollfd waits[2] = {{listenFd, POLLIN, 0}, {stopEvent, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A stop request wins over pending connections.
    if (stopping || (waits[1].revents & POLLIN)) return;
    if (!(waits[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Reap();
    std::string why;
    uid_t uid = 0;
    if (CheckPeer(fd, options.group, &uid, &why) != 1) {
      Refuse(fd, why, ReplyStatus::kRefused);
      continue;
    }
    const int admitted = accounts.Admit(uid);
    if (admitted != kAdmitted) {
      try {
        const std::string user = "user " + std::to_string(uid);
        why = admitted == kAdmitUserCap
                  ? "Quillmesh: " + user + " holds " +
                        std::to_string(options.maxConnectionsPerUser) +
                        " connections to the filter service already; close one and try again."
                  : "Quillmesh: the filter service is serving " +
                        std::to_string(accounts.Connections()) +
                        " connections already; close one and try again.";
        Log("Quillmesh: a connection of " + user + " to the control socket was refused: " +
            (admitted == kAdmitUserCap ? "too many of that user's" : "too many in all"));
        Refuse(fd, why, ReplyStatus::kBusy);
      } catch (...) {
        ::close(fd);
      }
      continue;
    }
    bool pushed = false;
    try {
      const std::lock_guard<std::mutex> lock(mutex);
      auto c = std::make_unique<Connection>();
      c->fd = fd;
      c->uid = uid;
      // Non-blocking, so the read in SendMessages does not block when the counter is zero.
      c->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (c->wake < 0) {
        ::close(fd);
        accounts.Release(uid);
        // Leaving the try releases the lock and discards the unpushed record.
        continue;
      }
      Connection& ref = *c;
      connections.push_back(std::move(c));
      pushed = true;
      // The record is listed before its thread starts, so Stop and PostMessage see it at once. The
      // thread refers to it in the list, which owns it until Reap.
      ref.thread = std::thread([this, &ref] { Serve(ref); });
    } catch (...) {
      // No thread: the record (if pushed) is reaped as finished.
      if (!pushed) {
        ::close(fd);
        accounts.Release(uid);
        continue;
      }
      // The lock from the try was released during unwinding. The record without a thread is found
      // by its descriptor, its slot is released, and it is marked finished so Reap closes its
      // descriptors.
      const std::lock_guard<std::mutex> lock(mutex);
      for (auto& c : connections) {
        if (c->fd == fd && !c->thread.joinable() && !c->finished) {
          accounts.Release(uid);
          c->finished = true;
        }
      }
    }
  }
}

ControlServer::ControlServer(QuillmeshControl& control, ControlServerOptions options)
    : state_(std::make_unique<State>(control, std::move(options))) {}

ControlServer::~ControlServer() { Stop(); }

// Returns 1 when serving, -1 for a folder problem, -2 for a socket problem, -3 if already serving,
// and -4 when resources run out.
int ControlServer::Start(const std::string& path) noexcept {
  State& s = *state_;
  if (s.serving) return -3;
  try {
    gid_t groupId = 0;
    const bool groupExists = LookupGroup(s.options.group, &groupId);
    const size_t slash = path.rfind('/');
    // A path with no slash uses the working folder. A path directly under / gives an empty folder,
    // which skips the checks.
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    struct stat info {};
    // A missing last folder is created with mode 0750 and the group. An existing one that
    // SocketFolderToGive accepts gets the group, loses its special bits, group write and all bits
    // for others, and gains group read and search: 0700 becomes 0750.
    if (!folder.empty() && ::stat(folder.c_str(), &info) != 0) {
      // mkdir's mode is masked by the umask, hence the chmod after it.
      if (::mkdir(folder.c_str(), 0750) != 0) return -1;
      ::chmod(folder.c_str(), 0750);
      if (groupExists && ::chown(folder.c_str(), static_cast<uid_t>(-1), groupId) != 0) return -1;
    } else if (!folder.empty() && !S_ISDIR(info.st_mode)) {
      return -1;
    } else if (groupExists && SocketFolderToGive(folder, path, info, groupId)) {
      // Made beforehand (as a unit's runtime folder, root's group, 0750): the group's members
      // could not reach the socket.
      if (::chown(folder.c_str(), static_cast<uid_t>(-1), groupId) != 0 ||
          ::chmod(folder.c_str(), (info.st_mode & 07777 & ~07027) | 0050) != 0) {
        return -1;
      }
    }
    // A stale socket is removed so bind can succeed. Any other file at the path is left alone and
    // gives -2.
    if (::lstat(path.c_str(), &info) == 0) {
      if (!S_ISSOCK(info.st_mode)) return -2;
      ::unlink(path.c_str());
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminator.
    if (path.empty() || path.size() >= sizeof address.sun_path) return -2;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -2;
    // The group gets read and write on the socket. Any failure here closes the descriptor and
    // returns -2.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0660) != 0 ||
        (groupExists && ::chown(path.c_str(), static_cast<uid_t>(-1), groupId) != 0) ||
        ::listen(fd, 32) != 0) {
      ::close(fd);
      return -2;
    }
    s.stopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.stopEvent < 0) {
      ::close(fd);
      ::unlink(path.c_str());
      return -4;
    }
    s.listenFd = fd;
    s.path = path;
    s.stopping = false;
    // The sink is installed before the accept thread starts, so no served call runs without it.
    s.control.SetEventSink(&s.gatherer);
    s.acceptThread = std::thread([&s] { s.AcceptLoop(); });
    s.serving = true;
    return 1;
  } catch (...) {
    if (s.listenFd >= 0) ::close(s.listenFd);
    if (s.stopEvent >= 0) ::close(s.stopEvent);
    s.listenFd = s.stopEvent = -1;
    s.control.SetEventSink(nullptr);
    return -4;
  }
}

// The order matters. Wake and join the accept thread first so no record is added afterwards, then
// take the list, shut each socket and wake each thread so its poll returns, and join before
// closing descriptors. The destructor calls this too.
void ControlServer::Stop() noexcept {
  State& s = *state_;
  if (!s.serving) return;
  s.stopping = true;
  const uint64_t one = 1;
  (void)!::write(s.stopEvent, &one, sizeof one);
  if (s.acceptThread.joinable()) s.acceptThread.join();
  ::close(s.listenFd);
  ::unlink(s.path.c_str());
  // Once the list is swapped out, PostMessage and ConnectionCount see no connections.
  std::list<std::unique_ptr<Connection>> all;
  {
    const std::lock_guard<std::mutex> lock(s.mutex);
    all.swap(s.connections);
  }
  for (auto& c : all) {
    ::shutdown(c->fd, SHUT_RDWR);
    (void)!::write(c->wake, &one, sizeof one);
  }
  for (auto& c : all) {
    if (c->thread.joinable()) c->thread.join();
    ::close(c->fd);
    ::close(c->wake);
  }
  ::close(s.stopEvent);
  s.listenFd = s.stopEvent = -1;
  // Removed only after every connection thread is joined, so no call is still running.
  s.control.SetEventSink(nullptr);
  s.serving = false;
}

// Encoded once and queued on each unfinished connection whose queue has room, then that
// connection's eventfd is signalled. The locks are taken server first, then connection. Any thread
// may call it.
void ControlServer::PostMessage(const std::string& text) noexcept {
  State& s = *state_;
  try {
    const std::string frame = EncodeMessage(text);
    const std::lock_guard<std::mutex> lock(s.mutex);
    for (auto& c : s.connections) {
      if (c->finished) continue;
      {
        const std::lock_guard<std::mutex> queue(c->mutex);
        if (c->messages.size() >= kMaxQueuedMessages) continue;
        c->messages.push_back(frame);
      }
      const uint64_t one = 1;
      (void)!::write(c->wake, &one, sizeof one);
    }
  } catch (...) {
  }
}

// Counts records not yet finished. Finished ones still awaiting Reap are excluded.
int ControlServer::ConnectionCount() const noexcept {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->ActiveCount();
}

}  // namespace qm
