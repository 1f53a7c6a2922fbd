// dns_guard_test.cpp: the DNS reader on good and hostile messages, the removal of `ech`, and DNS
// in the packet path: blocked names answered at once, port 853, the canary name, safe search.
#include "engine/analysis/dns_guard.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "engine/analysis/dns_message.h"
#include "engine/records/dns_switches.h"
#include "engine/support/byte_order.h"
#include "tests/common/engine_fixture.h"

namespace qm {
namespace {

using Bytes = std::vector<uint8_t>;

// The wire form of a dotted name.
Bytes WireName(const std::string& name) {
  Bytes out;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + static_cast<long>(start),
               name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

// A query for `name` of `type`: id 0x1234, RD set.
Bytes Query(const std::string& name, uint16_t type = kDnsTypeA) {
  Bytes out = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  const Bytes wire = WireName(name);
  out.insert(out.end(), wire.begin(), wire.end());
  out.insert(out.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
  return out;
}

// An IPv4 packet that carries `inner` (IP-in-IP).
Bytes InIpv4(const Bytes& inner) {
  Bytes out = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 4, 0, 0, 198, 51, 100, 1, 198, 51, 100, 2};
  out.insert(out.end(), inner.begin(), inner.end());
  out[2] = static_cast<uint8_t>(out.size() >> 8);
  out[3] = static_cast<uint8_t>(out.size());
  return out;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The ones' complement sum of `n` bytes added to `s`, folded: 0xFFFF over a checksummed part.
uint32_t Checksum(const uint8_t* p, size_t n, uint32_t s) {
  for (size_t i = 0; i + 1 < n; i += 2) s += ReadBigEndian16(p + i);
  if (n % 2 == 1) s += static_cast<uint32_t>(p[n - 1]) << 8;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return s;
}

TEST(DnsMessageTest, ReadsTheQuestionAndRefusesHostileNames) {
  const Bytes good = Query("WWW.Example.org", kDnsTypeAaaa);
  DnsQuestion q;
  ASSERT_EQ(ReadDnsQuestion(good.data(), static_cast<int>(good.size()), &q), kDnsRead);
  EXPECT_STREQ(q.name, "www.example.org");
  EXPECT_EQ(q.type, kDnsTypeAaaa);
  EXPECT_EQ(q.questionEnd, static_cast<int>(good.size()));

  Bytes header = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  auto with = [&](Bytes name) {
    Bytes m = header;
    m.insert(m.end(), name.begin(), name.end());
    m.insert(m.end(), {0, 1, 0, 1});
    return m;
  };
  Bytes longName;
  for (int i = 0; i < 5; ++i) {
    longName.push_back(60);
    longName.insert(longName.end(), 60, 'a');
  }
  longName.push_back(0);
  Bytes twoQuestions = good;
  twoQuestions[5] = 2;
  Bytes notQuery = good;
  notQuery[2] = 0x28;  // opcode 5 (UPDATE)
  const struct {
    const char* what;
    Bytes message;
    int result;
  } cases[] = {
      {"pointer to itself", with({0xC0, 12}), kDnsBadQuestion},
      {"pointer forwards", with({0xC0, 40}), kDnsBadQuestion},
      {"label of 64", with({64}), kDnsBadQuestion},
      {"label type 01", with({0x41, 'a', 0}), kDnsBadQuestion},
      {"over 255 bytes", with(longName), kDnsBadQuestion},
      {"label with a dot", with({3, 'a', '.', 'b', 0}), kDnsBadQuestion},
      {"label past the end", Bytes(good.begin(), good.begin() + 16), kDnsBadQuestion},
      {"no type and class", Bytes(good.begin(), good.end() - 4), kDnsBadQuestion},
      {"short header", Bytes(good.begin(), good.begin() + 11), kDnsShortHeader},
      {"two questions", twoQuestions, kDnsNotOneQuestion},
      {"an update", notQuery, kDnsNotQuery},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ReadDnsQuestion(c.message.data(), static_cast<int>(c.message.size()), &q), c.result);
  }
}

TEST(DnsMessageTest, PointersChainOnlyBackwards) {
  // Question "a.example.org"; records whose owner names chain pointers.
  Bytes m = Query("a.example.org");
  m[7] = 2;                // two answers
  const int example = 14;  // "example.org" after "\1a"
  // Answer 1: "b" + pointer to "example.org", type A.
  const int answer1 = static_cast<int>(m.size());
  m.insert(m.end(),
           {1, 'b', 0xC0, static_cast<uint8_t>(example), 0, 1, 0, 1, 0, 0, 0, 9, 0, 4, 1, 2, 3, 4});
  char text[kDnsNameMax + 1];
  int length = 0;
  int next = 0;
  ASSERT_EQ(ReadDnsName(m.data(), static_cast<int>(m.size()), answer1, text, &length, &next),
            kDnsNameRead);
  EXPECT_STREQ(text, "b.example.org");
  EXPECT_EQ(next, answer1 + 4);
  // A pointer to the pointer of answer 1 goes back then back again: read.
  Bytes chained = m;
  chained.insert(chained.end(), {0xC0, static_cast<uint8_t>(answer1)});
  EXPECT_EQ(ReadDnsName(chained.data(), static_cast<int>(chained.size()),
                        static_cast<int>(chained.size()) - 2, text, &length, &next),
            kDnsNameRead);
  EXPECT_STREQ(text, "b.example.org");
  // Two pointers aimed at each other never loop.
  Bytes loop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 14, 0xC0, 12};
  for (int at : {12, 14})
    EXPECT_EQ(ReadDnsName(loop.data(), 16, at, text, &length, &next), kDnsNameBadPointer);
}

// A response to `name` type HTTPS holding one record: priority 1, target ".", alpn "h2", ech
// (key 5) of `echLength` bytes (none when negative), ipv4hint.
Bytes HttpsAnswer(const std::string& name, int echLength) {
  Bytes m = Query(name, kDnsTypeHttps);
  m[2] = 0x81;
  m[3] = 0x80;
  m[7] = 1;
  Bytes data = {0, 1, 0};                              // priority 1, target "."
  data.insert(data.end(), {0, 1, 0, 3, 2, 'h', '2'});  // alpn
  if (echLength >= 0) {
    data.insert(data.end(), {0, 5, 0, static_cast<uint8_t>(echLength)});
    data.insert(data.end(), static_cast<size_t>(echLength), 0xEE);
  }
  data.insert(data.end(), {0, 4, 0, 4, 192, 0, 2, 1});  // ipv4hint
  m.insert(m.end(), {0xC0, 12, 0, 65, 0, 1, 0, 0, 1, 0, 0, static_cast<uint8_t>(data.size())});
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

TEST(DnsMessageTest, EchParameterRemovedOthersKept) {
  Bytes m = HttpsAnswer("www.example.org", 6);
  const Bytes expected = HttpsAnswer("www.example.org", -1);
  const int length = StripEchParameters(m.data(), static_cast<int>(m.size()));
  ASSERT_EQ(length, static_cast<int>(expected.size()));
  m.resize(static_cast<size_t>(length));
  EXPECT_EQ(m, expected);
  // Walked again: nothing left to remove.
  EXPECT_EQ(StripEchParameters(m.data(), length), length);

  // Damaged: the data length runs past the message, or a parameter past the data. Unchanged.
  for (int cut : {1, 5}) {
    Bytes bad = HttpsAnswer("www.example.org", 6);
    if (cut == 1) bad.pop_back();
    if (cut == 5) bad[bad.size() - 8 - 6 - 1] = 40;  // ech's length beyond the record
    const Bytes before = bad;
    EXPECT_EQ(StripEchParameters(bad.data(), static_cast<int>(bad.size())), -1) << cut;
    EXPECT_EQ(bad, before);
  }
}

class DnsGuardTest : public test::EngineTest {
 protected:
  static Bytes Udp4(const Bytes& message, uint16_t port = 53) {
    return test::UdpPacket({{10, 0, 0, 2}, 41000}, {{192, 0, 2, 53}, port}, Text(message));
  }
  static Bytes Tcp4(const Bytes& message, uint16_t port = 53) {
    Bytes framed = {static_cast<uint8_t>(message.size() >> 8),
                    static_cast<uint8_t>(message.size())};
    framed.insert(framed.end(), message.begin(), message.end());
    return test::TcpPacket({{10, 0, 0, 2}, 41000}, {{192, 0, 2, 53}, port}, 1000, Text(framed));
  }
  static Bytes Udp6(const Bytes& message) {
    return test::Ipv6Packet("fd20::2", "fd20::1", 17, test::UdpDatagram(41000, 53, Text(message)));
  }
  static Bytes Reply(int* version) {
    uint8_t out[kDnsPacketCapacity];
    const int length = TakeDnsReply(out, sizeof out, version);
    return Bytes(out, out + length);
  }
  static void Block(const char* name) {
    const EngineGuard guard(EngineLock());
    ASSERT_EQ(addDomain(name, 1), 1);
  }
  static std::vector<std::string> BlockRows() {
    FlushUrlLog();
    std::vector<std::string> rows;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(UrlLogDatabase(), "select client, name, reason from blocks order by rowid",
                       -1, &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int column = 0; column < 3; ++column) {
        row += reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        row += column < 2 ? " | " : "";
      }
      rows.push_back(row);
    }
    sqlite3_finalize(statement);
    return rows;
  }
};

TEST_F(DnsGuardTest, BlockedNamesAnsweredAtOnceOthersPass) {
  Block("blocked.example");
  const struct {
    const char* what;
    Bytes packet;
    int version;
    int32_t verdict;
    int dnsOffset;  // where the answer's DNS message starts in the forged packet (0: none)
  } cases[] = {
      {"clean name over UDP", Udp4(Query("open.example")), 4, 1, 0},
      {"blocked over UDP", Udp4(Query("Blocked.Example")), 4, 0, 28},
      {"blocked AAAA over UDP", Udp4(Query("blocked.example", kDnsTypeAaaa)), 4, 0, 28},
      {"blocked over TCP", Tcp4(Query("blocked.example")), 4, 0, 42},
      {"blocked over UDP and IPv6", Udp6(Query("blocked.example")), 6, 0, 48},
      {"canary", Udp4(Query("use-application-dns.net")), 4, 0, 28},
      {"not DNS to port 53", Udp4({1, 2, 3}), 4, 1, 0},
      // A tunnel's packet cannot be answered in its place: the query is dropped alone.
      {"blocked, carried in an IP-in-IP tunnel", InIpv4(Udp4(Query("blocked.example"))), 4, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Analyse(c.packet, c.version), c.verdict);
    int version = 0;
    const Bytes reply = Reply(&version);
    if (c.dnsOffset == 0) {
      EXPECT_TRUE(reply.empty());
      continue;
    }
    ASSERT_GT(reply.size(), static_cast<size_t>(c.dnsOffset + 12));
    EXPECT_EQ(version, c.version);
    const uint8_t* dns = reply.data() + c.dnsOffset;
    EXPECT_EQ(ReadBigEndian16(dns), 0x1234);
    EXPECT_EQ(ReadBigEndian16(dns + 2) & 0x800F, 0x8003);  // a response, NXDOMAIN
    // From the resolver's address and port back to the client's.
    const int addressAt = c.version == 6 ? 8 : 12;
    const int size = c.version == 6 ? 16 : 4;
    EXPECT_TRUE(std::equal(reply.begin() + addressAt, reply.begin() + addressAt + size,
                           c.packet.begin() + addressAt + size));
    const int transport = c.version == 6 ? 40 : 20;
    EXPECT_EQ(ReadBigEndian16(reply.data() + transport), 53);
    EXPECT_EQ(ReadBigEndian16(reply.data() + transport + 2), 41000);
    // A TCP query's server side is ended by a reset at the sequence number it waits for.
    const Bytes reset = Reply(&version);
    if (c.packet[9] != 6) {
      EXPECT_TRUE(reset.empty());
      continue;
    }
    ASSERT_EQ(reset.size(), 40u);
    EXPECT_TRUE(std::equal(reset.begin() + 12, reset.begin() + 20, c.packet.begin() + 12));
    EXPECT_EQ(reset[33], 0x14);                            // RST, ACK
    EXPECT_EQ(ReadBigEndian32(reset.data() + 24), 1000u);  // the query's own sequence number
  }
  EXPECT_EQ(BlockRows(),
            (std::vector<std::string>{
                "10.0.0.2 | blocked.example | dns", "10.0.0.2 | blocked.example | dns",
                "10.0.0.2 | blocked.example | dns", "fd20::2 | blocked.example | dns",
                "10.0.0.2 | use-application-dns.net | dns", "10.0.0.2 | blocked.example | dns"}));
  EXPECT_EQ(UrlRows().size(), 0u);  // no URL log row per query
}

TEST_F(DnsGuardTest, EncryptedDnsSwitchRefusesPort853AndTheCanary) {
  const Bytes syn = [] {
    Bytes p = test::TcpPacket({{10, 0, 0, 2}, 41000}, {{192, 0, 2, 53}, 853}, 5000, "");
    p[20 + 13] = 0x02;  // SYN
    return p;
  }();
  for (int on : {1, 0}) {
    SCOPED_TRACE(on);
    {
      const EngineGuard guard(EngineLock());
      ASSERT_EQ(SetDnsGuard("encrypted-dns", on), 1);
      EXPECT_EQ(GetDnsGuard("encrypted-dns"), on);
    }
    EXPECT_EQ(Analyse(syn), on == 1 ? 0 : 1);
    int version = 0;
    const Bytes reset = Reply(&version);
    if (on == 1) {
      ASSERT_EQ(reset.size(), 40u);
      EXPECT_EQ(reset[20 + 13], 0x14);                           // RST, ACK
      EXPECT_EQ(ReadBigEndian32(reset.data() + 20 + 8), 5001u);  // acknowledges the SYN
    } else {
      EXPECT_TRUE(reset.empty());
    }
    // A datagram gets "port unreachable" from the address it went to, quoting its start.
    const Bytes datagram = Udp4(Query("x.example"), 853);
    EXPECT_EQ(Analyse(datagram), on == 1 ? 0 : 1);
    const Bytes unreachable = Reply(&version);
    if (on == 1) {
      ASSERT_EQ(unreachable.size(), 28 + datagram.size());
      EXPECT_EQ(unreachable[9], 1);  // ICMP
      EXPECT_TRUE(std::equal(datagram.begin() + 16, datagram.begin() + 20,
                             unreachable.begin() + 12));  // from its destination
      EXPECT_EQ(unreachable[20], 3);                      // destination unreachable
      EXPECT_EQ(unreachable[21], 3);                      // port unreachable
      EXPECT_EQ(Checksum(unreachable.data() + 20, unreachable.size() - 20, 0), 0xFFFFu);
      EXPECT_TRUE(std::equal(datagram.begin(), datagram.end(), unreachable.begin() + 28));
      // The same datagram over IPv6 gets ICMPv6 "port unreachable".
      const Bytes datagram6 = test::Ipv6Packet("fd20::2", "fd20::1", 17,
                                               test::UdpDatagram(41000, 853, Text(Query("x"))));
      EXPECT_EQ(Analyse(datagram6, 6), 0);
      const Bytes unreachable6 = Reply(&version);
      ASSERT_EQ(unreachable6.size(), 48 + datagram6.size());
      EXPECT_EQ(version, 6);
      EXPECT_EQ(unreachable6[6], 58);
      EXPECT_EQ(unreachable6[40], 1);  // destination unreachable
      EXPECT_EQ(unreachable6[41], 4);  // port unreachable
      const uint32_t pseudo = Checksum(unreachable6.data() + 8, 32,
                                       58u + static_cast<uint32_t>(unreachable6.size() - 40));
      EXPECT_EQ(Checksum(unreachable6.data() + 40, unreachable6.size() - 40, pseudo), 0xFFFFu);
    } else {
      EXPECT_TRUE(unreachable.empty());
    }
    // A DNS over TLS server on this host still takes its connections.
    EXPECT_EQ(Analyse(syn, 4, true), 1);
    EXPECT_TRUE(Reply(&version).empty());
    EXPECT_EQ(Analyse(Udp4(Query("use-application-dns.net"))), on == 1 ? 0 : 1);
    Reply(&version);
  }
  const EngineGuard guard(EngineLock());
  EXPECT_EQ(SetDnsGuard("no-such-switch", 1), -1);
  EXPECT_EQ(SetDnsGuard("safe-search", 2), -1);
  EXPECT_EQ(GetDnsGuard("no-such-switch"), -1);
}

TEST_F(DnsGuardTest, SafeSearchAnswersWithTheSafeHostOnceResolved) {
  EXPECT_EQ(SafeHostOf("www.google.de"), 0);
  EXPECT_EQ(SafeHostOf("m.youtube.com"), 3);
  EXPECT_EQ(SafeHostOf("www.google.example"), -1);
  EXPECT_EQ(Analyse(Udp4(Query("www.google.com"))), 1);  // not resolved yet: passes
  const uint8_t v4[] = {216, 239, 38, 120};
  {
    const EngineGuard guard(EngineLock());
    SetSafeSearchAddresses(0, v4, 1, nullptr, 0);
  }
  const struct {
    uint16_t type;
    int32_t verdict;
    int answers;
    const char* name;
  } cases[] = {{kDnsTypeA, 0, 1, "www.google.com"},
               {kDnsTypeAaaa, 0, 0, "www.google.com"},
               {kDnsTypeHttps, 0, 0, "www.google.com"},
               {16, 1, -1, "www.google.com"},
               // A safe host with IPv6 addresses only: A gets no record, never the real one.
               {kDnsTypeA, 0, 0, "www.bing.com"}};
  const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  {
    const EngineGuard guard(EngineLock());
    SetSafeSearchAddresses(1, nullptr, 0, v6, 1);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.type));
    EXPECT_EQ(Analyse(Udp4(Query(c.name, c.type))), c.verdict);
    int version = 0;
    const Bytes reply = Reply(&version);
    if (c.answers < 0) {
      EXPECT_TRUE(reply.empty());
      continue;
    }
    ASSERT_GE(reply.size(), 28u + 12u);
    EXPECT_EQ(ReadBigEndian16(reply.data() + 28 + 2) & 0x000F, 0);  // NOERROR
    EXPECT_EQ(ReadBigEndian16(reply.data() + 28 + 6), c.answers);
    if (c.answers == 1) {
      EXPECT_TRUE(std::equal(v4, v4 + 4, reply.end() - 4));
    }
  }
  {
    const EngineGuard guard(EngineLock());
    ASSERT_EQ(SetDnsGuard("safe-search", 0), 1);
  }
  EXPECT_EQ(Analyse(Udp4(Query("www.google.com"))), 1);
}

