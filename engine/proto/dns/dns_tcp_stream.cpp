// dns_tcp_stream.cpp: DNS conversations over TCP followed byte by byte from the client, in a
// fixed pool of records.
#include "engine/proto/dns/dns_tcp_stream.h"

#include <array>
#include <cstring>

#include "engine/engine.h"
#include "engine/proto/dns/dns_answer_stream.h"
#include "engine/support/clock.h"

namespace qm {
namespace {

constexpr uint32_t kWindowMask = kDnsTcpWindow - 1;
static_assert((kDnsTcpWindow & (kDnsTcpWindow - 1)) == 0, "the window is a power of two");

struct Conversation {
  bool inUse = false;
  uint8_t addressLength = 0;
  std::array<uint8_t, 16> client{};
  std::array<uint8_t, 16> server{};
  uint16_t clientPort = 0;
  uint16_t serverPort = 0;
  int64_t lastSeen = 0;
  uint32_t next = 0;      // sequence number of the client's next byte
  int held = 0;           // bytes before `next` the window holds
  int lengthBytes = 0;    // bytes of the current message's length field seen: 0, 1 or 2
  int messageLength = 0;  // the current message's length, once both bytes are seen
  int messageSeen = 0;    // bytes of the current message seen after its length
  std::array<uint8_t, kDnsQueryPrefix> prefix{};  // the current message's first bytes
  std::array<uint8_t, kDnsTcpWindow> window{};    // byte of sequence s at s & kWindowMask
  bool serverKnown = false;  // the server's SYN-ACK was seen: `serverNext` holds
  uint32_t serverNext = 0;   // sequence number of the server's next byte
  DnsAnswerStream answers;   // the walk of the server's stream
  std::array<uint32_t, kDnsSpoiledFields> spoiled{};  // version fields spoiled: first bytes
  int spoiledCount = 0;                               // of `spoiled` in use
  int spoiledNext = 0;        // where the next one goes, over the oldest when all are in use
  bool forgot = false;        // a field was put out of `spoiled`: bytes before
  uint32_t forgottenEnd = 0;  // this sequence number may hold one not remembered
};

struct DnsTcpStreamState {  // all this unit keeps between calls
  std::array<Conversation, kDnsTcpConversations> records{};
  Conversation alone;  // a segment judged on its own when no record can be had
  int inUse = 0;
};
DnsTcpStreamState& State() noexcept {
  return UnitState<DnsTcpStreamState>(EngineUnit::kDnsTcpStreams);
}

bool Matches(const Conversation& c, const PacketView& packet) noexcept {
  const auto length = static_cast<size_t>(packet.addressLength);
  return c.inUse && c.addressLength == packet.addressLength &&
         c.clientPort == ReadBigEndian16(packet.sourcePort) &&
         c.serverPort == ReadBigEndian16(packet.destinationPort) &&
         std::memcmp(c.client.data(), packet.sourceAddress, length) == 0 &&
         std::memcmp(c.server.data(), packet.destinationAddress, length) == 0;
}

// Puts `c` at the start of a message whose first byte has sequence number `sequence`.
void Begin(Conversation* c, const PacketView& packet, uint32_t sequence) noexcept {
  c->addressLength = static_cast<uint8_t>(packet.addressLength);
  std::memcpy(c->client.data(), packet.sourceAddress, static_cast<size_t>(packet.addressLength));
  std::memcpy(c->server.data(), packet.destinationAddress,
              static_cast<size_t>(packet.addressLength));
  c->clientPort = ReadBigEndian16(packet.sourcePort);
  c->serverPort = ReadBigEndian16(packet.destinationPort);
  c->lastSeen = NowSeconds();
  c->next = sequence;
  c->held = 0;
  c->lengthBytes = 0;
  c->messageLength = 0;
  c->messageSeen = 0;
  c->serverKnown = false;
  c->serverNext = 0;
  c->answers = DnsAnswerStream{};
  c->spoiledCount = 0;
  c->spoiledNext = 0;
  c->forgot = false;
  c->forgottenEnd = 0;
}

Conversation* Find(const PacketView& packet) noexcept {
  for (Conversation& c : State().records) {
    if (Matches(c, packet)) return &c;
  }
  return nullptr;
}

// A record for the conversation of `packet`: a free one, else the one idle longest of those that
// hold no part of a message, the client's or the server's, or have been idle
// kDnsTcpPartialSeconds; nullptr when none may go. A client that holds kDnsTcpPerClient records
// already takes only one of its own, so its flood leaves the others' share.
Conversation* Claim(const PacketView& packet, uint32_t sequence) noexcept {
  const int64_t now = NowSeconds();
  const auto length = static_cast<size_t>(packet.addressLength);
  Conversation* free = nullptr;
  Conversation* pick = nullptr;
  Conversation* ownPick = nullptr;
  int own = 0;
  for (Conversation& c : State().records) {
    if (!c.inUse) {
      if (free == nullptr) free = &c;
      continue;
    }
    const bool atBoundary =  // on both sides
        c.lengthBytes == 0 && DnsAnswerStreamBetweenMessages(c.answers);
    const bool mayGo = atBoundary || now - c.lastSeen >= kDnsTcpPartialSeconds;
    const bool mine = c.addressLength == packet.addressLength &&
                      std::memcmp(c.client.data(), packet.sourceAddress, length) == 0;
    own += mine ? 1 : 0;
    if (mayGo && (pick == nullptr || c.lastSeen < pick->lastSeen)) pick = &c;
    if (mayGo && mine && (ownPick == nullptr || c.lastSeen < ownPick->lastSeen)) ownPick = &c;
  }
  if (own >= kDnsTcpPerClient) {
    pick = ownPick;
  } else if (free != nullptr) {
    pick = free;
  }
  if (pick == nullptr) return nullptr;
  if (!pick->inUse) ++State().inUse;
  pick->inUse = true;
  Begin(pick, packet, sequence);
  return pick;
}

void Release(Conversation* c) noexcept {
  if (c == nullptr || !c->inUse) return;
  c->inUse = false;
  --State().inUse;
}

// Walks `n` new bytes: length fields, the messages' first bytes kept, each completed message
// judged.
void Walk(Conversation* c, const uint8_t* bytes, int n, DnsTcpJudge judge, void* context,
          DnsTcpOutcome* outcome) noexcept {
  int i = 0;
  while (i < n) {
    if (c->lengthBytes < 2) {
      c->messageLength = (c->messageLength << 8) | bytes[i++];
      if (++c->lengthBytes < 2) continue;
      c->messageSeen = 0;
    } else {
      const int want = c->messageLength - c->messageSeen;
      const int take = n - i < want ? n - i : want;
      if (c->messageSeen < kDnsQueryPrefix) {
        const int room = kDnsQueryPrefix - c->messageSeen;
        std::memcpy(c->prefix.data() + c->messageSeen, bytes + i,
                    static_cast<size_t>(take < room ? take : room));
      }
      c->messageSeen += take;
      i += take;
    }
    if (c->messageSeen == c->messageLength) {
      ++outcome->messages;
      const int prefixLength =
          c->messageLength < kDnsQueryPrefix ? c->messageLength : kDnsQueryPrefix;
      if (judge(context, c->prefix.data(), prefixLength)) ++outcome->answered;
      c->lengthBytes = 0;
      c->messageLength = 0;
      c->messageSeen = 0;
    }
  }
  outcome->unfinished = c->lengthBytes > 0;
}

// Keeps the last bytes of `n` new ones in the window and moves `next` past them.
void Keep(Conversation* c, const uint8_t* bytes, int n) noexcept {
  const int from = n > kDnsTcpWindow ? n - kDnsTcpWindow : 0;
  for (int k = from; k < n; ++k) {
    c->window[(c->next + static_cast<uint32_t>(k)) & kWindowMask] = bytes[k];
  }
  c->next += static_cast<uint32_t>(n);
  c->held = c->held + n > kDnsTcpWindow ? kDnsTcpWindow : c->held + n;
}

// The record of the conversation a server's segment belongs to.
Conversation* FindReply(const PacketView& packet) noexcept {
  const auto length = static_cast<size_t>(packet.addressLength);
  for (Conversation& c : State().records) {
    if (c.inUse && c.addressLength == packet.addressLength &&
        c.clientPort == ReadBigEndian16(packet.destinationPort) &&
        c.serverPort == ReadBigEndian16(packet.sourcePort) &&
        std::memcmp(c.client.data(), packet.destinationAddress, length) == 0 &&
        std::memcmp(c.server.data(), packet.sourceAddress, length) == 0) {
      return &c;
    }
  }
  return nullptr;
}

void RememberSpoiled(Conversation* c, uint32_t sequence) noexcept {
  if (c->spoiledCount == kDnsSpoiledFields) {
    c->forgot = true;
    c->forgottenEnd = c->spoiled[static_cast<size_t>(c->spoiledNext)] + 2;
  } else {
    ++c->spoiledCount;
  }
  c->spoiled[static_cast<size_t>(c->spoiledNext)] = sequence;
  c->spoiledNext = (c->spoiledNext + 1) % kDnsSpoiledFields;
}

// The walk of a server segment's new bytes: each version byte given to the caller, the first
// byte of each field remembered.
struct AnswerWalk {
  Conversation* c = nullptr;
  uint32_t sequence = 0;  // of the first byte fed
  int offset = 0;         // of the first byte fed in the segment's payload
  DnsTcpSpoil spoil = nullptr;
  void* context = nullptr;
};

uint8_t VersionByte(bool first) noexcept {
  return static_cast<uint8_t>(first ? kUnusedEchVersion >> 8 : kUnusedEchVersion & 0xFF);
}

void SpoilVersionByte(void* context, int offset, bool first) noexcept {
  auto* walk = static_cast<AnswerWalk*>(context);
  if (first) RememberSpoiled(walk->c, walk->sequence + static_cast<uint32_t>(offset));
  walk->spoil(walk->context, walk->offset + offset, VersionByte(first));
}

}  // namespace

int FollowDnsTcpAnswer(const PacketView& packet, DnsTcpSpoil spoil, void* context) noexcept {
  if (!packet.tcp || ReadBigEndian16(packet.sourcePort) != kDnsPort) return kDnsTcpAnswerUnknown;
  const uint8_t flags = TcpFlags(packet);
  Conversation* c = FindReply(packet);
  if (c == nullptr || (flags & kTcpRst) != 0) return kDnsTcpAnswerUnknown;
  uint32_t sequence = packet.sequence;
  if ((flags & kTcpSyn) != 0) {
    sequence += 1;  // data after a SYN starts one past it
    // The first SYN-ACK after the client's SYN; one sent again leaves the walk where it is.
    if (!c->serverKnown && c->held == 0 && c->lengthBytes == 0) {
      c->serverKnown = true;
      c->serverNext = sequence;
    }
  }
  if (!c->serverKnown) return kDnsTcpAnswerUnknown;
  const int n = packet.payloadLength;
  if (n <= 0) return kDnsTcpAnswerFollowed;
  const int32_t before = static_cast<int32_t>(c->serverNext - sequence);  // bytes walked already
  if (before < 0) return kDnsTcpAnswerDropped;                            // bytes before it missing
  if (before > 0) {
    if (c->forgot && static_cast<int32_t>(sequence - c->forgottenEnd) < 0) {
      return kDnsTcpAnswerDropped;  // it may hold a field no longer remembered
    }
    const auto walked = static_cast<uint32_t>(before < n ? before : n);
    for (int i = 0; i < c->spoiledCount; ++i) {
      for (uint32_t k = 0; k < 2; ++k) {
        const uint32_t offset = c->spoiled[static_cast<size_t>(i)] + k - sequence;
        if (offset < walked) spoil(context, static_cast<int>(offset), VersionByte(k == 0));
      }
    }
  }
  c->lastSeen = NowSeconds();
  if (before >= n) return kDnsTcpAnswerFollowed;
  AnswerWalk walk{c, c->serverNext, before, spoil, context};
  FeedDnsAnswerStream(&c->answers, packet.payload + before, n - before, SpoilVersionByte, &walk);
  c->serverNext += static_cast<uint32_t>(n - before);
  return kDnsTcpAnswerFollowed;
}

int FollowDnsTcpSegment(const PacketView& packet, DnsTcpJudge judge, void* context,
                        DnsTcpOutcome* outcome) noexcept {
  *outcome = DnsTcpOutcome{};
  if (!packet.tcp || ReadBigEndian16(packet.destinationPort) != kDnsPort) return kDnsTcpNotClient;
  const uint8_t flags = TcpFlags(packet);
  Conversation* c = Find(packet);
  if ((flags & kTcpRst) != 0) {  // a reset's data is never read
    Release(c);
    return kDnsTcpNotNew;
  }
  uint32_t sequence = packet.sequence;
  if ((flags & kTcpSyn) != 0) {
    sequence += 1;  // data after a SYN starts one past it
    if ((flags & kTcpAck) == 0) {
      if (c == nullptr) c = Claim(packet, sequence);
      if (c != nullptr) Begin(c, packet, sequence);
    }
  }
  const int n = packet.payloadLength;
  if (n <= 0) {
    if ((flags & kTcpFin) != 0) Release(c);
    return kDnsTcpNotNew;
  }
  if (c == nullptr) c = Claim(packet, sequence);
  const bool alone = c == nullptr;
  if (alone) {
    c = &State().alone;
    Begin(c, packet, sequence);
  }
  const int32_t before = static_cast<int32_t>(c->next - sequence);  // bytes already seen
  if (before < 0) return kDnsTcpDropped;                            // bytes before it missing
  if (n == 1 && before == 1 && c->lengthBytes == 0) {
    // A keep-alive probe: one byte just before the next, which some systems fill with a byte
    // of their own. At a message boundary that byte ended a message already judged, after its
    // question, so whatever it holds changes no name the server reads: it passes.
    c->lastSeen = NowSeconds();
    return kDnsTcpNotNew;
  }
  if (before > 0) {
    if (before > c->held) return kDnsTcpDropped;  // reaches back past what is held
    const int overlap = before < n ? before : n;
    for (int k = 0; k < overlap; ++k) {
      if (c->window[(sequence + static_cast<uint32_t>(k)) & kWindowMask] != packet.payload[k]) {
        return kDnsTcpDropped;  // a retransmission that changes what was judged
      }
    }
    if (before >= n) {
      c->lastSeen = NowSeconds();
      return kDnsTcpNotNew;
    }
  }
  Walk(c, packet.payload + before, n - before, judge, context, outcome);
  Keep(c, packet.payload + before, n - before);
  c->lastSeen = NowSeconds();
  if (alone)
    return outcome->unfinished && outcome->answered == 0 ? kDnsTcpDropped : kDnsTcpFollowed;
  if (outcome->answered > 0 || (flags & kTcpFin) != 0) Release(c);
  return kDnsTcpFollowed;
}

int DnsTcpConversationsInUse() noexcept { return State().inUse; }

void DnsTcpStreamStartState() noexcept {
  for (Conversation& c : State().records) c.inUse = false;
  State().inUse = 0;
}

void* NewDnsTcpStreamState() { return new DnsTcpStreamState(); }

void FreeDnsTcpStreamState(void* state) noexcept { delete static_cast<DnsTcpStreamState*>(state); }

}  // namespace qm
