// request_inspect.cpp: the text scan of every analysed segment and the inspection of GET
// requests against the domain lists.
#include "engine/proto/http/request_inspect.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/engine.h"
#include "engine/flow/blocked_url_cache.h"
#include "engine/judge/content/content_score.h"
#include "engine/judge/names/name_judgement.h"
#include "engine/records/url_log.h"
#include "engine/support/trace.h"

namespace qm {
namespace {

constexpr int kMinInspectBytes = 9;
constexpr int kBinaryProbeBytes = 32;
constexpr int kLineLimit = 64;         // a Host or Cookie line must end within this
constexpr int kAttributeReach = 128;   // bytes after an attribute name searched for its value
constexpr int kComplianceReach = 128;  // bytes each side of "2257" searched for notice terms
constexpr int kMinWord = 3;
constexpr int kMaxWord = 11;
constexpr int kComplianceLimit = 255;
constexpr int kUrlCharacters = kUrlCapacity - 1;

struct RequestInspectState {                // all this unit keeps between calls
  std::array<uint8_t, kMaxScanBytes> copy;  // the lowercased private copy of one segment
};
RequestInspectState& State() noexcept {
  return UnitState<RequestInspectState>(EngineUnit::kRequestInspect);
}

constexpr std::array<bool, 256> kLetter = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] = true;
  return t;
}();

// Bit k set when bytes[k] is a letter 'a'..'z', for the first n (at most 64) bytes.
uint64_t LetterMask(const uint8_t* bytes, int n) noexcept {
#if defined(__SSE2__)
  if (n == 64) {
    const __m128i below = _mm_set1_epi8('a' - 1);
    const __m128i above = _mm_set1_epi8('z' + 1);
    uint64_t mask = 0;
    for (int k = 0; k < 64; k += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + k));
      // Signed compares: bytes of 0x80 and above are negative and so never letters.
      const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(v, below), _mm_cmplt_epi8(v, above));
      mask |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(letter))) << k;
    }
    return mask;
  }
#endif
  uint64_t mask = 0;
  for (int k = 0; k < n; ++k) mask |= static_cast<uint64_t>(kLetter[bytes[k]]) << k;
  return mask;
}

// Two bytes as the text scan reads them at once (first byte low).
constexpr unsigned Pair(char first, char second) {
  return static_cast<unsigned>(static_cast<uint8_t>(first)) |
         static_cast<unsigned>(static_cast<uint8_t>(second)) << 8;
}

// The record-keeping statement that adult sites publish under 18 U.S.C. 2257 uses these terms;
// several close to a "2257" mark the page. "18" and "18 years" both count.
struct Term {
  const char* text;
  int length;
};
constexpr Term kComplianceTerms[] = {{"18", 2},
                                     {"18 years", 8},
                                     {"2257", 4},
                                     {"compliance", 10},
                                     {"custodian", 9},
                                     {"chapter", 7},
                                     {"federal", 7},
                                     {"legal", 5},
                                     {"labeling", 8},
                                     {"notice", 6},
                                     {"production", 10},
                                     {"record-keeping", 14},
                                     {"requirements", 12},
                                     {"statement", 9},
                                     {"usc", 3},
                                     {"u.s.c.", 6}};

bool MatchesBytes(const uint8_t* copy, int length, int at, const char* pattern, int n) noexcept {
  return at >= 0 && at + n <= length &&
         std::memcmp(copy + at, pattern, static_cast<size_t>(n)) == 0;
}

// True when the literal `pattern` lies wholly inside the copy at `at`.
template <size_t kSize>
bool Matches(const uint8_t* copy, int length, int at, const char (&pattern)[kSize]) noexcept {
  return MatchesBytes(copy, length, at, pattern, static_cast<int>(kSize) - 1);
}

