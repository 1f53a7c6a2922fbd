// verdict_test.cpp: AnalysePacket on a started engine: users and the unauthenticated rule, the
// sticky decisions of a flow, the threshold, the analysis budget and peer-to-peer blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/proto/http/response_header.h"
#include "engine/proto/tls/tls_client_hello.h"
#include "tests/common/client_hello_builder.h"
#include "tests/common/engine_fixture.h"

namespace qm {
namespace {

using test::Endpoint;
using test::TcpPacket;
using test::UdpPacket;
using test::UrlRow;

const Endpoint kClient{{10, 0, 0, 2}, 40000};
const Endpoint kServer{{93, 184, 216, 34}, 80};

std::string Request(const std::string& host, const std::string& path = "/page") {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: test\r\n\r\n";
}
const std::string kQuietPage =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><body>garden river stone paper "
    "window</body></html>";
const std::string kAdultPage =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><body>porn fucking sexy nude "
    "hardcore porn</body></html>";
const std::string kTorrentHandshake =
    std::string("\x13") + "BitTorrent protocol" + std::string(8, '\0') + std::string(40, 'h');

class VerdictTest : public test::EngineTest {};

TEST_F(VerdictTest, UnknownAddressesFollowTheUnauthenticatedRule) {
  const struct {
    int rule;
    int32_t tcp;
    int32_t udp;
    int flows;
  } cases[] = {{0, 1, 1, 0}, {1, 0, 0, 0}, {2, 1, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    ResetFlowTable();
    Configure(50, 1, 1, c.rule);
    EXPECT_EQ(Analyse(TcpPacket(kClient, kServer, 1, Request("www.example.com"))), c.tcp);
    EXPECT_EQ(Analyse(UdpPacket(kClient, kServer, "porn porn porn porn")), c.udp);
    EXPECT_EQ(FlowsInUse(), c.flows);
  }
  // Only the Filter rule looked at the request: one row of type 0.
  EXPECT_EQ(UrlRows(), (std::vector<UrlRow>{{0, "10.0.0.2", "http://www.example.com/page"}}));
}

TEST_F(VerdictTest, PacketsTooShortForTheirHeadersPassUnread) {
  std::vector<uint8_t> packet = TcpPacket(kClient, kServer, 1, "payload bytes here");
  for (const int length : {0, 19, 20, 39}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(Analyse(std::vector<uint8_t>(packet.begin(), packet.begin() + length)), 1);
  }
  packet[32] = 0xF0;  // a TCP header of 60 bytes in a packet of 58
  EXPECT_EQ(Analyse(packet), 1);
  EXPECT_EQ(FlowsInUse(), 0);
}

TEST_F(VerdictTest, BlockListedHostDropsTheRequestAndEverythingAfter) {
  {
    const EngineGuard guard(EngineLock());
    ASSERT_EQ(addDomain("blocked.example", 1), 1);
  }
  // The request itself no longer reaches the server (its head is judged before the scan).
  EXPECT_EQ(Analyse(TcpPacket(kClient, kServer, 1, Request("blocked.example"))), 0);
  EXPECT_EQ(Analyse(TcpPacket(kServer, kClient, 1, kQuietPage)), 0);
  EXPECT_EQ(Analyse(TcpPacket(kClient, kServer, 80, Request("other.example"))), 0);
  EXPECT_EQ(FlowAt(0)->scan.domainVerdict, 2);
  EXPECT_EQ(VerdictCounts().domainFlows, 1);
  EXPECT_TRUE(UrlRows().empty());
}

// The table of blocks: each blocked conversation once, with the client, the name (or the URL,
// or the peer's address) and why, whatever number of its packets are dropped.
TEST_F(VerdictTest, EachBlockedConversationIsRecordedOnceWithItsReason) {
  Configure(50, 1, 1, 2);  // peer-to-peer blocking on
  {
    const EngineGuard guard(EngineLock());
    ASSERT_EQ(addDomain("blocked.example", 1), 1);
  }
  const Endpoint second{{10, 0, 0, 2}, 40001}, third{{10, 0, 0, 2}, 40002};
  EXPECT_EQ(Analyse(TcpPacket(kClient, kServer, 1, Request("Blocked.Example."))), 0);
  EXPECT_EQ(Analyse(TcpPacket(kServer, kClient, 1, kQuietPage)), 0);
  EXPECT_EQ(Analyse(TcpPacket(second, kServer, 1, Request("www.example.com"))), 1);
  EXPECT_EQ(Analyse(TcpPacket(kServer, second, 1, kAdultPage)), 0);
  EXPECT_EQ(Analyse(TcpPacket(kServer, second, 200, kAdultPage)), 0);
  {
    const EngineGuard guard(EngineLock());
    setDefaultAction(1);
  }
  EXPECT_EQ(Analyse(TcpPacket(third, kServer, 1, Request("unlisted.example"))), 0);
  EXPECT_EQ(Analyse(TcpPacket(third, kServer, 1, Request("unlisted.example"))), 0);
  const Endpoint peerA{{10, 0, 0, 2}, 51413}, peerB{{198, 51, 100, 7}, 6881};
  EXPECT_EQ(Analyse(TcpPacket(peerA, peerB, 1, kTorrentHandshake)), 0);

  FlushUrlLog();
  std::vector<std::string> rows;
  SqliteStatement statement;
  ASSERT_NE(UrlLogDatabase(), nullptr);
  ASSERT_EQ(statement.Prepare(*UrlLogDatabase(),
                              "select time, client, name, reason from blocks order by rowid"),
            SQLITE_OK);
  while (statement.Step() == SQLITE_ROW) {
    EXPECT_GE(statement.ColumnInt64(0), test::kTestStart - 1);
    std::string row;
    for (int column = 1; column < 4; ++column) {
      row += statement.ColumnText(column);
      row += column < 3 ? " | " : "";
    }
    rows.push_back(row);
  }
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "10.0.0.2 | blocked.example | block list",
                      "10.0.0.2 | http://www.example.com/page | content",
                      "10.0.0.2 | unlisted.example | default action",
                      "10.0.0.2 | 198.51.100.7 | p2p",
                  }));
}

