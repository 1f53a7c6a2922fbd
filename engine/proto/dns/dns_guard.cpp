// dns_guard.cpp: DNS queries judged in the packet path, forged answers, port 853, safe search and
// the removal of `ech` from HTTPS and SVCB answers. The packets themselves are written by
// engine/packet/packet_forge.
#include "engine/proto/dns/dns_guard.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "engine/engine.h"
#include "engine/judge/names/name_judgement.h"
#include "engine/packet/packet_forge.h"
#include "engine/proto/dns/dns_message.h"
#include "engine/proto/dns/dns_tcp_stream.h"
#include "engine/proto/dns/safe_search.h"
#include "engine/records/settings_store.h"
#include "engine/records/statistics.h"
#include "engine/records/url_log.h"

namespace qm {
namespace {

constexpr int kEncryptedDnsPort = 853;
static_assert(kDnsResetCapacity >= kForgedResetCapacity);
static_assert(kDnsPacketCapacity >= kForgedUnreachableCapacity);
// Browsers ask for this name before they turn DNS over HTTPS on by themselves; NXDOMAIN tells
// them the network does not want it.
constexpr const char* kCanaryName = "use-application-dns.net";

struct DnsGuardState {                               // all this unit keeps between calls
  std::array<uint8_t, kDnsPacketCapacity> packet{};  // forged answer or reset
  int packetLength = 0;  // bytes waiting in `packet` for TakeDnsReply (0: none)
  int packetVersion = 4;
  int rewrittenLength = 0;                               // bytes of the packet in `rewritten`
  std::array<uint8_t, kDnsResetCapacity> clientReset{};  // ends the client's side of it
  int clientResetLength = 0;
  std::array<uint8_t, kDnsResetCapacity> reset{};  // ends the server's side of a TCP query
  int resetLength = 0;
  std::array<uint8_t, kDnsPacketCapacity> message{};     // DNS messages built
  std::array<uint8_t, kDnsRewriteCapacity> rewritten{};  // a packet rewritten
  DnsTally tally;
};
DnsGuardState& State() noexcept { return UnitState<DnsGuardState>(EngineUnit::kDnsGuard); }

uint16_t Port(const uint8_t* p) noexcept { return ReadBigEndian16(p); }

// A reset that ends the server's side of the TCP query in `packet`, which it never sees: at the
// sequence number the server waits for, so it takes it. Without it the client's next segments
// acknowledge data the server never sent and the two would trade acknowledgements.
void ForgeServerReset(const PacketView& packet) noexcept {
  // At what the client acknowledged.
  State().resetLength =
      WriteTcpReset(packet, true, packet.sequence,
                    ReadBigEndian32(packet.ip + packet.ipHeaderLength + 8), State().reset.data());
}

// Forges, into the state's packet, the answer to the query in `packet` carrying `body`
// (`length` bytes): over UDP one DNS message from port 53; over TCP a segment that acknowledges
// the whole query segment and carries one or more messages, each after its two-byte length, and
// then the reset of the server's side. Returns false when it does not fit.
bool ForgeAnswer(const PacketView& packet, const uint8_t* body, int length) noexcept {
  const bool tcp = packet.tcp;
  const int transportHeader = tcp ? 20 : 8;
  const int transportLength = transportHeader + length;
  const int ipLength = packet.ipVersion == 6 ? kIpv6HeaderLength : 20;
  if (ipLength + transportLength > kDnsPacketCapacity) return false;
  uint8_t* out = State().packet.data();
  const uint8_t protocol = tcp ? kProtocolTcp : kProtocolUdp;
  if (WriteIpHeader(packet, protocol, transportLength, out) == 0) return false;
  uint8_t* t = out + ipLength;
  std::memset(t, 0, static_cast<size_t>(transportHeader));
  std::memcpy(t, packet.destinationPort, 2);
  std::memcpy(t + 2, packet.sourcePort, 2);
  if (tcp) {
    const uint8_t* query = packet.ip + packet.ipHeaderLength;
    WriteBigEndian32(t + 4, ReadBigEndian32(query + 8));  // our sequence: what the client acks
    WriteBigEndian32(t + 8, packet.sequence + static_cast<uint32_t>(packet.payloadLength));
    t[12] = 5 << 4;
    t[13] = kTcpPsh | kTcpAck;
    WriteBigEndian16(t + 14, 65535);
  } else {
    WriteBigEndian16(t + 4, static_cast<uint16_t>(transportLength));
  }
  std::memcpy(t + transportHeader, body, static_cast<size_t>(length));
  const uint16_t sum = TransportChecksum(out, packet.ipVersion, protocol, t, transportLength);
  WriteBigEndian16(t + (tcp ? 16 : 6), sum);
  State().packetLength = ipLength + transportLength;
  State().packetVersion = packet.ipVersion == 6 ? 6 : 4;
  if (tcp) ForgeServerReset(packet);
  return true;
}

// A reset that ends the client's side of the TCP query in `packet`, from the server, following
// `answered` bytes of forged answers: the client then knows the queries it still waits on will
// not be answered on this connection.
void ForgeClientReset(const PacketView& packet, int answered) noexcept {
  const uint8_t* query = packet.ip + packet.ipHeaderLength;
  State().clientResetLength = WriteTcpReset(
      packet, false, ReadBigEndian32(query + 8) + static_cast<uint32_t>(answered),
      packet.sequence + static_cast<uint32_t>(packet.payloadLength), State().clientReset.data());
  if (State().clientResetLength > 0) State().packetVersion = packet.ipVersion == 6 ? 6 : 4;
}

// A reset answering the TCP SYN in `packet`, as a closed port answers it.
void ForgeReset(const PacketView& packet) noexcept {
  State().packetLength =
      WriteTcpReset(packet, false, 0, packet.sequence + 1, State().packet.data());
  if (State().packetLength > 0) State().packetVersion = packet.ipVersion == 6 ? 6 : 4;
}

// "Port unreachable" answering the UDP datagram in `packet`, so a client of DNS over QUIC gives
// up at once instead of waiting on a time-out.
void ForgeUnreachable(const PacketView& packet) noexcept {
  State().packetLength = WritePortUnreachable(packet, State().packet.data());
  State().packetVersion = packet.ipVersion == 6 ? 6 : 4;
}

// Results of JudgeQuery besides the length of an answer.
constexpr int kQueryPasses = 0;
constexpr int kNotAQuery = -1;
constexpr int kBlockedNoRoom = -2;  // blocked, but its answer does not fit

constexpr int kMostQuestions = 16;  // questions of one query read at most

// A standard query with several questions, which servers refuse but a tolerant one may answer:
// every question's name is judged. Returns the first blocked one, or nullptr when none is; a
// question that cannot be read (cut, refused, or past the first kMostQuestions) counts as
// blocked (`unread` then), since the server might read what the judgement could not.
const char* BlockedOfQuestions(const uint8_t* message, int length, char (&name)[kDnsNameMax + 1],
                               bool* unread) noexcept {
  *unread = false;
  if (length < kDnsHeaderLength) return nullptr;
  const int flags = ReadBigEndian16(message + 2);
  const int questions = ReadBigEndian16(message + 4);
  if ((flags & 0xF800) != 0 || questions < 2) return nullptr;  // a response, or not QUERY
  int offset = kDnsHeaderLength;
  for (int q = 0; q < questions; ++q) {
    int nameLength = 0;
    int next = 0;
    if (q == kMostQuestions ||
        ReadDnsName(message, length, offset, name, &nameLength, &next) != kDnsNameRead ||
        length - next < 4) {
      *unread = true;
      std::snprintf(name, sizeof name, "%s", "");
      return name;
    }
    if (JudgeName(name) == kNameBlocked) return name;
    offset = next + 4;  // type and class
  }
  return nullptr;
}

// Judges the query in the `length` bytes of `message` (a whole message, or its first bytes
// holding the header and the question) sent in `packet`. When the guard answers it itself, the
// answer is written into `out` (`capacity` bytes) and its length returned.
int JudgeQuery(const PacketView& packet, const uint8_t* message, int length, bool judgeNames,
               uint8_t* out, int capacity) noexcept {
  DnsQuestion question;
  const int read = ReadDnsQuestion(message, length, &question);
  if (read == kDnsNotOneQuestion && judgeNames) {
    char name[kDnsNameMax + 1];
    bool unread = false;
    if (const char* blocked = BlockedOfQuestions(message, length, name, &unread)) {
      // No answer is forged for several questions: the query is dropped.
      ++State().tally.queries;
      ++State().tally.blocked;
      const char* noted = nullptr;
      const char* reason = nullptr;
      TakeNameBlock(&noted, &reason);
      LogBlock(blocked, unread ? "dns unreadable" : "dns", packet.sourceAddress,
               packet.addressLength);
      return kBlockedNoRoom;
    }
  }
  if (read != kDnsRead) return kNotAQuery;
  if ((question.flags & 0x8000) != 0 || question.nameLength == 0) return kNotAQuery;
  ++State().tally.queries;
  CountRequest(RequestKind::kDns);  // the statistics' requests judged
  const SettingsRecord& settings = Settings();
  bool blocked = settings.EncryptedDnsStop() != 0 && std::strcmp(question.name, kCanaryName) == 0;
  if (!blocked && judgeNames) {
    blocked = JudgeName(question.name) == kNameBlocked;
    const char* name = nullptr;
    const char* reason = nullptr;
    TakeNameBlock(&name, &reason);  // the table of blocks gets this one as a DNS block
  }
  if (blocked) {
    const int answer = WriteDnsAnswer(message, question, kDnsRcodeNxDomain, nullptr, 0, 4, 0, out,
                                      capacity < 0 ? 0 : capacity);
    ++State().tally.blocked;
    LogBlock(question.name, "dns", packet.sourceAddress, packet.addressLength);
    return answer > 0 ? answer : kBlockedNoRoom;
  }
  if (settings.SafeSearch() != 0) {
    const int host = SafeHostOf(question.name);
    if (host >= 0 && capacity > 0) {
      const int length = WriteSafeSearchAnswer(message, question, host, out, capacity);
      if (length > 0) ++State().tally.safeSearch;
      return length;
    }
  }
  return kQueryPasses;
}

// Whether the `length` bytes read strictly as one standard query, as a resolver on any port takes
// it: the flags of a query (QR, opcode, AA, TC, RA, Z and RCODE all 0), one question with a
// name, no answer or authority record, at most one additional record that is EDNS's OPT, and
// nothing after them.
bool IsStrictQuery(const uint8_t* message, int length) noexcept {
  constexpr int kNotInQuery = 0xFECF;  // every flag but RD, AD and CD
  constexpr uint16_t kTypeOpt = 41;
  if (length < kDnsHeaderLength + 5 || (ReadBigEndian16(message + 2) & kNotInQuery) != 0) {
    return false;
  }
  const int additional = ReadBigEndian16(message + 10);
  if (ReadBigEndian16(message + 6) != 0 || ReadBigEndian16(message + 8) != 0 || additional > 1) {
    return false;
  }
  DnsQuestion question;
  if (ReadDnsQuestion(message, length, &question) != kDnsRead || question.nameLength == 0) {
    return false;
  }
  int at = question.questionEnd;
  if (additional == 1) {  // root name, type, class, TTL, data length, data
    if (length - at < 11 || message[at] != 0 || ReadBigEndian16(message + at + 1) != kTypeOpt) {
      return false;
    }
    at += 11 + ReadBigEndian16(message + at + 9);
  }
  return at == length;
}

// A UDP query to port 53, or one read strictly as a query on another port.
int GuardUdpQuery(const PacketView& packet, bool judgeNames) noexcept {
  const int length = JudgeQuery(packet, packet.payload, packet.payloadLength, judgeNames,
                                State().message.data(), kDnsPacketCapacity - 48);
  if (length == kNotAQuery) return kDnsNotGuarded;
  if (length == kQueryPasses) return kDnsPassed;
  // An answer that cannot be written or sent (a routing header whose final address is not read):
  // the query is dropped all the same, so the resolver's answer cannot take its place.
  if (length == kBlockedNoRoom) return kDnsDropped;
  return ForgeAnswer(packet, State().message.data(), length) ? kDnsAnswered : kDnsDropped;
}

// The answers a TCP segment's queries get, gathered as they are judged: each message with its
// two-byte length, one after the other in the state's message.
struct TcpAnswers {
  const PacketView* packet = nullptr;
  bool judgeNames = false;
  int body = 0;             // bytes of answers gathered
  int queries = 0;          // messages read as queries
  bool unanswered = false;  // a blocked query whose answer did not fit
};

bool JudgeTcpMessage(void* context, const uint8_t* prefix, int prefixLength) noexcept {
  auto* answers = static_cast<TcpAnswers*>(context);
  uint8_t* out = State().message.data() + answers->body;
  const int room = kDnsPacketCapacity - kDnsResetCapacity - answers->body - 2;
  const int length =
      JudgeQuery(*answers->packet, prefix, prefixLength, answers->judgeNames, out + 2, room);
  if (length == kNotAQuery) return false;
  ++answers->queries;
  if (length == kQueryPasses) return false;
  if (length == kBlockedNoRoom) {
    answers->unanswered = true;
    return true;
  }
  WriteBigEndian16(out, static_cast<uint16_t>(length));
  answers->body += 2 + length;
  return true;
}

// A client's TCP segment to port 53: every message it completes judged (see dns_tcp_stream.h).
// When one of them is answered here the segment is dropped whole, since its other bytes cannot
// be taken out of the sequence; the client gets the answers in one segment that acknowledges
// all of it, and the server's side is reset. If the segment also held queries not answered here
// (clean ones, or the start of a next message), the client's side is reset after the answers
// too: the server never sees those queries, so waiting on them would only end in a time-out,
// while a closed connection makes the client ask them again on a new one.
int GuardTcpQuery(const PacketView& packet, bool judgeNames) noexcept {
  TcpAnswers answers;
  answers.packet = &packet;
  answers.judgeNames = judgeNames;
  DnsTcpOutcome outcome;
  const int followed = FollowDnsTcpSegment(packet, JudgeTcpMessage, &answers, &outcome);
  if (followed == kDnsTcpDropped) {
    ++State().tally.unfollowed;
    return kDnsDropped;
  }
  if (outcome.answered > 0) {
    if (answers.body > 0) {
      ForgeAnswer(packet, State().message.data(), answers.body);
    } else {
      ForgeServerReset(packet);
    }
    if (answers.unanswered || outcome.answered < outcome.messages || outcome.unfinished) {
      ForgeClientReset(packet, answers.body);
    }
    return kDnsAnswered;
  }
  return answers.queries > 0 ? kDnsPassed : kDnsNotGuarded;
}

// The payload bytes of a server's TCP segment changed in a copy of the packet, made at the
// first change.
struct AnswerEdit {
  const PacketView* packet = nullptr;
  int changed = 0;
};

void SpoilAnswerByte(void* context, int offset, uint8_t value) noexcept {
  auto* edit = static_cast<AnswerEdit*>(context);
  const PacketView& packet = *edit->packet;
  if (edit->changed++ == 0) {
    std::memcpy(State().rewritten.data(), packet.ip,
                static_cast<size_t>(packet.headerTotal + packet.payloadLength));
  }
  State().rewritten[static_cast<size_t>(packet.headerTotal + offset)] = value;
}

// Over TCP, where a length cannot change without moving the sequence numbers of the rest of the
// conversation, each ECHConfig of an `ech` parameter gets a version no client supports
// (SpoilEchParameters). The server's stream is walked in sequence order however it is cut (see
// dns_tcp_stream.h); a segment whose conversation is not followed so is changed when it holds
// whole messages only, as a server writes an answer, and passes as it is when cut elsewhere.
// The TCP checksum is fixed.
int GuardTcpAnswer(const PacketView& packet, const uint8_t* destination) noexcept {
  const int length = packet.payloadLength;
  const int headers = packet.headerTotal;
  uint8_t* ip = State().rewritten.data();
  uint8_t* transport = ip + packet.ipHeaderLength;
  AnswerEdit edit;
  edit.packet = &packet;
  const int followed = FollowDnsTcpAnswer(packet, SpoilAnswerByte, &edit);
  if (followed == kDnsTcpAnswerDropped) {
    ++State().tally.unfollowed;
    return kDnsDropped;
  }
  if (followed == kDnsTcpAnswerUnknown) {
    bool copied = false;
    for (int at = 0; at < length;) {
      if (length - at < 2) return kDnsNotGuarded;
      const int message = ReadBigEndian16(packet.payload + at);
      if (length - at - 2 < message) return kDnsNotGuarded;
      const bool response =
          message >= kDnsHeaderLength && (ReadBigEndian16(packet.payload + at + 4) & 0x8000) != 0;
      if (response && !copied) {
        std::memcpy(ip, packet.ip, static_cast<size_t>(headers + length));
        copied = true;
      }
      const int found = response ? SpoilEchParameters(ip + headers + at + 2, message) : 0;
      if (found > 0) edit.changed += found;
      at += 2 + message;
    }
  }
  if (edit.changed == 0) return kDnsNotGuarded;
  const int segment = packet.capturedLength - packet.ipHeaderLength;
  WriteBigEndian16(transport + 16, 0);
  WriteBigEndian16(transport + 16, TransportChecksum(ip, packet.ipVersion, kProtocolTcp, transport,
                                                     segment, destination));
  State().rewrittenLength = headers + length;
  ++State().tally.echRemoved;
  return kDnsRewritten;
}

// An answer from port 53 whose HTTPS or SVCB records offer ECH, copied and changed so that they
// offer none: over UDP the `ech` parameters are taken out; over TCP their configs are spoiled
// (GuardTcpAnswer). The packet must be whole, as its own lengths say; its lengths and checksums
// are fixed.
int GuardAnswer(const PacketView& packet) noexcept {
  const int length = packet.payloadLength;
  const int headers = packet.headerTotal;
  const uint8_t* destination = FinalDestination(packet);
  if ((!packet.tcp && length < kDnsHeaderLength) || headers + length > kDnsRewriteCapacity ||
      packet.capturedLength != headers + length || packet.totalLength != headers + length ||
      destination == nullptr) {
    return kDnsNotGuarded;
  }
  if (packet.tcp) return GuardTcpAnswer(packet, destination);
  uint8_t* ip = State().rewritten.data();
  uint8_t* transport = ip + packet.ipHeaderLength;
  if ((ReadBigEndian16(packet.payload + 2) & 0x8000) == 0) return kDnsNotGuarded;
  if (ReadBigEndian16(packet.ip + packet.ipHeaderLength + 4) != 8 + length) return kDnsNotGuarded;
  // Only answers that hold an HTTPS or SVCB record can change; the walk on a copy decides.
  std::memcpy(ip, packet.ip, static_cast<size_t>(headers + length));
  const int stripped = StripEchParameters(ip + headers, length);
  if (stripped < 0 || stripped == length) return kDnsNotGuarded;
  const int removed = length - stripped;
  const int udpLength = 8 + stripped;
  WriteBigEndian16(transport + 4, static_cast<uint16_t>(udpLength));
  if (packet.ipVersion == 6) {
    WriteBigEndian16(ip + 4, static_cast<uint16_t>(ReadBigEndian16(ip + 4) - removed));
  } else {
    WriteBigEndian16(ip + 2, static_cast<uint16_t>(ReadBigEndian16(ip + 2) - removed));
    WriteBigEndian16(ip + 10, 0);
    WriteBigEndian16(ip + 10, FoldSum(AddToSum(0, ip, packet.ipHeaderLength)));
  }
  WriteBigEndian16(transport + 6, 0);
  WriteBigEndian16(transport + 6, TransportChecksum(ip, packet.ipVersion, kProtocolUdp, transport,
                                                    udpLength, destination));
  State().rewrittenLength = packet.ipHeaderLength + udpLength;
  ++State().tally.echRemoved;
  return kDnsRewritten;
}

}  // namespace

int GuardDnsPacket(const PacketView& packet, bool judgeNames) noexcept {
  State().packetLength = 0;
  State().clientResetLength = 0;
  State().resetLength = 0;
  State().rewrittenLength = 0;
  if (!packet.tcp && !packet.udp) return kDnsNotGuarded;
  const uint16_t destination = Port(packet.destinationPort);
  // Only this host's own clients and the ones it forwards are kept from port 853: a DNS over
  // TLS server on this host still takes its connections.
  if (destination == kEncryptedDnsPort && !packet.forThisHost &&
      Settings().EncryptedDnsStop() != 0) {
    ++State().tally.refused;
    if (packet.udp) {
      ForgeUnreachable(packet);
    } else if ((TcpFlags(packet) & (kTcpSyn | kTcpAck)) == kTcpSyn) {
      ForgeReset(packet);
    }
    return kDnsRefused;
  }
  if (destination == kDnsPort && packet.tcp) return GuardTcpQuery(packet, judgeNames);
  if (destination == kDnsPort && packet.payloadLength > 0) return GuardUdpQuery(packet, judgeNames);
  // A resolver may listen on any port: a datagram that reads strictly as one query is judged
  // there as on 53. Anything else on other ports passes as it came.
  // NetBIOS name service (137) shares the message format, not the names: it is left alone.
  constexpr uint16_t kNetbiosNamePort = 137;
  if (packet.udp && destination != kNetbiosNamePort &&
      IsStrictQuery(packet.payload, packet.payloadLength)) {
    return GuardUdpQuery(packet, judgeNames);
  }
  // A server's TCP segments are all followed, its SYN-ACK and those without data included.
  if (Port(packet.sourcePort) == kDnsPort && (packet.payloadLength > 0 || packet.tcp)) {
    return GuardAnswer(packet);
  }
  return kDnsNotGuarded;
}

int TakeDnsReplyInPlace(const uint8_t** bytes, int* ipVersion) noexcept {
  // The answer, then the client's reset, then the server's.
  DnsGuardState& dns = State();
  int* waiting = dns.packetLength > 0        ? &dns.packetLength
                 : dns.clientResetLength > 0 ? &dns.clientResetLength
                                             : &dns.resetLength;
  *bytes = waiting == &dns.packetLength        ? dns.packet.data()
           : waiting == &dns.clientResetLength ? dns.clientReset.data()
                                               : dns.reset.data();
  const int length = *waiting;
  *waiting = 0;
  if (ipVersion != nullptr) *ipVersion = dns.packetVersion;
  return length;
}

int TakeDnsReply(uint8_t* out, int capacity, int* ipVersion) noexcept {
  const uint8_t* bytes = nullptr;
  int version = 4;
  const int length = TakeDnsReplyInPlace(&bytes, &version);
  if (length == 0 || length > capacity) return 0;
  std::memcpy(out, bytes, static_cast<size_t>(length));
  if (ipVersion != nullptr) *ipVersion = version;
  return length;
}

void ForgetDnsReplies() noexcept {
  State().packetLength = 0;
  State().clientResetLength = 0;
  State().resetLength = 0;
  State().rewrittenLength = 0;
}

const uint8_t* RewrittenPacket(int* length) noexcept {
  *length = State().rewrittenLength;
  return State().rewrittenLength > 0 ? State().rewritten.data() : nullptr;
}

const DnsTally& DnsCounts() noexcept { return State().tally; }

void DnsGuardStartState() noexcept {
  State() = DnsGuardState{};
  DnsTcpStreamStartState();
  SafeSearchStartState();
}

void* NewDnsGuardState() { return new DnsGuardState(); }

void FreeDnsGuardState(void* state) noexcept { delete static_cast<DnsGuardState*>(state); }

}  // namespace qm
