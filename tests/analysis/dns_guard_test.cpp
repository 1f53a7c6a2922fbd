// dns_guard_test.cpp: the DNS reader on good and hostile messages, the removal of `ech`, and DNS
// in the packet path: blocked names answered at once, port 853, the canary name, safe search.
#include "engine/proto/dns/dns_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/proto/dns/dns_answer_stream.h"
#include "engine/proto/dns/dns_message.h"
#include "engine/proto/dns/dns_tcp_stream.h"
#include "engine/records/dns_switches.h"
#include "engine/support/byte_order.h"
#include "engine/support/clock.h"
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
// with the value `ech` (none when `withEch` is false), ipv4hint.
Bytes HttpsAnswerWith(const std::string& name, const Bytes& ech, bool withEch = true) {
  Bytes m = Query(name, kDnsTypeHttps);
  m[2] = 0x81;
  m[3] = 0x80;
  m[7] = 1;
  Bytes data = {0, 1, 0};                              // priority 1, target "."
  data.insert(data.end(), {0, 1, 0, 3, 2, 'h', '2'});  // alpn
  if (withEch) {
    data.insert(data.end(),
                {0, 5, static_cast<uint8_t>(ech.size() >> 8), static_cast<uint8_t>(ech.size())});
    data.insert(data.end(), ech.begin(), ech.end());
  }
  data.insert(data.end(), {0, 4, 0, 4, 192, 0, 2, 1});  // ipv4hint
  m.insert(m.end(), {0xC0, 12, 0, 65, 0, 1, 0, 0, 1, 0, static_cast<uint8_t>(data.size() >> 8),
                     static_cast<uint8_t>(data.size())});
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

// The same with an ech value of `echLength` bytes of 0xEE (none when negative).
Bytes HttpsAnswer(const std::string& name, int echLength) {
  return HttpsAnswerWith(name, Bytes(static_cast<size_t>(echLength < 0 ? 0 : echLength), 0xEE),
                         echLength >= 0);
}

// An ECHConfigList of ECHConfigs of version 0xfe0d with contents of the sizes given.
Bytes EchList(std::initializer_list<int> sizes) {
  Bytes configs;
  for (int size : sizes) {
    configs.insert(configs.end(),
                   {0xFE, 0x0D, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
    configs.insert(configs.end(), static_cast<size_t>(size), 0x42);
  }
  Bytes list = {static_cast<uint8_t>(configs.size() >> 8), static_cast<uint8_t>(configs.size())};
  list.insert(list.end(), configs.begin(), configs.end());
  return list;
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

TEST(DnsMessageTest, EchConfigsSpoiledInPlace) {
  const Bytes list = EchList({6, 70});
  Bytes m = HttpsAnswerWith("www.example.org", list);
  Bytes expected = m;
  const size_t listAt = m.size() - 8 - list.size();  // ipv4hint follows the list
  expected[listAt + 2] = 0;                          // each config's version
  expected[listAt + 3] = 0;
  expected[listAt + 2 + 10] = 0;
  expected[listAt + 2 + 11] = 0;
  EXPECT_EQ(SpoilEchParameters(m.data(), static_cast<int>(m.size())), 2);
  EXPECT_EQ(m, expected);

  Bytes none = HttpsAnswer("www.example.org", -1);
  EXPECT_EQ(SpoilEchParameters(none.data(), static_cast<int>(none.size())), 0);
  // Lists that do not fill their value exactly are left whole, as is the message.
  for (const Bytes& bad : {Bytes{0, 5, 0xFE, 0x0D, 0, 2, 0x42}, Bytes{0, 3, 0xFE, 0x0D, 0, 2, 1},
                           Bytes{0, 1, 0xFE}, Bytes{}}) {
    Bytes message = HttpsAnswerWith("www.example.org", bad);
    const Bytes before = message;
    EXPECT_EQ(SpoilEchParameters(message.data(), static_cast<int>(message.size())), -1);
    EXPECT_EQ(message, before);
  }
}

// `message` after its two-byte length, as DNS over TCP sends it.
Bytes Framed(const Bytes& message) {
  Bytes out = {static_cast<uint8_t>(message.size() >> 8), static_cast<uint8_t>(message.size())};
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

Bytes Joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes Be16(size_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

// A record: owner name as on the wire, type, class IN, TTL 300, then `data`.
Bytes Record(const Bytes& owner, uint16_t type, const Bytes& data) {
  return Joined({owner, Be16(type), {0, 1, 0, 0, 1, 0x2C}, Be16(data.size()), data});
}

// A SvcParam.
Bytes Param(uint16_t key, const Bytes& value) {
  return Joined({Be16(key), Be16(value.size()), value});
}

// A response to `name` of `type` holding `records` (all counted as answers but the last
// `additional` ones).
Bytes Response(const std::string& name, uint16_t type, std::initializer_list<Bytes> records,
               int additional = 0) {
  Bytes m = Query(name, type);
  m[2] = 0x81;
  m[3] = 0x80;
  WriteBigEndian16(m.data() + 6, static_cast<uint16_t>(records.size() - additional));
  WriteBigEndian16(m.data() + 10, static_cast<uint16_t>(additional));
  for (const Bytes& r : records) m.insert(m.end(), r.begin(), r.end());
  return m;
}

// The bytes of `stream` after feeding it to a walk in the pieces its `cuts` (ascending offsets)
// make, each reported version byte set to 0, the way the TCP path writes them.
Bytes FedInPieces(const Bytes& stream, std::initializer_list<size_t> cuts) {
  Bytes out = stream;
  DnsAnswerStream walk;
  size_t from = 0;
  auto feed = [&](size_t to) {
    struct Piece {
      uint8_t* bytes;
    } piece{out.data() + from};
    FeedDnsAnswerStream(
        &walk, out.data() + from, static_cast<int>(to - from),
        [](void* context, int offset, bool) { static_cast<Piece*>(context)->bytes[offset] = 0; },
        &piece);
    from = to;
  };
  for (size_t cut : cuts) feed(cut);
  feed(out.size());
  return out;
}

// Two answers as a server writes them on one connection: two HTTPS records with ech among
// other parameters and an A record; then an SVCB record under a compressed owner name.
struct AnswerStream {
  Bytes stream;    // as sent
  Bytes expected;  // each message as SpoilEchParameters leaves it
};
AnswerStream TwoAnswers() {
  const Bytes first = Response("www.example.org", kDnsTypeHttps,
                               {Record({0xC0, 12}, kDnsTypeHttps,
                                       Joined({{0, 1, 0},
                                               Param(1, {2, 'h', '2'}),
                                               Param(kSvcParamEch, EchList({6, 70})),
                                               Param(4, {192, 0, 2, 1})})),
                                Record({0xC0, 12}, kDnsTypeHttps,
                                       Joined({{0, 2},
                                               WireName("svc.example.org"),
                                               Param(3, {1, 0xBB}),
                                               Param(kSvcParamEch, EchList({20}))})),
                                Record(WireName("svc.example.org"), kDnsTypeA, {192, 0, 2, 7})},
                               1);
  const Bytes second = Response(
      "a.example.net", kDnsTypeSvcb,
      {Record(
          {3, 'w', 'w', 'w', 0xC0, 12}, kDnsTypeSvcb,
          Joined({{0, 1}, WireName("b.example.net"), Param(kSvcParamEch, EchList({4, 0, 9}))}))});
  Bytes spoiledFirst = first;
  Bytes spoiledSecond = second;
  EXPECT_EQ(SpoilEchParameters(spoiledFirst.data(), static_cast<int>(spoiledFirst.size())), 3);
  EXPECT_EQ(SpoilEchParameters(spoiledSecond.data(), static_cast<int>(spoiledSecond.size())), 3);
  return {Joined({Framed(first), Framed(second)}),
          Joined({Framed(spoiledFirst), Framed(spoiledSecond)})};
}

TEST(DnsMessageTest, RemovalRefusedWhereALaterNameReadsThroughIt) {
  // The second record's owner points at the first one's alpn value "h2", a name that ends on
  // the byte after it: the ech key's 0. Taking ech out would end it on the next key's 0xFF.
  const Bytes message = Response("www.example.org", kDnsTypeHttps,
                                 {Record({0xC0, 12}, kDnsTypeHttps,
                                         Joined({{0, 1, 0},
                                                 Param(1, {2, 'h', '2'}),
                                                 Param(kSvcParamEch, {0, 4, 1, 2, 3, 4}),
                                                 Param(0xFF07, {})})),
                                  Record({0xC0, 52}, kDnsTypeA, {192, 0, 2, 1})});
  ASSERT_EQ(message[52], 2);
  Bytes copy = message;
  EXPECT_EQ(StripEchParameters(copy.data(), static_cast<int>(copy.size())), -1);
  EXPECT_EQ(copy, message);
}

TEST(DnsAnswerStreamTest, VersionsSpoiledHoweverTheStreamIsCut) {
  const AnswerStream a = TwoAnswers();
  ASSERT_NE(a.stream, a.expected);
  EXPECT_EQ(FedInPieces(a.stream, {}), a.expected);
  const size_t n = a.stream.size();
  for (size_t cut = 1; cut < n; ++cut) {
    ASSERT_EQ(FedInPieces(a.stream, {cut}), a.expected) << "cut at " << cut;
  }
  for (size_t first = 1; first < n; ++first) {
    for (size_t second = first + 1; second < n; ++second) {
      ASSERT_EQ(FedInPieces(a.stream, {first, second}), a.expected)
          << "cut at " << first << " and " << second;
    }
  }
  // Byte by byte, each version field's first byte is reported as such.
  DnsAnswerStream walk;
  int firsts = 0;
  int reported = 0;
  for (size_t i = 0; i < n; ++i) {
    reported += FeedDnsAnswerStream(
        &walk, a.stream.data() + i, 1,
        [](void* context, int, bool first) { *static_cast<int*>(context) += first ? 1 : 0; },
        &firsts);
  }
  EXPECT_EQ(firsts, 6);
  EXPECT_EQ(reported, 12);
}

TEST(DnsAnswerStreamTest, MalformedMessageUnchangedNextOneSpoiled) {
  // Record data starts at 45: priority, target ".", alpn (key 48, length 50), then ech.
  const Bytes base = HttpsAnswerWith("www.example.org", EchList({6}));
  auto with = [&](size_t at, std::initializer_list<uint8_t> bytes) {
    Bytes m = base;
    for (uint8_t b : bytes) m[at++] = b;
    return m;
  };
  std::string longName(60, 'a');
  for (int i = 0; i < 4; ++i) longName += "." + std::string(60, 'a');
  const struct {
    const char* what;
    Bytes message;
  } cases[] = {
      {"a query, not a response", with(2, {0x01})},
      {"an update", with(2, {0xA9})},
      {"owner label of type 01", with(33, {0x40})},
      {"owner pointer aimed forwards", with(33, {0xC0, 40})},
      {"question name over 255 bytes", HttpsAnswerWith(longName, EchList({6}))},
      {"data length past the message", with(43, {0x01, 0x00})},
      {"alpn longer than the data left", with(50, {0, 40})},
      {"ECHConfigList length not its value's",
       HttpsAnswerWith("www.example.org", {0, 3, 0xFE, 0x0D, 0, 2, 1})},
      {"target label over 63", with(47, {64})},
  };
  const AnswerStream good = TwoAnswers();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = c.message;  // a response the whole-message walk refuses too
    if ((bad[2] & 0x80) != 0) {
      EXPECT_EQ(SpoilEchParameters(bad.data(), static_cast<int>(bad.size())), -1);
    }
    const Bytes stream = Joined({Framed(c.message), good.stream});
    const Bytes expected = Joined({Framed(c.message), good.expected});
    EXPECT_EQ(FedInPieces(stream, {}), expected);
    EXPECT_EQ(FedInPieces(stream, {2, c.message.size() + 3}), expected);
  }
}

// The ones' complement sum of `n` bytes added to `s`, folded.
uint32_t Sum(const uint8_t* p, size_t n, uint32_t s = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) s += ReadBigEndian16(p + i);
  if (n % 2 == 1) s += static_cast<uint32_t>(p[n - 1]) << 8;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return s;
}

// Whether the transport checksum of the `n` bytes at `transport` verifies over the pseudo
// header of `source` and `destination` (`size` bytes each).
bool ChecksumVerifies(const uint8_t* source, const uint8_t* destination, size_t size,
                      uint8_t protocol, const uint8_t* transport, size_t n) {
  uint32_t pseudo = Sum(source, size, Sum(destination, size, protocol + static_cast<uint32_t>(n)));
  return Sum(transport, n, pseudo) == 0xFFFF;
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
  // A client segment to port 53 from `port` carrying `bytes` at `sequence`; the client
  // acknowledges 7000.
  // The client of the conversations from port 20000 on: kDnsTcpPerClient ports per address, so
  // a pool filled from consecutive ports is filled by several clients, each its share.
  static test::Endpoint Client(uint16_t port) {
    const int index = port >= 20000 && port < 30000 ? (port - 20000) / kDnsTcpPerClient : 0;
    return {{10, 0, static_cast<uint8_t>(index), 2}, port};
  }
  static Bytes TcpFrom(uint16_t port, uint32_t sequence, const Bytes& bytes) {
    Bytes p = test::TcpPacket(Client(port), {{192, 0, 2, 53}, 53}, sequence, Text(bytes));
    WriteBigEndian32(p.data() + 28, 7000);
    return p;
  }
  // Every packet the guard forged for the last one, in the order it sends them.
  static std::vector<Bytes> Replies() {
    std::vector<Bytes> out;
    int version = 0;
    for (Bytes reply = Reply(&version); !reply.empty(); reply = Reply(&version)) {
      out.push_back(reply);
    }
    return out;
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
    SqliteDb* db = UrlLogDatabase();
    if (db == nullptr) return rows;
    SqliteStatement statement;
    statement.Prepare(*db, "select client, name, reason from blocks order by rowid");
    while (statement.Step() == SQLITE_ROW) {
      std::string row;
      for (int column = 0; column < 3; ++column) {
        row += statement.ColumnText(column);
        row += column < 2 ? " | " : "";
      }
      rows.push_back(row);
    }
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

Bytes Cut(const Bytes& b, size_t from, size_t to = std::string::npos) {
  return Bytes(b.begin() + static_cast<long>(from),
               b.begin() + static_cast<long>(to < b.size() ? to : b.size()));
}

TEST_F(DnsGuardTest, TcpQueriesJudgedHoweverCutOrJoined) {
  Block("blocked.example");
  const Bytes clean = Framed(Query("open.example"));
  const Bytes blocked = Framed(Query("blocked.example"));
  const auto c = static_cast<uint32_t>(clean.size());
  constexpr int32_t kPass = 1;
  constexpr int32_t kDrop = 0;
  struct Step {
    Bytes bytes;
    uint32_t at;  // sequence number, counted from the conversation's first byte
    int32_t verdict;
    int answers;       // NXDOMAIN answers forged (the server's side is then reset)
    bool clientReset;  // the client's side reset after them
  };
  const struct {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"one whole blocked message", {{blocked, 0, kDrop, 1, false}}},
      {"the length alone, then the message",
       {{Cut(blocked, 0, 2), 0, kPass, 0, false}, {Cut(blocked, 2), 2, kDrop, 1, false}}},
      {"a message cut in three",
       {{Cut(blocked, 0, 5), 0, kPass, 0, false},
        {Cut(blocked, 5, 20), 5, kPass, 0, false},
        {Cut(blocked, 20), 20, kDrop, 1, false}}},
      {"two in one segment, the second blocked: the first is asked again",
       {{Joined({clean, blocked}), 0, kDrop, 1, true}}},
      {"two blocked and the start of a third in one segment",
       {{Joined({blocked, blocked, Cut(clean, 0, 3)}), 0, kDrop, 2, true}}},
      {"a clean message finished with a blocked one",
       {{Joined({clean, Cut(blocked, 0, 9)}), 0, kPass, 0, false},
        {Cut(blocked, 9), c + 9, kDrop, 1, false}}},
      {"clean queries pipelined",
       {{Joined({clean, clean}), 0, kPass, 0, false}, {clean, 2 * c, kPass, 0, false}}},
      {"a clean segment sent again as it was, then changed",
       {{clean, 0, kPass, 0, false}, {clean, 0, kPass, 0, false}, {blocked, 0, kDrop, 0, false}}},
      {"a blocked segment sent again is answered again",
       {{blocked, 0, kDrop, 1, false}, {blocked, 0, kDrop, 1, false}}},
      {"a segment ahead of a lost one waits for it",
       {{Cut(blocked, 0, 4), 0, kPass, 0, false},
        {Cut(blocked, 10), 10, kDrop, 0, false},
        {Cut(blocked, 4, 10), 4, kPass, 0, false},
        {Cut(blocked, 10), 10, kDrop, 1, false}}},
      {"a retransmission that overlaps new bytes",
       {{Cut(blocked, 0, 6), 0, kPass, 0, false}, {Cut(blocked, 3), 3, kDrop, 1, false}}},
      {"a keep-alive probe's byte of its own passes between messages, not inside one",
       {{clean, 0, kPass, 0, false},
        {Bytes{0x00}, c - 1, kPass, 0, false},
        {Cut(blocked, 0, 5), c, kPass, 0, false},
        {Bytes{0xff}, c + 4, kDrop, 0, false}}},
  };
  uint16_t port = 41000;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    ++port;
    for (size_t i = 0; i < test.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = test.steps[i];
      const uint32_t sequence = 1000 + step.at;
      EXPECT_EQ(Analyse(TcpFrom(port, sequence, step.bytes)), step.verdict);
      const std::vector<Bytes> replies = Replies();
      if (step.answers == 0) {
        EXPECT_TRUE(replies.empty());
        continue;
      }
      ASSERT_EQ(replies.size(), step.clientReset ? 3u : 2u);
      // The answers in one segment that acknowledges the whole query segment.
      const Bytes& answer = replies[0];
      const auto end = sequence + static_cast<uint32_t>(step.bytes.size());
      EXPECT_EQ(ReadBigEndian32(answer.data() + 24), 7000u);
      EXPECT_EQ(ReadBigEndian32(answer.data() + 28), end);
      int answers = 0;
      for (size_t at = 40; at + 2 <= answer.size(); ++answers) {
        const size_t length = ReadBigEndian16(answer.data() + at);
        ASSERT_LE(at + 2 + length, answer.size());
        DnsQuestion q;
        ASSERT_EQ(ReadDnsQuestion(answer.data() + at + 2, static_cast<int>(length), &q), kDnsRead);
        EXPECT_STREQ(q.name, "blocked.example");
        EXPECT_EQ(q.flags & 0x800F, 0x8003);
        at += 2 + length;
      }
      EXPECT_EQ(answers, step.answers);
      if (step.clientReset) {
        const Bytes& reset = replies[1];
        EXPECT_EQ(reset[33], 0x14);  // RST, ACK, after the answers
        EXPECT_EQ(ReadBigEndian32(reset.data() + 24), 7000u + (answer.size() - 40));
        EXPECT_EQ(ReadBigEndian16(reset.data() + 22), port);
      }
      const Bytes& serverReset = replies.back();
      EXPECT_EQ(serverReset[33], 0x14);
      EXPECT_EQ(ReadBigEndian16(serverReset.data() + 20), port);
      EXPECT_EQ(ReadBigEndian32(serverReset.data() + 24), sequence);
    }
  }
  // An answered conversation is given up; the others (two of clean queries, the keep-alive
  // case's) are held until their FIN.
  EXPECT_EQ(DnsTcpConversationsInUse(), 3);
}

TEST_F(DnsGuardTest, FullPoolNeverForgetsHalfAMessage) {
  Block("blocked.example");
  const Bytes blocked = Framed(Query("blocked.example"));
  for (int i = 0; i < kDnsTcpConversations; ++i) {
    ASSERT_EQ(Analyse(TcpFrom(static_cast<uint16_t>(20000 + i), 1, Cut(blocked, 0, 3))), 1);
  }
  ASSERT_EQ(DnsTcpConversationsInUse(), kDnsTcpConversations);
  // No record to be had: the start of a message is dropped, a whole one judged on its own.
  EXPECT_EQ(Analyse(TcpFrom(30000, 1, Cut(blocked, 0, 3))), 0);
  EXPECT_TRUE(Replies().empty());
  EXPECT_EQ(DnsCounts().unfollowed, 1);
  EXPECT_EQ(Analyse(TcpFrom(30001, 1, blocked)), 0);
  EXPECT_EQ(Replies().size(), 2u);
  // Half a message idle long enough may go; then the new conversation is followed.
  SetClockSeconds(test::kTestStart + kDnsTcpPartialSeconds);
  EXPECT_EQ(Analyse(TcpFrom(30000, 1, Cut(blocked, 0, 3))), 1);
  EXPECT_EQ(Analyse(TcpFrom(30000, 4, Cut(blocked, 3))), 0);
  EXPECT_EQ(Replies().size(), 2u);
  // The other held conversations still end their messages where the judgement sees them.
  EXPECT_EQ(Analyse(TcpFrom(20000 + kDnsTcpConversations - 1, 4, Cut(blocked, 3))), 0);
  EXPECT_EQ(Replies().size(), 2u);
}

// A query of several questions, which a tolerant server may answer, is judged by every one.
Bytes Questions(const std::vector<std::string>& names) {
  Bytes out = {0x12, 0x34, 0x01, 0x00, 0, static_cast<uint8_t>(names.size()), 0, 0, 0, 0, 0, 0};
  for (const std::string& name : names) {
    const Bytes wire = WireName(name);
    out.insert(out.end(), wire.begin(), wire.end());
    out.insert(out.end(), {0, 1, 0, 1});
  }
  return out;
}

TEST_F(DnsGuardTest, EveryQuestionOfAQueryIsJudged) {
  Block("blocked.example");
  const Bytes blocked = Questions({"www.example.org", "blocked.example"});
  const Bytes clean = Questions({"www.example.org", "www.example.net"});
  Bytes cut = Questions({"www.example.org", "blocked.example"});
  cut.resize(cut.size() - 6);  // the second question runs past the end
  EXPECT_EQ(Analyse(Udp4(blocked)), 0);
  EXPECT_EQ(Analyse(Udp6(blocked), 6), 0);
  EXPECT_EQ(Analyse(Tcp4(blocked)), 0);
  EXPECT_EQ(Analyse(Udp4(cut)), 0);
  EXPECT_EQ(Analyse(Udp4(clean)), 1);
  EXPECT_EQ(Analyse(Udp4(Questions({"www.example.org"}))), 1);
}

TEST_F(DnsGuardTest, AQueryIsJudgedOnAnyPortWhenItReadsStrictlyAsOne) {
  Block("blocked.example");
  Bytes withOpt = Query("blocked.example");
  withOpt[11] = 1;  // one additional record: EDNS's OPT, 4096-byte payloads, no options
  withOpt.insert(withOpt.end(), {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});
  Bytes withAnswer = Query("blocked.example");
  withAnswer[7] = 1;  // an answer count: no query a resolver takes
  Bytes trailing = Query("blocked.example");
  trailing.push_back(0);
  Bytes response = Query("blocked.example");
  response[2] |= 0x80;
  const struct {
    const char* what;
    Bytes packet;
    int version;
    int32_t verdict;
  } cases[] = {
      {"blocked, port 5353", Udp4(Query("blocked.example"), 5353), 4, 0},
      {"blocked with EDNS, port 5300", Udp4(withOpt, 5300), 4, 0},
      {"blocked, IPv6, port 5353",
       test::Ipv6Packet("fd20::2", "fd20::1", 17,
                        test::UdpDatagram(41000, 5353, Text(Query("blocked.example")))),
       6, 0},
      {"unlisted, port 5353", Udp4(Query("www.example.org"), 5353), 4, 1},
      {"with an answer count", Udp4(withAnswer, 5353), 4, 1},
      {"with a byte after it", Udp4(trailing, 5353), 4, 1},
      {"a response", Udp4(response, 5353), 4, 1},
      {"other bytes", Udp4(Bytes(40, 0x41), 5353), 4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Analyse(c.packet, c.version), c.verdict);
  }
}

TEST_F(DnsGuardTest, OneClientsHalfSentQueriesLeaveOthersTheirRecords) {
  Block("blocked.example");
  const Bytes blocked = Framed(Query("blocked.example"));
  for (int i = 0; i < kDnsTcpConversations; ++i) {
    SCOPED_TRACE(i);
    // Beyond its share the flooding client gets no record: its unfinished message is dropped.
    EXPECT_EQ(Analyse(test::TcpPacket({{10, 9, 9, 9}, static_cast<uint16_t>(40000 + i)},
                                      {{192, 0, 2, 53}, 53}, 1, Text(Cut(blocked, 0, 3)))),
              i < kDnsTcpPerClient ? 1 : 0);
  }
  EXPECT_EQ(DnsTcpConversationsInUse(), kDnsTcpPerClient);
  // Another client's query in two pieces is still followed, and answered once whole.
  EXPECT_EQ(Analyse(TcpFrom(30000, 1, Cut(blocked, 0, 3))), 1);
  EXPECT_EQ(Analyse(TcpFrom(30000, 4, Cut(blocked, 3))), 0);
  EXPECT_EQ(Replies().size(), 2u);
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
      EXPECT_EQ(Sum(unreachable.data() + 20, unreachable.size() - 20), 0xFFFFu);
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
      EXPECT_TRUE(ChecksumVerifies(unreachable6.data() + 8, unreachable6.data() + 24, 16, 58,
                                   unreachable6.data() + 40, unreachable6.size() - 40));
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
  EXPECT_EQ(Sum(changed, 20), 0xFFFFu);
  EXPECT_TRUE(ChecksumVerifies(changed + 12, changed + 16, 4, 17, changed + 20,
                               static_cast<size_t>(length - 20)));
  DnsQuestion q;
  ASSERT_EQ(ReadDnsQuestion(changed + 28, length - 28, &q), kDnsRead);
  EXPECT_EQ(DnsCounts().echRemoved, 1);
}

TEST_F(DnsGuardTest, LargeUdpAndTcpAnswersOfferNoEch) {
  // Over UDP, larger than a forged answer can be: the parameter is taken out.
  const Bytes large = HttpsAnswerWith("www.example.org", EchList({5000}));
  const Bytes udp = test::UdpPacket({{192, 0, 2, 53}, 53}, {{10, 0, 0, 2}, 41000}, Text(large));
  ASSERT_GT(udp.size(), static_cast<size_t>(kDnsPacketCapacity));
  EXPECT_EQ(Analyse(udp), 1);
  int length = 0;
  const uint8_t* changed = RewrittenPacket(&length);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(Bytes(changed + 28, changed + length), HttpsAnswer("www.example.org", -1));
  EXPECT_TRUE(ChecksumVerifies(changed + 12, changed + 16, 4, 17, changed + 20,
                               static_cast<size_t>(length - 20)));

  // Over TCP every length stays: the configs get a version no client takes. Two answers in one
  // segment, the second one offering ECH.
  const Bytes clean = HttpsAnswer("www.example.org", -1);
  const Bytes offer = HttpsAnswerWith("www.example.org", EchList({40, 8}));
  Bytes expected = offer;
  const size_t listAt = expected.size() - 8 - (2 + 44 + 12);
  for (size_t at : {listAt + 2, listAt + 2 + 44}) expected[at] = expected[at + 1] = 0;
  const Bytes stream = Joined({Framed(clean), Framed(offer)});
  Bytes tcp = test::TcpPacket({{192, 0, 2, 53}, 53}, {{10, 0, 0, 2}, 41000}, 9000, Text(stream));
  EXPECT_EQ(Analyse(tcp), 1);
  changed = RewrittenPacket(&length);
  ASSERT_NE(changed, nullptr);
  ASSERT_EQ(length, static_cast<int>(tcp.size()));
  EXPECT_EQ(Bytes(changed + 40, changed + length), Joined({Framed(clean), Framed(expected)}));
  EXPECT_TRUE(ChecksumVerifies(changed + 12, changed + 16, 4, 6, changed + 20,
                               static_cast<size_t>(length - 20)));
  EXPECT_EQ(DnsCounts().echRemoved, 2);

  // A segment that ends inside a message passes as it is.
  tcp.pop_back();
  WriteBigEndian16(tcp.data() + 2, static_cast<uint16_t>(tcp.size()));
  EXPECT_EQ(Analyse(tcp), 1);
  EXPECT_EQ(RewrittenPacket(&length), nullptr);
}

TEST_F(DnsGuardTest, TcpAnswersOfferNoEchHoweverTheServerCutsThem) {
  const Bytes offer = HttpsAnswerWith("www.example.org", EchList({40, 8}));
  Bytes spoiled = offer;
  ASSERT_EQ(SpoilEchParameters(spoiled.data(), static_cast<int>(spoiled.size())), 2);
  const Bytes stream = Framed(offer);
  const Bytes expected = Framed(spoiled);
  const size_t version = 2 + offer.size() - 8 - (2 + 44 + 12) + 2;  // the first config's
  ASSERT_EQ(stream[version], 0xFE);
  const size_t end = stream.size();
  constexpr int32_t kPass = 1;
  constexpr int32_t kDrop = 0;
  struct Step {
    size_t from, to;  // the stream's bytes the server's segment carries
    int32_t verdict;
    bool spoiled;  // the client gets them spoiled (else as sent)
  };
  const struct {
    const char* what;
    bool synAck;  // the server's SYN-ACK is seen, after the client's SYN
    std::vector<Step> steps;
  } cases[] = {
      {"whole", true, {{0, end, kPass, true}}},
      {"the length alone, then the message", true, {{0, 2, kPass, true}, {2, end, kPass, true}}},
      {"cut inside the ECHConfig version",
       true,
       {{0, version + 1, kPass, true}, {version + 1, end, kPass, true}}},
      {"the second part sent again",
       true,
       {{0, version + 1, kPass, true},
        {version + 1, end, kPass, true},
        {version + 1, end, kPass, true}}},
      {"the first part sent again with new bytes",
       true,
       {{0, version + 1, kPass, true},
        {0, version + 5, kPass, true},
        {version + 5, end, kPass, true}}},
      {"a segment ahead of a gap waits for it",
       true,
       {{0, 10, kPass, true},
        {version + 1, end, kDrop, true},
        {10, version + 1, kPass, true},
        {version + 1, end, kPass, true}}},
      // Without the SYN-ACK where the server's messages start is not known: a segment of whole
      // messages is still spoiled, a cut one passes as it is.
      {"no SYN-ACK seen",
       false,
       {{0, end, kPass, true}, {0, version + 1, kPass, false}, {version + 1, end, kPass, false}}},
  };
  const Bytes query = Framed(Query("www.example.org", kDnsTypeHttps));
  const test::Endpoint server = {{192, 0, 2, 53}, 53};
  uint16_t port = 42000;
  int64_t unfollowed = DnsCounts().unfollowed;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    ++port;
    const test::Endpoint client = {{10, 0, 0, 2}, port};
    if (test.synAck) {
      Bytes syn = TcpFrom(port, 999, {});
      syn[33] = 0x02;
      ASSERT_EQ(Analyse(syn), 1);
      Bytes synAck = test::TcpPacket(server, client, 8999, "");
      synAck[33] = 0x12;
      ASSERT_EQ(Analyse(synAck), 1);
    }
    ASSERT_EQ(Analyse(TcpFrom(port, 1000, query)), 1);
    for (size_t i = 0; i < test.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = test.steps[i];
      const Bytes packet = test::TcpPacket(server, client, 9000 + static_cast<uint32_t>(step.from),
                                           Text(Cut(stream, step.from, step.to)));
      EXPECT_EQ(Analyse(packet), step.verdict);
      if (step.verdict == kDrop) {
        EXPECT_EQ(DnsCounts().unfollowed, ++unfollowed);
        continue;
      }
      int length = 0;
      const uint8_t* changed = RewrittenPacket(&length);
      const Bytes sent = changed != nullptr ? Bytes(changed, changed + length) : packet;
      ASSERT_EQ(sent.size(), packet.size());
      EXPECT_EQ(Cut(sent, 40), Cut(step.spoiled ? expected : stream, step.from, step.to));
      if (changed != nullptr) {  // the test's own packets carry no checksum
        EXPECT_TRUE(ChecksumVerifies(changed + 12, changed + 16, 4, 6, changed + 20,
                                     static_cast<size_t>(length - 20)));
      }
    }
  }

  // One field more than a conversation remembers: a segment sent again from before the fields
  // remembered is dropped; one from after the first field passes spoiled.
  static_assert(kDnsSpoiledFields == 16);
  const Bytes many = HttpsAnswerWith("www.example.org",
                                     EchList({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
  Bytes manySpoiled = many;
  ASSERT_EQ(SpoilEchParameters(manySpoiled.data(), static_cast<int>(manySpoiled.size())), 17);
  const size_t first = 2 + many.size() - 8 - (2 + 17 * 5) + 2;  // the first config's version
  ASSERT_EQ(Framed(many)[first], 0xFE);
  const test::Endpoint client = {{10, 0, 0, 2}, ++port};
  Bytes syn = TcpFrom(port, 999, {});
  syn[33] = 0x02;
  Bytes synAck = test::TcpPacket(server, client, 8999, "");
  synAck[33] = 0x12;
  for (const Bytes& packet : {syn, synAck, TcpFrom(port, 1000, query)})
    ASSERT_EQ(Analyse(packet), 1);
  const struct {
    size_t from;
    int32_t verdict;
  } resent[] = {{0, kPass}, {0, kDrop}, {first + 1, kDrop}, {first + 2, kPass}};
  for (const auto& r : resent) {
    SCOPED_TRACE(r.from);
    EXPECT_EQ(Analyse(test::TcpPacket(server, client, 9000 + static_cast<uint32_t>(r.from),
                                      Text(Cut(Framed(many), r.from)))),
              r.verdict);
    int length = 0;
    const uint8_t* changed = RewrittenPacket(&length);
    if (r.verdict == kDrop) continue;
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(Bytes(changed + 40, changed + length), Cut(Framed(manySpoiled), r.from));
  }
}

TEST_F(DnsGuardTest, FullPoolKeepsAServerInsideAnAnswer) {
  const Bytes offer = HttpsAnswerWith("www.example.org", EchList({8}));
  Bytes spoiled = offer;
  ASSERT_EQ(SpoilEchParameters(spoiled.data(), static_cast<int>(spoiled.size())), 1);
  const test::Endpoint server = {{192, 0, 2, 53}, 53};
  // Every conversation opened, its server's answer begun with its length alone.
  auto open = [&](uint16_t port) {
    Bytes syn = TcpFrom(port, 999, {});
    syn[33] = 0x02;
    Bytes synAck = test::TcpPacket(server, Client(port), 8999, "");
    synAck[33] = 0x12;
    EXPECT_EQ(Analyse(syn), 1);
    EXPECT_EQ(Analyse(synAck), 1);
  };
  for (int i = 0; i < kDnsTcpConversations; ++i) {
    const auto port = static_cast<uint16_t>(20000 + i);
    open(port);
    ASSERT_EQ(Analyse(test::TcpPacket(server, Client(port), 9000, Text(Cut(Framed(offer), 0, 2)))),
              1);
  }
  ASSERT_EQ(DnsTcpConversationsInUse(), kDnsTcpConversations);
  open(30000);  // no record may go for it
  EXPECT_EQ(DnsTcpConversationsInUse(), kDnsTcpConversations);
  EXPECT_EQ(Analyse(test::TcpPacket(server, Client(20000), 9002, Text(offer))), 1);
  int length = 0;
  const uint8_t* changed = RewrittenPacket(&length);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(Bytes(changed + 40, changed + length), spoiled);
}

// An IPv6 packet from `from` to `to` with a routing header of `type`, `segmentsLeft`, and the
// addresses given, then UDP `datagram`.
Bytes RoutedUdp6(const std::string& from, const std::string& to, uint8_t type, uint8_t segmentsLeft,
                 const std::vector<std::string>& addresses, const Bytes& datagram) {
  Bytes body = {17, static_cast<uint8_t>(2 * addresses.size()), type, segmentsLeft, 0, 0, 0, 0};
  for (const std::string& a : addresses) {
    const auto bytes = test::Ipv6Address(a);
    body.insert(body.end(), bytes.begin(), bytes.end());
  }
  body.insert(body.end(), datagram.begin(), datagram.end());
  return test::Ipv6Packet(from, to, 43, body);
}

TEST_F(DnsGuardTest, RoutingHeaderGivesTheChecksumsFinalDestination) {
  Block("blocked.example");
  const auto final = test::Ipv6Address("fd20::53");
  // A query routed through fd20::a and fd20::b to the resolver: its answer comes from the
  // resolver, its checksum over the resolver's address.
  const Bytes query = RoutedUdp6("fd20::2", "fd20::a", 0, 2, {"fd20::b", "fd20::53"},
                                 test::UdpDatagram(41000, 53, Text(Query("blocked.example"))));
  EXPECT_EQ(Analyse(query, 6), 0);
  int version = 0;
  const Bytes reply = Reply(&version);
  ASSERT_GT(reply.size(), 48u);
  EXPECT_TRUE(std::equal(final.begin(), final.end(), reply.begin() + 8));
  EXPECT_TRUE(ChecksumVerifies(reply.data() + 8, reply.data() + 24, 16, 17, reply.data() + 40,
                               reply.size() - 40));

  // An answer to a mobile node's home address (type 2): the rewrite sums the home address. With
  // no segment left the header's own destination is the final one.
  const auto home = test::Ipv6Address("fd20::77");
  const Bytes answer = HttpsAnswer("www.example.org", 6);
  for (uint8_t left : {1, 0}) {
    SCOPED_TRACE(static_cast<int>(left));
    const Bytes packet = RoutedUdp6("fd20::53", "fd20::2", 2, left, {"fd20::77"},
                                    test::UdpDatagram(53, 41000, Text(answer)));
    EXPECT_EQ(Analyse(packet, 6), 1);
    int length = 0;
    const uint8_t* changed = RewrittenPacket(&length);
    ASSERT_NE(changed, nullptr);
    ASSERT_EQ(length, static_cast<int>(packet.size()) - 10);
    EXPECT_EQ(ReadBigEndian16(changed + 4), length - 40);
    EXPECT_TRUE(ChecksumVerifies(changed + 8, left == 1 ? home.data() : changed + 24, 16, 17,
                                 changed + 64, static_cast<size_t>(length - 64)));
  }
  // A routing header of a type whose final address is not read: the answer passes untouched.
  const Bytes rpl = RoutedUdp6("fd20::53", "fd20::2", 3, 1, {"fd20::77"},
                               test::UdpDatagram(53, 41000, Text(answer)));
  EXPECT_EQ(Analyse(rpl, 6), 1);
  int length = 0;
  EXPECT_EQ(RewrittenPacket(&length), nullptr);
}

}  // namespace
}  // namespace qm