TEST_F(VerdictTest, DefaultActionBlocksHostsOnNoList) {
  {
    const EngineGuard guard(EngineLock());
    setDefaultAction(1);
  }
  EXPECT_EQ(Analyse(TcpPacket(kClient, kServer, 1, Request("www.example.com"))), 0);
  EXPECT_EQ(Analyse(TcpPacket(kServer, kClient, 1, kQuietPage)), 0);
  EXPECT_EQ(VerdictCounts().domainFlows, 1);
}

TEST_F(VerdictTest, AllowListedHostPassesWithoutContentAnalysis) {
  {
    const EngineGuard guard(EngineLock());
    ASSERT_EQ(addDomain("good.example", 0), 1);
  }
  const std::vector<uint8_t> request = TcpPacket(kClient, kServer, 1, Request("good.example"));
  EXPECT_EQ(Analyse(request), 1);
  EXPECT_EQ(Analyse(TcpPacket(kServer, kClient, 1, kAdultPage)), 1);
  EXPECT_EQ(Analyse(TcpPacket(kServer, kClient, 500, kTorrentHandshake)), 1);
  EXPECT_EQ(FlowAt(0)->scan.score, 0.0f);
  // No packet went through the content analysis: the request's name was judged first.
  EXPECT_EQ(FlowAt(0)->bytesSeen, 0);
}

TEST_F(VerdictTest, StrengthSetsTheThreshold) {
  // Strength 0: the threshold is 100, out of reach of a score of 99.
  Configure(0, 1, 1, 2);
  EXPECT_EQ(Analyse(TcpPacket(kClient, kServer, 1, Request("www.example.com"))), 1);
  EXPECT_EQ(Analyse(TcpPacket(kServer, kClient, 1, kAdultPage)), 1);
  EXPECT_GE(FlowAt(0)->scan.score, 90.0f);

  // Strength 100: a score of 0 reaches the threshold, so the first scanned packet of an
  // undecided flow is blocked, and logged with the address of the packet that completed it.
  Configure(100, 1, 1, 2);
  const Endpoint otherClient{{10, 0, 0, 7}, 41000};
  EXPECT_EQ(Analyse(TcpPacket(otherClient, kServer, 1, Request("www.example.com", "/x"))), 0);
  EXPECT_EQ(FlowAt(1)->contentBlocked, 1);
  EXPECT_EQ(VerdictCounts().contentFlows, 1);
  EXPECT_EQ(UrlRows(), (std::vector<UrlRow>{{0, "10.0.0.2", "http://www.example.com/page"},
                                            {0, "10.0.0.7", "http://www.example.com/x"},
                                            {1, "10.0.0.7", "http://www.example.com/x"}}));
}

