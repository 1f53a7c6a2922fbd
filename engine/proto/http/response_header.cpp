// response_header.cpp: joining response headers across segments and reading the five fields
// the analysis needs (Content-Type, Content-Length, Transfer-Encoding, Content-Encoding,
// Set-Cookie).
#include "engine/proto/http/response_header.h"

#include <array>
#include <cstring>

#include "engine/engine.h"
#include "engine/judge/content/content_score.h"
#include "engine/support/trace.h"

namespace qm {
namespace {

struct ResponseHeaderState {  // all this unit keeps between calls
  std::array<HeaderSlot, kHeaderSlots> slots{};
  int turn = 0;  // advanced (mod 8) before use: the first slot taken is slot 1
};
ResponseHeaderState& State() noexcept {
  return UnitState<ResponseHeaderState>(EngineUnit::kResponseHeaders);
}

// A header name as it must appear in the lowercased text: the name, a colon and one space.
struct FieldName {
  const char* text;
  int length;
};
constexpr FieldName kContentType = {"content-type: ", 14};
constexpr FieldName kContentLength = {"content-length: ", 16};
constexpr FieldName kTransferEncoding = {"transfer-encoding: ", 19};
constexpr FieldName kContentEncoding = {"content-encoding: ", 18};
constexpr FieldName kSetCookie = {"set-cookie: ", 12};

// True when `name` ends with its colon at `colon` (and the space after it is inside the text).
bool NameAt(const uint8_t* text, int n, int colon, const FieldName& name) noexcept {
  const int start = colon - (name.length - 2);
  if (start < 0 || colon + 1 >= n) return false;
  return std::memcmp(text + start, name.text, static_cast<size_t>(name.length)) == 0;
}

bool StartsWith(const uint8_t* value, int length, const char* prefix, int prefixLength) noexcept {
  return length >= prefixLength &&
         std::memcmp(value, prefix, static_cast<size_t>(prefixLength)) == 0;
}

bool Contains(const uint8_t* value, int length, const char* needle, int needleLength) noexcept {
  for (int k = 0; k + needleLength <= length; ++k) {
    if (std::memcmp(value + k, needle, static_cast<size_t>(needleLength)) == 0) return true;
  }
  return false;
}

// The decimal number at the start of `value`, leading blanks skipped; 0 without digits.
// Values beyond the 32-bit range stop at INT32_MAX.
int32_t LeadingNumber(const uint8_t* value, int length) noexcept {
  int k = 0;
  while (k < length && (value[k] == ' ' || value[k] == '\t')) ++k;
  int64_t number = 0;
  for (; k < length && value[k] >= '0' && value[k] <= '9'; ++k) {
    number = number * 10 + (value[k] - '0');
    if (number > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(number);
}

// Reads the fields of a header text. Every field name is followed by ": ", so each occurrence
// is found from its colon; the value runs to the first CR or LF after it.
void ReadFields(const uint8_t* text, int n, ScanContext* context,
                HeaderFindings* findings) noexcept {
  int lineEnd = -1;       // the line end found last
  int noLineEndFrom = n;  // no CR or LF at or after this position
  const uint8_t* p = text;
  while (true) {
    const auto* hit =
        static_cast<const uint8_t*>(std::memchr(p, ':', static_cast<size_t>(text + n - p)));
    if (hit == nullptr) return;
    const int colon = static_cast<int>(hit - text);
    p = hit + 1;
    if (colon + 1 >= n || text[colon + 1] != ' ') continue;
    const FieldName* name = nullptr;
    switch (colon > 0 ? text[colon - 1] : 0) {
      case 'e':
        if (NameAt(text, n, colon, kContentType))
          name = &kContentType;
        else if (NameAt(text, n, colon, kSetCookie))
          name = &kSetCookie;
        break;
      case 'h':
        if (NameAt(text, n, colon, kContentLength)) name = &kContentLength;
        break;
      case 'g':
        if (NameAt(text, n, colon, kTransferEncoding))
          name = &kTransferEncoding;
        else if (NameAt(text, n, colon, kContentEncoding))
          name = &kContentEncoding;
        break;
      default:
        break;
    }
    if (name == nullptr) continue;
    const int valueStart = colon + 2;
    if (valueStart >= noLineEndFrom) return;  // no line end after this point: nothing acts
    if (lineEnd < valueStart) {
      lineEnd = -1;
      for (int j = valueStart; j < n; ++j) {
        if (text[j] == '\r' || text[j] == '\n') {
          lineEnd = j;
          break;
        }
      }
      if (lineEnd < 0) {
        noLineEndFrom = valueStart;
        return;
      }
    }
    const uint8_t* value = text + valueStart;
    const int valueLength = lineEnd - valueStart;
    if (name == &kContentType) {
      if (Contains(value, valueLength, "html", 4)) findings->html = true;
    } else if (name == &kContentLength) {
      findings->contentLength = LeadingNumber(value, valueLength);
    } else if (name == &kTransferEncoding) {
      if (StartsWith(value, valueLength, "chunked", 7)) findings->chunked = true;
    } else if (name == &kContentEncoding) {
      if (StartsWith(value, valueLength, "gzip", 4)) findings->gzip = true;
    } else {
      MatchStubs(value, valueLength, context);
    }
  }
}

}  // namespace

void ParseResponseHeader(const uint8_t* copy, int length, ScanContext* context,
                         HeaderFindings* findings) noexcept {
  if (copy == nullptr || length < 0 || length > kHeaderSlotBytes) return;
  const uint8_t* text = copy;
  int n = length;
  HeaderSlot* own = context->headerPending != 0 ? FindHeaderSlot(context) : nullptr;
  if (own != nullptr && own->length + length < kHeaderSlotBytes) {
    std::memcpy(own->data + own->length, copy, static_cast<size_t>(length));
    own->length += length;
    text = own->data;
    n = own->length;
    if (TraceEnabled()) Trace("retrieved %d bytes from previous header\n", n);
  }
  if (FindHeaderEnd(text, n) != 0) {
    ReleaseHeaderSlot(context);  // the slot's bytes stay readable until it is taken again
  } else if (n < kHeaderSlotBytes) {
    if (TraceEnabled()) Trace("Adding to OldHeader\n");
    HeaderSlot* slot = own;
    if (slot == nullptr) {
      ReleaseHeaderSlot(context);  // a stale slot of this context, if any, is given up
      State().turn = (State().turn + 1) % kHeaderSlots;
      slot = &State().slots[static_cast<size_t>(State().turn)];
    }
    if (text != slot->data) std::memcpy(slot->data, text, static_cast<size_t>(n));
    slot->length = n;
    slot->owner = context;
    context->headerPending = 1;
  }
  if (n == 0) return;
  ReadFields(text, n, context, findings);
}

HeaderSlot* FindHeaderSlot(const ScanContext* context) noexcept {
  for (int i = kHeaderSlots - 1; i >= 0; --i) {
    HeaderSlot& slot = State().slots[static_cast<size_t>(i)];
    if (slot.owner == context) return &slot;
  }
  return nullptr;
}

void ReleaseHeaderSlot(ScanContext* context) noexcept {
  for (HeaderSlot& slot : State().slots) {
    if (slot.owner == context) slot.owner = nullptr;
  }
  context->headerPending = 0;
}

void ReleaseAllHeaderSlots() noexcept {
  for (HeaderSlot& slot : State().slots) slot.owner = nullptr;
}

int FindHeaderEnd(const uint8_t* bytes, int length) noexcept {
  if (bytes == nullptr) return 0;
  int lineFeeds = 0;
  for (int i = 0; i < length; ++i) {
    if (bytes[i] == '\n') {
      if (++lineFeeds == 2) return i + 1;
    } else if (bytes[i] != '\r') {
      lineFeeds = 0;
    }
  }
  return 0;
}

const HeaderSlot* HeaderSlotAt(int index) noexcept {
  if (index < 0 || index >= kHeaderSlots) return nullptr;
  return &State().slots[static_cast<size_t>(index)];
}

void ResponseHeaderStartState() noexcept {
  for (HeaderSlot& slot : State().slots) {
    slot.length = 0;
    slot.owner = nullptr;
  }
  State().turn = 0;
}

void* NewResponseHeaderState() { return new ResponseHeaderState(); }

void FreeResponseHeaderState(void* state) noexcept {
  delete static_cast<ResponseHeaderState*>(state);
}

}  // namespace qm
