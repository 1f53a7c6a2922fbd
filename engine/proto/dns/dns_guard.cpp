// dns_guard.cpp: DNS queries judged in the packet path, forged answers, port 853, safe search and
// the removal of `ech` from HTTPS and SVCB answers.
#include "engine/proto/dns/dns_guard.h"

#include <array>
#include <cstring>

#include "engine/engine.h"
#include "engine/judge/names/name_judgement.h"
#include "engine/proto/dns/dns_message.h"
#include "engine/proto/dns/dns_tcp_stream.h"
#include "engine/records/settings_store.h"
#include "engine/records/statistics.h"
#include "engine/records/url_log.h"

namespace qm {
namespace {

constexpr int kEncryptedDnsPort = 853;
constexpr uint32_t kSafeAnswerTtl = 60;  // seconds a resolver may keep a safe host's address
constexpr uint8_t kProtocolIcmp = 1;
constexpr uint8_t kProtocolIcmp6 = 58;
// Longest ICMP error of each family: 576 bytes for IPv4, the 1280-byte minimum MTU for IPv6.
constexpr int kIcmpQuoteLimit4 = 576;
constexpr int kIcmpQuoteLimit6 = 1280;
// Browsers ask for this name before they turn DNS over HTTPS on by themselves; NXDOMAIN tells
// them the network does not want it.
constexpr const char* kCanaryName = "use-application-dns.net";

struct SafeHost {
  std::array<uint8_t, 4 * kSafeAddressesMax> v4{};
  int count4 = 0;
  std::array<uint8_t, 16 * kSafeAddressesMax> v6{};
  int count6 = 0;
};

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
  std::array<SafeHost, kSafeHosts> safe{};
  DnsTally tally;
};
DnsGuardState& State() noexcept { return UnitState<DnsGuardState>(EngineUnit::kDnsGuard); }

// The safe hosts the providers name for this purpose.
constexpr const char* kSafeHostNames[kSafeHosts] = {"forcesafesearch.google.com", "strict.bing.com",
                                                    "safe.duckduckgo.com", "restrict.youtube.com"};

// Search names and their safe host (index into kSafeHostNames).
struct SearchName {
  const char* name;
  int host;
};
constexpr SearchName kSearchNames[] = {
    {"www.bing.com", 1},           {"bing.com", 1},
    {"duckduckgo.com", 2},         {"www.duckduckgo.com", 2},
    {"start.duckduckgo.com", 2},   {"html.duckduckgo.com", 2},
    {"www.youtube.com", 3},        {"youtube.com", 3},
    {"m.youtube.com", 3},          {"youtubei.googleapis.com", 3},
    {"youtube.googleapis.com", 3}, {"www.youtube-nocookie.com", 3}};
// Google's search answers on google.TLD and www.google.TLD for its country names; these are the
// most used ones.
constexpr const char* kGoogleSuffixes[] = {
    "com",    "ad",     "ae",     "at",     "be",     "bg",     "ca",     "ch",     "cl",
    "co.id",  "co.il",  "co.in",  "co.jp",  "co.kr",  "co.nz",  "co.uk",  "co.za",  "com.ar",
    "com.au", "com.br", "com.co", "com.eg", "com.hk", "com.mx", "com.my", "com.ng", "com.pe",
    "com.ph", "com.pk", "com.sa", "com.sg", "com.tr", "com.tw", "com.ua", "com.vn", "cz",
    "de",     "dk",     "es",     "fi",     "fr",     "gr",     "hu",     "ie",     "it",
    "nl",     "no",     "pl",     "pt",     "ro",     "rs",     "ru",     "se",     "sk"};

bool IsGoogleSearchName(const char* name) noexcept {
  if (std::strncmp(name, "www.", 4) == 0) name += 4;
  if (std::strncmp(name, "google.", 7) != 0) return false;
  for (const char* suffix : kGoogleSuffixes) {
    if (std::strcmp(name + 7, suffix) == 0) return true;
  }
  return false;
}

uint16_t Port(const uint8_t* p) noexcept { return ReadBigEndian16(p); }

// The ones' complement sum of `n` bytes added to `sum`.
uint32_t AddToSum(uint32_t sum, const uint8_t* p, int n) noexcept {
  for (int i = 0; i + 1 < n; i += 2) sum += ReadBigEndian16(p + i);
  if (n % 2 == 1) sum += static_cast<uint32_t>(p[n - 1]) << 8;
  return sum;
}

uint16_t FoldSum(uint32_t sum) noexcept {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

constexpr uint8_t kIpv6Fragment = 44;
constexpr uint8_t kIpv6Routing = 43;

// The destination a transport checksum's pseudo header takes for `packet`: the final one (RFC
// 8200, 8.1). That is the IPv6 header's own until a routing header has segments left; then it is
// the last address of a type 0 header, the one address of a type 2 (home address) header, or the
// first of a type 4 (segment routing) header's list. nullptr for a routing header of another type
// with segments left, whose final address is not read here. The decoder has checked every
// extension header whole within ipHeaderLength.
const uint8_t* FinalDestination(const PacketView& packet) noexcept {
  if (packet.ipVersion != 6) return packet.destinationAddress;
  const uint8_t* ip = packet.ip;
  uint8_t next = ip[6];
  for (int offset = kIpv6HeaderLength; offset < packet.ipHeaderLength;) {
    const int length = next == kIpv6Fragment ? 8 : (ip[offset + 1] + 1) * 8;
    if (next == kIpv6Routing && ip[offset + 3] != 0) {
      const uint8_t type = ip[offset + 2];
      const int addresses = ip[offset + 1] / 2;  // 16-byte addresses after the first 8 bytes
      if (addresses < 1) return nullptr;
      if (type == 0) return ip + offset + 8 + 16 * (addresses - 1);
      if (type == 2 || type == 4) return ip + offset + 8;
      return nullptr;
    }
    next = ip[offset];
    offset += length;
  }
  return packet.destinationAddress;
}

// Writes the IP header of a packet from `packet`'s final destination to its source (or,
// `onward`, from its source to its final destination) carrying `transportLength` bytes of
// `protocol`; returns its length, or 0 when the final destination is not known.
int WriteIpHeader(const PacketView& packet, uint8_t protocol, int transportLength, uint8_t* out,
                  bool onward = false) noexcept {
  const uint8_t* destination = FinalDestination(packet);
  if (destination == nullptr) return 0;
  const uint8_t* from = onward ? packet.sourceAddress : destination;
  const uint8_t* to = onward ? destination : packet.sourceAddress;
  if (packet.ipVersion == 6) {
    std::memset(out, 0, kIpv6HeaderLength);
    out[0] = 0x60;
    WriteBigEndian16(out + 4, static_cast<uint16_t>(transportLength));
    out[6] = protocol;
    out[7] = 64;
    std::memcpy(out + 8, from, 16);
    std::memcpy(out + 24, to, 16);
    return kIpv6HeaderLength;
  }
  std::memset(out, 0, 20);
  out[0] = 0x45;
  WriteBigEndian16(out + 2, static_cast<uint16_t>(20 + transportLength));
  WriteBigEndian16(out + 6, 0x4000);  // don't fragment
  out[8] = 64;
  out[9] = protocol;
  std::memcpy(out + 12, from, 4);
  std::memcpy(out + 16, to, 4);
  WriteBigEndian16(out + 10, FoldSum(AddToSum(0, out, 20)));
  return 20;
}

// The transport checksum over the pseudo header of the IP header at `ip` (version `ipVersion`),
// whose addresses it takes, the destination from `destination` when given (a packet with a
// routing header: see FinalDestination).
uint16_t TransportChecksum(const uint8_t* ip, int ipVersion, uint8_t protocol,
                           const uint8_t* transport, int transportLength,
                           const uint8_t* destination = nullptr) noexcept {
  uint32_t sum;
  if (ipVersion == 6) {
    sum = AddToSum(AddToSum(0, ip + 8, 16), destination != nullptr ? destination : ip + 24, 16);
  } else {
    sum = AddToSum(AddToSum(0, ip + 12, 4), destination != nullptr ? destination : ip + 16, 4);
  }
  sum += protocol;
  sum += static_cast<uint32_t>(transportLength);
  sum = AddToSum(sum, transport, transportLength);
  const uint16_t folded = FoldSum(sum);
  return protocol == kProtocolUdp && folded == 0 ? 0xFFFF : folded;
}

// Writes into `out` a TCP reset (RST, ACK) between the ports of `packet`: from its destination
// to its source, or (`onward`) from its source to its destination, at `sequence`, acknowledging
// `acknowledged`. Returns its length, or 0 when the IP header cannot be written.
int WriteReset(const PacketView& packet, bool onward, uint32_t sequence, uint32_t acknowledged,
               uint8_t* out) noexcept {
  const int ipLength = WriteIpHeader(packet, kProtocolTcp, 20, out, onward);
  if (ipLength == 0) return 0;
  uint8_t* t = out + ipLength;
  std::memset(t, 0, 20);
  std::memcpy(t, onward ? packet.sourcePort : packet.destinationPort, 2);
  std::memcpy(t + 2, onward ? packet.destinationPort : packet.sourcePort, 2);
  WriteBigEndian32(t + 4, sequence);
  WriteBigEndian32(t + 8, acknowledged);
  t[12] = 5 << 4;
  t[13] = kTcpRst | kTcpAck;
  WriteBigEndian16(t + 16, TransportChecksum(out, packet.ipVersion, kProtocolTcp, t, 20));
  return ipLength + 20;
}

// A reset that ends the server's side of the TCP query in `packet`, which it never sees: at the
// sequence number the server waits for, so it takes it. Without it the client's next segments
// acknowledge data the server never sent and the two would trade acknowledgements.
void ForgeServerReset(const PacketView& packet) noexcept {
  // At what the client acknowledged.
  State().resetLength =
      WriteReset(packet, true, packet.sequence,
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
  State().clientResetLength = WriteReset(
      packet, false, ReadBigEndian32(query + 8) + static_cast<uint32_t>(answered),
      packet.sequence + static_cast<uint32_t>(packet.payloadLength), State().clientReset.data());
  if (State().clientResetLength > 0) State().packetVersion = packet.ipVersion == 6 ? 6 : 4;
}

// A reset answering the TCP SYN in `packet`, as a closed port answers it.
void ForgeReset(const PacketView& packet) noexcept {
  State().packetLength = WriteReset(packet, false, 0, packet.sequence + 1, State().packet.data());
  if (State().packetLength > 0) State().packetVersion = packet.ipVersion == 6 ? 6 : 4;
}

// "Port unreachable" answering the UDP datagram in `packet`, as a host with nothing on the port
// answers it, so a client of DNS over QUIC gives up at once instead of waiting on a time-out. It
// quotes the start of the datagram as far as the smallest MTU of its family allows.
void ForgeUnreachable(const PacketView& packet) noexcept {
  const bool v6 = packet.ipVersion == 6;
  const int ipLength = v6 ? kIpv6HeaderLength : 20;
  const int largest = v6 ? kIcmpQuoteLimit6 : kIcmpQuoteLimit4;
  const int quoted = packet.capturedLength < largest - ipLength - 8 ? packet.capturedLength
                                                                    : largest - ipLength - 8;
  const uint8_t protocol = v6 ? kProtocolIcmp6 : kProtocolIcmp;
  uint8_t* out = State().packet.data();
  WriteIpHeader(packet, protocol, 8 + quoted, out);
  uint8_t* icmp = out + ipLength;
  std::memset(icmp, 0, 8);
  icmp[0] = v6 ? 1 : 3;  // destination unreachable
  icmp[1] = v6 ? 4 : 3;  // port unreachable
  std::memcpy(icmp + 8, packet.ip, static_cast<size_t>(quoted));
  WriteBigEndian16(icmp + 2, v6 ? TransportChecksum(out, 6, protocol, icmp, 8 + quoted)
                                : FoldSum(AddToSum(0, icmp, 8 + quoted)));
  State().packetLength = ipLength + 8 + quoted;
  State().packetVersion = v6 ? 6 : 4;
}

// A query for a search name while safe search is on: the answer with its safe host's addresses
// for A and AAAA, no record for the family the host has no address of, and no record for
// HTTPS and SVCB (whose address hints would lead past the safe host), written into `out`.
// Returns its length, or 0 (the query passes) while the host's addresses are not known yet, for
// other types, and when it does not fit.
int WriteSafeSearchAnswer(const uint8_t* query, const DnsQuestion& question, int host, uint8_t* out,
                          int capacity) noexcept {
  const SafeHost& safe = State().safe[static_cast<size_t>(host)];
  if (safe.count4 == 0 && safe.count6 == 0) return 0;
  const uint8_t* addresses = nullptr;
  int count = 0;
  int addressLength = 4;
  if (question.type == kDnsTypeA) {
    addresses = safe.v4.data();
    count = safe.count4;
  } else if (question.type == kDnsTypeAaaa) {
    addresses = safe.v6.data();
    count = safe.count6;
    addressLength = 16;
  } else if (question.type != kDnsTypeHttps && question.type != kDnsTypeSvcb) {
    return 0;
  }
  const int length = WriteDnsAnswer(query, question, 0, addresses, count, addressLength,
                                    kSafeAnswerTtl, out, capacity);
  if (length > 0) ++State().tally.safeSearch;
  return length;
}

// Results of JudgeQuery besides the length of an answer.
constexpr int kQueryPasses = 0;
constexpr int kNotAQuery = -1;
constexpr int kBlockedNoRoom = -2;  // blocked, but its answer does not fit

// Judges the query in the `length` bytes of `message` (a whole message, or its first bytes
// holding the header and the question) sent in `packet`. When the guard answers it itself, the
// answer is written into `out` (`capacity` bytes) and its length returned.
int JudgeQuery(const PacketView& packet, const uint8_t* message, int length, bool judgeNames,
               uint8_t* out, int capacity) noexcept {
  DnsQuestion question;
  if (ReadDnsQuestion(message, length, &question) != kDnsRead) return kNotAQuery;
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
      return WriteSafeSearchAnswer(message, question, host, out, capacity);
    }
  }
  return kQueryPasses;
}

// A UDP query to port 53.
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
    } else if ((packet.ip[packet.ipHeaderLength + 13] & (kTcpSyn | kTcpAck)) == kTcpSyn) {
      ForgeReset(packet);
    }
    return kDnsRefused;
  }
  if (destination == kDnsPort && packet.tcp) return GuardTcpQuery(packet, judgeNames);
  if (destination == kDnsPort && packet.payloadLength > 0) return GuardUdpQuery(packet, judgeNames);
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