TEST_F(VerdictTest, AllowListedRequestPassesEvenAtFullStrength) {
  // Its name is judged before the scan, so the allow list wins over the strength from the
  // request on (once the request itself was scored and dropped).
  Configure(100, 1, 1, 2);
  {
    const EngineGuard guard(EngineLock());
    ASSERT_EQ(addDomain("good.example", 0), 1);
  }
  EXPECT_EQ(Analyse(TcpPacket(kClient, kServer, 1, Request("good.example"))), 1);
  EXPECT_EQ(Analyse(TcpPacket(kServer, kClient, 1, kQuietPage)), 1);
}

TEST_F(VerdictTest, ContentBlockedFlowStaysBlockedAndRetransmissionsKeepItAlive) {
  EXPECT_EQ(Analyse(TcpPacket(kClient, kServer, 1, Request("www.example.com"))), 1);
  EXPECT_EQ(Analyse(TcpPacket(kServer, kClient, 1, kAdultPage)), 0);
  EXPECT_EQ(VerdictCounts().contentFlows, 1);
  SetClockSeconds(test::kTestStart + 25);
  EXPECT_EQ(Analyse(TcpPacket(kServer, kClient, 1, kAdultPage)), 0);
  EXPECT_EQ(FlowAt(0)->lastSeen, test::kTestStart + 25);
  SetClockSeconds(test::kTestStart + 50);
  ExpireFlows(30);  // idle for 25 seconds only: kept
  EXPECT_EQ(FlowsInUse(), 1);
  // Lowering the strength does not lift a block.
  Configure(0, 0, 0, 2);
  EXPECT_EQ(Analyse(TcpPacket(kServer, kClient, 200, kQuietPage)), 0);
  EXPECT_EQ(VerdictCounts().contentFlows, 1);
  EXPECT_EQ(UrlRows().back(), (UrlRow{1, "93.184.216.34", "http://www.example.com/page"}));
}

TEST_F(VerdictTest, ContentAnalysisStopsAfterTheBudget) {
  EXPECT_EQ(Analyse(TcpPacket(kClient, kServer, 1, Request("www.example.com"))), 1);
  const std::string filler(1400, '.');
  uint32_t sequence = 1;
  while (FlowAt(0)->bytesSeen < 65536) {
    ASSERT_EQ(Analyse(TcpPacket(kServer, kClient, sequence, filler)), 1);
    sequence += 1400;
  }
  EXPECT_EQ(Analyse(TcpPacket(kServer, kClient, sequence, kAdultPage)), 1);
  EXPECT_EQ(FlowAt(0)->scan.score, 0.0f);
  EXPECT_EQ(FlowAt(0)->contentBlocked, 0);
}

TEST_F(VerdictTest, ContentSwitchOffSkipsScoring) {
  Configure(50, 1, 0, 2);
  EXPECT_EQ(Analyse(TcpPacket(kServer, kClient, 1, kAdultPage)), 1);
  EXPECT_EQ(FlowAt(0)->scan.score, 0.0f);
  EXPECT_EQ(FlowAt(0)->bytesSeen, static_cast<int32_t>(40 + kAdultPage.size()));
}

TEST_F(VerdictTest, PeerToPeerMatchBlocksTheFlowWhenTheSwitchIsOn) {
  const Endpoint peerA{{10, 0, 0, 2}, 51413};
  const Endpoint peerB{{198, 51, 100, 7}, 6881};
  Configure(50, 0, 1, 2);
  EXPECT_EQ(Analyse(TcpPacket(peerA, peerB, 1, kTorrentHandshake)), 1);
  Configure(50, 1, 1, 2);
  EXPECT_EQ(Analyse(TcpPacket(peerB, peerA, 1, kTorrentHandshake)), 0);
  EXPECT_EQ(Analyse(TcpPacket(peerA, peerB, 69, "ordinary bytes that match nothing")), 0);
  EXPECT_EQ(FlowAt(0)->p2pBlocked, 1);
  EXPECT_EQ(VerdictCounts().p2pFlows, 1);
  // Datagrams are not examined.
  EXPECT_EQ(Analyse(UdpPacket(peerA, peerB, kTorrentHandshake)), 1);
}

