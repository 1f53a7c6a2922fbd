// receiver_tricks_test.cpp: tricks that make the filter read other bytes than the receiver, or
// leave a conversation undecided, played as crafted frames through the capture loop as a replay
// plays them, on IPv4 and on IPv6: each must now be blocked, and their harmless forms still pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/judge/names/name_decision.h"
#include "engine/records/categories.h"
#include "engine/source/capture_loop.h"
#include "tests/common/client_hello_builder.h"
#include "tests/common/engine_fixture.h"
#include "tests/common/frame_feeder.h"

namespace qm {
namespace {

// TCP flag bits as they sit in byte 13 of the header. TcpPart copies `Segment::flags` there
// unchanged, so combinations such as kSyn | kAck are simply ORed together.
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kUrg = 0x20;
// Segment offsets count from here: a client segment at offset 10 carries sequence 1010. Play takes
// the one below for a SYN.
constexpr uint32_t kClientStart = 1000;  // the client's first byte; its SYN takes 999
// The server side's counterpart of kClientStart. It is also the acknowledgement number every
// client segment carries before the server has sent any byte.
constexpr uint32_t kServerStart = 7000;

// One segment of a trick: from the client (or the server), at `offset` bytes into that side's
// stream (-1: right after that side's furthest byte so far), and the verdict it must get.
struct Segment {
  // The payload. It may be empty for a bare SYN, SYN-ACK or FIN.
  std::string bytes;
  // Play counts a frame handled as kPacketHandledDropped as 0, and any other result as 1.
  int verdict;  // 1 passed, 0 dropped
  bool fromServer = false;
  // A non-negative offset lets a segment resend or overlap bytes already sent. Play never moves
  // furthest backwards for it.
  int offset = -1;
  // The ACK flag must be set for TcpPart to write an acknowledgement number; without it the field
  // stays zero.
  uint8_t flags = kPsh | kAck;
  uint8_t ttl = 64;        // time-to-live, or hop limit
  uint16_t urgent = 0;     // urgent pointer (with kUrg)
  uint32_t timestamp = 0;  // TSval of a timestamp option; 0 none
  int wait = 0;            // seconds of silence before it
  // Such a segment uses client port + 5000, always starts at kClientStart with ack kServerStart,
  // and leaves the trick's own stream positions untouched.
  bool elsewhere = false;  // on a conversation of its own (from another client port)
};

// The name only labels the trace. The segments are played in order on one conversation of their
// own.
struct Trick {
  const char* name;
  std::vector<Segment> segments;
};

// Writes x big-endian at `at`, keeping only its low 16 bits. v must already hold at least at + 2
// bytes.
void Put16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  v[at] = static_cast<uint8_t>(x >> 8);
  v[at + 1] = static_cast<uint8_t>(x);
}
// High half first, so 0x01020304 lands as the bytes 01 02 03 04.
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  Put16(v, at, x >> 16);
  Put16(v, at + 2, x & 0xFFFF);
}

// The TCP header and payload of one segment.
std::vector<uint8_t> TcpPart(uint16_t from, uint16_t to, uint32_t sequence, uint32_t ack,
                             const Segment& s) {
  // 20 bytes plain, or 32 with 12 bytes of options (two NOPs and the 10-byte timestamp). Both are
  // multiples of 4, as the data offset needs.
  const size_t header = s.timestamp != 0 ? 32 : 20;
  std::vector<uint8_t> t(header + s.bytes.size(), 0);
  Put16(t, 0, from);
  Put16(t, 2, to);
  Put32(t, 4, sequence);
  // A bare SYN has no ACK flag and so carries acknowledgement zero.
  Put32(t, 8, (s.flags & kAck) != 0 ? ack : 0);
  // The data offset in 32-bit words in the high nibble: 20 bytes give 0x50, 32 give 0x80. Division
  // binds before the shift.
  t[12] = static_cast<uint8_t>(header / 4 << 4);
  t[13] = s.flags;
  // The window is fixed; the checksum bytes 16 and 17 are left zero.
  Put16(t, 14, 65535);
  Put16(t, 18, s.urgent);
  // The options fill bytes 20 to 31. TSval goes at 24, and the echoed TSecr at 28 stays zero.
  if (s.timestamp != 0) {  // NOP, NOP, timestamp (kind 8, length 10)
    t[20] = 1;
    t[21] = 1;
    t[22] = 8;
    t[23] = 10;
    Put32(t, 24, s.timestamp);
  }
  // The payload follows whichever header length was chosen.
  std::copy(s.bytes.begin(), s.bytes.end(), t.begin() + static_cast<std::ptrdiff_t>(header));
  return t;
}

