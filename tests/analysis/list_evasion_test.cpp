// list_evasion_test.cpp: the ways a client once walked around the domain lists, replayed as
// crafted segments through AnalysePacket: each must now be blocked, while allowed and unlisted
// requests still pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/flow/blocked_flows.h"
#include "engine/proto/http/http_request_head.h"
#include "engine/proto/tls/tls_client_hello.h"
#include "tests/common/client_hello_builder.h"
#include "tests/common/engine_fixture.h"

namespace qm {
namespace {

using test::Endpoint;
using test::TcpPacket;

const Endpoint kClient{{10, 0, 0, 2}, 40000};
const Endpoint kServer{{93, 184, 216, 34}, 80};
constexpr uint32_t kStart = 1000;

// One segment: from the client (or the server), at `offset` bytes into that side's stream
// (-1: right after the previous segment of that side), and the verdict it must get.
struct Step {
  std::string bytes;
  // The value Analyse must return for this segment: in the cases below 0 where the conversation is
  // blocked and 1 where the packet passes, including every piece that arrives before a decision is
  // possible.
  int32_t verdict;
  bool fromServer = false;
  // With the default -1 the segment follows the previous one of its side; 0 or more places it that
  // many bytes past the side's first sequence number, so pieces can overlap or arrive out of
  // order.
  int offset = -1;
};

// A labelled list of segments played in order on one conversation; the label shows in the failure
// trace.
struct Case {
  const char* trick;
  std::vector<Step> steps;
};

std::string Get(const std::string& hostLine, const std::string& target = "/") {
  return "GET " + target + " HTTP/1.1\r\n" + hostLine + "\r\nAccept: */*\r\n\r\n";
}

class ListEvasionTest : public test::EngineTest {
 protected:
  // Every test starts with blocked.test added with 1 and good.test with 0; each addDomain call
  // must return 1.
  void SetUp() override {
    EngineTest::SetUp();
    // The lists are changed only while the engine lock is held; the guard releases it when SetUp
    // returns.
    const EngineGuard guard(EngineLock());
    ASSERT_EQ(addDomain("blocked.test", 1), 1);
    ASSERT_EQ(addDomain("good.test", 0), 1);
  }

  // Plays the steps on a fresh conversation (a new client port per case, IPv4 or IPv6).
  void Play(const Case& c, bool ipv6) {
    SCOPED_TRACE(std::string(c.trick) + (ipv6 ? " (IPv6)" : " (IPv4)"));
    // port_ grows on every Play call, including the IPv6 pass, so no case reuses a conversation
    // left by an earlier one.
    const Endpoint client{{10, 0, 0, 2}, static_cast<uint16_t>(40000 + port_++)};
    // Next sequence number per side: index 0 is the client, starting at kStart (1000), and index 1
    // is the server, starting at 7000.
    uint32_t next[2] = {kStart, 7000};
    int index = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(index++);
      const int side = step.fromServer ? 1 : 0;
      // An explicit offset counts from the side's base. In "two stray bytes", the first step uses
      // 1000 and sets next to 1002; the second step has offset 0, so it is sent at 1000 again and
      // overlaps the first.
      const uint32_t sequence =
          step.offset >= 0 ? (side == 0 ? kStart : 7000) + step.offset : next[side];
      // next is updated after explicit offsets too. In "the later piece sent first", split2 is
      // sent first at 1000 + split1.size(), then split1 at 1000. That leaves next at 1000 +
      // split1.size(), so the closing split2 step repeats the first segment's place.
      next[side] = sequence + static_cast<uint32_t>(step.bytes.size());
      std::vector<uint8_t> packet;
      // The IPv6 conversation uses fixed documentation-prefix addresses, with the same ports as
      // the IPv4 one.
      if (ipv6) {
        packet = step.fromServer ? test::Tcp6Packet("2001:db8::80", 80, "2001:db8::2", client.port,
                                                    sequence, step.bytes)
                                 : test::Tcp6Packet("2001:db8::2", client.port, "2001:db8::80", 80,
                                                    sequence, step.bytes);
      } else {
        packet = step.fromServer ? TcpPacket(kServer, client, sequence, step.bytes)
                                 : TcpPacket(client, kServer, sequence, step.bytes);
      }
      // The IP version is passed with the packet; 6 or 4 here.
      EXPECT_EQ(Analyse(packet, ipv6 ? 6 : 4), step.verdict);
    }
  }