// True when two bytes can begin a notice mark "2257" or an attribute name (src, alt, href,
// content); the full test follows in ScanAt.
bool IsScanStart(uint8_t first, uint8_t second) noexcept {
  const unsigned pair = static_cast<unsigned>(first) | static_cast<unsigned>(second) << 8;
  return pair == Pair('2', '2') || pair == Pair('s', 'r') || pair == Pair('a', 'l') ||
         pair == Pair('h', 'r') || pair == Pair('c', 'o');
}

// Bit k set when IsScanStart holds for bytes[k], bytes[k + 1], k = 0..15 (reads 17 bytes).
uint32_t ScanStartMask(const uint8_t* bytes) noexcept {
#if defined(__SSE2__)
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 1));
  auto both = [&](char x, char y) {
    return _mm_and_si128(_mm_cmpeq_epi8(a, _mm_set1_epi8(x)), _mm_cmpeq_epi8(b, _mm_set1_epi8(y)));
  };
  const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_or_si128(both('2', '2'), both('s', 'r')),
                                                _mm_or_si128(both('a', 'l'), both('h', 'r'))),
                                   both('c', 'o'));
  return static_cast<uint16_t>(_mm_movemask_epi8(hit));
#else
  uint32_t mask = 0;
  for (int k = 0; k < 16; ++k)
    mask |= static_cast<uint32_t>(IsScanStart(bytes[k], bytes[k + 1])) << k;
  return mask;
#endif
}

bool IsLineEnd(uint8_t c) noexcept { return c == '\r' || c == '\n'; }

// The first CR or LF at a position j with from <= j < limit, or -1.
int LineEnd(const uint8_t* copy, int from, int limit) noexcept {
  for (int j = from; j < limit; ++j) {
    if (IsLineEnd(copy[j])) return j;
  }
  return -1;
}

// Appends up to `n` bytes to the URL, never past its 255 characters.
void AppendUrl(char* url, int* used, const void* bytes, int n) noexcept {
  const int room = kUrlCharacters - *used;
  const int take = std::min(std::max(n, 0), room);
  if (take > 0) std::memcpy(url + *used, bytes, static_cast<size_t>(take));
  *used += take;
  url[*used] = '\0';
}

// The notice and attribute tests at position i (at most length - 9).
void ScanAt(const uint8_t* copy, int length, int i, ScanContext* context) noexcept {
  switch (copy[i]) {
    case '2':
      if (Matches(copy, length, i + 1, "257")) {
        const int from = std::max(i - kComplianceReach, 0);
        const int to = std::min(i + kComplianceReach, length);
        const int n = CountComplianceTerms(copy + from, to - from);
        context->complianceCount =
            static_cast<uint8_t>(std::min(context->complianceCount + n, kComplianceLimit));
        if (n > 0 && TraceEnabled()) Trace("2257 match %d\n", n);
      }
      break;
    case 's':
      if (Matches(copy, length, i + 1, "rc")) ScanAttributeValue(copy, length, i, 3, context);
      break;
    case 'a':
      if (Matches(copy, length, i + 1, "lt")) ScanAttributeValue(copy, length, i, 3, context);
      break;
    case 'h':
      if (Matches(copy, length, i + 1, "ref")) ScanAttributeValue(copy, length, i, 4, context);
      break;
    case 'c':
      if (Matches(copy, length, i + 1, "ontent")) ScanAttributeValue(copy, length, i, 7, context);
      break;
    default:
      break;
  }
}

}  // namespace

void ScanSegment(const uint8_t* text, int length, ScanContext* context,
                 const PacketView& packet) noexcept {
  HeaderFindings findings{};
  if (text == nullptr || context == nullptr || length < 1 || length > kMaxScanBytes) return;
  uint8_t* copy = State().copy.data();
  for (int i = 0; i < length; ++i) {
    const uint8_t c = text[i];
    copy[i] = static_cast<uint8_t>(static_cast<unsigned>(c - 'A') < 26u ? c | 0x20 : c);
  }
  InspectText(copy, length, context, &findings, packet);
  if (findings.gzip) context->gzipFlag = 1;
  if (findings.chunked) context->chunkedFlag = 1;
  if (findings.html) context->htmlFlag = 1;
  if (findings.contentLength != 0) context->contentLength = findings.contentLength;
}

