// tls_client_hello_test.cpp: the ClientHello reader on made-up messages, the gathering of a
// ClientHello over segments, and the server names of recorded TLS connections.
#include "engine/proto/tls/tls_client_hello.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "capture_file/pcap_reader.h"
#include "tests/common/client_hello_builder.h"
#include "tests/common/engine_fixture.h"
#include "tests/common/ndpi_results.h"

namespace qm {
namespace {

using test::Endpoint;
using test::TcpPacket;
using test::UrlRow;

using test::Extension;
using test::HelloMessage;
using test::Records;
using test::ServerName;
using test::U16;
using test::U24;

std::string BigHello(const std::string& name) { return Records(test::BrowserHelloMessage(name)); }

int Read(const std::string& bytes, std::string* name = nullptr) {
  char text[kServerNameMax + 1];
  int length = 0;
  const int result = ReadClientHelloName(reinterpret_cast<const uint8_t*>(bytes.data()),
                                         static_cast<int>(bytes.size()), text, &length);
  if (result == kHelloName && name != nullptr)
    *name = std::string(text, static_cast<size_t>(length));
  return result;
}

TEST(ClientHelloReader, ReadsTheHostNameOrSaysWhyNot) {
  const std::string name255(255, 'a');
  // A name of another type (not host_name) comes first and is skipped.
  const std::string entries =
      std::string(1, '\x01') + U16(9) + "x.example" + std::string(1, '\0') + U16(9) + "b.example";
  const std::string otherTypeFirst = Extension(0, U16(entries.size()) + entries);
  const struct {
    const char* what;
    std::string bytes;
    int result;
    std::string name;
  } cases[] = {
      {"one record", Records(HelloMessage({ServerName("www.Example.org")})), kHelloName,
       "www.Example.org"},
      {"name after other extensions", BigHello("late.example"), kHelloName, "late.example"},
      {"message over three records", Records(HelloMessage({ServerName("r.example")}), 40),
       kHelloName, "r.example"},
      {"a 255-character name", Records(HelloMessage({ServerName(name255)})), kHelloName, name255},
      {"a host_name after an entry of another type", Records(HelloMessage({otherTypeFirst})),
       kHelloName, "b.example"},
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", kHelloNotClientHello, ""},
      {"application data record", "\x17\x03\x03" + U16(5) + "abcde", kHelloNotClientHello, ""},
      {"ServerHello", Records("\x02" + U24(4) + "abcd"), kHelloNotClientHello, ""},
      {"SSL 2 style first byte", "\x80\x2e\x01\x03\x01", kHelloNotClientHello, ""},
      {"a 256-character name", Records(HelloMessage({ServerName(std::string(256, 'a'))})),
       kHelloDamaged, ""},
      {"empty name", Records(HelloMessage({ServerName("")})), kHelloDamaged, ""},
      {"NUL inside the name", Records(HelloMessage({ServerName(std::string("a\0b.example", 11))})),
       kHelloDamaged, ""},
      {"extension longer than the rest", Records(HelloMessage({U16(0x0010) + U16(500) + "h2"})),
       kHelloDamaged, ""},
      {"record length 0 after the first",
       Records(HelloMessage({ServerName("a.b")}), 20) + "\x16\x03\x01" + U16(0), kHelloName, "a.b"},
      {"empty records before the ClientHello are stepped over",
       "\x16\x03\x01" + U16(0) + "\x16\x03\x01" + U16(0) +
           Records(HelloMessage({ServerName("a.b")})),
       kHelloName, "a.b"},
      {"no extensions", Records(HelloMessage({}, false)), kHelloNoName, ""},
      {"no server_name",
       Records(HelloMessage({Extension(0x0010, std::string("\x00\x03\x02h2", 5))})), kHelloNoName,
       ""},
      {"longer than the bound", "\x16\x03\x01" + U16(16384) + "\x01" + U24(20000) + "\x03\x03",
       kHelloTooLarge, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name;
    EXPECT_EQ(Read(c.bytes, &name), c.result);
    EXPECT_EQ(name, c.name);
  }
}

TEST(ClientHelloReader, EveryBeginningOfAGoodHelloNeedsMore) {
  // A ServerHello over records leaves other bytes in the reader's buffer for joined records.
  ASSERT_EQ(Read(Records("\x02" + U24(40) + std::string(40, 'x'), 10)), kHelloNotClientHello);
  for (const std::string& whole :
       {BigHello("cut.example"), Records(HelloMessage({ServerName("r.example")}), 33)}) {
    for (size_t n = 0; n < whole.size(); ++n) {
      ASSERT_EQ(Read(whole.substr(0, n)), kHelloNeedMore) << n;
    }
    EXPECT_EQ(Read(whole), kHelloName);
  }
}

TEST(ClientHelloReader, ADamagedRecordAfterTheFirstIsDamage) {
  std::string bytes = Records(HelloMessage({ServerName("r.example")}), 30);
  bytes[35] = 0x17;  // the second record's type
  EXPECT_EQ(Read(bytes), kHelloDamaged);
}

const Endpoint kClient{{10, 0, 0, 2}, 40000};
const Endpoint kServer{{93, 184, 216, 34}, 443};

class TlsVerdictTest : public test::EngineTest {
 protected:
  // Sends the ClientHello as segments [cut_i, cut_{i+1}) in the order given; returns verdicts.
  std::vector<int32_t> SendHello(const std::string& hello, const std::vector<size_t>& cuts,
                                 const std::vector<int>& order) {
    std::vector<int32_t> verdicts;
    for (const int i : order) {
      const size_t from = cuts[static_cast<size_t>(i)];
      const size_t to = static_cast<size_t>(i) + 1 < cuts.size() ? cuts[static_cast<size_t>(i) + 1]
                                                                 : hello.size();
      verdicts.push_back(Analyse(TcpPacket(kClient, kServer, static_cast<uint32_t>(1000 + from),
                                           hello.substr(from, to - from))));
    }
    return verdicts;
  }
  int32_t ServerAnswer() {
    return Analyse(TcpPacket(kServer, kClient, 5000, "\x16\x03\x03" + U16(2) + "hi"));
  }
};

TEST_F(TlsVerdictTest, SplitHellosAreJudgedOnceComplete) {
  ASSERT_EQ(addDomain("blocked.example", 1), 1);
  const std::string hello = BigHello("Blocked.Example");
  const std::vector<size_t> cuts{0, 700, 1400};  // the name lies in the last segment
  const struct {
    const char* what;
    std::vector<int> order;
  } cases[] = {{"in order", {0, 1, 2}},
               {"middle segment last", {0, 2, 1}},
               {"retransmitted first", {0, 0, 1, 2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ForgetConversations();
    // None is held; the piece that completes the ClientHello is dropped.
    std::vector<int32_t> expected(c.order.size(), 1);
    expected.back() = 0;
    EXPECT_EQ(SendHello(hello, cuts, c.order), expected);
    EXPECT_EQ(ServerAnswer(), 0);
    EXPECT_EQ(GatherSlotsInUse(), 0);
  }
  EXPECT_EQ(VerdictCounts().domainFlows, 3);
}

TEST_F(TlsVerdictTest, NamesFollowTheListsAndTheDefaultAction) {
  ASSERT_EQ(addDomain("good.example", 0), 1);
  ASSERT_EQ(addDomain("bad.example", 1), 1);
  const struct {
    const char* name;
    int defaultAction;
    int32_t answer;
    bool logged;
  } cases[] = {{"good.example", 1, 1, false},
               {"bad.example", 0, 0, false},
               {"other.example", 0, 1, true},
               {"other.example", 1, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.defaultAction));
    ForgetConversations();
    setDefaultAction(c.defaultAction);
    const size_t rowsBefore = UrlRows().size();
    EXPECT_EQ(SendHello(Records(HelloMessage({ServerName(c.name)})), {0}, {0}),
              std::vector<int32_t>{c.answer});
    EXPECT_EQ(ServerAnswer(), c.answer);
    EXPECT_EQ(UrlRows().size(), rowsBefore + (c.logged ? 1 : 0));
  }
  EXPECT_EQ(UrlRows().back(), (UrlRow{0, "10.0.0.2", "https://other.example/"}));
}

// Ciphertext is neither scored nor matched against the peer-to-peer signatures, even among the
// flow's first segments.
TEST_F(TlsVerdictTest, TlsFlowsAreNeitherScoredNorTriedForPeerToPeer) {
  Configure(100, 1, 1, 2);  // threshold 0: any scanned segment would block
  EXPECT_EQ(SendHello(Records(HelloMessage({Extension(0x10, "")})), {0}, {0}),
            std::vector<int32_t>{1});
  EXPECT_EQ(ServerAnswer(), 1);
  EXPECT_EQ(Analyse(TcpPacket(kClient, kServer, 2000, "porn porn porn porn porn")), 1);
  const std::string handshake = std::string("\x13") + "BitTorrent protocol" + std::string(48, 'h');
  EXPECT_EQ(Analyse(TcpPacket(kClient, kServer, 3000, handshake)), 1);
  // A flow that starts with anything else is scored as before.
  EXPECT_EQ(Analyse(TcpPacket({{10, 0, 0, 2}, 40001}, kServer, 1, "hello there, plain text")), 0);
}

TEST_F(TlsVerdictTest, OneClientFloodingSlotsLosesOnlyItsOwnAndThoseAreBlocked) {
  const std::string hello = BigHello("late.example");  // unlisted; the default action allows
  const Endpoint other{{10, 0, 0, 9}, 50000};
  EXPECT_EQ(Analyse(TcpPacket(other, kServer, 1, hello.substr(0, 800))), 1);
  // One client begins more split ClientHellos than its share: its earliest lose their slots.
  const int flows = kGatherSlotsPerClient + 4;
  for (int i = 0; i < flows; ++i) {
    const Endpoint client{{10, 0, 0, 2}, static_cast<uint16_t>(41000 + i)};
    EXPECT_EQ(Analyse(TcpPacket(client, kServer, 1, hello.substr(0, 800))), 1);
  }
  EXPECT_EQ(GatherSlotsInUse(), 1 + kGatherSlotsPerClient);
  for (int i = 0; i < flows; ++i) {
    const Endpoint client{{10, 0, 0, 2}, static_cast<uint16_t>(41000 + i)};
    Analyse(TcpPacket(client, kServer, 801, hello.substr(800)));
    // A ClientHello that could not be gathered is blocked rather than passed unjudged.
    const bool keptSlot = i >= 4;
    EXPECT_EQ(Analyse(TcpPacket(kServer, client, 1, "\x16\x03\x03" + U16(2) + "hi")),
              keptSlot ? 1 : 0)
        << i;
  }
  EXPECT_EQ(Analyse(TcpPacket(other, kServer, 801, hello.substr(800))), 1);
  EXPECT_EQ(Analyse(TcpPacket(kServer, other, 1, "\x16\x03\x03" + U16(2) + "hi")), 1);
  EXPECT_EQ(GatherSlotsInUse(), 0);
}

// A flow that ends while it gathers (expired, or the table reset) gives its slot back, so the
// slots left to live flows are not taken from them by turns.
TEST_F(TlsVerdictTest, EndedFlowsGiveTheirGatherSlotsBack) {
  const std::string hello = BigHello("late.example");
  const struct {
    const char* what;
    void (*end)();
  } cases[] = {{"expired", [] { ExpireFlows(0); }}, {"table reset", [] { ResetFlowTable(); }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ForgetConversations();
    SetClockSeconds(2000000);
    EXPECT_EQ(Analyse(TcpPacket(kClient, kServer, 1, hello.substr(0, 800))), 1);
    EXPECT_EQ(GatherSlotsInUse(), 1);
    SetClockSeconds(2000100);
    c.end();
    EXPECT_EQ(FlowsInUse(), 0);
    EXPECT_EQ(GatherSlotsInUse(), 0);
    // Given up undecided, the conversation stays blocked: its rest would reach a new record
    // unjudged.
    EXPECT_EQ(RememberedBlockedFlows(), 1);
    EXPECT_EQ(Analyse(TcpPacket(kClient, kServer, 801, hello.substr(800))), 0);
  }
}

// The server names nDPI printed for the TLS flows and the QUIC flows with port 443 of a capture
// (its flows name their two ends in no fixed order, so the address is not compared).
std::multiset<std::string> NdpiNames(const std::string& capture) {
  return test::NdpiServerNames(capture, [](const test::NdpiFlow& f) {
    const bool tls = f.transport == "TCP" && f.protocol.find("TLS") != std::string::npos;
    // QUIC on any port: its Initials are read wherever they open with their version's keys.
    const bool quic = f.transport == "UDP" && f.protocol.find("QUIC") != std::string::npos;
    return tls || quic;
  });
}

class TlsRealCaptureTest : public test::EngineTest {
 protected:
  struct Outcome {
    std::vector<int> dropped;   // 1-based numbers of the frames dropped
    std::vector<int> fromName;  // frames with payload of a flow from the one its name was read in
    // Frames of TCP conversations whose first payload was a TLS handshake record and that never
    // had a name logged: a ClientHello whose name could not be read.
    std::set<int> ofUnnamedTls;
  };
  // Every IPv4 and IPv6 frame through AnalysePacket.
  Outcome Run(const std::string& capture) {
    const PcapFile file = ReadPcap(test::TestDataPath("pcap/ndpi/" + capture));
    EXPECT_TRUE(file.ok()) << file.error;
    Outcome out;
    std::set<std::string> named;
    std::map<std::string, std::vector<int>> tlsFrames;  // conversations that opened with TLS
    std::set<std::string> opened;
    size_t rows = UrlRows().size();
    for (const PcapFrame& f : file.frames) {
      const uint16_t etherType = FrameEtherType(f.bytes.data(), static_cast<int>(f.bytes.size()));
      if (etherType != kEtherTypeIpv4 && etherType != kEtherTypeIpv6) continue;
      const int version = etherType == kEtherTypeIpv4 ? 4 : 6;
      SetClockSeconds(f.seconds);
      const std::vector<uint8_t> ip(f.bytes.begin() + kEthernetHeaderLength, f.bytes.end());
      PacketView v;
      if (DecodeIpPacket(version, ip.data(), static_cast<int>(ip.size()), &v) != kDecodeOk)
        continue;
      const auto n = static_cast<size_t>(v.addressLength);
      std::string a(1, static_cast<char>(v.protocol));
      a.append(reinterpret_cast<const char*>(v.sourceAddress), n);
      a.append(reinterpret_cast<const char*>(v.sourcePort), 2);
      std::string b(1, static_cast<char>(v.protocol));
      b.append(reinterpret_cast<const char*>(v.destinationAddress), n);
      b.append(reinterpret_cast<const char*>(v.destinationPort), 2);
      const std::string key = std::min(a, b) + std::max(a, b);
      if (named.count(key) != 0 && v.payloadLength > 0) out.fromName.push_back(f.number);
      if (v.tcp && v.payloadLength > 0 && opened.insert(key).second && v.payload[0] == 0x16) {
        tlsFrames[key];
      }
      if (tlsFrames.count(key) != 0) tlsFrames[key].push_back(f.number);
      if (Analyse(ip, version) == 0) out.dropped.push_back(f.number);
      if (UrlRows().size() > rows) {
        named.insert(key);
        out.fromName.push_back(f.number);
        rows = UrlRows().size();
      }
    }
    for (const auto& [key, frames] : tlsFrames) {
      if (named.count(key) == 0) out.ofUnnamedTls.insert(frames.begin(), frames.end());
    }
    return out;
  }
};

TEST_F(TlsRealCaptureTest, NamesEqualNdpisAndBlockTheirFlows) {
  const char* captures[] = {"chrome.pcap",
                            "firefox.pcap",
                            "443-safari.pcap",
                            "443-curl.pcap",
                            "tls_2_reasms.pcapng",
                            "tls_esni_sni_both.pcap",
                            "tls_multiple_synack_different_seq.pcapng",
                            "tls_torrent.pcapng",
                            "tls_port_80.pcapng",
                            "443-chrome.pcap",
                            "tls_with_huge_ch.pcapng",
                            "tls_missing_ch_frag.pcap",
                            "quic.pcap",
                            "youtube_quic.pcap",
                            "quic_q50.pcap",
                            "quic_t51.pcap",
                            "quic-mvfst-22.pcap",
                            "quic_frags_different_dcid.pcapng",
                            "quic_0RTT.pcap",
                            "quic-v2.pcapng",
                            "quic-27.pcap",
                            "tls_ech.pcapng",
                            "sites.pcapng",
                            "http_ipv6.pcap"};  // these two: HTTP too, names only
  for (const char* capture : captures) {
    const bool namesOnly =
        std::string(capture) == "sites.pcapng" || std::string(capture) == "http_ipv6.pcap";
    SCOPED_TRACE(capture);
    AnalysisStartState();  // each run meets the capture afresh
    setDefaultAction(0);
    const size_t rowsBefore = UrlRows().size();
    const Outcome open = Run(capture);
    // Only client datagrams to port 443 whose Initial cannot be read are dropped without lists.
    std::vector<int> unreadable = open.dropped;
    std::multiset<std::string> read;
    std::set<std::string> hosts;
    const std::vector<UrlRow> rows = UrlRows();
    for (size_t i = rowsBefore; i < rows.size(); ++i) {
      if (rows[i].url.rfind("https://", 0) != 0) continue;
      const std::string host = rows[i].url.substr(8, rows[i].url.size() - 9);
      read.insert(host);
      hosts.insert(host);
    }
    EXPECT_EQ(read, NdpiNames(capture));
    if (namesOnly) continue;

    // The same names on the block list: the packet that completes each ClientHello and every
    // later packet of their flows is dropped, and nothing else. Default action 1 drops the same; an
    // allow list lets them through again.
    std::vector<int> blocked = open.fromName;
    blocked.insert(blocked.end(), unreadable.begin(), unreadable.end());
    std::sort(blocked.begin(), blocked.end());
    for (const std::string& host : hosts) ASSERT_EQ(addDomain(host.c_str(), 1), 1);
    AnalysisStartState();  // each run meets the capture afresh
    EXPECT_EQ(Run(capture).dropped, blocked);
    for (const std::string& host : hosts) ASSERT_EQ(DeleteDomain(host.c_str(), 1), 1);
    // Default action 1 drops the same, and besides the later frames of conversations whose
    // ClientHello had no name that could be read (judged as a name on no list).
    setDefaultAction(1);
    AnalysisStartState();  // each run meets the capture afresh
    const auto onlyExtra = [&](const Outcome& run) {
      std::vector<int> extra;
      std::set_difference(run.dropped.begin(), run.dropped.end(), blocked.begin(), blocked.end(),
                          std::back_inserter(extra));
      for (const int frame : extra) EXPECT_EQ(run.ofUnnamedTls.count(frame), 1u) << frame;
      EXPECT_TRUE(
          std::includes(run.dropped.begin(), run.dropped.end(), blocked.begin(), blocked.end()));
    };
    onlyExtra(Run(capture));
    for (const std::string& host : hosts) ASSERT_EQ(addDomain(host.c_str(), 0), 1);
    AnalysisStartState();  // each run meets the capture afresh
    const Outcome allowed = Run(capture);
    blocked = unreadable;
    onlyExtra(allowed);
    for (const std::string& host : hosts) ASSERT_EQ(DeleteDomain(host.c_str(), 0), 1);
  }
}

}  // namespace
}  // namespace qm