// One feeder, clock and port counter are shared by all tricks of a test. Each Play takes a new
// client port, so no trick inherits another's conversation state.
class ReceiverTricks : public test::EngineTest {
 protected:
  // The tests treat blocked.test, added with 1, as blocked and good.test, added with 0, as
  // allowed. Any other name is unlisted. The additions happen under the engine lock.
  void SetUp() override {
    EngineTest::SetUp();
    const EngineGuard guard(EngineLock());
    ASSERT_EQ(addDomain("blocked.test", 1), 1);
    ASSERT_EQ(addDomain("good.test", 0), 1);
  }

  // The frame of segment `s` on the conversation of client port `port`.
  static std::vector<uint8_t> Frame(const Segment& s, uint16_t port, uint32_t sequence,
                                    uint32_t ack, bool ipv6) {
    const uint16_t client = port;
    // Every conversation goes to port 80, TLS ones included, so judging cannot rest on the port.
    const uint16_t server = 80;
    const std::vector<uint8_t> tcp = s.fromServer ? TcpPart(server, client, sequence, ack, s)
                                                  : TcpPart(client, server, sequence, ack, s);
    if (ipv6) {
      std::vector<uint8_t> ip = s.fromServer
                                    ? test::Ipv6Packet("2001:db8::80", "2001:db8::2", 6, tcp)
                                    : test::Ipv6Packet("2001:db8::2", "2001:db8::80", 6, tcp);
      // Byte 7 of an IPv6 header is the hop limit. Overwriting it makes a decoy's ttl apply on
      // IPv6 as on IPv4.
      ip[7] = s.ttl;
      return test::EthernetFrame(ip, 0x86DD);
    }
    // The IPv4 header is built by hand. 0x45 is version 4 with a 5-word header, the total length
    // goes at byte 2, TTL at 8 and protocol 6 (TCP) at 9. The checksum stays zero.
    std::vector<uint8_t> ip(20 + tcp.size(), 0);
    ip[0] = 0x45;
    Put16(ip, 2, static_cast<uint32_t>(20 + tcp.size()));
    ip[8] = s.ttl;
    ip[9] = 6;
    const uint8_t clientAddress[4] = {10, 0, 0, 2};
    const uint8_t serverAddress[4] = {93, 184, 216, 34};
    // fromServer swaps source and destination, so both directions share one pair of addresses and
    // ports.
    std::memcpy(&ip[12], s.fromServer ? serverAddress : clientAddress, 4);
    std::memcpy(&ip[16], s.fromServer ? clientAddress : serverAddress, 4);
    std::copy(tcp.begin(), tcp.end(), ip.begin() + 20);
    return test::EthernetFrame(ip);
  }

