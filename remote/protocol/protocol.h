// protocol.h: the frames of the control socket. The socket speaks the dispatch table: a request
// names an operation's identifier and carries typed arguments, a reply carries its typed result
// or an error code; events raised during the call and engine messages travel as their own frames.
//
// A frame is a 4-byte little-endian payload length, then the payload; the payload's first byte
// is the frame kind. Values are a type byte, then: I2 two bytes and I4 four bytes little-endian,
// text a 4-byte length and that many UTF-8 bytes, a descriptor nothing (the descriptor itself
// travels as SCM_RIGHTS ancillary data of the request's first bytes).
//
//   hello    kind, u16 protocol version, text engine version (the client sends "" as version)
//   request  kind, i32 dispatch identifier, u8 argument count, the arguments
//   reply    kind, u8 status, u8 0 (no result) or a value
//   event    kind, i32 event identifier, u8 parameter count, the parameters
//   message  kind, text
//
// The service sends its hello as soon as a connection is accepted; the client answers with its
// own before its first request.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "interface/operation_table.h"

namespace qm {

inline constexpr uint16_t kProtocolVersion = 1;
inline constexpr const char* kDefaultControlSocket = "/run/quillmesh/control.sock";
inline constexpr const char* kControlGroup = "quillmesh";

inline constexpr size_t kFrameHeaderBytes = 4;
inline constexpr size_t kMaxRequestPayload = 65536;    // what the service reads
inline constexpr size_t kMaxReplyPayload = 16u << 20;  // what the client reads
inline constexpr int kMaxFrameDescriptors = 1;         // no operation takes two files

enum class FrameKind : uint8_t {
  kHello = 1,
  kRequest = 2,
  kReply = 3,
  kEvent = 4,
  kMessage = 5,
};

// The value type byte; the first three are ValueType's numbers.
inline constexpr uint8_t kWireNone = 0;
inline constexpr uint8_t kWireDescriptor = 4;

// Reply status: the call was made, or why it was not (nothing in the engine changed then).
enum class ReplyStatus : uint8_t {
  kOk = 0,
  kUnknownOperation = 1,  // no operation with that identifier
  kWrongArguments = 2,    // count, types, I2 range or descriptors differ from the row's
  kMalformed = 3,         // the frame does not decode
  kTooLarge = 4,          // the frame's length is over the bound (the connection is closed)
  kLoginRequired = 5,     // Authenticate has not answered 1 on this connection
  kBusy = 6,              // too many connections (the connection is closed)
  kRefused = 7,           // the peer may not use the service (the connection is closed)
  kVersion = 8,           // the client speaks another protocol version (closed)
};

// A decoded argument: a typed value, or the place of a descriptor.
struct WireValue {
  DispatchValue value;
  bool descriptor = false;
};

struct DecodedRequest {
  int32_t dispid = 0;
  int argumentCount = 0;
  std::array<WireValue, kMaxOperationArguments> arguments{};
  int descriptorCount = 0;
};

// Results of DecodeRequest and DecodeFrame.
inline constexpr int kFrameOk = 1;
inline constexpr int kFrameEmpty = -1;          // no kind byte
inline constexpr int kFrameWrongKind = -2;      // another frame kind than expected, or none known
inline constexpr int kFrameTruncated = -3;      // a field runs past the payload
inline constexpr int kFrameTooManyValues = -4;  // more values than the frame kind allows
inline constexpr int kFrameBadType = -5;        // unknown value type byte
inline constexpr int kFrameBadText = -6;        // text that is not UTF-8
inline constexpr int kFrameTrailing = -7;       // bytes left after the last field
inline constexpr int kFrameTooManyDescriptors = -8;

// Decodes a request payload (without its length prefix). kFrameOk and *out filled, or one of
// the failure codes above; text lengths are checked against the payload before anything is
// copied, and text must be UTF-8.
int DecodeRequest(std::span<const uint8_t> payload, DecodedRequest* out) noexcept;

// Any frame the service sends, decoded for the client. Its texts are taken byte for byte: the
// engine's texts (a page of the URL log) hold what the network carried.
struct DecodedFrame {
  FrameKind kind = FrameKind::kHello;
  uint16_t protocol = 0;                  // hello
  ReplyStatus status = ReplyStatus::kOk;  // reply
  int32_t eventId = 0;                    // event
  int valueCount = 0;                     // reply (0 or 1), event (its parameters)
  std::array<DispatchValue, 2> values{};  // reply result or event parameters
  std::string text;                       // hello engine version, message text
};
int DecodeFrame(std::span<const uint8_t> payload, DecodedFrame* out) noexcept;

// 1 when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsUtf8(std::string_view text) noexcept;

// Whole frames, length prefix included, ready to be written.
std::string EncodeHello(uint16_t protocol, std::string_view engineVersion);
std::string EncodeRequest(int32_t dispid, std::span<const WireValue> arguments);
std::string EncodeReply(ReplyStatus status, const DispatchValue* result);
std::string EncodeEvent(int32_t eventId, std::span<const DispatchValue> parameters);
std::string EncodeMessage(std::string_view text);

// The payload length a frame header announces.
uint32_t FramePayloadLength(const uint8_t (&header)[kFrameHeaderBytes]) noexcept;

// A short English description of a reply status, for messages.
const char* ReplyStatusText(ReplyStatus status) noexcept;

}  // namespace qm