// The signatures look where handshakes are: the first four segments with payload of a flow, both
// directions counted together, never a flow that opened with a TLS record.
TEST_F(VerdictTest, PeerToPeerSignaturesAreTriedOnTheFirstFourSegmentsOnly) {
  const std::string filler = "ordinary bytes that match nothing";
  const std::string hello = test::Records(test::HelloMessage({test::ServerName("tls.example")}));
  std::vector<uint8_t> paddedAck = TcpPacket(kClient, kServer, 1, "");
  paddedAck.resize(paddedAck.size() + 6, 0);  // Ethernet padding: no payload
  const struct {
    const char* what;
    std::vector<std::vector<uint8_t>> before;  // segments ahead of the handshake, in order
    int32_t verdict;                           // the handshake's
  } cases[] = {
      {"first segment", {}, 0},
      {"fourth segment, both directions counted",
       {TcpPacket(kClient, kServer, 1, filler), TcpPacket(kServer, kClient, 1, filler),
        TcpPacket(kClient, kServer, static_cast<uint32_t>(1 + filler.size()), filler)},
       0},
      {"fifth segment",
       {TcpPacket(kClient, kServer, 1, filler), TcpPacket(kServer, kClient, 1, filler),
        TcpPacket(kClient, kServer, static_cast<uint32_t>(1 + filler.size()), filler),
        TcpPacket(kServer, kClient, 40, filler)},
       1},
      {"after padded acknowledgements, which carry no payload",
       {paddedAck, paddedAck, paddedAck, paddedAck, paddedAck},
       0},
      {"a flow that opened with a TLS record", {TcpPacket(kClient, kServer, 1, hello)}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ForgetConversations();
    VerdictStartState();
    Configure(62, 1, 1, 2);
    for (const std::vector<uint8_t>& packet : c.before) EXPECT_EQ(Analyse(packet), 1);
    EXPECT_EQ(Analyse(TcpPacket(kServer, kClient, 900, kTorrentHandshake)), c.verdict);
    EXPECT_EQ(VerdictCounts().p2pFlows, c.verdict == 0 ? 1 : 0);
  }
}

// A packet with its TCP flags replaced (IPv4 and TCP headers of 20 bytes each).
std::vector<uint8_t> WithFlags(std::vector<uint8_t> packet, uint8_t flags) {
  packet[33] = flags;
  return packet;
}
constexpr uint8_t kSyn = 0x02, kSynAck = 0x12, kRstAck = 0x14;

// A client that gave up on a blocked conversation and opens a new one from the same port: the
// old record goes with the SYN, and the new conversation is judged on its own.
TEST_F(VerdictTest, SynStartsANewConversationOnTheSameAddressesAndPorts) {
  {
    const EngineGuard guard(EngineLock());
    ASSERT_EQ(addDomain("blocked.example", 1), 1);
  }
  EXPECT_EQ(Analyse(TcpPacket(kClient, kServer, 1, Request("blocked.example"))), 0);
  EXPECT_EQ(Analyse(TcpPacket(kServer, kClient, 1, kQuietPage)), 0);
  EXPECT_EQ(Analyse(WithFlags(TcpPacket(kClient, kServer, 80, ""), kRstAck)), 1);
  // The server's SYN-ACK of an answer is no new conversation: the block stays.
  EXPECT_EQ(Analyse(WithFlags(TcpPacket(kServer, kClient, 700, ""), kSynAck)), 1);
  EXPECT_EQ(FlowsInUse(), 1);
  EXPECT_EQ(Analyse(WithFlags(TcpPacket(kClient, kServer, 5000, ""), kSyn)), 1);
  EXPECT_EQ(FlowsInUse(), 0);
  EXPECT_EQ(Analyse(WithFlags(TcpPacket(kServer, kClient, 9000, ""), kSynAck)), 1);
  EXPECT_EQ(Analyse(TcpPacket(kClient, kServer, 5001, Request("clean.example"))), 1);
  EXPECT_EQ(Analyse(TcpPacket(kServer, kClient, 9001, kQuietPage)), 1);
  EXPECT_EQ(UrlRows(), (std::vector<UrlRow>{{0, "10.0.0.2", "http://clean.example/page"}}));
  EXPECT_EQ(VerdictCounts().domainFlows, 1);
}

// A ClientHello in two segments whose first was lost on the way and comes again after the
// second: the SYN said where the stream begins, so the second is dropped until the first has
// come, and the name is judged as usual (a conversation without its SYN is blocked instead).
TEST_F(VerdictTest, AFirstSegmentSentAgainAfterTheSecondIsReadInOrder) {
  {
    const EngineGuard guard(EngineLock());
    ASSERT_EQ(addDomain("blocked.example", 1), 1);
  }
  const Endpoint server{{93, 184, 216, 34}, 443};
  const struct {
    const char* name;
    int32_t answer;  // the verdict of the completing piece and the server's answer
  } cases[] = {{"www.example.com", 1}, {"blocked.example", 0}};
  uint16_t port = 42000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Endpoint client{{10, 0, 0, 2}, ++port};
    const std::string hello = test::Records(test::BrowserHelloMessage(c.name));
    ASSERT_GT(hello.size(), 700u);
    EXPECT_EQ(Analyse(WithFlags(TcpPacket(client, server, 5000, ""), kSyn)), 1);
    EXPECT_EQ(Analyse(TcpPacket(client, server, 5601, hello.substr(600))), 0);
    EXPECT_EQ(Analyse(TcpPacket(client, server, 5001, hello.substr(0, 600))), 1);
    EXPECT_EQ(Analyse(TcpPacket(client, server, 5601, hello.substr(600))), c.answer);
    EXPECT_EQ(Analyse(TcpPacket(server, client, 9001, "\x16\x03\x03" + test::U16(2) + "hi")),
              c.answer);
  }
}

