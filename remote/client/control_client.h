// control_client.h: the control socket's client library: the operations of the service's
// control over its socket, with the same interface as the in-process control. Plain C++; it
// keeps no engine state. Events of a call reach the event sink before the call returns;
// engine messages reach the message handler.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "interface/operation_table.h"
#include "interface/quillmesh_interface.h"
#include "remote/protocol/protocol.h"

namespace qm {

// Results of ControlClient::Connect.
inline constexpr int kConnectOk = 1;
inline constexpr int kConnectNoService = -1;  // nothing listens at the path
inline constexpr int kConnectRefused = -2;    // the service refused this peer, or is busy
inline constexpr int kConnectProtocol = -3;   // the exchange of hellos failed
inline constexpr int kConnectNoAccess = -4;   // this user may not open the socket (EACCES, EPERM)

// The status of the last call when no reply came: not connected, or the connection broke.
inline constexpr int kCallNotConnected = -1;

class ControlClient final : public QuillmeshControl {
 public:
  using MessageHandler = std::function<void(const std::string& text)>;

  ControlClient() noexcept = default;
  ~ControlClient() override;  // Close()
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  // Connects to the service at `path` and exchanges hellos. A refusal's message goes to the
  // message handler (and is kept: RefusalText). One of the kConnect* results.
  int Connect(const std::string& path) noexcept;
  void Close() noexcept;
  bool Connected() const noexcept { return fd_ >= 0; }
  // The engine version the service announced.
  const std::string& EngineVersion() const noexcept { return engineVersion_; }
  // The text of the message that came with a refusal of Connect.
  const std::string& RefusalText() const noexcept { return refusal_; }

  // Receives engine messages; called on the thread of the call that read them.
  void SetMessageHandler(MessageHandler handler);
  // Reads the messages that have arrived since the last call without waiting; false when the
  // connection broke.
  bool PollMessages() noexcept;

  // The status of the last call: a ReplyStatus value (0 made), or kCallNotConnected. A call
  // that was not made returns 0 (or empty text), as the control does before Initialize.
  int LastStatus() const noexcept { return lastStatus_; }

  // Calls operation `id` with `args` as its row types them. A file argument is a path: this
  // client opens it with its own rights (read for imports, write, created or emptied, for
  // exports and reports) and passes the descriptor; `descriptor` >= 0 is passed in its place
  // instead (the caller keeps it). A path it cannot use gives the operation's result without a
  // call: -1 an empty import path, -2 one that cannot be opened, -2 an empty or uncreatable
  // output path. Returns kDispatchOk and *result, or a dispatch failure code for arguments that
  // do not fit the row (nothing is sent), or kDispatchUnknownId when the service made no call
  // (LastStatus tells why).
  int Call(OperationId id, std::span<const DispatchValue> args, DispatchValue* result,
           int descriptor = -1) noexcept override;

  void SetEventSink(QuillmeshEvents* sink) noexcept override { sink_ = sink; }

 private:
  // Reads the frames of a call up to its reply (events and messages kept in *before). 1 reply in
  // *reply; -1 the connection broke or sent something else.
  int ReadUntilReply(std::vector<DecodedFrame>* before, DecodedFrame* reply) noexcept;
  void Deliver(const DecodedFrame& frame) noexcept;

  std::recursive_mutex mutex_;  // one call at a time; a sink's handler may call again
  int fd_ = -1;
  QuillmeshEvents* sink_ = nullptr;
  MessageHandler messageHandler_;
  std::string engineVersion_;
  std::string refusal_;
  int lastStatus_ = kCallNotConnected;
};

}  // namespace qm