  // Plays the trick on a fresh conversation (a new client port each time).
  void Play(const Trick& trick, bool ipv6) {
    SCOPED_TRACE(std::string(trick.name) + (ipv6 ? " (IPv6)" : " (IPv4)"));
    // The first Play uses client port 41000, the next 41001, and so on. Its `elsewhere` segments
    // then use 46000, 46001, and so on.
    const auto port = static_cast<uint16_t>(41000 + port_++);
    // One past the highest byte each side has sent so far: index 0 for the client, 1 for the
    // server.
    uint32_t furthest[2] = {kClientStart, kServerStart};
    int index = 0;
    for (const Segment& s : trick.segments) {
      SCOPED_TRACE(index++);
      // Every segment moves the capture clock by at least one second. A wait of 40 puts 41 seconds
      // between it and the previous segment.
      clock_ += 1 + s.wait;
      if (s.elsewhere) {
        const int handled = feeder_.Handle(
            Frame(s, static_cast<uint16_t>(port + 5000), kClientStart, kServerStart, ipv6), clock_);
        // Only the verdict is checked; the trick's stream positions are left as they were.
        EXPECT_EQ(handled == kPacketHandledDropped ? 0 : 1, s.verdict);
        continue;
      }
      const int side = s.fromServer ? 1 : 0;
      const uint32_t start = side == 0 ? kClientStart : kServerStart;
      // Offset 0 on the client gives 1000. Offset -1 continues at furthest, so a second client
      // segment follows the first one's last byte.
      uint32_t sequence = s.offset >= 0 ? start + static_cast<uint32_t>(s.offset) : furthest[side];
      const uint32_t end = sequence + static_cast<uint32_t>(s.bytes.size());
      // end is computed before the decrement. A SYN carrying 50 bytes at offset 0 goes out as
      // sequence 999, its data still covers 1000 to 1049, and furthest becomes 1050.
      if ((s.flags & kSyn) != 0) --sequence;  // the SYN takes the number before the first byte
      // A signed difference keeps the comparison right across sequence wraparound. A resend at an
      // earlier offset leaves furthest where it was.
      if (static_cast<int32_t>(end - furthest[side]) > 0) furthest[side] = end;
      // Each side acknowledges all the other side sent so far.
      const std::vector<uint8_t> frame = Frame(s, port, sequence, furthest[1 - side], ipv6);
      const int handled = feeder_.Handle(frame, clock_);
      EXPECT_EQ(handled == kPacketHandledDropped ? 0 : 1, s.verdict);
    }
  }

  // All tricks are played over IPv4 first, then all again over IPv6, each time on a fresh port.
  void PlayAll(const std::vector<Trick>& tricks) {
    for (const bool ipv6 : {false, true}) {
      for (const Trick& t : tricks) Play(t, ipv6);
    }
  }

  test::FrameFeeder feeder_;
  int port_ = 0;
  // The clock only grows across the whole test, so idle expiry is driven by the accumulated waits.
  int64_t clock_ = test::kTestStart;
};

// A minimal complete request head, ended by the blank line.
std::string Get(const std::string& host) {
  return "GET / HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\n\r\n";
}
// A browser-like ClientHello for `name`, wrapped in TLS records.
std::string Hello(const std::string& name) {
  return test::Records(test::BrowserHelloMessage(name));
}
// Content-Length 5 matches "hello" exactly, so the response ends with this segment.
const std::string kPage = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
// A handshake record of two payload bytes. It is only enough for the server to have sent something
// that reads as TLS.
const std::string kServerHello = "\x16\x03\x03" + test::U16(2) + "hi";

// "blocked.test" with one more byte inserted after `at` characters of the name, and where that
// byte lies in `text` (the urgent pointer points one past it).
struct WithUrgent {
  std::string text;
  uint16_t pointer;
};
// For a name at index p and at = 9, "blocked.test" becomes "blocked.tXest" with X at p + 9, and
// pointer = p + 10.
WithUrgent InsertAfter(const std::string& text, const std::string& name, size_t at) {
  const size_t where = text.find(name) + at;
  return {text.substr(0, where) + "X" + text.substr(where), static_cast<uint16_t>(where + 1)};
}

