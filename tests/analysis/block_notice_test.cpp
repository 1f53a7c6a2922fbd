// block_notice_test.cpp: what a blocked conversation's ends are told, read from the engine's
// outcome: the block page and the server's reset for a plain HTTP request, resets for TLS, their
// numbers in each side's window and their checksums, IPv6, the silent switch and the rate.
#include "engine/verdict/block_notice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/packet/packet_forge.h"
#include "engine/support/byte_order.h"
#include "tests/common/client_hello_builder.h"
#include "tests/common/engine_fixture.h"

namespace qm {
namespace {

using test::Endpoint;
using test::TcpPacket;

const Endpoint kClient{{10, 0, 0, 2}, 40000};
const Endpoint kServer{{93, 184, 216, 34}, 80};
const Endpoint kTlsServer{{93, 184, 216, 34}, 443};
constexpr uint32_t kClientSequence = 1000;
constexpr uint32_t kServerSequence = 7000000;  // what the client acknowledges

std::string Request(const std::string& host) {
  return "GET /page HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: test\r\n\r\n";
}

// Sets the acknowledgement number of the TCP segment after `ipHeader` bytes of `ip` to
// kServerSequence, its checksum written again.
void Acknowledge(std::vector<uint8_t>& ip, int version, int ipHeader) {
  // The acknowledgement number sits at byte 8 of the TCP header and the checksum at bytes 16 and
  // 17. The checksum is zeroed before it is computed again, because the sum covers its own field.
  uint8_t* tcp = ip.data() + ipHeader;
  WriteBigEndian32(tcp + 8, kServerSequence);
  tcp[16] = tcp[17] = 0;
  WriteBigEndian16(tcp + 16, TransportChecksum(ip.data(), version, kProtocolTcp, tcp,
                                               static_cast<int>(ip.size()) - ipHeader));
}

// A client packet acknowledging the server's bytes up to kServerSequence.
std::vector<uint8_t> FromClient(const Endpoint& server, uint32_t sequence,
                                const std::string& payload) {
  std::vector<uint8_t> ip = TcpPacket(kClient, server, sequence, payload);
  // The 20 is the IPv4 header length this helper assumes for TcpPacket's output; the TCP header is
  // looked for right after it.
  Acknowledge(ip, 4, 20);
  return ip;
}

// One forged packet, read back.
struct Sent {
  // Holds its own copy of the reply's bytes, so `view` and the checks below read this copy, not
  // the engine's reply buffer.
  std::vector<uint8_t> bytes;
  PacketView view;
  // Byte 13 of the TCP header: the flag bits compared against kTcpAck, kTcpRst and the others.
  uint8_t flags = 0;
  uint32_t sequence = 0;
  uint32_t acknowledged = 0;
  std::string data;
  // True only when the TCP checksum matches and, for IPv4, the IP header checksum does too.
  bool checksumsHold = false;
};

Sent Read(const Outcome::Reply& reply, int version) {
  Sent s;
  s.bytes.assign(reply.bytes, reply.bytes + reply.length);
  DecodeIpPacket(version, s.bytes.data(), static_cast<int>(s.bytes.size()), &s.view);
  // A reply that is not TCP keeps zero flags and a false checksumsHold, so every test reading it
  // fails rather than crashes.
  if (!s.view.tcp) return s;
  uint8_t* tcp = s.bytes.data() + s.view.ipHeaderLength;
  s.flags = tcp[13];
  s.sequence = ReadBigEndian32(tcp + 4);
  s.acknowledged = ReadBigEndian32(tcp + 8);
  s.data.assign(reinterpret_cast<const char*>(s.view.payload),
                static_cast<size_t>(s.view.payloadLength));
  const uint16_t stored = ReadBigEndian16(tcp + 16);
  // The stored checksum is saved first, then zeroed in the copy, so the recomputed sum can be
  // compared with what the engine wrote.
  tcp[16] = tcp[17] = 0;
  const int tcpLength = static_cast<int>(s.bytes.size()) - s.view.ipHeaderLength;
  const bool transport =
      TransportChecksum(s.bytes.data(), version, kProtocolTcp, tcp, tcpLength) == stored;
  // An IPv4 header summed with its checksum in place folds to zero when the checksum is valid.
  // IPv6 has no header checksum, so version 6 passes this part.
  const bool header = version == 6 || FoldSum(AddToSum(0, s.bytes.data(), 20)) == 0;
  s.checksumsHold = transport && header;
  return s;
}

class BlockNoticeTest : public test::EngineTest {
 protected:
  void SetUp() override {
    test::EngineTest::SetUp();
    const EngineGuard guard(EngineLock());
    // Adds blocked.test through addDomain under the engine lock, and every test here relies on its
    // returning 1.
    ASSERT_EQ(addDomain("blocked.test", 1), 1);
  }

