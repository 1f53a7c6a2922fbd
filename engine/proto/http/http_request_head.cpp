// http_request_head.cpp: a client's HTTP request stream read line by line, bodies stepped over
// by Content-Length or chunks, and the names of every request head judged with the lists.
#include "engine/proto/http/http_request_head.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "engine/engine.h"
#include "engine/flow/flow_table.h"
#include "engine/judge/names/name_judgement.h"
#include "engine/proto/tls/tls_client_hello.h"
#include "engine/records/settings_store.h"
#include "engine/records/statistics.h"
#include "engine/stream/stream_copies.h"
#include "engine/stream/stream_gather.h"
#include "engine/support/host_name.h"

namespace qm {
namespace {

// Judgements of one name, in rising order of weight: the worst of a head decides.
constexpr uint8_t kRankAllowed = 1;      // the name decision allows it
constexpr uint8_t kRankUnjudged = 2;     // the name decision leaves it to the content score
constexpr uint8_t kRankUnreadable = 3;   // no name could be read: the default action decides
constexpr uint8_t kRankBlocked = 4;      // the name decision blocks it
constexpr uint8_t kRankBeyondBound = 5;  // a head, or a line that names the site, past the bounds

// Bits of RequestStream::headFlags.
constexpr uint8_t kHeadChunked = 1;        // Transfer-Encoding ends in chunked
constexpr uint8_t kHeadBadFraming = 2;     // framing that cannot be followed
constexpr uint8_t kHeadFoldRisky = 4;      // a folded line here would continue a line that matters
constexpr uint8_t kHeadHttp09 = 8;         // a request line without a version: no fields follow
constexpr uint8_t kHeadTunnel = 16;        // CONNECT or Upgrade: after the head, no more requests
constexpr uint8_t kHeadConnect = 64;       // the method is CONNECT
constexpr uint8_t kStreamHadRequest = 32;  // a request line was read on this stream
constexpr uint8_t kStreamBits = kStreamHadRequest;  // kept from head to head

struct LineSlot {
  GatherHolder holder;  // the owning flow and its client
  uint8_t cut;          // the line ran past the slot: its rest was not kept
  int32_t length;       // bytes kept
  std::array<uint8_t, kRequestHeadBound> bytes;
};

// Where a client's stream begins, from its SYN, until its first payload arrives (records are
// made on payload only). One entry per hash of the conversation; a newer one takes its place.
struct ConversationStart {
  uint64_t key;    // 0 free
  uint32_t first;  // the sequence number of the client's first byte
};
constexpr size_t kConversationStarts = 4096;
constexpr int32_t kFirstFlightBytes = 65536;  // how far beyond its start a first piece may lie

struct RequestHeadState {  // all this unit keeps between calls
  std::array<LineSlot, kRequestLineSlots> slots;
  uint64_t takes = 0;
  std::array<ConversationStart, kConversationStarts> starts{};
  FlowStorage<RequestStream> streams;
};
RequestHeadState& State() noexcept {
  return UnitState<RequestHeadState>(EngineUnit::kRequestHeads);
}

// The conversation of a packet, in the direction it was sent; never 0.
uint64_t ConversationKey(const PacketView& packet) noexcept {
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](const uint8_t* bytes, int n) {
    for (int i = 0; i < n; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
  };
  mix(packet.sourceAddress, packet.addressLength);
  mix(packet.sourcePort, 2);
  mix(packet.destinationAddress, packet.addressLength);
  mix(packet.destinationPort, 2);
  return h != 0 ? h : 1;
}

// Characters of a token (method, field name).
bool IsToken(uint8_t c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::memchr("!#$%&'*+-.^_`|~", c, 15) != nullptr;
}
bool IsSpace(uint8_t c) noexcept { return c == ' ' || c == '\t'; }

uint8_t Lower(uint8_t c) noexcept {
  return static_cast<uint8_t>(static_cast<unsigned>(c - 'A') < 26u ? c | 0x20 : c);
}

// True when the `n` bytes equal the lowercase `word` in any case.
bool SameWord(const uint8_t* bytes, int n, const char* word) noexcept {
  if (static_cast<size_t>(n) != std::strlen(word)) return false;
  for (int i = 0; i < n; ++i) {
    if (Lower(bytes[i]) != static_cast<uint8_t>(word[i])) return false;
  }
  return true;
}

// The rank of one name as sent (port, case and a trailing dot allowed), judged in its normal
// form by the one name decision.
uint8_t RankName(const uint8_t* text, int length) noexcept {
  char name[kHostNameCapacity];
  if (NormalizeHostName(reinterpret_cast<const char*>(text), length, name, sizeof name) < 1) {
    return kRankUnreadable;
  }
  switch (JudgeName(name)) {
    case kNameAllowed:
      return kRankAllowed;
    case kNameBlocked:
      return kRankBlocked;
    default:
      return kRankUnjudged;
  }
}

void AddName(RequestStream* s, uint8_t rank) noexcept { s->headRank = std::max(s->headRank, rank); }

// The authority of an absolute-form target ("scheme://[userinfo@]host[:port]/..."), judged.
void JudgeTarget(RequestStream* s, const uint8_t* target, int n, bool connect) noexcept {
  if (connect) {  // authority-form: the target is host:port
    AddName(s, RankName(target, n));
    return;
  }
  int at = -1;
  for (int i = 0; i + 2 < n; ++i) {
    if (target[i] == '/' || target[i] == '?') break;
    if (target[i] == ':' && target[i + 1] == '/' && target[i + 2] == '/') {
      at = i + 3;
      break;
    }
  }
  if (at < 0) return;  // origin-form or "*": the Host field names the site
  int end = at;
  while (end < n && target[end] != '/' && target[end] != '?' && target[end] != '#') ++end;
  int from = at;
  for (int i = at; i < end; ++i) {
    if (target[i] == '@') from = i + 1;
  }
  AddName(s, RankName(target + from, end - from));
}

// The first line of a head: METHOD SP target SP HTTP/x.y, or "GET target" alone (HTTP/0.9).
// Returns false when the line is no request line.
bool ReadRequestLine(RequestStream* s, const uint8_t* line, int n) noexcept {
  // Spaces before the method, which a tolerant server steps over, are stepped over.
  while (n > 0 && IsSpace(line[0])) {
    ++line;
    --n;
  }
  int p = 0;
  while (p < n && IsToken(line[p])) ++p;
  const int methodLength = p;
  if (methodLength == 0 || p >= n || !IsSpace(line[p])) return false;
  while (p < n && IsSpace(line[p])) ++p;
  const int targetStart = p;
  while (p < n && !IsSpace(line[p])) ++p;
  const int targetLength = p - targetStart;
  if (targetLength == 0) return false;
  while (p < n && IsSpace(line[p])) ++p;
  if (p == n) {
    if (!SameWord(line, methodLength, "get")) return false;
    s->headFlags |= kHeadHttp09;
  } else if (n - p < 5 || !SameWord(line + p, 5, "http/")) {
    return false;
  }
  s->headFlags |= kHeadFoldRisky;  // a fold after the request line would change its target
  const bool connect = SameWord(line, methodLength, "connect");
  if (connect) s->headFlags |= kHeadTunnel | kHeadConnect;
  JudgeTarget(s, line + targetStart, targetLength, connect);
  return true;
}

// A field line of the current head.
void ReadField(RequestStream* s, const uint8_t* line, int n, bool cut) noexcept {
  if (IsSpace(line[0])) {
    // An obsolete folded line continues the field before it, as a server that accepts it reads
    // it: harmless after most fields, but after the request line or a field that names the site
    // or frames the body it may change what the server reads, so the head cannot be followed.
    if ((s->headFlags & kHeadFoldRisky) != 0) s->headFlags |= kHeadBadFraming;
    return;
  }
  s->headFlags &= static_cast<uint8_t>(~kHeadFoldRisky);
  const auto* colon = static_cast<const uint8_t*>(std::memchr(line, ':', static_cast<size_t>(n)));
  if (colon == nullptr) {
    s->headFlags |= kHeadBadFraming;  // servers refuse such a head; what follows is unclear
    return;
  }
  int nameLength = static_cast<int>(colon - line);
  while (nameLength > 0 && IsSpace(line[nameLength - 1])) --nameLength;
  int from = static_cast<int>(colon - line) + 1;
  int to = n;
  while (from < to && IsSpace(line[from])) ++from;
  while (to > from && IsSpace(line[to - 1])) --to;
  const uint8_t* value = line + from;
  const int valueLength = to - from;
  const bool matters =
      SameWord(line, nameLength, "host") || SameWord(line, nameLength, "content-length") ||
      SameWord(line, nameLength, "transfer-encoding") || SameWord(line, nameLength, "upgrade");
  if (matters) s->headFlags |= kHeadFoldRisky;
  if (SameWord(line, nameLength, "host")) {
    AddName(s, cut ? kRankBeyondBound : RankName(value, valueLength));
  } else if (SameWord(line, nameLength, "content-length")) {
    int64_t length = -1;
    const auto [end, error] =
        std::from_chars(reinterpret_cast<const char*>(value),
                        reinterpret_cast<const char*>(value + valueLength), length);
    const bool whole =
        error == std::errc() && end == reinterpret_cast<const char*>(value + valueLength);
    if (cut || !whole || length < 0 || (s->contentLength >= 0 && s->contentLength != length)) {
      s->headFlags |= kHeadBadFraming;
    } else {
      s->contentLength = length;
    }
  } else if (SameWord(line, nameLength, "upgrade")) {
    s->headFlags |= kHeadTunnel;  // a WebSocket or another protocol may follow the head
  } else if (SameWord(line, nameLength, "transfer-encoding")) {
    // Only a coding list ending in "chunked" can be followed.
    if (cut || valueLength < 7 || !SameWord(value + valueLength - 7, 7, "chunked")) {
      s->headFlags |= kHeadBadFraming;
    } else {
      s->headFlags |= kHeadChunked;
    }
  }
}

// Ends the current head: its names are judged into the flow's domain verdict, and the stream
// moves on to the body.
void EndHead(FlowRecord* flow) noexcept {
  RequestStream& s = RequestStreams()[flow];
  CountRequest(RequestKind::kHttp);
  uint8_t rank = s.headRank;
  if (rank == 0) rank = kRankUnreadable;
  if (s.headBytes > kRequestHeadLimit) rank = kRankBeyondBound;
  if (rank == kRankBeyondBound) NoteUnjudgedBlock(flow->scan.url, "beyond bounds");
  if (rank >= kRankBlocked || (rank == kRankUnreadable && getDefaultAction() != 0)) {
    flow->scan.domainVerdict = kNameBlocked;
  } else if (flow->scan.domainVerdict != kNameBlocked) {
    flow->scan.domainVerdict = rank == kRankAllowed ? kNameAllowed : kNameUnjudged;
  }
  const bool chunked = (s.headFlags & kHeadChunked) != 0;
  if ((s.headFlags & kHeadTunnel) != 0) {
    // The name of the tunnel was judged; whether the server switches, its answer tells.
    s.switchAsked = (s.headFlags & kHeadConnect) != 0 ? kSwitchConnect : kSwitchUpgrade;
  }
  if ((s.headFlags & kHeadBadFraming) != 0) {
    s.mode = kStreamLost;
  } else if (chunked) {
    s.mode = kStreamChunkSize;
  } else if (s.contentLength > 0) {
    s.mode = kStreamBody;
    s.bodyLeft = s.contentLength;
  } else {
    s.mode = kStreamHead;
  }
  s.headRank = 0;
  s.headFlags &= kStreamBits;
  s.headLines = 0;
  s.headBytes = 0;
  s.contentLength = -1;
}

bool StartsRequestLine(const uint8_t* bytes, int n) noexcept;

// One whole line (without its CR LF) in the mode the stream is in; `cut` when its end was not
// kept.
void ReadLine(FlowRecord* flow, const uint8_t* line, int n, bool cut) noexcept {
  RequestStream& s = RequestStreams()[flow];
  if (n > 0 && line[n - 1] == '\r') --n;
  switch (s.mode) {
    case kStreamHead:
      if (s.headLines == 0) {
        if (n == 0) return;  // empty lines before a request line are allowed
        s.headLines = 1;
        if (cut && StartsRequestLine(line, n)) {
          // A request line longer than the bound: its target is not read, and a server may
          // read a name there. The head goes on, to be blocked at its end.
          AddName(&s, kRankBeyondBound);
          s.headFlags |= kStreamHadRequest;
          return;
        }
        if (cut || !ReadRequestLine(&s, line, n)) {
          // A first line that is no request: another protocol (a server that speaks first,
          // say), which a server of HTTP would refuse. After a request: something else was sent
          // where a request should be.
          s.mode = (s.headFlags & kStreamHadRequest) != 0 ? kStreamLost : kStreamNotHttp;
          return;
        }
        s.headFlags |= kStreamHadRequest;
        if ((s.headFlags & kHeadHttp09) != 0) EndHead(flow);
        return;
      }
      if (s.headLines < 0xFFFF) ++s.headLines;
      if (n == 0) {
        EndHead(flow);
        return;
      }
      ReadField(&s, line, n, cut);
      return;
    case kStreamChunkSize: {
      int64_t size = 0;
      int digits = 0;
      for (; digits < n && digits < 16; ++digits) {
        const uint8_t c = Lower(line[digits]);
        const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) break;
        size = size * 16 + v;
      }
      if (digits == 0 || cut || (digits < n && line[digits] != ';' && !IsSpace(line[digits]))) {
        s.mode = kStreamLost;
        return;
      }
      if (size == 0) {
        s.mode = kStreamTrailer;
      } else {
        s.mode = kStreamChunkData;
        s.bodyLeft = size;
      }
      return;
    }
    case kStreamChunkEnd:
      s.mode = n == 0 ? kStreamChunkSize : kStreamLost;
      return;
    case kStreamTrailer:
      if (n == 0) s.mode = kStreamHead;
      return;
    default:
      return;
  }
}

bool ReadsLines(uint8_t mode) noexcept {
  return mode == kStreamHead || mode == kStreamChunkSize || mode == kStreamChunkEnd ||
         mode == kStreamTrailer;
}

LineSlot* OwnSlot(const FlowRecord* flow) noexcept {
  const int index = RequestStreams()[flow].lineSlot - 1;
  if (index < 0 || index >= kRequestLineSlots) return nullptr;
  LineSlot& slot = State().slots[static_cast<size_t>(index)];
  return slot.holder.owner == flow ? &slot : nullptr;
}

// A slot for `flow`, whose client is `client`, as PickGatherSlot chooses it. A flow whose slot
// is taken loses its line, and with it the stream.
LineSlot* TakeSlot(FlowRecord* flow, const uint8_t* client, int clientLength) noexcept {
  const int index = PickGatherSlot(
      kRequestLineSlots,
      [](int i) -> const GatherHolder& { return State().slots[static_cast<size_t>(i)].holder; },
      client, clientLength, kRequestSlotsPerClient);
  if (index < 0) return nullptr;
  LineSlot& slot = State().slots[static_cast<size_t>(index)];
  HoldGatherSlot(&slot.holder, flow, client, clientLength, ++State().takes);
  slot.length = 0;
  slot.cut = 0;
  RequestStreams()[flow].lineSlot = static_cast<uint16_t>(index + 1);
  return &slot;
}

void Keep(LineSlot* slot, const uint8_t* bytes, int n) noexcept {
  const int take = std::min(n, kRequestHeadBound - slot->length);
  if (take > 0) std::memcpy(slot->bytes.data() + slot->length, bytes, static_cast<size_t>(take));
  slot->length += std::max(take, 0);
  if (take < n) slot->cut = 1;
}

void FreeSlot(FlowRecord* flow) noexcept {
  if (LineSlot* slot = OwnSlot(flow)) slot->holder.owner = nullptr;
  RequestStreams()[flow].lineSlot = 0;
}

// The client bytes of one segment, in stream order, from `sequence` on. Each byte read is
// watched (stream_copies.h): the lines as judged bytes, the bodies as bytes stepped over.
void Consume(FlowRecord* flow, const PacketView& packet, uint32_t sequence, const uint8_t* bytes,
             int n) noexcept {
  RequestStream& s = RequestStreams()[flow];
  int at = 0;
  while (at < n && s.mode != kStreamLost && s.mode != kStreamNotHttp) {
    if (s.mode == kStreamBody || s.mode == kStreamChunkData) {
      const int64_t step = std::min<int64_t>(s.bodyLeft, n - at);
      WatchCopy(flow, packet, sequence + static_cast<uint32_t>(at), bytes + at,
                static_cast<int>(step), false);
      at += static_cast<int>(step);
      s.bodyLeft -= step;
      if (s.bodyLeft == 0) s.mode = s.mode == kStreamBody ? kStreamHead : kStreamChunkEnd;
      continue;
    }
    if (!ReadsLines(s.mode)) return;
    const auto* lf =
        static_cast<const uint8_t*>(std::memchr(bytes + at, '\n', static_cast<size_t>(n - at)));
    const int end = lf != nullptr ? static_cast<int>(lf - bytes) : n;
    if (s.mode == kStreamHead) s.headBytes += end - at + (lf != nullptr ? 1 : 0);
    WatchCopy(flow, packet, sequence + static_cast<uint32_t>(at), bytes + at,
              end - at + (lf != nullptr ? 1 : 0), true);
    if (s.lineSlot != 0) {  // the line began in an earlier segment
      LineSlot* slot = OwnSlot(flow);
      if (slot == nullptr) {  // its beginning went to another flow's line
        s.mode = kStreamLost;
        s.lineSlot = 0;
        return;
      }
      Keep(slot, bytes + at, end - at);
      if (lf == nullptr) return;
      const bool cut = slot->cut != 0;
      // The line is read from the slot, which is freed only afterwards.
      ReadLine(flow, slot->bytes.data(), slot->length, cut);
      FreeSlot(flow);
    } else if (lf == nullptr) {
      LineSlot* slot = TakeSlot(flow, packet.sourceAddress, packet.addressLength);
      if (slot == nullptr) {
        s.mode = kStreamLost;
        return;
      }
      Keep(slot, bytes + at, end - at);
      return;
    } else {
      ReadLine(flow, bytes + at, end - at, false);
    }
    at = end + 1;
  }
}

// The server's answer to a head that asked to switch (`n` bytes of its stream, the status line
// first): 101 to an Upgrade switches protocols (what follows is no HTTP); 2xx to a CONNECT opens
// a tunnel, whose first bytes are read as a new conversation; another 1xx leaves the question
// open; any other answer refuses, and the client's next bytes are requests. Server bytes that
// begin no status line that can be read count as a refusal too, so the client is never held up:
// should the server have switched after all, the new protocol's bytes are no request and block
// the conversation.
void ReadSwitchAnswer(FlowRecord* flow, const uint8_t* bytes, int n) noexcept {
  RequestStream& s = RequestStreams()[flow];
  const bool statusLine = n >= 12 && std::memcmp(bytes, "HTTP/1.", 7) == 0 && bytes[8] == ' ' &&
                          bytes[9] >= '1' && bytes[9] <= '5';
  if (!statusLine) {
    s.switchAsked = kSwitchNone;
    return;
  }
  const uint8_t kind = bytes[9];
  const bool switching = std::memcmp(bytes + 9, "101", 3) == 0;
  if (kind == '1' && !switching) return;  // 100 Continue, 103 Early Hints: the answer follows
  if (s.switchAsked == kSwitchUpgrade && switching) {
    s.mode = kStreamNotHttp;
    s.switchAsked = kSwitchNone;
  } else if (s.switchAsked == kSwitchConnect && kind == '2') {
    s.switchAsked = kSwitchTunnel;
    TlsFlows()[flow].state = kTlsRetried;  // a ClientHello may open the tunnel
  } else {
    s.switchAsked = kSwitchNone;
  }
}

bool StartsRequestLine(const uint8_t* bytes, int n) noexcept {
  int p = 0;
  while (p < n && (bytes[p] == '\r' || bytes[p] == '\n' || IsSpace(bytes[p]))) ++p;
  const int method = p;
  while (p < n && IsToken(bytes[p])) ++p;
  if (p == method) return p == n;  // only line ends so far
  return p == n || bytes[p] == ' ';
}

// Client bytes read past the stream's start after which a piece from before it is no longer
// looked for (sequence numbers wrap after 4 GiB).
constexpr uint32_t kStartWatched = 1u << 30;
// Ports below this are services: the other end of such a conversation is its client.
constexpr int kServicePorts = 1024;
// A first piece shorter than this may be stray bytes ahead of the real start.
constexpr uint32_t kStrayStart = 5;

void StartStream(RequestStream* s, uint32_t sequence) noexcept {
  s->mode = kStreamHead;
  s->startSequence = sequence;
  s->startWatched = 1;
  s->nextSequence = sequence;
  s->headRank = 0;
  s->headFlags = 0;
  s->headLines = 0;
  s->headBytes = 0;
  s->contentLength = -1;
}

}  // namespace