// What a record holds outside itself goes with it, as at expiry: the name-gathering slot of a
// ClientHello that spans segments and the header slot of a header that spans them.
TEST_F(VerdictTest, SynReleasesTheGatherAndHeaderSlotsOfTheOldConversation) {
  const Endpoint tlsServer{{93, 184, 216, 34}, 443};
  const std::string hello = test::Records(test::BrowserHelloMessage("tls.example"));
  EXPECT_EQ(Analyse(TcpPacket(kClient, tlsServer, 1, hello.substr(0, 600))), 1);
  EXPECT_EQ(GatherSlotsInUse(), 1);
  EXPECT_EQ(Analyse(TcpPacket(kClient, kServer, 1, Request("www.example.com"))), 1);
  EXPECT_EQ(Analyse(TcpPacket(kServer, kClient, 1, "HTTP/1.1 200 OK\r\nContent-Type: te")), 1);
  const FlowRecord* http = FlowAt(1);
  ASSERT_EQ(ReadBigEndian16(http->portB), 80);
  EXPECT_NE(FindHeaderSlot(&http->scan), nullptr);

  EXPECT_EQ(Analyse(WithFlags(TcpPacket(kClient, tlsServer, 7000, ""), kSyn)), 1);
  EXPECT_EQ(Analyse(WithFlags(TcpPacket(kClient, kServer, 7000, ""), kSyn)), 1);
  EXPECT_EQ(GatherSlotsInUse(), 0);
  EXPECT_EQ(FindHeaderSlot(&http->scan), nullptr);
  EXPECT_EQ(FlowsInUse(), 0);
}

// One conversation of a client and a server over IPv4, or over IPv6 with a hop-by-hop and a
// destination-options header ahead of the transport header.
struct Conversation {
  int version;
  uint16_t clientPort;
  std::vector<uint8_t> Tcp(bool fromClient, uint32_t sequence, const std::string& payload) const {
    if (version == 4) {
      const Endpoint client{{10, 0, 0, 2}, clientPort};
      return fromClient ? TcpPacket(client, kServer, sequence, payload)
                        : TcpPacket(kServer, client, sequence, payload);
    }
    std::vector<uint8_t> body = test::Ipv6Extension(60);
    const std::vector<uint8_t> options = test::Ipv6Extension(6, 1);
    body.insert(body.end(), options.begin(), options.end());
    const std::vector<uint8_t> tcp =
        fromClient ? test::TcpSegment(clientPort, kServer.port, sequence, payload)
                   : test::TcpSegment(kServer.port, clientPort, sequence, payload);
    body.insert(body.end(), tcp.begin(), tcp.end());
    return fromClient ? test::Ipv6Packet(kClient6, kServer6, 0, body)
                      : test::Ipv6Packet(kServer6, kClient6, 0, body);
  }
  static constexpr const char* kClient6 = "2001:db8::2";
  static constexpr const char* kServer6 = "2001:db8:0:5::34";
};