void InspectText(const uint8_t* copy, int length, ScanContext* context, HeaderFindings* findings,
                 const PacketView& packet) noexcept {
  if (length < kMinInspectBytes) return;
  if (LooksBinary(copy, std::min(length, kBinaryProbeBytes))) return;
  if (Matches(copy, length, 0, "get /")) {
    InspectRequest(copy, length, context, packet);
    if (context->domainVerdict != 0) return;
  }
  if (context->headerPending != 0 && FindHeaderSlot(context) != nullptr) {
    ParseResponseHeader(copy, length, context, findings);
    if (TraceEnabled()) Trace("oldheader extra packets\n");
  }
  // A new response header starts with its status line, "HTTP/1.x". Text that merely starts
  // with a URL ("https://...") is no header and must not be held as one.
  if (Matches(copy, length, 0, "http/")) ParseResponseHeader(copy, length, context, findings);
  ScanWords(copy, length, context);
  // Notice terms and attribute values, from position length - 9 down to 0; later positions
  // are not examined, so a term in the last 8 bytes of a segment is not seen.
  const int last = length - kMinInspectBytes;
  const int chunks = (last + 1) / 16;  // positions 0 .. chunks * 16 - 1 go 16 at a time
  for (int i = last; i >= chunks * 16; --i) {
    if (IsScanStart(copy[i], copy[i + 1])) ScanAt(copy, length, i, context);
  }
  for (int chunk = chunks - 1; chunk >= 0; --chunk) {
    uint32_t starts = ScanStartMask(copy + chunk * 16);
    while (starts != 0) {
      const int k = 31 - __builtin_clz(starts);
      starts &= ~(1u << k);
      ScanAt(copy, length, chunk * 16 + k, context);
    }
  }
}

bool LooksBinary(const uint8_t* bytes, int count) noexcept {
  int unprintable = 0;
  for (int i = count - 1; i >= 0; --i) {
    const uint8_t c = bytes[i];
    if (c == 0) return true;
    if ((c < 0x20 || c > 0x7E) && c != '\t' && c != '\n' && c != '\r') {
      if (++unprintable == 3) return true;
    }
  }
  return false;
}

void InspectRequest(const uint8_t* copy, int length, ScanContext* context,
                    const PacketView& packet) noexcept {
  // Path: between the first and the second space.
  int pathStart = 0;
  int pathLength = 0;
  int resume = 0;
  bool firstSpace = false;
  for (int p = 1; p <= length - 2; ++p) {
    if (copy[p] != ' ') continue;
    if (!firstSpace) {
      firstSpace = true;
      pathStart = p + 1;
      resume = pathStart;
      continue;
    }
    pathLength = p - pathStart;
    MatchStubs(copy + pathStart, pathLength, context);
    resume = p;
    break;
  }

  // Host: the first "host: " whose line ends within 64 bytes of its 'h'.
  for (int i = 1; i < length; ++i) {
    if (!Matches(copy, length, i, "host: ")) continue;
    const int j = LineEnd(copy, i, std::min(i + kLineLimit, length));
    if (j < 0) continue;
    const int hostLength = j - (i + 6);  // at most 57: the value sits inside the 64 bytes
    const uint8_t* host = copy + i + 6;
    char hostText[kLineLimit];
    std::memcpy(hostText, host, static_cast<size_t>(hostLength));
    hostText[hostLength] = '\0';
    // Each request head was judged in stream order before the scan (http_request_head.h); this
    // second look only ever blocks, so text in a body that looks like a request for an allowed
    // name cannot lift the scoring of the conversation.
    if (const int32_t verdict = JudgeName(hostText); verdict != kNameUnjudged) {
      if (verdict == kNameBlocked) context->domainVerdict = verdict;
      return;
    }
    MatchStubs(host, hostLength, context);
    // The URL is always formed, cut to its first 255 characters, so that every request leaves
    // its own URL (and log row) rather than the previous request's.
    int used = 0;
    AppendUrl(context->url, &used, "http://", 7);
    AppendUrl(context->url, &used, host, hostLength);
    AppendUrl(context->url, &used, copy + pathStart, pathLength);
    if (TraceEnabled()) Trace("URL: %s\n", context->url);
    LogUrl(context->url, used, 0, packet.sourceAddress, packet.addressLength);
    resume = i + 5;
    break;
  }

  // Cookie: the first "cookie" from the resume point whose line ends within 64 bytes.
  for (int k = resume; k + 6 <= length; ++k) {
    if (!Matches(copy, length, k, "cookie")) continue;
    const int j = LineEnd(copy, k, std::min(k + kLineLimit, length));
    if (j < 0) continue;
    // The name, its colon and one space are taken to be the line's first eight bytes.
    if (j > k + 8) MatchStubs(copy + k + 8, j - (k + 8), context);
    break;
  }

  // Referer: the first "referer: " from the resume point, up to its line end.
  for (int k = resume; k + 9 <= length; ++k) {
    if (!Matches(copy, length, k, "referer: ")) continue;
    const int j = LineEnd(copy, k, length);
    if (j < 0) break;  // a later occurrence cannot have a line end either
    const uint8_t* value = copy + k + 9;
    const int valueLength = j - (k + 9);
    MatchStubs(value, valueLength, context);
    if (BlockedUrlCacheCheck(reinterpret_cast<const char*>(value), valueLength)) {
      if (TraceEnabled()) Trace("This connection should be blocked\n");
      context->refererBlocked = 1;
    }
    break;
  }
}

