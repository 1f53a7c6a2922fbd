// dns_guard.cpp: DNS queries judged in the packet path, forged answers, port 853, safe search and
// the removal of `ech` from HTTPS and SVCB answers.
#include "engine/analysis/dns_guard.h"

#include <array>
#include <cstring>

#include "engine/analysis/dns_message.h"
#include "engine/analysis/name_judgement.h"
#include "engine/records/settings_store.h"
#include "engine/records/statistics.h"
#include "engine/records/url_log.h"

namespace qm {
namespace {

constexpr int kDnsPort = 53;
constexpr int kEncryptedDnsPort = 853;
constexpr uint32_t kSafeAnswerTtl = 60;  // seconds a resolver may keep a safe host's address
constexpr uint8_t kProtocolIcmp = 1;
constexpr uint8_t kProtocolIcmp6 = 58;
// Longest ICMP error of each family: 576 bytes for IPv4, the 1280-byte minimum MTU for IPv6.
constexpr int kIcmpQuoteLimit4 = 576;
constexpr int kIcmpQuoteLimit6 = 1280;
constexpr uint8_t kTcpFlagSyn = 0x02;
constexpr uint8_t kTcpFlagRst = 0x04;
constexpr uint8_t kTcpFlagPsh = 0x08;
constexpr uint8_t kTcpFlagAck = 0x10;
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
  std::array<uint8_t, kDnsPacketCapacity> packet{};  // forged answer or reset, or rewritten packet
  int packetLength = 0;  // bytes waiting in `packet` for TakeDnsReply (0: none)
  int packetVersion = 4;
  int rewrittenLength = 0;                         // bytes of the rewritten packet in `packet`
  std::array<uint8_t, kDnsResetCapacity> reset{};  // ends the server's side of a TCP query
  int resetLength = 0;
  std::array<uint8_t, kDnsPacketCapacity> message{};  // DNS message built or rewritten
  std::array<SafeHost, kSafeHosts> safe{};
  DnsTally tally;
};
DnsGuardState g_dns;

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

// Writes the IP header of a packet from `packet`'s destination to its source (or, `onward`,
// from its source to its destination) carrying `transportLength` bytes of `protocol`; returns
// its length.
int WriteIpHeader(const PacketView& packet, uint8_t protocol, int transportLength, uint8_t* out,
                  bool onward = false) noexcept {
  const uint8_t* from = onward ? packet.sourceAddress : packet.destinationAddress;
  const uint8_t* to = onward ? packet.destinationAddress : packet.sourceAddress;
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

// The transport checksum over the pseudo header of the IP header at `ip` (version `ipVersion`:
// the addresses come from the fixed header; IPv6 extension headers, if any, are not summed).
uint16_t TransportChecksum(const uint8_t* ip, int ipVersion, uint8_t protocol,
                           const uint8_t* transport, int transportLength) noexcept {
  uint32_t sum = ipVersion == 6 ? AddToSum(0, ip + 8, 32) : AddToSum(0, ip + 12, 8);
  sum += protocol;
  sum += static_cast<uint32_t>(transportLength);
  sum = AddToSum(sum, transport, transportLength);
  const uint16_t folded = FoldSum(sum);
  return protocol == kProtocolUdp && folded == 0 ? 0xFFFF : folded;
}

// A reset that ends the server's side of the TCP query in `packet`, which it never sees: at the
// sequence number the server waits for, so it takes it. Without it the client's next segments
// acknowledge data the server never sent and the two would trade acknowledgements.
void ForgeServerReset(const PacketView& packet) noexcept {
  const int ipLength = packet.ipVersion == 6 ? kIpv6HeaderLength : 20;
  uint8_t* out = g_dns.reset.data();
  WriteIpHeader(packet, kProtocolTcp, 20, out, true);
  uint8_t* t = out + ipLength;
  std::memset(t, 0, 20);
  std::memcpy(t, packet.sourcePort, 2);
  std::memcpy(t + 2, packet.destinationPort, 2);
  WriteBigEndian32(t + 4, packet.sequence);
  std::memcpy(t + 8, packet.ip + packet.ipHeaderLength + 8, 4);  // what the client acknowledged
  t[12] = 5 << 4;
  t[13] = kTcpFlagRst | kTcpFlagAck;
  WriteBigEndian16(t + 16, TransportChecksum(out, packet.ipVersion, kProtocolTcp, t, 20));
  g_dns.resetLength = ipLength + 20;
}

// Forges, into the state's packet, the answer carrying `message` (`length` bytes) to the query
// in `packet`: UDP from port 53, or a TCP segment that acknowledges the query and carries the
// answer with its two-byte length. Returns false when it does not fit.
bool ForgeAnswer(const PacketView& packet, const uint8_t* message, int length) noexcept {
  const bool tcp = packet.tcp;
  const int transportHeader = tcp ? 20 : 8;
  const int body = length + (tcp ? 2 : 0);
  const int transportLength = transportHeader + body;
  const int ipLength = packet.ipVersion == 6 ? kIpv6HeaderLength : 20;
  if (ipLength + transportLength > kDnsPacketCapacity) return false;
  uint8_t* out = g_dns.packet.data();
  const uint8_t protocol = tcp ? kProtocolTcp : kProtocolUdp;
  WriteIpHeader(packet, protocol, transportLength, out);
  uint8_t* t = out + ipLength;
  std::memset(t, 0, static_cast<size_t>(transportHeader));
  std::memcpy(t, packet.destinationPort, 2);
  std::memcpy(t + 2, packet.sourcePort, 2);
  if (tcp) {
    const uint8_t* query = packet.ip + packet.ipHeaderLength;
    WriteBigEndian32(t + 4, ReadBigEndian32(query + 8));  // our sequence: what the client acks
    WriteBigEndian32(t + 8, packet.sequence + static_cast<uint32_t>(packet.payloadLength));
    t[12] = 5 << 4;
    t[13] = kTcpFlagPsh | kTcpFlagAck;
    WriteBigEndian16(t + 14, 65535);
    WriteBigEndian16(t + 20, static_cast<uint16_t>(length));
    std::memcpy(t + 22, message, static_cast<size_t>(length));
  } else {
    WriteBigEndian16(t + 4, static_cast<uint16_t>(transportLength));
    std::memcpy(t + 8, message, static_cast<size_t>(length));
  }
  const uint16_t sum = TransportChecksum(out, packet.ipVersion, protocol, t, transportLength);
  WriteBigEndian16(t + (tcp ? 16 : 6), sum);
  g_dns.packetLength = ipLength + transportLength;
  g_dns.packetVersion = packet.ipVersion == 6 ? 6 : 4;
  if (tcp) ForgeServerReset(packet);
  return true;
}

// A reset answering the TCP SYN in `packet`, as a closed port answers it.
void ForgeReset(const PacketView& packet) noexcept {
  const int ipLength = packet.ipVersion == 6 ? kIpv6HeaderLength : 20;
  uint8_t* out = g_dns.packet.data();
  WriteIpHeader(packet, kProtocolTcp, 20, out);
  uint8_t* t = out + ipLength;
  std::memset(t, 0, 20);
  std::memcpy(t, packet.destinationPort, 2);
  std::memcpy(t + 2, packet.sourcePort, 2);
  WriteBigEndian32(t + 8, packet.sequence + 1);
  t[12] = 5 << 4;
  t[13] = kTcpFlagRst | kTcpFlagAck;
  WriteBigEndian16(t + 16, TransportChecksum(out, packet.ipVersion, kProtocolTcp, t, 20));
  g_dns.packetLength = ipLength + 20;
  g_dns.packetVersion = packet.ipVersion == 6 ? 6 : 4;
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
  uint8_t* out = g_dns.packet.data();
  WriteIpHeader(packet, protocol, 8 + quoted, out);
  uint8_t* icmp = out + ipLength;
  std::memset(icmp, 0, 8);
  icmp[0] = v6 ? 1 : 3;  // destination unreachable
  icmp[1] = v6 ? 4 : 3;  // port unreachable
  std::memcpy(icmp + 8, packet.ip, static_cast<size_t>(quoted));
  WriteBigEndian16(icmp + 2, v6 ? TransportChecksum(out, 6, protocol, icmp, 8 + quoted)
                                : FoldSum(AddToSum(0, icmp, 8 + quoted)));
  g_dns.packetLength = ipLength + 8 + quoted;
  g_dns.packetVersion = v6 ? 6 : 4;
}

// Answers the query with `rcode` and the addresses given; false when it could not be forged.
bool Answer(const PacketView& packet, const uint8_t* query, const DnsQuestion& question, int rcode,
            const uint8_t* addresses, int count, int addressLength) noexcept {
  const int length =
      WriteDnsAnswer(query, question, rcode, addresses, count, addressLength, kSafeAnswerTtl,
                     g_dns.message.data(), static_cast<int>(g_dns.message.size()));
  return length > 0 && ForgeAnswer(packet, g_dns.message.data(), length);
}

// A query for a search name while safe search is on: its safe host's addresses for A and AAAA,
// no record for the family the host has no address of, and no record for HTTPS and SVCB
// (whose address hints would lead past the safe host). kDnsNotGuarded while the host's
// addresses are not known yet.
int AnswerSafeSearch(const PacketView& packet, const uint8_t* query, const DnsQuestion& question,
                     int host) noexcept {
  const SafeHost& safe = g_dns.safe[static_cast<size_t>(host)];
  if (safe.count4 == 0 && safe.count6 == 0) return kDnsNotGuarded;
  bool forged = false;
  if (question.type == kDnsTypeA) {
    forged = Answer(packet, query, question, 0, safe.v4.data(), safe.count4, 4);
  } else if (question.type == kDnsTypeAaaa) {
    forged = Answer(packet, query, question, 0, safe.v6.data(), safe.count6, 16);
  } else if (question.type == kDnsTypeHttps || question.type == kDnsTypeSvcb) {
    forged = Answer(packet, query, question, 0, nullptr, 0, 4);
  } else {
    return kDnsNotGuarded;
  }
  if (!forged) return kDnsNotGuarded;
  ++g_dns.tally.safeSearch;
  return kDnsAnswered;
}

// A query to port 53: the DNS message and its question, or kDnsNotGuarded.
int GuardQuery(const PacketView& packet, bool judgeNames) noexcept {
  const uint8_t* message = packet.payload;
  int length = packet.payloadLength;
  if (packet.tcp) {
    // One segment holding exactly one whole message; anything else passes as it is.
    if (length < 2 || ReadBigEndian16(message) != length - 2) return kDnsNotGuarded;
    message += 2;
    length -= 2;
  }
  DnsQuestion question;
  if (ReadDnsQuestion(message, length, &question) != kDnsRead) return kDnsNotGuarded;
  if ((question.flags & 0x8000) != 0 || question.nameLength == 0) return kDnsNotGuarded;
  ++g_dns.tally.queries;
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
    if (!Answer(packet, message, question, kDnsRcodeNxDomain, nullptr, 0, 4)) {
      return kDnsNotGuarded;  // cannot be answered: the resolver answers it
    }
    ++g_dns.tally.blocked;
    LogBlock(question.name, "dns", packet.sourceAddress, packet.addressLength);
    return kDnsAnswered;
  }
  if (settings.SafeSearch() != 0) {
    const int host = SafeHostOf(question.name);
    if (host >= 0) {
      const int safe = AnswerSafeSearch(packet, message, question, host);
      if (safe != kDnsNotGuarded) return safe;
    }
  }
  return kDnsPassed;
}

// A UDP answer from port 53: its HTTPS and SVCB records without `ech`.
int GuardAnswer(const PacketView& packet) noexcept {
  const int length = packet.payloadLength;
  const int headers = packet.headerTotal;
  if (length < kDnsHeaderLength || headers + length > kDnsPacketCapacity) return kDnsNotGuarded;
  if ((ReadBigEndian16(packet.payload + 2) & 0x8000) == 0) return kDnsNotGuarded;
  // The whole datagram, unfragmented, as its own lengths say.
  const uint8_t* udpIn = packet.ip + packet.ipHeaderLength;
  if (ReadBigEndian16(udpIn + 4) != 8 + length || packet.capturedLength != headers + length ||
      packet.totalLength != headers + length) {
    return kDnsNotGuarded;
  }
  // Only answers that hold an HTTPS or SVCB record can change; the walk on a copy decides.
  uint8_t* copy = g_dns.packet.data();
  std::memcpy(copy, packet.ip, static_cast<size_t>(headers + length));
  const int stripped = StripEchParameters(copy + headers, length);
  if (stripped < 0 || stripped == length) return kDnsNotGuarded;
  const int removed = length - stripped;
  uint8_t* ip = copy;
  uint8_t* udp = copy + packet.ipHeaderLength;
  const int udpLength = 8 + stripped;
  WriteBigEndian16(udp + 4, static_cast<uint16_t>(udpLength));
  if (packet.ipVersion == 6) {
    WriteBigEndian16(ip + 4, static_cast<uint16_t>(ReadBigEndian16(ip + 4) - removed));
  } else {
    WriteBigEndian16(ip + 2, static_cast<uint16_t>(ReadBigEndian16(ip + 2) - removed));
    WriteBigEndian16(ip + 10, 0);
    WriteBigEndian16(ip + 10, FoldSum(AddToSum(0, ip, packet.ipHeaderLength)));
  }
  WriteBigEndian16(udp + 6, 0);
  WriteBigEndian16(udp + 6, TransportChecksum(ip, packet.ipVersion, kProtocolUdp, udp, udpLength));
  g_dns.rewrittenLength = packet.ipHeaderLength + udpLength;
  ++g_dns.tally.echRemoved;
  return kDnsRewritten;
}

}  // namespace