  // Analyses `ip` and reads back what was forged for it.
  std::vector<Sent> Tell(const std::vector<uint8_t>& ip, int version = 4) {
    const EngineGuard guard(EngineLock());
    const Outcome outcome =
        qm::Analyse(CurrentEngine(), {ip.data(), static_cast<int>(ip.size()), version, false});
    passed_ = outcome.pass;
    std::vector<Sent> sent;
    for (int i = 0; i < outcome.replyCount; ++i) {
      sent.push_back(Read(outcome.replies[static_cast<size_t>(i)], outcome.replyVersion));
    }
    return sent;
  }

  // Keeps the pass flag of the latest Tell only; it starts true.
  bool passed_ = true;
};

TEST_F(BlockNoticeTest, BlockedHttpRequestGetsTheBlockPageAndTheServerAReset) {
  const std::string request = Request("blocked.test");
  const std::vector<Sent> sent = Tell(FromClient(kServer, kClientSequence, request));
  EXPECT_FALSE(passed_);  // the server never reads the request
  ASSERT_EQ(sent.size(), 2u);

  const Sent& page = sent[0];  // from the server to the client, as the answer
  EXPECT_TRUE(page.checksumsHold);
  EXPECT_EQ(ReadBigEndian16(page.view.destinationPort), kClient.port);
  EXPECT_EQ(page.flags, kTcpAck | kTcpPsh | kTcpFin);
  // The page takes the server's place: its sequence is the number the client acknowledged, so it
  // lands at the start of the client's window.
  EXPECT_EQ(page.sequence, kServerSequence);
  // The request here is 60 bytes (a 20-byte request line, a 20-byte Host line, an 18-byte
  // User-Agent line and the blank line), so the page acknowledges 1060.
  EXPECT_EQ(page.acknowledged, kClientSequence + request.size());
  EXPECT_EQ(page.data.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
  EXPECT_NE(page.data.find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(page.data.find("blocked.test"), std::string::npos);
  EXPECT_NE(page.data.find("block list"), std::string::npos);
  EXPECT_NE(page.data.find("administrator"), std::string::npos);
  // The body starts after the blank line, and Content-Length must name exactly the bytes after it.
  const size_t body = page.data.find("\r\n\r\n") + 4;
  EXPECT_NE(page.data.find("Content-Length: " + std::to_string(page.data.size() - body)),
            std::string::npos);
  // The page must not load anything from elsewhere: no scripts, sources, links or CSS urls.
  for (const char* outside : {"<script", "src=", "href=", "url("}) {
    EXPECT_EQ(page.data.find(outside), std::string::npos) << outside;
  }

  const Sent& reset = sent[1];  // from the client to the server, where the request would be
  EXPECT_TRUE(reset.checksumsHold);
  EXPECT_EQ(ReadBigEndian16(reset.view.destinationPort), kServer.port);
  EXPECT_EQ(reset.flags, kTcpRst | kTcpAck);
  // The reset uses the request's own sequence, so the server sees it at the start of its window
  // and drops the conversation without reading the request.
  EXPECT_EQ(reset.sequence, kClientSequence);
  EXPECT_TRUE(reset.data.empty());

  // The client's close after the page is dropped without another word.
  EXPECT_TRUE(Tell(FromClient(kServer, kClientSequence + request.size(), "")).empty());
}

TEST_F(BlockNoticeTest, BlockedTlsNameResetsBothEndsAndAgainWhenTheClientSendsMore) {
  // A TLS ClientHello carrying blocked.test as its server name, wrapped in records.
  const std::string hello = test::Records(test::HelloMessage({test::ServerName("blocked.test")}));
  const std::vector<Sent> sent = Tell(FromClient(kTlsServer, kClientSequence, hello));
  EXPECT_FALSE(passed_);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(ReadBigEndian16(sent[0].view.destinationPort), kClient.port);
  EXPECT_EQ(sent[0].flags, kTcpRst | kTcpAck);
  EXPECT_EQ(sent[0].sequence, kServerSequence);  // in the client's window
  EXPECT_EQ(ReadBigEndian16(sent[1].view.destinationPort), kTlsServer.port);
  EXPECT_EQ(sent[1].sequence, kClientSequence);  // in the server's window
  for (const Sent& s : sent) {
    EXPECT_TRUE(s.checksumsHold);
    EXPECT_TRUE(s.data.empty());  // nothing of either side is carried
  }

  // The client's reset was lost: it sends again and is reset again, alone.
  const std::vector<Sent> again = Tell(FromClient(kTlsServer, kClientSequence, hello));
  EXPECT_FALSE(passed_);
  // On the repeat only the client is reset; the server already received its reset on the first
  // block.
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(ReadBigEndian16(again[0].view.destinationPort), kClient.port);
}

TEST_F(BlockNoticeTest, Ipv6ResetsCarryValidChecksums) {
  const std::string hello = test::Records(test::HelloMessage({test::ServerName("blocked.test")}));
  std::vector<uint8_t> ip =
      test::Tcp6Packet("2001:db8::2", 40000, "2001:db8::80", 443, kClientSequence, hello);
  // IPv6 headers are 40 bytes, so the TCP header starts there; the checksum now covers the IPv6
  // pseudo-header.
  Acknowledge(ip, 6, 40);
  const std::vector<Sent> sent = Tell(ip, 6);
  ASSERT_EQ(sent.size(), 2u);
  for (const Sent& s : sent) {
    EXPECT_TRUE(s.checksumsHold);
    EXPECT_EQ(s.view.ipVersion, 6);
  }
  EXPECT_EQ(sent[0].sequence, kServerSequence);
}

TEST_F(BlockNoticeTest, SilentKeepsPlainDropsAndCleanTrafficIsNeverAnswered) {
  {
    const EngineGuard guard(EngineLock());
    ASSERT_EQ(SetBlockNotice(0), 1);
    EXPECT_EQ(GetBlockNotice(), 0);
    // A value outside what SetBlockNotice accepts returns -1 and leaves the notice off, as the
    // silent Tell below shows.
    EXPECT_EQ(SetBlockNotice(7), -1);
  }
  EXPECT_TRUE(Tell(FromClient(kServer, kClientSequence, Request("blocked.test"))).empty());
  // Silent mode still blocks: nothing is forged, yet the packet does not pass.
  EXPECT_FALSE(passed_);

  const Endpoint other{{10, 0, 0, 3}, 40001};
  std::vector<uint8_t> clean = TcpPacket(other, kServer, 1, Request("www.example.com"));
  {
    const EngineGuard guard(EngineLock());
    // Notices are turned back on before the clean request, so its empty result comes from the
    // request's being clean, not from silence.
    ASSERT_EQ(SetBlockNotice(1), 1);
  }
  EXPECT_TRUE(Tell(clean).empty());
  EXPECT_TRUE(passed_);
}

TEST_F(BlockNoticeTest, AFloodOfBlockedConversationsIsAnsweredUpToTheRate) {
  // Each blocked HTTP conversation asks for two packets, so this many conversations ask for twice
  // the rate. Half are made and half are counted as limited.
  const int conversations = kBlockNoticesPerSecond;  // two packets each: twice the rate
  for (int i = 0; i < conversations; ++i) {
    const Endpoint client{{10, 0, static_cast<uint8_t>(1 + i / 200), static_cast<uint8_t>(i % 200)},
                          static_cast<uint16_t>(30000 + i)};
    std::vector<uint8_t> ip = TcpPacket(client, kServer, kClientSequence, Request("blocked.test"));
    Tell(ip);
    EXPECT_FALSE(passed_);
  }
  const EngineGuard guard(EngineLock());
  EXPECT_EQ(BlockNotices().made, kBlockNoticesPerSecond);
  EXPECT_EQ(BlockNotices().limited, kBlockNoticesPerSecond);
}

TEST(BlockPage, NamesAreEscapedCutAndTheReasonSaidInWords) {
  char page[kForgedDataCapacity];
  struct Case {
    const char* name;
    const char* reason;
    const char* shown;
    const char* why;
  };
  // Each name must appear escaped for HTML, and each reason must be said in words.
  const Case cases[] = {
      {"<script>x</script>.test", "block list", "&lt;script&gt;x&lt;/script&gt;.test",
       "on the block list"},
      {"a\"b'&c.test", "category adult", "a&quot;b&#39;&amp;c.test", "blocked category adult"},
      {"casino-winner.test", "name score", "casino-winner.test", "name score"},
      {"quiet.test", "default action", "quiet.test", "neither list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int length = WriteBlockPage(c.name, c.reason, page, sizeof page);
    ASSERT_GT(length, 0);
    const std::string text(page, static_cast<size_t>(length));
    EXPECT_NE(text.find(c.shown), std::string::npos);
    EXPECT_NE(text.find(c.why), std::string::npos);
    // No raw tag from the name survives escaping.
    EXPECT_EQ(text.find("<script>"), std::string::npos);
  }
  // A 600-byte name that must be cut to fit kForgedDataCapacity; the cut is marked with "...".
  const std::string longName(600, 'a');
  const int length = WriteBlockPage(longName.c_str(), "block list", page, sizeof page);
  ASSERT_GT(length, 0);
  EXPECT_LE(length, kForgedDataCapacity);
  EXPECT_NE(std::string(page, static_cast<size_t>(length)).find("a..."), std::string::npos);
}

}  // namespace
}  // namespace qm