  // Each TEST_F makes a new fixture, so the count restarts at 0 in every test.
  int port_ = 0;
};

// A complete response: the body "hello" is exactly the 5 bytes that Content-Length declares.
const std::string kPage = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
// A minimal server record: a three-byte TLS record header, a two-byte length of 2 from test::U16,
// and two body bytes. The TLS cases send it after the ClientHello to check the server's side gets
// the same verdict.
const std::string kServerHello = "\x16\x03\x03" + test::U16(2) + "hi";

// A ClientHello carrying one server name, wrapped in records.
std::string Hello(const std::string& name) {
  return test::Records(test::HelloMessage({test::ServerName(name)}));
}

TEST_F(ListEvasionTest, EveryTrickIsBlocked) {
  // The Host line puts 70 spaces between the colon and the name.
  const std::string longHost = "Host:" + std::string(70, ' ') + "blocked.test";
  // split1 ends inside the X-Pad value, before the blank line, so the head is incomplete until
  // split2 arrives.
  const std::string split1 = "GET / HTTP/1.1\r\nHost: blocked.test\r\nX-Pad: te";
  const std::string split2 = "st\r\n\r\n";
  // In each case, the steps before the request is complete expect 1 and the step that completes it
  // expects 0.
  const Case cases[] = {
      {"trailing dot", {{Get("Host: blocked.test."), 0}}},
      {"capitals", {{Get("Host: BLOCKED.Test"), 0}}},
      {"HEAD", {{"HEAD / HTTP/1.1\r\nHost: blocked.test\r\n\r\n", 0}}},
      {"POST with a body",
       {{"POST / HTTP/1.1\r\nHost: blocked.test\r\nContent-Length: 3\r\n\r\na=1", 0}}},
      {"no space after the colon", {{Get("Host:blocked.test"), 0}}},
      {"the server's bytes first, as on a record made after an expiry",
       {{"rest of an earlier page", 1, true}, {Get("Host: blocked.test"), 0}}},
      {"two stray bytes, then the request from the same start",
       {{std::string("\x00\x00", 2), 1}, {Get("Host: blocked.test"), 0, false, 0}}},
      {"a tab after the colon", {{Get("Host:\tblocked.test"), 0}}},
      {"two spaces after the colon", {{Get("Host:  blocked.test"), 0}}},
      {"a port", {{Get("Host: blocked.test:80"), 0}}},
      {"a trailing space", {{Get("Host: blocked.test "), 0}}},
      {"a long Host line", {{Get(longHost), 0}}},
      {"field name in odd case, not first",
       {{"GET / HTTP/1.1\r\nUser-Agent: x\r\nhOsT: blocked.test\r\n\r\n", 0}}},
      {"absolute-form target", {{Get("Host: good.test", "http://blocked.test/"), 0}}},
      {"absolute-form target with user and port",
       {{Get("Host: good.test", "HTTP://me@Blocked.Test:80/x"), 0}}},
      {"CONNECT", {{"CONNECT blocked.test:443 HTTP/1.1\r\nHost: blocked.test:443\r\n\r\n", 0}}},
      {"a leading CRLF", {{"\r\n" + Get("Host: blocked.test"), 0}}},
      {"bare line feeds", {{"GET / HTTP/1.1\nHost: blocked.test\n\n", 0}}},
      {"split GE|T /", {{"GE", 1}, {"T / HTTP/1.1\r\nHost: blocked.test\r\n\r\n", 0}}},
      {"split inside the name", {{"GET / HTTP/1.1\r\nHost: bloc", 1}, {"ked.test\r\n\r\n", 0}}},
      {"split before the blank line",
       {{"GET / HTTP/1.1\r\nHost: blocked.test\r\n", 1}, {"\r\n", 0}}},
      {"one byte at a time",
       [] {
         // One step per byte: every byte but the last expects 1, and the last one completes the
         // head and expects 0.
         std::vector<Step> steps;
         const std::string r = Get("Host: blocked.test");
         for (size_t i = 0; i < r.size(); ++i)
           steps.push_back({r.substr(i, 1), i + 1 < r.size() ? 1 : 0});
         return steps;
       }()},
      {"the later piece sent first",
       {{split2, 1, false, static_cast<int>(split1.size())}, {split1, 0, false, 0}, {split2, 0}}},
      {"an allowed request sent first, a blocked one before it later",
       {{Get("Host: good.test"), 1, false, static_cast<int>(Get("Host: blocked.test").size())},
        {Get("Host: blocked.test"), 0, false, 0}}},
      {"binary first, a request before it later",
       {{std::string("\x00\x01\x02\x03", 4), 1, false, static_cast<int>(split1.size())},
        {split1, 0, false, 0}}},
      {"a piece beyond a gap", {{"GET / HTTP/1.1\r\n", 1}, {"\r\n", 0, false, 40}}},
      {"a pipelined second request", {{Get("Host: good.test") + Get("Host: blocked.test"), 0}}},
      {"a later request on a kept-alive connection (sticky allow)",
       {{Get("Host: good.test"), 1}, {kPage, 1, true}, {Get("Host: blocked.test", "/2"), 0}}},
      {"a request hidden after a body by its length",
       {{"POST / HTTP/1.1\r\nHost: good.test\r\nContent-Length: 5\r\n\r\nabcde" +
             Get("Host: blocked.test"),
         0}}},
      {"a request after a chunked body",
       {{"POST / HTTP/1.1\r\nHost: good.test\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", 1},
        {"0\r\n\r\n" + Get("Host: blocked.test"), 0}}},
      {"two differing lengths",
       {{"POST / HTTP/1.1\r\nHost: good.test\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\n",
         0}}},
      {"an unknown transfer coding",
       {{"POST / HTTP/1.1\r\nHost: good.test\r\nTransfer-Encoding: xchunked, gzip\r\n\r\n", 0}}},
      {"a request line longer than the bound",
       {{"GET /" + std::string(9000, 'a'), 1}, {" HTTP/1.1\r\nHost: blocked.test\r\n\r\n", 0}}},
      {"two Host fields", {{Get("Host: good.test\r\nHost: blocked.test"), 0}}},
      {"a Host field folded onto a second line", {{Get("Host: good.test\r\n blocked.test"), 0}}},
      {"a request after the 64 KiB the content analysis looks at",
       {{Get("Host: other.test"), 1},
        {"HTTP/1.1 200 OK\r\n\r\n" + std::string(30000, 'a'), 1, true},
        {std::string(30000, 'a'), 1, true},
        {std::string(30000, 'a'), 1, true},
        {Get("Host: blocked.test", "/2"), 0}}},
  };
  // The IPv4 pass runs first, then every case again over IPv6, each on a new client port.
  for (const bool ipv6 : {false, true}) {
    for (const Case& c : cases) Play(c, ipv6);
  }
}

TEST_F(ListEvasionTest, EveryTlsTrickIsBlocked) {
  // A handshake record header whose body length is 0.
  const std::string empty = "\x16\x03\x01" + test::U16(0);
  // The cases cut this ClientHello at bytes 600 and 601, so it must be longer than that.
  const std::string big = test::Records(test::BrowserHelloMessage("blocked.test."));
  const Case cases[] = {
      {"a server name with a trailing dot", {{Hello("blocked.test."), 0}, {kServerHello, 0, true}}},
      {"a server name in capitals", {{Hello("Blocked.TEST"), 0}, {kServerHello, 0, true}}},
      {"an empty handshake record first",
       {{empty + Hello("blocked.test"), 0}, {kServerHello, 0, true}}},
      {"an empty handshake record alone, then the ClientHello",
       {{empty, 1}, {Hello("blocked.test"), 0}, {kServerHello, 0, true}}},
      {"a ClientHello in two, the second segment first",
       {{big.substr(600), 1, false, 600},
        {big.substr(0, 600), 0, false, 0},
        {kServerHello, 0, true}}},
      {"a ClientHello in pieces",
       {{big.substr(0, 1), 1},
        {big.substr(1, 600), 1},
        {big.substr(601), 0},
        {kServerHello, 0, true}}},
      {"two bytes of the ClientHello, then all of it at the same offset",
       {{big.substr(0, 2), 1}, {big, 0, false, 0}, {kServerHello, 0, true}}},
      {"two stray bytes, then the ClientHello from the same start",
       {{std::string("\x00\x00", 2), 1}, {big, 0, false, 0}, {kServerHello, 0, true}}},
  };
  // The IPv4 pass runs first, then every case again over IPv6.
  for (const bool ipv6 : {false, true}) {
    for (const Case& c : cases) Play(c, ipv6);
  }
}

TEST_F(ListEvasionTest, OneByteRecordsFromOtherClientsCannotHideAClientHello) {
  // Many conversations from one address send a lone first byte of a TLS record, more than
  // there are slots; the real ClientHello then comes in small pieces from another client.
  for (int i = 0; i < kGatherSlots + 32; ++i) {
    // Each flood packet comes from its own port, so each is a separate conversation holding one
    // byte; the loop runs 32 more times than kGatherSlots.
    const Endpoint flood{{10, 0, 0, 66}, static_cast<uint16_t>(20000 + i)};
    EXPECT_EQ(Analyse(TcpPacket(flood, kServer, kStart, "\x16")), 1);
  }
  std::vector<Step> steps;
  const std::string hello = test::Records(test::BrowserHelloMessage("blocked.test"));
  // The ClientHello is cut into 64-byte pieces, and the last piece may be shorter. Every piece
  // starts out expecting 1.
  for (size_t at = 0; at < hello.size(); at += 64) steps.push_back({hello.substr(at, 64), 1});
  steps.back().verdict = 0;  // the piece that completes the blocked ClientHello
  // The server's answer on the same conversation must be blocked as well.
  steps.push_back({kServerHello, 0, true});
  // Played over IPv4 on port 40000, since this is the fixture's first Play call.
  Play({"a ClientHello sent in pieces during a flood", steps}, false);
}

TEST_F(ListEvasionTest, BlockedConversationsAreRememberedAfterTheirRecordGoes) {
  const Endpoint client{{10, 0, 0, 2}, 45000};
  EXPECT_EQ(Analyse(TcpPacket(client, kServer, kStart, Get("Host: blocked.test"))), 0);
  // Idle, then expired (a busy gateway makes new flows in seconds).
  SetClockSeconds(test::kTestStart + 40);
  {
    const EngineGuard guard(EngineLock());
    // With the clock 40 seconds on, ExpireFlows(30) must remove this flow, as the next assertion
    // checks.
    ExpireFlows(30);
  }
  ASSERT_EQ(FlowsInUse(), 0);
  // The flow is gone, but its blocked verdict is still remembered for those endpoints.
  EXPECT_EQ(RememberedBlockedFlows(), 1);
  // The server's late retransmission and a resumed download on the same ports are dropped.
  EXPECT_EQ(Analyse(TcpPacket(kServer, client, 7000, kPage)), 0);
  // A mid-stream segment asking for an allowed name is still blocked, because the memory covers
  // the whole conversation.
  EXPECT_EQ(Analyse(TcpPacket(client, kServer, kStart + 500, Get("Host: good.test"))), 0);
  // The record they made is blocked from its start, and remembered again when it goes.
  SetClockSeconds(test::kTestStart + 80);
  {
    const EngineGuard guard(EngineLock());
    // The expiry removes the record that the two packets above created.
    ExpireFlows(30);
  }
  ASSERT_EQ(FlowsInUse(), 0);
  // Still one remembered flow after the second expiry, not two: the same conversation is
  // remembered again.
  EXPECT_EQ(RememberedBlockedFlows(), 1);
  // Ten minutes after the record went, the memory is gone.
  SetClockSeconds(test::kTestStart + 80 + kBlockedFlowSeconds + 1);
  // One second past kBlockedFlowSeconds after the last expiry, the memory is empty.
  EXPECT_EQ(RememberedBlockedFlows(), 0);
  // With the memory gone, the same ports and sequence number carry an allowed request through.
  EXPECT_EQ(Analyse(TcpPacket(client, kServer, kStart, Get("Host: good.test"))), 1);
}

TEST_F(ListEvasionTest, AFreshSynIsNotBlockedByTheMemory) {
  const Endpoint client{{10, 0, 0, 2}, 45001};
  EXPECT_EQ(Analyse(TcpPacket(client, kServer, kStart, Get("Host: blocked.test"))), 0);
  SetClockSeconds(test::kTestStart + 40);
  {
    const EngineGuard guard(EngineLock());
    ExpireFlows(30);
  }
  std::vector<uint8_t> syn = TcpPacket(client, kServer, 90000, "");
  // Offset 20 + 13 is the TCP flags byte, assuming TcpPacket writes a 20-byte IPv4 header with no
  // options.
  syn[20 + 13] = 0x02;  // SYN alone
  EXPECT_EQ(Analyse(syn), 1);
  // A bare SYN from the client clears the remembered block for its endpoints.
  EXPECT_EQ(RememberedBlockedFlows(), 0);
  const std::string good = Get("Host: good.test");
  // The data starts at 90001 because the SYN takes one sequence number.
  EXPECT_EQ(Analyse(TcpPacket(client, kServer, 90001, good)), 1);
  // A SYN with ACK set (the server's answer) forgets nothing.
  EXPECT_EQ(Analyse(TcpPacket(client, kServer, 90001 + static_cast<uint32_t>(good.size()),
                              Get("Host: blocked.test"))),
            0);
  SetClockSeconds(test::kTestStart + 80);
  {
    const EngineGuard guard(EngineLock());
    ExpireFlows(30);
  }
  std::vector<uint8_t> synAck = TcpPacket(kServer, client, 5000, "");
  // 0x12 sets SYN and ACK together.
  synAck[20 + 13] = 0x12;
  EXPECT_EQ(Analyse(synAck), 1);
  // The SYN-ACK passes but leaves the memory made by the second conversation in place.
  EXPECT_EQ(RememberedBlockedFlows(), 1);
}

// An IPv4 packet carrying `inner` as protocol `protocol`.
std::vector<uint8_t> InIpv4(uint8_t protocol, const std::vector<uint8_t>& inner) {
  // A 20-byte IPv4 header with no options and a zero checksum. Bytes 2 and 3 hold the total
  // length, which is filled in below, and byte 9 holds the protocol.
  const uint8_t header[20] = {0x45, 0, 0,   0,  0,   0, 0,   0,  64,  protocol,
                              0,    0, 198, 51, 100, 1, 198, 51, 100, 2};
  std::vector<uint8_t> packet(header, header + sizeof header);
  packet.reserve(sizeof header + inner.size());
  packet.insert(packet.end(), inner.begin(), inner.end());
  // The total length is written high byte first and covers the header plus the carried packet; a
  // packet over 65535 bytes would wrap.
  packet[2] = static_cast<uint8_t>(packet.size() >> 8);
  packet[3] = static_cast<uint8_t>(packet.size());
  return packet;
}

std::vector<uint8_t> InIpv6(uint8_t next, const std::vector<uint8_t>& inner) {
  // next is the IPv6 next-header value, used like the protocol byte in InIpv4.
  return test::Ipv6Packet("2001:db8:7::1", "2001:db8:7::2", next, inner);
}

// Conversations carried in IP tunnels (IP-in-IP, 6in4, 4in6, 6in6, a tunnel in a tunnel) are
// judged by the packets they carry, and the tunnel's packet gets their verdict.
TEST_F(ListEvasionTest, TunnelledConversationsAreJudgedByThePacketsTheyCarry) {
  using Wrap = std::vector<uint8_t> (*)(const std::vector<uint8_t>&);
  const struct {
    const char* tunnel;
    bool innerIpv6;
    // The IP version passed to Analyse for the outer packet.
    int outerVersion;
    Wrap wrap;
  } tunnels[] = {
      {"IPv4 in IPv4", false, 4, [](const std::vector<uint8_t>& p) { return InIpv4(4, p); }},
      {"IPv6 in IPv4", true, 4, [](const std::vector<uint8_t>& p) { return InIpv4(41, p); }},
      {"IPv4 in IPv6", false, 6, [](const std::vector<uint8_t>& p) { return InIpv6(4, p); }},
      {"IPv6 in IPv6", true, 6, [](const std::vector<uint8_t>& p) { return InIpv6(41, p); }},
      {"IPv4 in IPv4 in IPv6", false, 6,
       [](const std::vector<uint8_t>& p) { return InIpv6(4, InIpv4(4, p)); }},
  };
  // Each wrapped request gets its own port, so the allowed one is never judged on the blocked
  // one's conversation.
  uint16_t port = 45000;
  for (const auto& t : tunnels) {
    for (const bool blocked : {true, false}) {
      SCOPED_TRACE(std::string(t.tunnel) + (blocked ? ", blocked name" : ", allowed name"));
      const std::string request = Get(blocked ? "Host: blocked.test" : "Host: good.test");
      const std::vector<uint8_t> inner =
          t.innerIpv6 ? test::Tcp6Packet("2001:db8::2", port, "2001:db8::80", 80, kStart, request)
                      : TcpPacket({{10, 0, 0, 2}, port}, kServer, kStart, request);
      ++port;
      // A blocked inner request must block the whole tunnel packet (0); an allowed one lets it
      // pass (1).
      EXPECT_EQ(Analyse(t.wrap(inner), t.outerVersion), blocked ? 0 : 1);
    }
  }
  // A carried packet of the wrong version is not unwrapped: the tunnel's packet passes.
  std::vector<uint8_t> mislabelled =
      InIpv4(41, TcpPacket({{10, 0, 0, 2}, port}, kServer, kStart, Get("Host: blocked.test")));
  // Protocol 41 is the value the IPv6-inner tunnels above use, but the packet inside is IPv4.
  EXPECT_EQ(Analyse(mislabelled), 1);
}

TEST_F(ListEvasionTest, AllowedAndUnlistedRequestsStillPass) {
  // Besides plain allowed traffic, these cases cover blocked-looking bytes that are not a head. In
  // the last case, "Host: blocked.test" arrives inside a body of declared length 20 and must pass.
  const Case cases[] = {
      {"allowed", {{Get("Host: good.test"), 1}, {kPage, 1, true}}},
      {"allowed with a port and capitals", {{Get("Host: Good.TEST:8080"), 1}}},
      {"unlisted", {{Get("Host: other.test"), 1}, {kPage, 1, true}}},
      {"unlisted split", {{"GET / HTTP/1.1\r\nHo", 1}, {"st: other.test\r\n\r\n", 1}}},
      {"unlisted POST with a body in two segments",
       {{"POST / HTTP/1.1\r\nHost: other.test\r\nContent-Length: 10\r\n\r\nabc", 1},
        {"defghij", 1},
        {Get("Host: good.test"), 1}}},
      {"a retransmission", {{Get("Host: good.test"), 1}, {Get("Host: good.test"), 1, false, 0}}},
      {"a folded line after a field that does not matter",
       {{Get("Host: good.test\r\nX-Nodes: a;\r\n\tb;"), 1}}},
      {"a WebSocket after its upgrade",
       {{"GET /ws HTTP/1.1\r\nHost: other.test\r\nUpgrade: websocket\r\n\r\n", 1},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", 1, true},
        {std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11), 1}}},
      {"TLS to an allowed name", {{Hello("good.test"), 1}, {kServerHello, 1, true}}},
      {"TLS to an unlisted name", {{Hello("other.test"), 1}, {kServerHello, 1, true}}},
      {"a client-first text protocol passes at once",
       {{"SSH-2.0-OpenSSH_9.2\r\n", 1},
        {"SSH-2.0-OpenSSH_9.2\r\n", 1, false, 0},
        {std::string("\x00\x00\x01\x0c\x0a\x14", 6), 1}}},
      {"a body segment after a judged head",
       {{"POST / HTTP/1.1\r\nHost: other.test\r\nContent-Length: 20\r\n\r\n", 1},
        {"Host: blocked.test\r\n", 1}}},
  };
  for (const bool ipv6 : {false, true}) {
    for (const Case& c : cases) Play(c, ipv6);
  }
}