// In each trick the filter could read one byte sequence while the receiver reads another. The
// blocked name the receiver ends up with must be what gets the segment dropped.
TEST_F(ReceiverTricks, TheReceiversBytesAreJudged) {
  const WithUrgent host = InsertAfter(Get("blocked.test"), "blocked.test", 9);
  const WithUrgent sni = InsertAfter(Hello("blocked.test"), "blocked.test", 9);
  const std::string hello = Hello("blocked.test");
  // With both names the same length, the decoy's bytes line up offset for offset with the real
  // hello.
  const std::string decoyHello = Hello("cleanxy.test");  // as long as the blocked name
  // This offset is used to cut the real hello into a head, a middle and a tail around the name.
  const size_t name = hello.find("blocked.test");
  // Segment fields initialize in order: bytes, verdict, fromServer, offset, flags, ttl, urgent,
  // timestamp, wait, elsewhere.
  PlayAll({
      {"an urgent byte inside the Host value",
       {{host.text, 0, false, -1, kPsh | kAck | kUrg, 64, host.pointer}}},
      {"an urgent byte inside the server name",
       {{sni.text, 0, false, -1, kPsh | kAck | kUrg, 64, sni.pointer}}},
      {"a decoy request with time-to-live 2, then the real one at its place",
       {{Get("good.test"), 1, false, 0, kPsh | kAck, 2},
        {Get("blocked.test"), 0, false, 0},
        {kPage, 0, true}}},
      {"a decoy ClientHello with an old timestamp, then the real one at its place",
       {{decoyHello, 1, false, 0, kPsh | kAck, 64, 0, 5},
        {hello, 0, false, 0, kPsh | kAck, 64, 0, 900000},
        {kServerHello, 0, true}}},
      {"a decoy request as data on the SYN, then the real one",
       {{Get("good.test"), 1, false, 0, kSyn},
        {"", 1, true, 0, kSyn | kAck},
        {Get("blocked.test"), 0, false, 0}}},
      {"a decoy ClientHello as data on the SYN, then the real one",
       {{decoyHello, 1, false, 0, kSyn}, {hello, 0, false, 0}}},
      {"the ClientHello's end resent with another name before its middle came",
       {{hello.substr(0, 10), 1, false, 0},
        {hello.substr(name - 20), 1, false, static_cast<int>(name - 20)},
        {decoyHello.substr(name - 20), 0, false, static_cast<int>(name - 20)},
        {hello.substr(10, name - 30), 0, false, 10},
        {kServerHello, 0, true}}},
      {"a decoy pipelined request on a kept-alive connection",
       {{Get("good.test"), 1},
        {kPage, 1, true},
        {Get("good.test"), 1, false, -1, kPsh | kAck, 2},
        {Get("blocked.test"), 0, false, static_cast<int>(Get("good.test").size())}}},
  });
}

// A name must be judged after removing ports, capitals, trailing dots, userinfo and leading
// whitespace. If any form slipped through, a listed name would pass.
TEST_F(ReceiverTricks, EveryNameIsJudgedInOneNormalForm) {
  // The assertion only requires that at least one list was loaded from the shipped folder.
  ASSERT_GT(StartNameDecision(ShippedListsFolder()), 0);  // the adult category, among others
  PlayAll({
      {"a category's server name with a port",
       {{Hello("007angels.com:443"), 0}, {kServerHello, 0, true}}},
      {"a category's server name in capitals with a trailing dot",
       {{Hello("007ANGELS.com."), 0}, {kServerHello, 0, true}}},
      {"a block-listed server name with a port",
       {{Hello("blocked.test:443"), 0}, {kServerHello, 0, true}}},
      {"userinfo in the Host field", {{Get("me@blocked.test"), 0}}},
      {"a leading space before the method", {{" " + Get("blocked.test"), 0}}},
      {"a leading space before the method of a second request",
       {{Get("other.test"), 1}, {kPage, 1, true}, {"\t " + Get("blocked.test"), 0}}},
      {"userinfo in a CONNECT authority",
       {{"CONNECT me:pw@blocked.test:443 HTTP/1.1\r\nHost: good.test\r\n\r\n", 0}}},
      {"an unlisted server name with a port still passes",
       {{Hello("other.test:443"), 1}, {kServerHello, 1, true}}},
  });
}

