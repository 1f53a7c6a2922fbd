// control_client.cpp: the operations over the control socket.
#include "remote/client/control_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "remote/protocol/frame_io.h"

namespace qm {
namespace {

// A view of the string's bytes without a copy, valid only while the string is unchanged. Each loop
// below takes a fresh view after ReceiveFrame refills the payload.
std::span<const uint8_t> Bytes(const std::string& payload) noexcept {
  return {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()};
}

// Opens a file argument's path for the operation with this process's rights. The descriptor,
// or the operation's own result for a path it cannot use (-1 empty import path, -2 otherwise).
int OpenFileArgument(const std::string& path, FileUse use, int* fd) noexcept {
  *fd = -1;
  // An import path opens read-only. An empty one gives -1 without touching the file system, so the
  // caller can tell it apart from a path that fails to open (-2).
  if (use == FileUse::kRead) {
    if (path.empty()) return -1;
    *fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } else {
    // An output path is created with mode 0600, or truncated to empty when it exists. An empty
    // output path counts as unusable (-2), the same as a failed open.
    if (path.empty()) return -2;
    *fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
  }
  // On 1, *fd holds a descriptor the caller must close. On any other result *fd is -1.
  return *fd >= 0 ? 1 : -2;
}

}  // namespace

ControlClient::~ControlClient() { Close(); }

int ControlClient::Connect(const std::string& path) noexcept {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Any earlier connection and refusal text are dropped first, so the result below describes only
  // this attempt.
  Close();
  refusal_.clear();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path and its terminating NUL must both fit in sun_path, so a path whose length equals the
  // array's size is refused. The memcpy below copies the NUL too.
  if (path.empty() || path.size() >= sizeof address.sun_path) return kConnectNoService;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kConnectNoService;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    // Permission errors get their own result, so a caller can tell "not allowed" from "nothing
    // listening".
    return error == EACCES || error == EPERM ? kConnectNoAccess : kConnectNoService;
  }
  // The service speaks first: its hello, or a message saying why it refuses and the status.
  std::string payload;
  std::vector<int> descriptors;
  DecodedFrame frame;
  for (;;) {
    const int got = ReceiveFrame(fd, kMaxReplyPayload, &payload, &descriptors);
    // The service sends no descriptors during the greeting, so any that arrive are closed at once.
    CloseDescriptors(&descriptors);
    if (got != 1 || DecodeFrame(Bytes(payload), &frame) != kFrameOk) {
      ::close(fd);
      // A refusing service may send its message and then close. A broken read after a message
      // therefore counts as a refusal; without one it is a protocol failure.
      return refusal_.empty() ? kConnectProtocol : kConnectRefused;
    }
    if (frame.kind == FrameKind::kMessage) {
      try {
        // If the copy fails, the refusal text stays as it was, and the message still reaches the
        // handler below.
        refusal_ = frame.text;
      } catch (...) {
      }
      Deliver(frame);
      continue;
    }
    if (frame.kind == FrameKind::kReply) {
      ::close(fd);
      // A reply before the hello is the service turning this peer away. kRefused and kBusy map to
      // kConnectRefused; any other status maps to kConnectProtocol.
      return frame.status == ReplyStatus::kRefused || frame.status == ReplyStatus::kBusy
                 ? kConnectRefused
                 : kConnectProtocol;
    }
    break;
  }
  // The protocol numbers must match exactly. The client then answers with its own hello carrying
  // empty engine text, and a failed send also ends the attempt.
  if (frame.kind != FrameKind::kHello || frame.protocol != kProtocolVersion ||
      SendFrameBytes(fd, EncodeHello(kProtocolVersion, "")) != 1) {
    ::close(fd);
    return kConnectProtocol;
  }
  try {
    engineVersion_ = frame.text;
  } catch (...) {
  }
  // fd_ is set only after the whole exchange, so every failure path above leaves the client
  // unconnected.
  fd_ = fd;
  return kConnectOk;
}

void ControlClient::Close() noexcept {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void ControlClient::SetMessageHandler(MessageHandler handler) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  messageHandler_ = std::move(handler);
}

void ControlClient::Deliver(const DecodedFrame& frame) noexcept {
  try {
    if (frame.kind == FrameKind::kMessage) {
      // Messages reach the handler even when no event sink is set.
      if (messageHandler_) messageHandler_(frame.text);
      return;
    }
    if (frame.kind != FrameKind::kEvent || sink_ == nullptr) return;
    const DispatchValue* v = frame.values.data();
    auto is = [&](ValueType a, ValueType b) {
      // An event is passed on only when its value count and types match what the sink method
      // takes. An event that does not match is dropped without notice.
      return frame.valueCount == 2 && v[0].type == a && v[1].type == b;
    };
    auto one = [&](ValueType a) { return frame.valueCount == 1 && v[0].type == a; };
    // I2 values are narrowed from the 32-bit number field; for example, 70000 becomes 4464.
    const auto i2 = [](const DispatchValue& x) { return static_cast<int16_t>(x.number); };
    switch (static_cast<EventId>(frame.eventId)) {
      case EventId::kPageBlocked:
        if (one(ValueType::kText)) sink_->PageBlocked(v[0].text);
        break;
      case EventId::kOneDomain:
        if (one(ValueType::kText)) sink_->OneDomain(v[0].text);
        break;
      case EventId::kOneDomain2:
        if (is(ValueType::kText, ValueType::kI2)) sink_->OneDomain2(v[0].text, i2(v[1]));
        break;
      case EventId::kUpdateDomainCount:
        if (is(ValueType::kI2, ValueType::kI2)) sink_->UpdateDomainCount(i2(v[0]), i2(v[1]));
        break;
      case EventId::kUpdateDomainCount2:
        if (is(ValueType::kI2, ValueType::kI4)) sink_->UpdateDomainCount2(i2(v[0]), v[1].number);
        break;
      default:
        break;
    }
  } catch (...) {  // a handler's failure ends nothing but its own event
  }
}