void ScanWords(const uint8_t* copy, int length, ScanContext* context) noexcept {
  // The copy is read 64 bytes at a time into a mask of letter positions; the runs of letters
  // are then found from the mask's edges, so the per-byte work has no branches.
  int runStart = -1;  // start of the run of letters still open, -1 none
  for (int base = 0; base < length; base += 64) {
    const int n = std::min(64, length - base);
    const uint64_t mask = LetterMask(copy + base, n);
    const uint64_t open = runStart >= 0 ? 1 : 0;
    uint64_t edges = mask ^ ((mask << 1) | open);
    if (n < 64) edges &= (uint64_t{1} << n) - 1;  // no edge past the end of the copy
    while (edges != 0) {
      const int k = __builtin_ctzll(edges);
      edges &= edges - 1;
      if ((mask >> k) & 1) {
        runStart = base + k;
      } else {
        const int runLength = base + k - runStart;  // the run ends before another byte
        if (runLength >= kMinWord && runLength <= kMaxWord) {
          MatchWord(copy + runStart, runLength, context);
        }
        runStart = -1;
      }
    }
  }
}

void ScanAttributeValue(const uint8_t* copy, int length, int position, int nameLength,
                        ScanContext* context) noexcept {
  if (position < 0 || nameLength < 0) return;
  int p = position + nameLength;
  const int limit = std::min(length, p + kAttributeReach);
  while (p < limit && (copy[p] == ' ' || copy[p] == '\'' || copy[p] == '"' || copy[p] == '=')) {
    ++p;
  }
  const int start = p;
  while (p < limit && copy[p] != ' ' && copy[p] != '\'' && copy[p] != '"' && copy[p] != '>') {
    ++p;
  }
  if (p >= limit) return;  // the value does not end within reach
  MatchStubs(copy + start, p - start, context);
}

int CountComplianceTerms(const uint8_t* window, int length) noexcept {
  int found = 0;
  for (int k = 0; k < length; ++k) {
    const uint8_t first = window[k];
    for (const Term& term : kComplianceTerms) {
      if (static_cast<uint8_t>(term.text[0]) == first &&
          MatchesBytes(window, length, k, term.text, term.length)) {
        ++found;
      }
    }
  }
  return found;
}

void* NewRequestInspectState() { return new RequestInspectState(); }

void FreeRequestInspectState(void* state) noexcept {
  delete static_cast<RequestInspectState*>(state);
}

}  // namespace qm