// A HelloRetryRequest: a ServerHello whose random is the one RFC 8446 fixes for it.
std::string HelloRetryRequest() {
  const std::string random =
      "\xCF\x21\xAD\x74\xE5\x9A\x61\x11\xBE\x1D\x8C\x02\x1E\x65\xB8\x91"
      "\xC2\xA2\x11\x16\x7A\xBB\x8C\x5E\x07\x9E\x09\xE2\xC8\xA8\x33\x9C";
  // The body follows the ServerHello layout: version, the fixed random, an empty session id, one
  // cipher suite, a compression method and an empty extension list.
  const std::string body =
      "\x03\x03" + random + std::string(1, '\0') + "\x13\x01" + std::string(1, '\0') + test::U16(0);
  // Handshake type 2 with a 24-bit length, then wrapped in one handshake record with a 16-bit
  // length.
  const std::string message = "\x02" + test::U24(body.size()) + body;
  return "\x16\x03\x03" + test::U16(message.size()) + message;
}
// The length is given because the record holds NUL bytes, which would cut a plain string literal
// short.
const std::string kChangeCipherSpec("\x14\x03\x03\x00\x01\x01", 6);
const std::string kUpgrade =
    "GET /chat HTTP/1.1\r\nHost: good.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
const std::string kSwitched = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
const std::string kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
// Host repeats the authority, port included.
std::string Connect(const std::string& authority) {
  return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
}

// A conversation may carry a second name after a first one passed. That later name must be judged
// as well, whether it follows a retry, a leading record, an unanswered upgrade or a CONNECT.
TEST_F(ReceiverTricks, EveryNameOfAConversationIsJudged) {
  const std::string hello = Hello("blocked.test");
  PlayAll({
      {"a HelloRetryRequest, then a second ClientHello (after an allowed one)",
       {{Hello("good.test"), 1},
        {HelloRetryRequest(), 1, true},
        {kChangeCipherSpec + hello, 0},
        {kServerHello, 0, true}}},
      {"a HelloRetryRequest, then a second ClientHello (after an unlisted one)",
       {{Hello("other.test"), 1},
        {HelloRetryRequest(), 1, true},
        {kChangeCipherSpec + hello, 0},
        {kServerHello, 0, true}}},
      {"a ChangeCipherSpec record before the ClientHello",
       {{kChangeCipherSpec + hello, 0}, {kServerHello, 0, true}}},
      {"an Alert record before the ClientHello",
       {{std::string("\x15\x03\x03\x00\x02\x01\x00", 7) + hello, 0}, {kServerHello, 0, true}}},
      {"a clean request asking to upgrade, then a blocked one (the server never switched)",
       {{kUpgrade, 1}, {kPage, 1, true}, {Get("blocked.test"), 0}}},
      {"a request pipelined after CONNECT", {{Connect("good.test:443") + Get("blocked.test"), 0}}},
      {"a request sent before a CONNECT was answered, and again after it was refused",
       {{Connect("good.test:443"), 1},
        {Get("blocked.test"), 0},
        {"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n", 1, true},
        {Get("blocked.test"), 0, false, static_cast<int>(Connect("good.test:443").size())}}},
      {"CONNECT to an address, then a blocked ClientHello in the tunnel",
       {{Connect("203.0.113.9:443"), 1},
        {kEstablished, 1, true},
        {hello, 0},
        {kServerHello, 0, true}}},
      {"CONNECT to an allowed name, then a blocked ClientHello in the tunnel",
       {{Connect("good.test:443"), 1}, {kEstablished, 1, true}, {hello, 0}}},
      {"CONNECT to an allowed name, then a request for a blocked one in the tunnel",
       {{Connect("good.test:80"), 1}, {kEstablished, 1, true}, {Get("blocked.test"), 0}}},
  });
}

