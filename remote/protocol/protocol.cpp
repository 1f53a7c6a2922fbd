// protocol.cpp: encoding and bounds-checked decoding of the control socket's frames.
#include "remote/protocol/protocol.h"

#include <cstring>

namespace qm {
namespace {

// Reads fields front to back; every read checks the remaining length first.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) noexcept : bytes_(bytes) {}
  // at_ never passes the size, because every read checks left() first.
  size_t left() const noexcept { return bytes_.size() - at_; }
  bool U8(uint8_t* v) noexcept {
    if (left() < 1) return false;
    *v = bytes_[at_++];
    return true;
  }
  bool U16(uint16_t* v) noexcept {
    if (left() < 2) return false;
    *v = static_cast<uint16_t>(bytes_[at_] | (bytes_[at_ + 1] << 8));
    at_ += 2;
    return true;
  }
  bool U32(uint32_t* v) noexcept {
    if (left() < 4) return false;
    *v = static_cast<uint32_t>(bytes_[at_]) | (static_cast<uint32_t>(bytes_[at_ + 1]) << 8) |
         (static_cast<uint32_t>(bytes_[at_ + 2]) << 16) |
         (static_cast<uint32_t>(bytes_[at_ + 3]) << 24);
    at_ += 4;
    return true;
  }
  // A text field: kFrameOk, kFrameTruncated or kFrameBadText (only when `utf8` is asked for).
  int Text(std::string* out, bool utf8) noexcept {
    uint32_t length = 0;
    // The length is compared with what remains, so a length larger than the frame counts as
    // truncation, not an over-read.
    if (!U32(&length) || left() < length) return kFrameTruncated;
    const std::string_view text(reinterpret_cast<const char*>(bytes_.data() + at_), length);
    // Text is checked before the copy, and the position advances only on success.
    if (utf8 && !IsUtf8(text)) return kFrameBadText;
    try {
      out->assign(text);
    } catch (...) {
      // An allocation failure is reported as truncation.
      return kFrameTruncated;
    }
    at_ += length;
    return kFrameOk;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

// One value; `descriptor` set for a descriptor place. A request (`request` true) may hold
// descriptors and only UTF-8 text; the service's frames pass text bytes on as they are (a
// logged URL is whatever bytes the request carried).
int ReadValue(Reader& reader, DispatchValue* value, bool* descriptor, bool request) noexcept {
  uint8_t type = 0;
  if (!reader.U8(&type)) return kFrameTruncated;
  *value = DispatchValue{};
  if (descriptor != nullptr) *descriptor = false;
  switch (type) {
    case static_cast<uint8_t>(ValueType::kI2): {
      uint16_t v = 0;
      if (!reader.U16(&v)) return kFrameTruncated;
      *value = DispatchValue::I2(static_cast<int16_t>(v));
      return kFrameOk;
    }
    case static_cast<uint8_t>(ValueType::kI4): {
      uint32_t v = 0;
      if (!reader.U32(&v)) return kFrameTruncated;
      *value = DispatchValue::I4(static_cast<int32_t>(v));
      return kFrameOk;
    }
    case static_cast<uint8_t>(ValueType::kText): {
      value->type = ValueType::kText;
      // Text is held to UTF-8 only in requests.
      return reader.Text(&value->text, request);
    }
    case kWireDescriptor:
      // A descriptor place holds no bytes, because the descriptor itself comes as SCM_RIGHTS. It
      // is valid only in requests whose caller supplied a flag to set.
      if (!request || descriptor == nullptr) return kFrameBadType;
      *descriptor = true;
      return kFrameOk;
    default:
      return kFrameBadType;
  }
}

// Writes the low byte first, matching Reader::U16.
void PutU16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void PutText(std::string& out, std::string_view text) {
  PutU32(out, static_cast<uint32_t>(text.size()));
  out.append(text);
}
void PutValue(std::string& out, const DispatchValue& value) {
  // Writes the type byte, then its data. kNone writes the type byte alone.
  out += static_cast<char>(value.type);
  switch (value.type) {
    case ValueType::kI2:
      PutU16(out, static_cast<uint16_t>(value.number));
      break;
    case ValueType::kI4:
      PutU32(out, static_cast<uint32_t>(value.number));
      break;
    case ValueType::kText:
      PutText(out, value.text);
      break;
    case ValueType::kNone:
      break;
  }
}

// A frame with room for its length, filled in by Finish.
std::string Begin(FrameKind kind) {
  // Writes header bytes as zeros to be overwritten by Finish, followed by the kind byte.
  std::string out(kFrameHeaderBytes, '\0');
  out += static_cast<char>(kind);
  return out;
}
std::string Finish(std::string out) {
  // The length excludes the header. A hello with empty text gives 1 kind + 2 protocol + 4 text
  // length = 7.
  const uint32_t length = static_cast<uint32_t>(out.size() - kFrameHeaderBytes);
  for (size_t i = 0; i < kFrameHeaderBytes; ++i) {
    out[i] = static_cast<char>((length >> (8 * i)) & 0xff);
  }
  return out;
}

}  // namespace

bool IsUtf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int extra = 0;
    unsigned min = 0;
    unsigned cp = 0;
    // Starting at 0xc2 rejects c0 and c1, which can only encode overlong two-byte forms. Ending at
    // 0xf4 limits four-byte leads near the Unicode maximum.
    if (c >= 0xc2 && c <= 0xdf) {
      extra = 1, min = 0x80, cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2, min = 0x800, cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte needs `extra` more bytes after it. Fewer remaining means the sequence is cut
    // off.
    if (n - i <= static_cast<size_t>(extra)) return false;
    for (int k = 1; k <= extra; ++k) {
      const unsigned b = p[i + k];
      if ((b & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3f);
    }
    // E0 80 80 decodes to 0, below 0x800, and is rejected as overlong. ED A0 80 decodes to 0xD800,
    // a surrogate, and is rejected.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += static_cast<size_t>(extra) + 1;
  }
  return true;
}

int DecodeRequest(std::span<const uint8_t> payload, DecodedRequest* out) noexcept {
  Reader reader(payload);
  uint8_t kind = 0;
  if (!reader.U8(&kind)) return kFrameEmpty;
  if (kind != static_cast<uint8_t>(FrameKind::kRequest)) return kFrameWrongKind;
  uint32_t dispid = 0;
  uint8_t count = 0;
  if (!reader.U32(&dispid) || !reader.U8(&count)) return kFrameTruncated;
  // The count is checked before any value is read, so the fixed argument array cannot overflow.
  if (count > kMaxOperationArguments) return kFrameTooManyValues;
  out->dispid = static_cast<int32_t>(dispid);
  out->argumentCount = count;
  out->descriptorCount = 0;
  for (int i = 0; i < count; ++i) {
    WireValue& arg = out->arguments[static_cast<size_t>(i)];
    if (const int r = ReadValue(reader, &arg.value, &arg.descriptor, true); r != kFrameOk) {
      return r;
    }
    // Descriptor places are counted across all arguments and capped at kMaxFrameDescriptors.
    if (arg.descriptor && ++out->descriptorCount > kMaxFrameDescriptors) {
      return kFrameTooManyDescriptors;
    }
  }
  // Leftover bytes are rejected, so a payload holds exactly one request.
  if (reader.left() != 0) return kFrameTrailing;
  return kFrameOk;
}

int DecodeFrame(std::span<const uint8_t> payload, DecodedFrame* out) noexcept {
  Reader reader(payload);
  uint8_t kind = 0;
  if (!reader.U8(&kind)) return kFrameEmpty;
  // valueCount is reset first, so a failed decode never reports values from an earlier frame.
  out->valueCount = 0;
  switch (kind) {
    case static_cast<uint8_t>(FrameKind::kHello): {
      out->kind = FrameKind::kHello;
      if (!reader.U16(&out->protocol)) return kFrameTruncated;
      if (const int r = reader.Text(&out->text, false); r != kFrameOk) return r;
      break;
    }
    case static_cast<uint8_t>(FrameKind::kReply): {
      out->kind = FrameKind::kReply;
      uint8_t status = 0;
      if (!reader.U8(&status)) return kFrameTruncated;
      // Any byte is cast to a status, so values outside the enum reach ReplyStatusText's fallback.
      out->status = static_cast<ReplyStatus>(status);
      // A reply must end in either the none marker or a value.
      if (reader.left() == 0) return kFrameTruncated;
      // A single remaining byte cannot be a complete value, because every value type has data
      // after its type byte. It must be the none marker.
      if (reader.left() == 1) {
        uint8_t none = 0;
        reader.U8(&none);
        if (none != kWireNone) return kFrameBadType;
      } else {
        if (const int r = ReadValue(reader, &out->values[0], nullptr, false); r != kFrameOk) {
          return r;
        }
        out->valueCount = 1;
      }
      break;
    }
    case static_cast<uint8_t>(FrameKind::kEvent): {
      out->kind = FrameKind::kEvent;
      uint32_t id = 0;
      uint8_t count = 0;
      if (!reader.U32(&id) || !reader.U8(&count)) return kFrameTruncated;
      // The count is checked against the fixed array before any value is read.
      if (count > out->values.size()) return kFrameTooManyValues;
      out->eventId = static_cast<int32_t>(id);
      for (int i = 0; i < count; ++i) {
        if (const int r = ReadValue(reader, &out->values[static_cast<size_t>(i)], nullptr, false);
            r != kFrameOk) {
          return r;
        }
      }
      out->valueCount = count;
      break;
    }
    case static_cast<uint8_t>(FrameKind::kMessage): {
      out->kind = FrameKind::kMessage;
      if (const int r = reader.Text(&out->text, false); r != kFrameOk) return r;
      break;
    }
    default:
      return kFrameWrongKind;
  }
  if (reader.left() != 0) return kFrameTrailing;
  return kFrameOk;
}

std::string EncodeHello(uint16_t protocol, std::string_view engineVersion) {
  std::string out = Begin(FrameKind::kHello);
  PutU16(out, protocol);
  PutText(out, engineVersion);
  return Finish(std::move(out));
}

std::string EncodeRequest(int32_t dispid, std::span<const WireValue> arguments) {
  std::string out = Begin(FrameKind::kRequest);
  PutU32(out, static_cast<uint32_t>(dispid));
  // The count is written as a single byte, matching the U8 that DecodeRequest reads.
  out += static_cast<char>(arguments.size());
  for (const WireValue& arg : arguments) {
    if (arg.descriptor) {
      out += static_cast<char>(kWireDescriptor);
    } else {
      PutValue(out, arg.value);
    }
  }
  return Finish(std::move(out));
}

std::string EncodeReply(ReplyStatus status, const DispatchValue* result) {
  std::string out = Begin(FrameKind::kReply);
  out += static_cast<char>(status);
  // A null or kNone result becomes the single none marker that DecodeFrame's one-byte case
  // expects.
  if (result == nullptr || result->type == ValueType::kNone) {
    out += static_cast<char>(kWireNone);
  } else {
    PutValue(out, *result);
  }
  return Finish(std::move(out));
}

std::string EncodeEvent(int32_t eventId, std::span<const DispatchValue> parameters) {
  std::string out = Begin(FrameKind::kEvent);
  PutU32(out, static_cast<uint32_t>(eventId));
  out += static_cast<char>(parameters.size());
  for (const DispatchValue& p : parameters) PutValue(out, p);
  return Finish(std::move(out));
}

std::string EncodeMessage(std::string_view text) {
  std::string out = Begin(FrameKind::kMessage);
  PutText(out, text);
  return Finish(std::move(out));
}

uint32_t FramePayloadLength(const uint8_t (&header)[kFrameHeaderBytes]) noexcept {
  // Decodes the length little-endian; bytes 10 00 00 00 give 16.
  return static_cast<uint32_t>(header[0]) | (static_cast<uint32_t>(header[1]) << 8) |
         (static_cast<uint32_t>(header[2]) << 16) | (static_cast<uint32_t>(header[3]) << 24);
}

const char* ReplyStatusText(ReplyStatus status) noexcept {
  switch (status) {
    case ReplyStatus::kOk:
      return "done";
    case ReplyStatus::kUnknownOperation:
      return "unknown operation";
    case ReplyStatus::kWrongArguments:
      return "wrong arguments";
    case ReplyStatus::kMalformed:
      return "malformed request";
    case ReplyStatus::kTooLarge:
      return "request too large";
    case ReplyStatus::kLoginRequired:
      return "login required";
    case ReplyStatus::kBusy:
      return "too many connections";
    case ReplyStatus::kRefused:
      return "not allowed to use the service";
    case ReplyStatus::kVersion:
      return "another protocol version";
  }
  // Reached for status bytes outside the enumerators, which DecodeFrame can produce.
  return "unknown status";
}

}  // namespace qm
