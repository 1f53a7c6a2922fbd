// block_notice.cpp: the packets that tell a blocked conversation's ends it is over.
#include "engine/verdict/block_notice.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "engine/engine.h"
#include "engine/packet/packet_forge.h"
#include "engine/proto/http/http_request_head.h"
#include "engine/proto/quic/quic_initial.h"
#include "engine/proto/tls/tls_client_hello.h"
#include "engine/records/settings_store.h"
#include "engine/support/byte_order.h"
#include "engine/support/clock.h"
#include "engine/support/messages.h"

namespace qm {
namespace {

constexpr uint8_t kToldResets = 1;       // both ends were reset
constexpr uint8_t kToldPage = 2;         // the client has the block page, the server a reset
constexpr uint8_t kToldUnreachable = 3;  // the client was told "port unreachable"
constexpr int kMaxNotices = 2;
constexpr int kShownNameBytes = 200;  // a longer name is cut on the page

struct BlockNoticeState {  // all this unit keeps between calls
  std::array<std::array<uint8_t, kForgedSegmentCapacity>, kMaxNotices> packets{};
  std::array<int, kMaxNotices> lengths{};
  int count = 0;
  int taken = 0;
  int version = 4;
  int64_t second = -1;  // the engine clock's second the rate counts in
  int madeThisSecond = 0;
  BlockNoticeCounts counts;
  FlowStorage<NoticeFlow> flows;
};
BlockNoticeState& State() noexcept { return UnitState<BlockNoticeState>(EngineUnit::kBlockNotice); }

// Whether `wanted` more packets may be made this second; counts them either way.
bool WithinRate(int wanted) noexcept {
  BlockNoticeState& s = State();
  const int64_t now = NowSeconds();
  if (now != s.second) {
    s.second = now;
    s.madeThisSecond = 0;
  }
  if (s.madeThisSecond + wanted > kBlockNoticesPerSecond) {
    s.counts.limited += wanted;
    return false;
  }
  s.madeThisSecond += wanted;
  s.counts.made += wanted;
  return true;
}

// A place for the next forged packet.
uint8_t* NextSlot() noexcept { return State().packets[static_cast<size_t>(State().count)].data(); }

void Keep(int length, const PacketView& packet) noexcept {
  if (length <= 0) return;
  State().lengths[static_cast<size_t>(State().count++)] = length;
  State().version = packet.ipVersion == 6 ? 6 : 4;
}

uint32_t Acknowledged(const PacketView& packet) noexcept {
  return ReadBigEndian32(packet.ip + packet.ipHeaderLength + 8);
}

// The sequence number just after `packet`: its data, and a SYN or FIN counts one.
uint32_t After(const PacketView& packet) noexcept {
  const uint8_t flags = TcpFlags(packet);
  return packet.sequence + static_cast<uint32_t>(packet.payloadLength) +
         ((flags & kTcpSyn) != 0 ? 1u : 0u) + ((flags & kTcpFin) != 0 ? 1u : 0u);
}

// A reset to the sender of `packet`, from the address it was sent to, at what it acknowledged.
void ResetSender(const PacketView& packet) noexcept {
  Keep(WriteTcpReset(packet, false, Acknowledged(packet), After(packet), NextSlot()), packet);
}

// A reset to the receiver of `packet`, from its sender, where the dropped packet would have been.
void ResetReceiver(const PacketView& packet) noexcept {
  Keep(WriteTcpReset(packet, true, packet.sequence, Acknowledged(packet), NextSlot()), packet);
}

// The block page, as the server's answer to the request in `packet`, closing the connection.
void SendPage(const PacketView& packet, const char* name, const char* reason) noexcept {
  char page[kForgedDataCapacity];
  const int length = WriteBlockPage(name, reason, page, sizeof page);
  if (length <= 0) return;
  Keep(WriteTcpSegment(packet, false, Acknowledged(packet), After(packet),
                       kTcpAck | kTcpPsh | kTcpFin, reinterpret_cast<const uint8_t*>(page), length,
                       NextSlot()),
       packet);
}

// A request stream still read as HTTP: its request can have a page for an answer.
bool ReadsAsHttp(FlowRecord* flow) noexcept {
  const uint8_t tls = TlsFlows()[flow].state;
  if (tls == kTlsCarried || tls == kTlsGathering) return false;
  const uint8_t mode = RequestStreams()[flow].mode;
  return mode >= kStreamHead && mode <= kStreamTrailer;
}

// `text` with the characters HTML gives a meaning escaped, into `out` from `used`; cut (with
// "...") after `limit` bytes of text. Returns the new length, or -1 when out of room.
int AppendEscaped(char* out, int capacity, int used, const char* text, int limit) noexcept {
  for (int i = 0; text[i] != '\0'; ++i) {
    const char* piece = nullptr;
    char one[2] = {text[i], '\0'};
    switch (text[i]) {
      case '&':
        piece = "&amp;";
        break;
      case '<':
        piece = "&lt;";
        break;
      case '>':
        piece = "&gt;";
        break;
      case '"':
        piece = "&quot;";
        break;
      case '\'':
        piece = "&#39;";
        break;
      default:
        piece = static_cast<unsigned char>(text[i]) < 0x20 ? "?" : one;
    }
    if (i == limit) piece = "...";
    const int n = static_cast<int>(std::strlen(piece));
    if (used + n >= capacity) return -1;
    std::memcpy(out + used, piece, static_cast<size_t>(n));
    used += n;
    if (i == limit) break;
  }
  out[used] = '\0';
  return used;
}

// Why, in words, for the reasons the name judgement gives.
void ExplainReason(const char* reason, char* out, int capacity) noexcept {
  if (std::strcmp(reason, "block list") == 0) {
    std::snprintf(out, static_cast<size_t>(capacity), "%s", "it is on the block list");
  } else if (std::strncmp(reason, "category ", 9) == 0) {
    std::snprintf(out, static_cast<size_t>(capacity), "it is in the blocked category %s",
                  reason + 9);
  } else if (std::strcmp(reason, "name score") == 0) {
    std::snprintf(out, static_cast<size_t>(capacity), "%s",
                  "its name scored as a site of blocked content (name score)");
  } else if (std::strcmp(reason, "default action") == 0) {
    std::snprintf(out, static_cast<size_t>(capacity), "%s",
                  "it is on neither list, and sites on neither list are blocked (default action)");
  } else {
    std::snprintf(out, static_cast<size_t>(capacity), "%s", reason);
  }
}

}  // namespace

int WriteBlockPage(const char* name, const char* reason, char* out, int capacity) noexcept {
  static constexpr char kTop[] =
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width\"><title>Blocked</title>"
      "<style>body{font-family:sans-serif;max-width:36em;margin:3em auto;padding:0 1em;"
      "color:#222}h1{font-size:1.5em}.site{font-weight:bold;word-break:break-all}</style>"
      "</head><body><h1>This site is blocked</h1><p class=\"site\">";
  static constexpr char kMiddle[] = "</p><p>The web filter on this network blocked it: ";
  static constexpr char kBottom[] =
      ".</p><p>If you need it, ask the administrator of the filter: they can allow it.</p>"
      "</body></html>\n";
  char body[kForgedDataCapacity];
  char why[160];
  ExplainReason(reason != nullptr ? reason : "default action", why, sizeof why);
  int used = std::snprintf(body, sizeof body, "%s", kTop);
  used = AppendEscaped(body, sizeof body, used, name != nullptr ? name : "", kShownNameBytes);
  if (used < 0) return 0;
  const int more =
      std::snprintf(body + used, sizeof body - static_cast<size_t>(used), "%s", kMiddle);
  if (more < 0 || used + more >= static_cast<int>(sizeof body)) return 0;
  used = AppendEscaped(body, sizeof body, used + more, why, static_cast<int>(sizeof why));
  if (used < 0) return 0;
  const int tail =
      std::snprintf(body + used, sizeof body - static_cast<size_t>(used), "%s", kBottom);
  if (tail < 0 || used + tail >= static_cast<int>(sizeof body)) return 0;
  used += tail;
  const int length = std::snprintf(out, static_cast<size_t>(capacity),
                                   "HTTP/1.1 403 Forbidden\r\n"
                                   "Content-Type: text/html; charset=utf-8\r\n"
                                   "Content-Length: %d\r\n"
                                   "Cache-Control: no-store\r\n"
                                   "Connection: close\r\n"
                                   "\r\n%s",
                                   used, body);
  return length > 0 && length < capacity ? length : 0;
}

void TellBlocked(FlowRecord* flow, const PacketView& packet, bool decided, BlockCause cause,
                 const char* name, const char* reason) noexcept {
  if (Settings().BlockSilent() != 0 || flow == nullptr) return;
  uint8_t& told = NoticeFlows()[flow].told;
  if (packet.udp) {
    // The client's datagrams only (those to the server's port): a host answers what it was sent.
    if (ReadBigEndian16(packet.destinationPort) != kQuicPort || !WithinRate(1)) return;
    Keep(WritePortUnreachable(packet, NextSlot()), packet);
    told = kToldUnreachable;
    return;
  }
  if (!packet.tcp) return;
  const uint8_t flags = TcpFlags(packet);
  if ((flags & kTcpRst) != 0 || (flags & kTcpAck) == 0) return;  // a reset is never answered
  if (decided && cause == BlockCause::kName && packet.payloadLength > 0 && ReadsAsHttp(flow)) {
    if (!WithinRate(2)) return;
    SendPage(packet, name, reason);
    ResetReceiver(packet);
    told = kToldPage;
    return;
  }
  if (told == kToldPage) return;  // the client has its answer; what it sends now is its close
  if (decided) {
    if (!WithinRate(2)) return;
    ResetSender(packet);
    ResetReceiver(packet);
  } else {
    // A later packet: its sender did not take the reset (lost), or had more on the way.
    if (!WithinRate(1)) return;
    ResetSender(packet);
  }
  told = kToldResets;
}

int TakeBlockNotice(const uint8_t** bytes, int* ipVersion) noexcept {
  BlockNoticeState& s = State();
  if (s.taken >= s.count) return 0;
  const auto i = static_cast<size_t>(s.taken++);
  *bytes = s.packets[i].data();
  *ipVersion = s.version;
  return s.lengths[i];
}

void ForgetBlockNotices() noexcept {
  State().count = 0;
  State().taken = 0;
}

BlockNoticeCounts BlockNotices() noexcept { return State().counts; }

int GetBlockNotice() noexcept { return Settings().BlockSilent() != 0 ? 0 : 1; }

int SetBlockNotice(int on) noexcept {
  if (on != 0 && on != 1) {
    ShowMessage("Refused: a block is said with 1 (resets, a block page) or kept silent with 0");
    return -1;
  }
  Settings().bytes[kBlockSilentOffset] = on != 0 ? 0 : 1;
  SaveSettings();
  return 1;
}

void BlockNoticeStartState() noexcept {
  BlockNoticeState& s = State();
  s.count = 0;
  s.taken = 0;
  s.second = -1;
  s.madeThisSecond = 0;
  s.counts = BlockNoticeCounts{};
}

FlowStorage<NoticeFlow>& NoticeFlows() noexcept { return State().flows; }

void* NewBlockNoticeState() { return new BlockNoticeState(); }

void FreeBlockNoticeState(void* state) noexcept { delete static_cast<BlockNoticeState*>(state); }

}  // namespace qm