// This is the counterpart of the tests above. Once the server really switches protocols, or the
// retried hello repeats the same clean name, the traffic keeps passing.
TEST_F(ReceiverTricks, ConversationsThatReallySwitchStillPass) {
  PlayAll({
      {"a WebSocket after the server switched",
       {{kUpgrade, 1},
        {kSwitched, 1, true},
        {std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11), 1},
        {std::string("\x81\x05hello", 7), 1, true}}},
      {"TLS through an answered CONNECT to an unlisted name",
       {{Connect("other.test:443"), 1},
        {kEstablished, 1, true},
        {Hello("other.test"), 1},
        {kServerHello, 1, true},
        {"\x17\x03\x03\x00\x02ok", 1}}},
      {"a HelloRetryRequest, then the same clean name again",
       {{Hello("good.test"), 1},
        {HelloRetryRequest(), 1, true},
        {kChangeCipherSpec + Hello("good.test"), 1},
        {kServerHello, 1, true},
        {"\x17\x03\x03\x00\x02ok", 1}}},
      {"an upgrade the server answers in pieces it cannot be read from, then a request",
       {{kUpgrade, 1},
        {"HTTP/1.1 2", 1, true},
        {"00 OK\r\nContent-Length: 0\r\n\r\n", 1, true},
        {Get("other.test"), 1}}},
      {"a request answered 100 Continue, then its body",
       {{"POST / HTTP/1.1\r\nHost: other.test\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n",
         1},
        {"HTTP/1.1 100 Continue\r\n\r\n", 1, true},
        {"abc", 1},
        {kPage, 1, true}}},
  });
}

// A ClientHello of more than 16 KiB (a padding extension), which servers accept.
std::string HugeHello(const std::string& name) {
  // 17000 zero bytes of extension 0x0015 come before the server name, pushing the message past 16
  // KiB.
  return test::Records(test::HelloMessage(
      {test::Extension(0x0015, std::string(17000, '\0')), test::ServerName(name)}));
}

TEST_F(ReceiverTricks, WhatCannotBeJudgedIsBlocked) {
  const std::string hello = Hello("blocked.test");
  const std::string huge = HugeHello("other.test");
  // Played 41 seconds later on port + 5000, this segment lets the first conversation sit idle
  // until its record is given up. The rest of the trick then arrives on a conversation the filter
  // no longer holds whole.
  Segment quiet{Get("other.test"), 1};  // another conversation, after the first went idle
  quiet.wait = 40;
  quiet.elsewhere = true;
  // Each trick's last client segment must be dropped, because the filter can no longer know what
  // the receiver reassembles.
  PlayAll({
      {"a request head paused until its record was given up",
       {{"GET / HTTP/1.1\r\nHost: blocked.te", 1}, quiet, {"st\r\n\r\n", 0}}},
      {"a request body paused until its record was given up, then a request after it",
       {{"POST / HTTP/1.1\r\nHost: other.test\r\nContent-Length: 10\r\n\r\nabc", 1},
        quiet,
        {"defghij" + Get("blocked.test"), 0}}},
      {"a ClientHello paused until its record was given up",
       {{hello.substr(0, 600), 1}, quiet, {hello.substr(600), 0}, {kServerHello, 0, true}}},
      {"a ClientHello beyond 16 KiB",
       {{huge.substr(0, 9000), 0}, {huge.substr(9000), 0}, {kServerHello, 0, true}}},
      {"a request head beyond 32 KiB",
       {{"GET / HTTP/1.1\r\nHost: good.test\r\nX-Pad: " + std::string(33000, 'p') + "\r\n\r\n",
         0}}},
      {"a Host field longer than a line is kept",
       {{"GET / HTTP/1.1\r\nHost:" + std::string(9000, ' ') + "blocked.test\r\n\r\n", 0}}},
  });
}