const char* SafeSearchHostName(int index) noexcept {
  return index >= 0 && index < kSafeHosts ? kSafeHostNames[index] : nullptr;
}

void SetSafeSearchAddresses(int index, const uint8_t* v4, int count4, const uint8_t* v6,
                            int count6) noexcept {
  if (index < 0 || index >= kSafeHosts) return;
  SafeHost& host = State().safe[static_cast<size_t>(index)];
  host.count4 = v4 == nullptr                ? 0
                : count4 < 0                 ? 0
                : count4 > kSafeAddressesMax ? kSafeAddressesMax
                                             : count4;
  host.count6 = v6 == nullptr                ? 0
                : count6 < 0                 ? 0
                : count6 > kSafeAddressesMax ? kSafeAddressesMax
                                             : count6;
  if (host.count4 > 0) std::memcpy(host.v4.data(), v4, static_cast<size_t>(4 * host.count4));
  if (host.count6 > 0) std::memcpy(host.v6.data(), v6, static_cast<size_t>(16 * host.count6));
}

int SafeHostOf(const char* name) noexcept {
  if (IsGoogleSearchName(name)) return 0;
  for (const SearchName& row : kSearchNames) {
    if (std::strcmp(row.name, name) == 0) return row.host;
  }
  return -1;
}

const DnsTally& DnsCounts() noexcept { return State().tally; }

void DnsGuardStartState() noexcept {
  State() = DnsGuardState{};
  DnsTcpStreamStartState();
}

void* NewDnsGuardState() { return new DnsGuardState(); }

void FreeDnsGuardState(void* state) noexcept { delete static_cast<DnsGuardState*>(state); }

}  // namespace qm
