// dns_answer_stream.cpp: a DNS answer stream over TCP walked field by field, cut anywhere.
#include "engine/proto/dns/dns_answer_stream.h"

#include <cstddef>

#include "engine/proto/dns/dns_message.h"
#include "engine/support/byte_order.h"

namespace qm {
namespace {

enum Phase : uint8_t {
  kLength = 0,     // the message's two-byte length (DnsAnswerStreamBetweenMessages)
  kHeader,         // the 12-byte header, kept
  kName,           // a length byte or label bytes of a name
  kPointer,        // the second byte of a compression pointer
  kQuestionFixed,  // the question's type and class, skipped
  kRecordFixed,    // type, class, TTL, data length after a record's owner name, kept
  kPriority,       // an HTTPS or SVCB record's priority, skipped
  kParamHead,      // a SvcParam's key and value length, kept
  kListLength,     // the ECHConfigList's two-byte length, kept
  kConfigHead,     // an ECHConfig's version (reported) and contents length, kept
  kSkipValue,      // a SvcParam's value other than ech, skipped
  kSkipConfig,     // an ECHConfig's contents, skipped
  kSkipData,       // the data of a record of another type, skipped
  kRest,           // the rest of the message: past its records, or it cannot be walked
};

enum NameOf : uint8_t { kQuestionName, kOwnerName, kTargetName };

constexpr uint16_t kResponseBit = 0x8000;
constexpr int kOpcodeShift = 11;
constexpr int kRecordFixedLength = 10;

void Field(DnsAnswerStream* s, uint8_t phase, int length) noexcept {
  s->phase = phase;
  s->fieldLeft = length;
  s->fieldHave = 0;
}

void StartName(DnsAnswerStream* s, uint8_t of) noexcept {
  s->nameOf = of;
  s->nameWire = 0;
  s->fieldLeft = 0;  // label bytes still to come
  s->nameAt = s->messageAt;
  s->phase = kName;
}

void NextRecord(DnsAnswerStream* s) noexcept {
  if (s->records == 0) {
    s->phase = kRest;
    return;
  }
  --s->records;
  StartName(s, kOwnerName);
}

// The end of a SvcParam: the next one, or the record's end.
void NextParam(DnsAnswerStream* s) noexcept {
  if (s->dataLeft == 0) {
    NextRecord(s);
  } else if (s->dataLeft < 4) {
    s->phase = kRest;
  } else {
    s->dataLeft -= 4;
    Field(s, kParamHead, 4);
  }
}

// The end of an ECHConfig or of the list's length: the next config, or the parameter's end. A
// config's head must fit in what is left of the list before its version is reported.
void NextConfig(DnsAnswerStream* s) noexcept {
  if (s->listLeft == 0) {
    NextParam(s);
  } else if (s->listLeft < 4) {
    s->phase = kRest;
  } else {
    s->listLeft -= 4;
    Field(s, kConfigHead, 4);
  }
}

// A fixed field read whole: what it says decides what comes next.
void FieldRead(DnsAnswerStream* s) noexcept {
  const uint8_t* f = s->field.data();
  const int messageLeft = s->messageLength - s->messageAt;
  switch (s->phase) {
    case kHeader: {
      const uint16_t flags = ReadBigEndian16(f + 2);
      if ((flags & kResponseBit) == 0 || ((flags >> kOpcodeShift) & 0x0F) != 0 ||
          ReadBigEndian16(f + 4) != 1) {
        s->phase = kRest;
        return;
      }
      s->records = ReadBigEndian16(f + 6) + ReadBigEndian16(f + 8) + ReadBigEndian16(f + 10);
      StartName(s, kQuestionName);
      return;
    }
    case kQuestionFixed:
      NextRecord(s);
      return;
    case kRecordFixed: {
      const uint16_t type = ReadBigEndian16(f);
      const int dataLength = ReadBigEndian16(f + 8);
      if (dataLength > messageLeft) {
        s->phase = kRest;
      } else if (type == kDnsTypeHttps || type == kDnsTypeSvcb) {
        if (dataLength < 3) {
          s->phase = kRest;
          return;
        }
        s->dataLeft = dataLength - 2;
        Field(s, kPriority, 2);
      } else if (dataLength == 0) {
        NextRecord(s);
      } else {
        Field(s, kSkipData, dataLength);
      }
      return;
    }
    case kPriority:
      StartName(s, kTargetName);
      return;
    case kParamHead: {
      const int valueLength = ReadBigEndian16(f + 2);
      if (valueLength > s->dataLeft) {
        s->phase = kRest;
        return;
      }
      s->dataLeft -= valueLength;
      if (ReadBigEndian16(f) != kSvcParamEch) {
        if (valueLength == 0) {
          NextParam(s);
        } else {
          Field(s, kSkipValue, valueLength);
        }
        return;
      }
      if (valueLength < 2) {
        s->phase = kRest;
        return;
      }
      s->listLeft = valueLength - 2;
      Field(s, kListLength, 2);
      return;
    }
    case kListLength:
      if (ReadBigEndian16(f) != s->listLeft) {
        s->phase = kRest;
        return;
      }
      NextConfig(s);
      return;
    case kConfigHead: {
      const int contents = ReadBigEndian16(f + 2);
      if (contents > s->listLeft) {
        s->phase = kRest;
        return;
      }
      s->listLeft -= contents;
      if (contents == 0) {
        NextConfig(s);
      } else {
        Field(s, kSkipConfig, contents);
      }
      return;
    }
    case kSkipValue:
    case kSkipData:
      if (s->phase == kSkipValue) {
        NextParam(s);
      } else {
        NextRecord(s);
      }
      return;
    case kSkipConfig:
      NextConfig(s);
      return;
    default:
      s->phase = kRest;
      return;
  }
}

// The name ended: what follows it.
void NameRead(DnsAnswerStream* s) noexcept {
  switch (s->nameOf) {
    case kQuestionName:
      Field(s, kQuestionFixed, 4);
      return;
    case kOwnerName:
      Field(s, kRecordFixed, kRecordFixedLength);
      return;
    default:  // the target: the parameters fill the rest of the data
      NextParam(s);
      return;
  }
}

// One byte of a name; the message's position is already past it.
void NameByte(DnsAnswerStream* s, uint8_t b) noexcept {
  const bool target = s->nameOf == kTargetName;
  if (target) {
    if (s->dataLeft == 0) {
      s->phase = kRest;
      return;
    }
    --s->dataLeft;
  }
  if (s->fieldLeft > 0) {  // a label's byte: the reader's rule for owner and question names
    if (!target && (b <= 0x20 || b == '.' || b == 0x7F)) {
      s->phase = kRest;
      return;
    }
    if (--s->fieldLeft == 0) s->nameAt = s->messageAt;
    return;
  }
  if ((b & 0xC0) == 0xC0 && !target) {
    s->fieldHave = (b & 0x3F) << 8;  // the pointer's high bits
    s->phase = kPointer;
    return;
  }
  if (b > kDnsLabelMax) {
    s->phase = kRest;
    return;
  }
  s->nameWire += 1 + b;
  if (s->nameWire > kDnsNameMax && !target) {  // a target is bounded by its record's data
    s->phase = kRest;
    return;
  }
  if (b == 0) {
    NameRead(s);
    return;
  }
  s->fieldLeft = b;
}

}  // namespace

int FeedDnsAnswerStream(DnsAnswerStream* s, const uint8_t* bytes, int n, DnsEchVersionByte report,
                        void* context) noexcept {
  int reported = 0;
  int i = 0;
  while (i < n) {
    if (s->phase == kLength) {
      s->messageLength = (s->messageLength << 8) | bytes[i++];
      if (++s->lengthBytes < 2) continue;
      s->lengthBytes = 0;
      s->messageAt = 0;
      if (s->messageLength == 0) continue;  // an empty message: the next length follows
      Field(s, kHeader, kDnsHeaderLength);
      continue;
    }
    const int messageLeft = s->messageLength - s->messageAt;
    const int available = n - i < messageLeft ? n - i : messageLeft;
    const bool skipping = s->phase == kQuestionFixed || s->phase == kPriority ||
                          s->phase == kSkipValue || s->phase == kSkipConfig ||
                          s->phase == kSkipData;
    const int used = s->phase == kRest ? available
                     : skipping        ? (s->fieldLeft < available ? s->fieldLeft : available)
                                       : 1;
    s->messageAt += used;  // from here on, the offset of the byte after those used
    switch (s->phase) {
      case kRest:
        break;
      case kQuestionFixed:
      case kPriority:
      case kSkipValue:
      case kSkipConfig:
      case kSkipData:
        s->fieldLeft -= used;
        break;
      case kName:
        NameByte(s, bytes[i]);
        break;
      case kPointer:
        if ((s->fieldHave | bytes[i]) >= s->nameAt) {  // a pointer aims before itself
          s->phase = kRest;
        } else {
          NameRead(s);
        }
        break;
      default:  // a kept field
        if (s->phase == kConfigHead && s->fieldHave < 2) {
          report(context, i, s->fieldHave == 0);
          ++reported;
        }
        s->field[static_cast<std::size_t>(s->fieldHave++)] = bytes[i];
        --s->fieldLeft;
        break;
    }
    i += used;
    const bool skipped = s->phase == kQuestionFixed || s->phase == kPriority ||
                         s->phase == kSkipValue || s->phase == kSkipConfig || s->phase == kSkipData;
    const bool kept = s->phase == kHeader || s->phase == kRecordFixed || s->phase == kParamHead ||
                      s->phase == kListLength || s->phase == kConfigHead;
    if ((skipped || kept) && s->fieldLeft == 0) FieldRead(s);
    if (s->messageAt == s->messageLength) {  // the message ends, walked or not
      s->phase = kLength;
      s->messageLength = 0;
    }
  }
  return reported;
}

}  // namespace qm