int FollowRequestStream(FlowRecord* flow, const PacketView& packet) noexcept {
  RequestStream& s = RequestStreams()[flow];
  if (flow->scan.domainVerdict == kNameBlocked) return kRequestBlocked;
  if (s.mode == kStreamLost) {
    flow->scan.domainVerdict = kNameBlocked;
    return kRequestBlocked;
  }
  if (!packet.tcp || (s.mode == kStreamNotHttp && s.startWatched == 0)) return kRequestPass;
  // The segment's own bytes: Ethernet padding after a short packet is no payload.
  int n = packet.payloadLength;
  if (packet.totalLength >= packet.headerTotal) {
    n = std::min(n, packet.totalLength - packet.headerTotal);
  }
  if (n < 1 || packet.payload == nullptr) return kRequestPass;
  const uint8_t* bytes = packet.payload;
  const size_t addressBytes = flow->addressLength == 16 ? 16 : 4;
  const bool fromA = std::memcmp(packet.sourceAddress, flow->addressA, addressBytes) == 0 &&
                     std::memcmp(packet.sourcePort, flow->portA, 2) == 0;
  if (s.mode == kStreamUnknown) {
    // The server is the side that answers ("HTTP/"), or whose port is a service port (below
    // 1024) against one above: a record made mid-conversation (after an expiry) may see the
    // server's bytes first.
    const bool response = n >= 5 && std::memcmp(bytes, "HTTP/", 5) == 0;
    const bool fromServicePort = ReadBigEndian16(packet.sourcePort) < kServicePorts &&
                                 ReadBigEndian16(packet.destinationPort) >= kServicePorts;
    s.clientIsB = static_cast<uint8_t>(fromA == (response || fromServicePort));
    s.mode = kStreamWaiting;
  }
  if (fromA == (s.clientIsB != 0)) {  // the server's bytes
    if (s.switchAsked == kSwitchUpgrade || s.switchAsked == kSwitchConnect) {
      ReadSwitchAnswer(flow, bytes, n);
    }
    return kRequestPass;
  }
  if (s.switchAsked == kSwitchTunnel &&
      static_cast<int32_t>(packet.sequence - s.nextSequence) == 0) {
    // The tunnel's first bytes begin a conversation of their own: a request, or another
    // protocol (a ClientHello, which the TLS reader reads as a first payload).
    s.switchAsked = kSwitchNone;
    s.headFlags = 0;
    if (!StartsRequestLine(bytes, n)) s.mode = kStreamNotHttp;
  }
  if (s.mode == kStreamWaiting) {
    // Where the SYN said the stream begins: a first piece beyond that start (the start was lost
    // on the way) is dropped, to come again after it, rather than taken for the start.
    const uint64_t key = ConversationKey(packet);
    ConversationStart& known = State().starts[key % kConversationStarts];
    if (known.key == key) {
      const int32_t ahead = static_cast<int32_t>(packet.sequence - known.first);
      if (ahead > 0 && ahead < kFirstFlightBytes) return kRequestDropSegment;
      known.key = 0;
    }
    StartStream(&s, packet.sequence);
    // TLS, other binary protocols and text that does not begin a request are no HTTP: they
    // pass, and the stream is watched only for a piece from before its first bytes.
    if (!StartsRequestLine(bytes, n)) s.mode = kStreamNotHttp;
  }
  // A piece from before the bytes the stream was taken to start with: the real start came
  // late, after later bytes went through unread, so what the server puts together was never
  // judged. The conversation is blocked.
  if (s.startWatched != 0 && static_cast<int32_t>(packet.sequence - s.startSequence) < 0) {
    s.mode = kStreamLost;
    FreeSlot(flow);
    flow->scan.domainVerdict = kNameBlocked;
    return kRequestBlocked;
  }
  // A first piece of a few stray bytes that begin no request, then a longer piece from the same
  // start that does: a server that dropped the stray bytes (for a bad checksum or a short TTL)
  // puts the request together from the longer piece, so it is read as the start.
  const uint32_t seen = s.nextSequence - s.startSequence;
  if (s.mode == kStreamNotHttp && packet.sequence == s.startSequence &&
      seen<kStrayStart&& static_cast<uint32_t>(n)> seen && StartsRequestLine(bytes, n)) {
    StartStream(&s, packet.sequence);
  }
  if (s.mode == kStreamNotHttp) {
    // Only the watch goes on: how far the client's bytes have come.
    const uint32_t end = packet.sequence + static_cast<uint32_t>(n);
    if (static_cast<int32_t>(end - s.nextSequence) > 0) s.nextSequence = end;
    if (s.nextSequence - s.startSequence > kStartWatched) s.startWatched = 0;
    return kRequestPass;
  }
  const int32_t delta = static_cast<int32_t>(packet.sequence - s.nextSequence);
  if (s.switchAsked != kSwitchNone && delta >= 0) {
    // New bytes before the server said whether it switched: they could be a request or the
    // new protocol, so they come again after the answer.
    return kRequestDropSegment;
  }
  if (delta > 0) {
    // Beyond a gap: a piece inside a body being stepped over may pass; else it comes again.
    const bool insideBody = (s.mode == kStreamBody || s.mode == kStreamChunkData) &&
                            static_cast<int64_t>(delta) + n <= s.bodyLeft;
    return insideBody ? kRequestPass : kRequestDropSegment;
  }
  if (delta < 0) {
    const int64_t seen = -static_cast<int64_t>(delta);
    if (seen >= n) return kRequestPass;  // all of it was read before
    bytes += seen;
    n -= static_cast<int>(seen);
  }
  const uint32_t sequence = s.nextSequence;
  s.nextSequence += static_cast<uint32_t>(n);
  if (s.nextSequence - s.startSequence > kStartWatched) s.startWatched = 0;
  Consume(flow, packet, sequence, bytes, n);
  // Inside a head or a body: what follows is judged only by this record.
  const bool between = s.mode == kStreamHead && s.headBytes == 0 && s.lineSlot == 0;
  const bool inside = !between && s.mode != kStreamNotHttp && s.mode != kStreamLost;
  flow->undecided = static_cast<uint8_t>(inside ? flow->undecided | kUndecidedRequest
                                                : flow->undecided & ~kUndecidedRequest);
  if (s.mode == kStreamLost) {
    FreeSlot(flow);
    flow->scan.domainVerdict = kNameBlocked;
  }
  return flow->scan.domainVerdict == kNameBlocked ? kRequestBlocked : kRequestPass;
}