int ControlClient::ReadUntilReply(std::vector<DecodedFrame>* before, DecodedFrame* reply) noexcept {
  std::string payload;
  std::vector<int> descriptors;
  for (;;) {
    // Events and messages that come before the reply are kept, not delivered. A handler that calls
    // again (the mutex is recursive) therefore never reads this call's reply.
    const int got = ReceiveFrame(fd_, kMaxReplyPayload, &payload, &descriptors);
    CloseDescriptors(&descriptors);
    DecodedFrame frame;
    if (got != 1 || DecodeFrame(Bytes(payload), &frame) != kFrameOk) return -1;
    if (frame.kind == FrameKind::kReply) {
      *reply = std::move(frame);
      return 1;
    }
    // A hello in the middle of a call is out of order, so it is treated like a broken connection.
    if (frame.kind == FrameKind::kHello) return -1;
    try {
      before->push_back(std::move(frame));
    } catch (...) {
      return -1;
    }
  }
}

bool ControlClient::PollMessages() noexcept {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (fd_ < 0) return false;
  std::string payload;
  std::vector<int> descriptors;
  for (;;) {
    pollfd wait{fd_, POLLIN, 0};
    // With a zero time-out poll never blocks. Once nothing is readable the loop ends and the
    // connection stays open.
    if (::poll(&wait, 1, 0) <= 0) return true;
    const int got = ReceiveFrame(fd_, kMaxReplyPayload, &payload, &descriptors);
    CloseDescriptors(&descriptors);
    DecodedFrame frame;
    // Between calls only messages may arrive. An event or reply here means the stream is out of
    // step, so the connection is closed.
    if (got != 1 || DecodeFrame(Bytes(payload), &frame) != kFrameOk ||
        frame.kind != FrameKind::kMessage) {
      Close();
      return false;
    }
    Deliver(frame);
  }
}

int ControlClient::Call(OperationId id, std::span<const DispatchValue> args, DispatchValue* result,
                        int descriptor) noexcept {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  const OperationRow* op = FindOperation(id);
  if (op == nullptr) return kDispatchUnknownId;
  // A passed descriptor needs the operation to have a file argument it can stand in for.
  if (descriptor >= 0 && op->fileArgument() < 0) return kDispatchWrongType;
  if (const int checked = CheckArguments(*op, args, descriptor >= 0); checked != kDispatchOk) {
    return checked;
  }
  // Arguments are checked before the connection, so a malformed call gets its dispatch code even
  // while disconnected.
  if (fd_ < 0) {
    lastStatus_ = kCallNotConnected;
    return kDispatchUnknownId;
  }
  try {
    std::array<WireValue, kMaxOperationArguments> wire{};
    // When the caller passes a descriptor, the file argument's path is never opened, so
    // OpenFileArgument never overwrites it.
    const bool given = descriptor >= 0;  // the caller's, not closed here
    for (int i = 0; i < op->argumentCount; ++i) {
      const FileUse use = op->arguments[static_cast<size_t>(i)].file;
      if (use == FileUse::kNone) {
        wire[static_cast<size_t>(i)].value = args[static_cast<size_t>(i)];
        continue;
      }
      wire[static_cast<size_t>(i)].descriptor = true;
      if (given) continue;
      const int opened = OpenFileArgument(args[static_cast<size_t>(i)].text, use, &descriptor);
      if (opened != 1) {
        // An unusable path is answered here as if the call had been made. LastStatus shows kOk,
        // and the result carries -1 or -2, or failure text for a text-returning operation.
        lastStatus_ = static_cast<int>(ReplyStatus::kOk);
        // The operation's own answer: I2 or I4 as its result, a text one in words.
        if (result != nullptr) {
          *result = op->result == ValueType::kText
                        ? DispatchValue::Text("failed: the file cannot be read")
                        : DispatchValue{op->result, opened, {}};
        }
        return kDispatchOk;
      }
    }
    const std::string request = EncodeRequest(
        op->dispid(),
        std::span<const WireValue>(wire.data(), static_cast<size_t>(op->argumentCount)));
    const int sent = SendFrameBytes(fd_, request, descriptor);
    // Only a descriptor opened here is closed, right after the send, whether or not the send
    // worked.
    if (descriptor >= 0 && !given) ::close(descriptor);
    std::vector<DecodedFrame> before;
    DecodedFrame reply;
    // A failed send or read leaves the stream at an unknown point, so the connection is dropped
    // rather than reused.
    if (sent != 1 || ReadUntilReply(&before, &reply) != 1) {
      Close();
      lastStatus_ = kCallNotConnected;
      return kDispatchUnknownId;
    }
    lastStatus_ = static_cast<int>(reply.status);
    // Buffered events and messages are delivered after the reply is in hand but before the call
    // returns.
    for (const DecodedFrame& frame : before) Deliver(frame);
    // A status other than kOk means the service made no call. The status stays readable through
    // LastStatus.
    if (reply.status != ReplyStatus::kOk) return kDispatchUnknownId;
    if (result != nullptr) {
      *result = reply.valueCount == 1 ? std::move(reply.values[0]) : DispatchValue{};
    }
    return kDispatchOk;
  } catch (...) {
    // An exception may strike between the send and the read, leaving the stream position unknown,
    // so the connection is closed.
    Close();
    lastStatus_ = kCallNotConnected;
    return kDispatchUnknownId;
  }
}

}  // namespace qm