TEST_F(DnsGuardTest, HttpsAnswersLoseEch) {
  const Bytes answer = HttpsAnswer("www.example.org", 6);
  const Bytes packet = test::UdpPacket({{192, 0, 2, 53}, 53}, {{10, 0, 0, 2}, 41000}, Text(answer));
  EXPECT_EQ(Analyse(packet), 1);
  int length = 0;
  const uint8_t* changed = RewrittenPacket(&length);
  ASSERT_NE(changed, nullptr);
  ASSERT_EQ(length, static_cast<int>(packet.size()) - 10);
  EXPECT_EQ(ReadBigEndian16(changed + 2), length);        // IPv4 total length
  EXPECT_EQ(ReadBigEndian16(changed + 24), length - 20);  // UDP length
  // Both checksums verify: the ones' complement sums come to 0xFFFF.
  EXPECT_EQ(Checksum(changed, 20, 0), 0xFFFFu);
  const uint32_t pseudo = Checksum(changed + 12, 8, 17u + static_cast<uint32_t>(length - 20));
  EXPECT_EQ(Checksum(changed + 20, static_cast<size_t>(length - 20), pseudo), 0xFFFFu);
  DnsQuestion q;
  ASSERT_EQ(ReadDnsQuestion(changed + 28, length - 28, &q), kDnsRead);
  EXPECT_EQ(DnsCounts().echRemoved, 1);
}

}  // namespace
}  // namespace qm