// These resemble the tricks but leave the receiver reading the same bytes the filter judged. None
// may be dropped.
TEST_F(ReceiverTricks, HarmlessFormsStillPass) {
  const std::string hello = Hello("blocked.test");
  PlayAll({
      {"a request sent again unchanged",
       {{Get("good.test"), 1}, {Get("good.test"), 1, false, 0}, {kPage, 1, true}}},
      {"a ClientHello sent again unchanged, in other pieces",
       {{Hello("other.test"), 1},
        {Hello("other.test").substr(100), 1, false, 100},
        {kServerHello, 1, true}}},
      {"a copy of bytes the server acknowledged, whatever it holds",
       {{Get("other.test"), 1}, {kPage, 1, true}, {Get("blocked.test"), 1, false, 0}}},
      {"urgent data after the ClientHello",
       {{Hello("other.test"), 1},
        {kServerHello, 1, true},
        {"\x17\x03\x03\x00\x01!", 1, false, -1, kPsh | kAck | kUrg, 64, 1}}},
      {"a request with a timestamp and a small time-to-live alone",
       {{Get("other.test"), 1, false, 0, kPsh | kAck, 2, 0, 77}, {kPage, 1, true}}},
      {"an unlisted request on the SYN",
       {{Get("other.test"), 1, false, 0, kSyn}, {"", 1, true, 0, kSyn | kAck}, {kPage, 1, true}}},
      {"a closing FIN after the answer",
       {{Get("other.test"), 1}, {kPage, 1, true}, {"", 1, false, -1, kFin | kAck}}},
      {"a kept-alive connection idle until its record was given up",
       {{Get("other.test"), 1},
        {kPage, 1, true},
        {Get("other.test"), 1, false, -1, kPsh | kAck, 64, 0, 0, 40, true},
        {Get("other.test"), 1},
        {kPage, 1, true}}},
      {"a large download",
       {{Get("other.test"), 1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 90000\r\n\r\n" + std::string(29000, 'a'), 1, true},
        {std::string(30000, 'a'), 1, true},
        {std::string(30000, 'a'), 1, true}}},
      {"a head of 20 KiB (many cookies)",
       {{"GET / HTTP/1.1\r\nHost: other.test\r\nCookie: " + std::string(20000, 'c') + "\r\n\r\n",
         1}}},
  });
}

// Headers the decoder does not walk to the end hide what a packet carries: it is dropped,
// whatever it carries; as many as are walked leave the packet to its judgement.
TEST_F(ReceiverTricks, PacketsWhoseHeadersCannotBeWalkedAreDropped) {
  const struct {
    int headers;
    const char* host;
    int handled;
  } cases[] = {
      {kMaxIpv6ExtensionHeaders + 1, "other.test", kPacketHandledDropped},
      {kMaxIpv6ExtensionHeaders, "blocked.test", kPacketHandledDropped},
      {kMaxIpv6ExtensionHeaders, "other.test", kPacketHandledPassed},
  };
  // Each case starts its own conversation, so one verdict cannot carry into the next.
  uint16_t port = 42000;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.headers) + " " + c.host);
    std::vector<uint8_t> body;
    // Each extension header names 60, the kind of the next one, and the last names 6 (TCP). The
    // packet itself names 60 as its first header.
    for (int i = 0; i < c.headers; ++i) {
      const std::vector<uint8_t> e = test::Ipv6Extension(i + 1 < c.headers ? 60 : 6);
      body.insert(body.end(), e.begin(), e.end());
    }
    const std::vector<uint8_t> tcp = test::TcpSegment(port++, 80, kClientStart, Get(c.host));
    body.insert(body.end(), tcp.begin(), tcp.end());
    const auto frame =
        test::EthernetFrame(test::Ipv6Packet("2001:db8::2", "2001:db8::80", 60, body), 0x86DD);
    // One header past the limit drops even an unlisted request. At exactly the limit, only the
    // host decides.
    EXPECT_EQ(feeder_.Handle(frame, clock_), c.handled);
  }
}

}  // namespace
}  // namespace qm
