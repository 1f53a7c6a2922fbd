// control_client.cpp: the operations over the control socket.
#include "remote/control_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "remote/frame_io.h"

namespace qm {
namespace {

// Borrows the payload's bytes for DecodeFrame. The view must not outlive the next ReceiveFrame
// into the same string.
std::span<const uint8_t> Bytes(const std::string& payload) noexcept {
  return {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()};
}

// Opens a file argument's path for the operation with this process's rights. The descriptor,
// or the operation's own result for a path it cannot use (-1 empty import path, -2 otherwise).
int OpenFileArgument(const std::string& path, FileUse use, int* fd) noexcept {
  *fd = -1;
  // An empty import path gives -1 before any system call. That is distinct from the -2 of a path
  // that cannot be opened.
  if (use == FileUse::kRead) {
    if (path.empty()) return -1;
    *fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } else {
    // Output files are created with mode 0600, or emptied when they exist. An empty output path
    // gives -2.
    if (path.empty()) return -2;
    *fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
  }
  // Only a 1 result leaves a descriptor in *fd for the caller to close.
  return *fd >= 0 ? 1 : -2;
}

}  // namespace

ControlClient::~ControlClient() { Close(); }

int ControlClient::Connect(const std::string& path) noexcept {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Any earlier socket is closed first. A failed attempt therefore always leaves the client
  // disconnected.
  Close();
  refusal_.clear();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path plus its NUL must fit in sun_path. A path exactly as long as the array has no room
  // left for the terminator.
  if (path.empty() || path.size() >= sizeof address.sun_path) return kConnectNoService;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kConnectNoService;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    // Every connect failure, permission errors included, is reported as kConnectNoService.
    return kConnectNoService;
  }
  // The service speaks first: its hello, or a message saying why it refuses and the status.
  std::string payload;
  std::vector<int> descriptors;
  DecodedFrame frame;
  for (;;) {
    const int got = ReceiveFrame(fd, kMaxReplyPayload, &payload, &descriptors);
    // No descriptors are expected from the service here, so any that came are closed.
    CloseDescriptors(&descriptors);
    if (got != 1 || DecodeFrame(Bytes(payload), &frame) != kFrameOk) {
      ::close(fd);
      // A read that breaks after a refusal message was seen counts as a refusal, not a protocol
      // error.
      return refusal_.empty() ? kConnectProtocol : kConnectRefused;
    }
    if (frame.kind == FrameKind::kMessage) {
      try {
        // The text is kept for RefusalText. A failed copy is ignored so the message still goes to
        // the handler.
        refusal_ = frame.text;
      } catch (...) {
      }
      Deliver(frame);
      continue;
    }
    if (frame.kind == FrameKind::kReply) {
      ::close(fd);
      // Only kRefused and kBusy in a pre-hello reply count as refusals; any other status is a
      // protocol failure.
      return frame.status == ReplyStatus::kRefused || frame.status == ReplyStatus::kBusy
                 ? kConnectRefused
                 : kConnectProtocol;
    }
    break;
  }
  // Both sides must use the same protocol number. The client's own hello carries an empty version
  // string.
  if (frame.kind != FrameKind::kHello || frame.protocol != kProtocolVersion ||
      SendFrameBytes(fd, EncodeHello(kProtocolVersion, "")) != 1) {
    ::close(fd);
    return kConnectProtocol;
  }
  try {
    engineVersion_ = frame.text;
  } catch (...) {
  }
  // The socket is adopted only after the exchange succeeds.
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
      // Messages go to the handler whether or not an event sink is set.
      if (messageHandler_) messageHandler_(frame.text);
      return;
    }
    if (frame.kind != FrameKind::kEvent || sink_ == nullptr) return;
    const DispatchValue* v = frame.values.data();
    auto is = [&](ValueType a, ValueType b) {
      // Each event reaches the sink only when its value count and types match the sink method
      // exactly. Any other event is ignored.
      return frame.valueCount == 2 && v[0].type == a && v[1].type == b;
    };
    auto one = [&](ValueType a) { return frame.valueCount == 1 && v[0].type == a; };
    // Narrows the 32-bit number to 16 bits; 70000 becomes 4464.
    const auto i2 = [](const DispatchValue& x) { return static_cast<int16_t>(x.number); };
    switch (frame.eventId) {
      case 2: if (one(ValueType::kText)) sink_->PageBlocked(v[0].text); break;
      case 3: if (one(ValueType::kText)) sink_->OneDomain(v[0].text); break;
      case kEventOneDomain2:
        if (is(ValueType::kText, ValueType::kI2)) sink_->OneDomain2(v[0].text, i2(v[1]));
        break;
      case 5:
        if (is(ValueType::kI2, ValueType::kI2)) sink_->UpdateDomainCount(i2(v[0]), i2(v[1]));
        break;
      case kEventUpdateDomainCount2:
        if (is(ValueType::kI2, ValueType::kI4)) sink_->UpdateDomainCount2(i2(v[0]), v[1].number);
        break;
      default: break;
    }
  } catch (...) {  // a handler's failure ends nothing but its own event
  }
}