// Everything the analysis does for IPv4 it does for IPv6: block-listed hosts, content scores,
// peer-to-peer signatures and the URL log, whose rows carry the address's text.
TEST_F(VerdictTest, Ipv6PacketsGetTheVerdictsOfIpv4) {
  {
    const EngineGuard guard(EngineLock());
    ASSERT_EQ(addDomain("blocked.example", 1), 1);
  }
  for (const int version : {4, 6}) {
    SCOPED_TRACE(version);
    const Conversation blocked{version, 40000}, adult{version, 40001}, torrent{version, 40002};
    EXPECT_EQ(Analyse(blocked.Tcp(true, 1, Request("blocked.example")), version), 0);
    EXPECT_EQ(Analyse(blocked.Tcp(false, 1, kQuietPage), version), 0);
    EXPECT_EQ(Analyse(adult.Tcp(true, 1, Request("www.example.com")), version), 1);
    EXPECT_EQ(Analyse(adult.Tcp(false, 1, kAdultPage), version), 0);
    EXPECT_EQ(Analyse(torrent.Tcp(false, 1, kTorrentHandshake), version), 0);
    const Conversation tls{version, 40003};
    const std::string hello = test::Records(test::HelloMessage({test::ServerName("tls.example")}));
    EXPECT_EQ(Analyse(tls.Tcp(true, 1, hello), version), 1);
  }
  EXPECT_EQ(FlowsInUse(), 8);
  EXPECT_EQ(VerdictCounts().domainFlows, 2);
  EXPECT_EQ(VerdictCounts().contentFlows, 2);
  EXPECT_EQ(VerdictCounts().p2pFlows, 2);
  EXPECT_EQ(FlowAt(4)->addressLength, 16);
  const char* url = "http://www.example.com/page";
  const char* tlsUrl = "https://tls.example/";
  EXPECT_EQ(UrlRows(), (std::vector<UrlRow>{{0, "10.0.0.2", url},
                                            {1, "93.184.216.34", url},
                                            {0, "10.0.0.2", tlsUrl},
                                            {0, "2001:db8::2", url},
                                            {1, "2001:db8:0:5::34", url},
                                            {0, "2001:db8::2", tlsUrl}}));
}

// Users are IPv4 addresses, so every IPv6 packet is an unknown address's.
TEST_F(VerdictTest, Ipv6PacketsFollowTheUnauthenticatedRule) {
  const struct {
    int rule;
    int32_t verdict;
    int flows;
  } cases[] = {{0, 1, 0}, {1, 0, 0}, {2, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    ResetFlowTable();
    Configure(50, 1, 1, c.rule);
    EXPECT_EQ(Analyse(Conversation{6, 40000}.Tcp(true, 1, Request("www.example.com")), 6),
              c.verdict);
    EXPECT_EQ(FlowsInUse(), c.flows);
  }
}

// Users with their own settings: a non-zero configuration selects them.
class UserVerdictTest : public test::EngineTest {
 protected:
  void SetUp() override {
    users_ = {{{10, 0, 1, 1}, 1, 100, 1, 1},  // own settings, strength 100
              {{10, 0, 1, 2}, 2, 100, 1, 1},  // configuration 2 is non-zero too
              {{10, 0, 1, 3}, 0, 100, 1, 1},  // global settings
              {{10, 0, 1, 4}, 1, 0, 0, 1}};   // own settings, peer-to-peer allowed
    EngineTest::SetUp();
    Configure(0, 1, 1, 1);  // unknown addresses are dropped
  }
};

TEST_F(UserVerdictTest, UserSettingsApplyFromEitherSideOfThePacket) {
  const struct {
    uint8_t last;
    int32_t request;
    int32_t torrent;
  } cases[] = {{1, 0, 0}, {2, 0, 0}, {3, 1, 0}, {4, 1, 1}};
  uint16_t port = 42000;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.last));
    const Endpoint user{{10, 0, 1, c.last}, port++};
    const Endpoint torrentUser{{10, 0, 1, c.last}, port++};
    EXPECT_EQ(Analyse(TcpPacket(user, kServer, 1, Request("www.example.com"))), c.request);
    // The answer finds the user on its destination side.
    EXPECT_EQ(Analyse(TcpPacket(kServer, torrentUser, 1, kTorrentHandshake)), c.torrent);
  }
  const Endpoint stranger{{10, 0, 9, 9}, 43000};
  EXPECT_EQ(Analyse(TcpPacket(stranger, kServer, 1, Request("www.example.com"))), 0);
  // An IPv6 packet is a stranger's too, whatever users the table holds.
  EXPECT_EQ(Analyse(test::Tcp6Packet("::ffff:10.0.1.3", 43001, "2001:db8::80", 80, 1,
                                     Request("www.example.com")),
                    6),
            0);
  EXPECT_EQ(Users().users[0].flowCount, 2);
  EXPECT_EQ(Users().unauthenticated.flowCount, 0);
}

}  // namespace
}  // namespace qm