int GuardDnsPacket(const PacketView& packet, bool judgeNames) noexcept {
  g_dns.packetLength = 0;
  g_dns.resetLength = 0;
  g_dns.rewrittenLength = 0;
  if (!packet.tcp && !packet.udp) return kDnsNotGuarded;
  const uint16_t destination = Port(packet.destinationPort);
  // Only this host's own clients and the ones it forwards are kept from port 853: a DNS over
  // TLS server on this host still takes its connections.
  if (destination == kEncryptedDnsPort && !packet.forThisHost &&
      Settings().EncryptedDnsStop() != 0) {
    ++g_dns.tally.refused;
    if (packet.udp) {
      ForgeUnreachable(packet);
    } else if ((packet.ip[packet.ipHeaderLength + 13] & (kTcpFlagSyn | kTcpFlagAck)) ==
               kTcpFlagSyn) {
      ForgeReset(packet);
    }
    return kDnsRefused;
  }
  if (destination == kDnsPort && packet.payloadLength > 0) return GuardQuery(packet, judgeNames);
  if (packet.udp && Port(packet.sourcePort) == kDnsPort) return GuardAnswer(packet);
  return kDnsNotGuarded;
}

int TakeDnsReply(uint8_t* out, int capacity, int* ipVersion) noexcept {
  const bool answer = g_dns.packetLength > 0;
  const int length = answer ? g_dns.packetLength : g_dns.resetLength;
  const uint8_t* bytes = answer ? g_dns.packet.data() : g_dns.reset.data();
  (answer ? g_dns.packetLength : g_dns.resetLength) = 0;
  if (length == 0 || length > capacity) return 0;
  std::memcpy(out, bytes, static_cast<size_t>(length));
  if (ipVersion != nullptr) *ipVersion = g_dns.packetVersion;
  return length;
}

void ForgetDnsReplies() noexcept {
  g_dns.packetLength = 0;
  g_dns.resetLength = 0;
  g_dns.rewrittenLength = 0;
}

const uint8_t* RewrittenPacket(int* length) noexcept {
  *length = g_dns.rewrittenLength;
  return g_dns.rewrittenLength > 0 ? g_dns.packet.data() : nullptr;
}

const char* SafeSearchHostName(int index) noexcept {
  return index >= 0 && index < kSafeHosts ? kSafeHostNames[index] : nullptr;
}

void SetSafeSearchAddresses(int index, const uint8_t* v4, int count4, const uint8_t* v6,
                            int count6) noexcept {
  if (index < 0 || index >= kSafeHosts) return;
  SafeHost& host = g_dns.safe[static_cast<size_t>(index)];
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

const DnsTally& DnsCounts() noexcept { return g_dns.tally; }

void DnsGuardStartState() noexcept { g_dns = DnsGuardState{}; }

}  // namespace qm