bool FromClient(const FlowRecord* flow, const PacketView& packet) noexcept {
  const RequestStream& s = RequestStreams()[flow];
  if (s.mode == kStreamUnknown || packet.sourceAddress == nullptr) return true;
  const size_t addressBytes = flow->addressLength == 16 ? 16 : 4;
  const bool fromA = std::memcmp(packet.sourceAddress, flow->addressA, addressBytes) == 0 &&
                     std::memcmp(packet.sourcePort, flow->portA, 2) == 0;
  return fromA != (s.clientIsB != 0);
}

bool StillReading(const FlowRecord* flow) noexcept {
  const uint8_t mode = RequestStreams()[flow].mode;
  return mode != kStreamNotHttp && mode != kStreamLost;
}

void ReleaseRequestSlot(const FlowRecord* flow) noexcept {
  const int index = RequestStreams()[flow].lineSlot - 1;
  if (index < 0 || index >= kRequestLineSlots) return;
  LineSlot& slot = State().slots[static_cast<size_t>(index)];
  if (slot.holder.owner == flow) slot.holder.owner = nullptr;
}

FlowStorage<RequestStream>& RequestStreams() noexcept { return State().streams; }

int RequestSlotsInUse() noexcept {
  int n = 0;
  for (const LineSlot& slot : State().slots) n += slot.holder.owner != nullptr ? 1 : 0;
  return n;
}

void NoteClientSyn(const PacketView& packet) noexcept {
  if (!packet.tcp || packet.sourcePort == nullptr || packet.sourceAddress == nullptr) return;
  const uint64_t key = ConversationKey(packet);
  State().starts[key % kConversationStarts] = {key, packet.sequence + 1};
}

void RequestHeadStartState() noexcept {
  for (LineSlot& slot : State().slots) {
    slot.holder = GatherHolder{};
    slot.length = 0;
  }
  State().takes = 0;
  State().starts.fill(ConversationStart{});
}

void* NewRequestHeadState() { return new RequestHeadState(); }

void FreeRequestHeadState(void* state) noexcept { delete static_cast<RequestHeadState*>(state); }

}  // namespace qm