TEST_F(ListEvasionTest, DefaultActionBlockJudgesEveryKindOfRequest) {
  {
    const EngineGuard guard(EngineLock());
    // Default action 1 blocks unlisted names, so each request below is blocked once it can be
    // judged; good.test stays allowed.
    setDefaultAction(1);
  }
  // In the "beyond" cases, a request line or head larger than the limit is blocked even when its
  // Host is allowed.
  const Case cases[] = {
      {"HEAD", {{"HEAD / HTTP/1.1\r\nHost: other.test\r\n\r\n", 0}}},
      {"POST", {{"POST / HTTP/1.1\r\nHost: other.test\r\nContent-Length: 1\r\n\r\na", 0}}},
      {"absolute-form", {{Get("Host: good.test", "http://other.test/"), 0}}},
      {"split", {{"GET / HTTP/1.1\r\nHost: ot", 1}, {"her.test\r\n\r\n", 0}}},
      {"odd spaces", {{Get("Host:\t other.test \t"), 0}}},
      {"no Host field", {{"GET / HTTP/1.0\r\n\r\n", 0}}},
      {"HTTP/0.9", {{"GET /\r\n", 0}}},
      {"a request line beyond 8 KiB in two segments",
       {{"GET http://blocked.test/" + std::string(9000, 'a'), 1},
        {" HTTP/1.1\r\nHost: good.test\r\n\r\n", 0}}},
      {"a head beyond 32 KiB",
       {{"GET / HTTP/1.1\r\nHost: good.test\r\nX-Pad: " + std::string(33000, 'p') + "\r\n\r\n",
         0}}},
      {"allowed", {{Get("Host: good.test"), 1}}},
  };
  // These cases run over IPv4 only.
  for (const Case& c : cases) Play(c, false);
}