int ControlClient::ReadUntilReply(std::vector<DecodedFrame>* before, DecodedFrame* reply) noexcept {
  std::string payload;
  std::vector<int> descriptors;
  for (;;) {
    // Frames before the reply are collected, not delivered. A handler that calls back in, which
    // the recursive mutex allows, cannot consume this call's reply.
    const int got = ReceiveFrame(fd_, kMaxReplyPayload, &payload, &descriptors);
    CloseDescriptors(&descriptors);
    DecodedFrame frame;
    if (got != 1 || DecodeFrame(Bytes(payload), &frame) != kFrameOk) return -1;
    if (frame.kind == FrameKind::kReply) {
      *reply = std::move(frame);
      return 1;
    }
    // A hello after the greeting is treated like a broken stream.
    if (frame.kind == FrameKind::kHello) return -1;
    try {
      // If the buffer cannot grow, the read fails, because a frame already taken off the socket
      // cannot be put back.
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
    // A zero time-out makes this a non-blocking check. The loop ends as soon as nothing is
    // waiting.
    if (::poll(&wait, 1, 0) <= 0) return true;
    const int got = ReceiveFrame(fd_, kMaxReplyPayload, &payload, &descriptors);
    CloseDescriptors(&descriptors);
    DecodedFrame frame;
    // Only messages may arrive between calls. Any other frame means the stream is out of step, so
    // the connection is closed.
    if (got != 1 || DecodeFrame(Bytes(payload), &frame) != kFrameOk ||
        frame.kind != FrameKind::kMessage) {
      Close();
      return false;
    }
    Deliver(frame);
  }
}

int ControlClient::Call(int32_t dispid, std::span<const DispatchValue> args,
                        DispatchValue* result) noexcept {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  const OperationSpec* op = FindOperation(dispid);
  if (op == nullptr) return kDispatchUnknownId;
  // Argument checks run before the connection check, so bad arguments return their dispatch code
  // even when disconnected.
  if (const int checked = CheckArguments(*op, args); checked != kDispatchOk) return checked;
  // The not-connected status is recorded so LastStatus can explain the failure.
  if (fd_ < 0) {
    lastStatus_ = kCallNotConnected;
    return kDispatchUnknownId;
  }
  try {
    std::array<WireValue, kMaxOperationArguments> wire{};
    int descriptor = -1;
    for (int i = 0; i < op->argumentCount; ++i) {
      const FileUse use = op->arguments[static_cast<size_t>(i)].file;
      if (use == FileUse::kNone) {
        wire[static_cast<size_t>(i)].value = args[static_cast<size_t>(i)];
        continue;
      }
      // A file argument's text is a path opened here with this process's rights. The descriptor
      // then travels beside the request instead of the path.
      const int opened = OpenFileArgument(args[static_cast<size_t>(i)].text, use, &descriptor);
      if (opened != 1) {
        lastStatus_ = static_cast<int>(ReplyStatus::kOk);
        // An unusable path is answered locally with I2 -1 or -2, and LastStatus reads kOk as if
        // the service had answered.
        if (result != nullptr) *result = DispatchValue::I2(static_cast<int16_t>(opened));
        return kDispatchOk;
      }
      // The wire place is marked as a descriptor only after the open succeeded.
      wire[static_cast<size_t>(i)].descriptor = true;
    }
    const std::string request =
        EncodeRequest(dispid, std::span<const WireValue>(wire.data(),
                                                         static_cast<size_t>(op->argumentCount)));
    const int sent = SendFrameBytes(fd_, request, descriptor);
    // The descriptor opened above is closed right after the send, whether or not the send worked.
    if (descriptor >= 0) ::close(descriptor);
    std::vector<DecodedFrame> before;
    DecodedFrame reply;
    // After a failed send or read the stream position is unknown, so the connection is closed
    // rather than reused.
    if (sent != 1 || ReadUntilReply(&before, &reply) != 1) {
      Close();
      lastStatus_ = kCallNotConnected;
      return kDispatchUnknownId;
    }
    lastStatus_ = static_cast<int>(reply.status);
    // Kept events and messages are delivered after the reply arrived, before the call returns.
    for (const DecodedFrame& frame : before) Deliver(frame);
    // A status other than kOk means nothing ran. The status itself stays in LastStatus.
    if (reply.status != ReplyStatus::kOk) return kDispatchUnknownId;
    // A reply with no value yields an empty DispatchValue.
    if (result != nullptr) {
      *result = reply.valueCount == 1 ? std::move(reply.values[0]) : DispatchValue{};
    }
    return kDispatchOk;
  } catch (...) {
    // An exception may come between the send and the read, so the connection is closed to avoid
    // reading out of step.
    Close();
    lastStatus_ = kCallNotConnected;
    return kDispatchUnknownId;
  }
}

// Collapses every failure (unknown id, bad arguments, no connection, a status other than kOk) to
// 0. Otherwise it returns the result's number field.
int32_t ControlClient::Number(int32_t dispid, std::span<const DispatchValue> args) noexcept {
  DispatchValue result;
  if (Call(dispid, args, &result) != kDispatchOk) return 0;
  return result.number;
}

namespace {
using V = DispatchValue;
// Narrows a 32-bit result to 16 bits; 40000 becomes -25536.
int16_t I2(int32_t v) { return static_cast<int16_t>(v); }
}  // namespace

// The try is needed because building a text value copies the string and may throw. A throw returns
// 0, like a failed call.
int16_t ControlClient::Authenticate(const std::string& password) noexcept {
  try {
    const V a[] = {V::Text(password)};
    return I2(Number(1, a));
  } catch (...) {
    return 0;
  }
}

int16_t ControlClient::ChangePassword(const std::string& oldPassword,
                                      const std::string& newPassword) noexcept {
  try {
    const V a[] = {V::Text(oldPassword), V::Text(newPassword)};
    return I2(Number(2, a));
  } catch (...) {
    return 0;
  }
}

// No text arguments, so nothing here can throw. The result is discarded; failures show only
// through LastStatus.
void ControlClient::ChangeSettings(int16_t filterStrength, int16_t p2pFlag) noexcept {
  const V a[] = {V::I2(filterStrength), V::I2(p2pFlag)};
  Number(3, a);
}

// Passing an empty span works for operations that take no arguments.
int16_t ControlClient::GetFilterStrength() noexcept { return I2(Number(4, {})); }

std::string ControlClient::GetLog(int16_t type, int16_t pageNumber) noexcept {
  const V a[] = {V::I2(type), V::I2(pageNumber)};
  DispatchValue result;
  // Any failure yields an empty string rather than partial text.
  if (Call(5, a, &result) != kDispatchOk) return {};
  return std::move(result.text);
}

int16_t ControlClient::GetP2PFlag() noexcept { return I2(Number(6, {})); }

// The result is discarded. Whether the call worked is visible only through LastStatus.
void ControlClient::Initialize(const std::string& tempPath, int16_t adapterIndex) noexcept {
  try {
    const V a[] = {V::Text(tempPath), V::I2(adapterIndex)};
    Number(7, a);
  } catch (...) {
  }
}

// Whether `file` is opened here or sent as text depends on the operation's row, since Call opens
// only arguments the row marks as files.
int16_t ControlClient::GenLogHTML(const std::string& file, const std::string& startDate,
                                  const std::string& endDate, const std::string& ipAddress,
                                  int16_t type) noexcept {
  try {
    const V a[] = {V::Text(file), V::Text(startDate), V::Text(endDate), V::Text(ipAddress),
                   V::I2(type)};
    return I2(Number(11, a));
  } catch (...) {
    return 0;
  }
}

int16_t ControlClient::GenLogCSV(const std::string& file, const std::string& startDate,
                                 const std::string& endDate, const std::string& ipAddress,
                                 int16_t type) noexcept {
  try {
    const V a[] = {V::Text(file), V::Text(startDate), V::Text(endDate), V::Text(ipAddress),
                   V::I2(type)};
    return I2(Number(12, a));
  } catch (...) {
    return 0;
  }
}

int16_t ControlClient::addDomain(const std::string& domain, int16_t action) noexcept {
  try {
    const V a[] = {V::Text(domain), V::I2(action)};
    return I2(Number(13, a));
  } catch (...) {
    return 0;
  }
}

int16_t ControlClient::getDomainList() noexcept { return I2(Number(14, {})); }
int16_t ControlClient::ClearDomainList() noexcept { return I2(Number(15, {})); }

// No text arguments, so no try is needed.
int16_t ControlClient::loadDomainsFromFile(int16_t type) noexcept {
  const V a[] = {V::I2(type)};
  return I2(Number(16, a));
}

int16_t ControlClient::LoadDomainsFromFile2(const std::string& file, int16_t type) noexcept {
  try {
    const V a[] = {V::Text(file), V::I2(type)};
    return I2(Number(17, a));
  } catch (...) {
    return 0;
  }
}

int16_t ControlClient::SaveDomainFile(const std::string& file, int16_t action) noexcept {
  try {
    const V a[] = {V::Text(file), V::I2(action)};
    return I2(Number(18, a));
  } catch (...) {
    return 0;
  }
}

int16_t ControlClient::ClearDomainList2(int16_t action) noexcept {
  const V a[] = {V::I2(action)};
  return I2(Number(19, a));
}

int16_t ControlClient::getDefaultAction() noexcept { return I2(Number(20, {})); }

void ControlClient::setDefaultAction(int16_t defaultAction) noexcept {
  const V a[] = {V::I2(defaultAction)};
  Number(21, a);
}

int16_t ControlClient::getDomainListCount(int16_t action) noexcept {
  const V a[] = {V::I2(action)};
  return I2(Number(22, a));
}

// Returns the full 32-bit number, unlike the I2 wrappers, which narrow it.
int32_t ControlClient::getDomainListCount2(int16_t action) noexcept {
  const V a[] = {V::I2(action)};
  return Number(23, a);
}

int16_t ControlClient::DeleteDomain(const std::string& domain, int16_t action) noexcept {
  try {
    const V a[] = {V::Text(domain), V::I2(action)};
    return I2(Number(24, a));
  } catch (...) {
    return 0;
  }
}

}  // namespace qm