TEST_F(ListEvasionTest, SlotsAreSharedFairlyAmongClients) {
  // One client leaves a part of a line in more conversations than its share: it loses its own
  // oldest lines (those conversations are blocked), never another client's.
  const Endpoint other{{10, 0, 0, 9}, 50000};
  // The other client leaves an unfinished Host line, which holds one slot.
  EXPECT_EQ(Analyse(TcpPacket(other, kServer, kStart, "GET / HTTP/1.1\r\nHost: good.te")), 1);
  // The flooding client opens kRequestSlotsPerClient + 8 conversations, each holding the single
  // byte "G".
  for (int i = 0; i < kRequestSlotsPerClient + 8; ++i) {
    const Endpoint flood{{10, 0, 0, 2}, static_cast<uint16_t>(30000 + i)};
    EXPECT_EQ(Analyse(TcpPacket(flood, kServer, kStart, "G")), 1);
  }
  // The flooding client keeps only its share of slots, and the other client keeps its one slot;
  // the flooder's 8 oldest lines were dropped.
  EXPECT_EQ(RequestSlotsInUse(), 1 + kRequestSlotsPerClient);
  // The first segment was 29 bytes (16 for the request line, 13 for "Host: good.te"), so kStart +
  // 29 continues it exactly and completes an allowed request.
  EXPECT_EQ(Analyse(TcpPacket(other, kServer, kStart + 29, "st\r\n\r\n")), 1);
  const Endpoint firstFlood{{10, 0, 0, 2}, 30000};
  // Port 30000 was the flooder's oldest conversation, so its line was dropped and its continuation
  // is blocked.
  EXPECT_EQ(Analyse(TcpPacket(firstFlood, kServer, kStart + 1, "ET / HTTP/1.1\r\n")), 0);
}

}  // namespace
}  // namespace qm
