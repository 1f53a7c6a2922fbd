// real_capture_test.cpp: captures recorded by others, through `quillmesh replay` and through
// the frame handling in-process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "capture_file/pcap_reader.h"
#include "engine/proto/http/body_capture.h"
#include "engine/support/address_text.h"
#include "tests/common/engine_fixture.h"
#include "tests/common/frame_feeder.h"

namespace qm {
namespace {

using test::TestDataPath;

// The summary line of `quillmesh replay` as numbers; empty when the command failed.
std::map<std::string, long long> Replay(const std::string& workspace, const std::string& args,
                                        int* status) {
  const std::string command =
      std::string(QM_CLI_PATH) + " replay --workspace " + workspace + " " + args + " 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::map<std::string, long long> summary;
  if (pipe == nullptr) return summary;
  std::string output;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) output = line;  // keep the last line
  *status = WEXITSTATUS(::pclose(pipe));
  size_t at = 0;
  while (at < output.size()) {
    const size_t equals = output.find('=', at);
    const size_t space = output.find_first_of(" \n", equals);
    if (equals == std::string::npos) break;
    summary[output.substr(at, equals - at)] =
        std::stoll(output.substr(equals + 1, space - equals - 1));
    at = space == std::string::npos ? output.size() : space + 1;
  }
  return summary;
}

TEST(RealCaptureReplay, PeerToPeerCapturesOfCoveredFamiliesAreBlocked) {
  const struct {
    const char* capture;
    long long p2pFlows;  // flows whose handshake or message a signature covers
  } cases[] = {
      {"pcap/ndpi/bittorrent.pcap", 24},                    // 24 handshakes, one per flow
      {"pcap/ndpi-pr/bittorrent_transmission.pcapng", 12},  // its 12 TCP handshakes
      {"pcap/ndpi/edonkey.pcap", 1},
      {"pcap/ndpi-pr/edonkey.pcapng", 1},
      {"pcap/ndpi/gnutella.pcap", 54},
      {"pcap/chrissanders-packets/gnutella.pcap", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capture);
    test::TempDir dir;
    int status = -1;
    const auto s = Replay(dir.str(), "--p2p 1 " + TestDataPath(c.capture), &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(s.at("p2p_flows"), c.p2pFlows);
    EXPECT_GT(s.at("dropped"), 0);
    EXPECT_EQ(s.at("passed") + s.at("dropped"), s.at("frames"));

    // The same capture with the switch off: no flow is marked, nothing dropped for it.
    test::TempDir off;
    const auto o = Replay(off.str(), "--p2p 0 " + TestDataPath(c.capture), &status);
    EXPECT_EQ(o.at("p2p_flows"), 0);
  }
}

TEST(RealCaptureReplay, CapturesWithoutACoveredSignaturePass) {
  // BitTorrent over UDP only, BitTorrent messages without a handshake, a tracker announce over
  // HTTP, TLS and SSH: nothing here is a covered signature or a flagged page. The BitTorrent
  // connection of bittorrent_tcp_miss opens with an encrypted key exchange (five segments of
  // random-looking bytes); its plain handshake is the sixth segment with payload, past the four
  // on which the signatures are tried.
  for (const char* capture :
       {"pcap/ndpi/bittorrent_utp.pcap", "pcap/chrissanders-packets/torrential-slowness.pcap",
        "pcap/ndpi/bittorrent_tcp_miss.pcapng", "pcap/ndpi/bt-http.pcapng",
        "pcap/ndpi/tls_torrent.pcapng", "pcap/ndpi/443-curl.pcap", "pcap/ndpi/tls_port_80.pcapng",
        "pcap/zeek/ssh-on-port-80.pcap", "pcap/ndpi/ssh.pcap",
        "pcap/ndpi/dns_ambiguous_names.pcap"}) {
    SCOPED_TRACE(capture);
    test::TempDir dir;
    int status = -1;
    const auto s = Replay(dir.str(), "--p2p 1 " + TestDataPath(capture), &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(s.at("dropped"), 0);
    EXPECT_EQ(s.at("passed"), s.at("frames"));
  }
}

TEST(RealCaptureReplay, TlsAndQuicServerNamesMeetTheDomainLists) {
  const struct {
    const char* capture;
    const char* names;  // the names read from its ClientHellos, one a line
    long long flows;    // TLS or QUIC flows with one of them
  } cases[] = {
      {"pcap/ndpi/chrome.pcap", "www.iit.cnr.it\n", 6},
      {"pcap/ndpi/tls_2_reasms.pcapng", "i.instagram.com\n", 1},
      {"pcap/ndpi/quic_q50.pcap", "www.googletagmanager.com\n", 1},
      {"pcap/ndpi/youtube_quic.pcap",
       "googleads.g.doubleclick.net\npagead2.googlesyndication.com\nyt3.ggpht.com\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capture);
    test::TempDir dir;
    const std::string list = dir.str() + "/names.txt";
    std::FILE* f = std::fopen(list.c_str(), "wb");
    std::fputs(c.names, f);
    std::fclose(f);
    const std::string capture = TestDataPath(c.capture);
    int status = -1;
    // Listed, or unlisted under default action 1: the flows are blocked after their hello.
    for (const std::string& args : {"--block " + list, std::string("--default-action 1")}) {
      SCOPED_TRACE(args);
      test::TempDir ws;
      const auto s = Replay(ws.str(), args + " " + capture, &status);
      ASSERT_EQ(status, 0);
      EXPECT_EQ(s.at("domain_flows"), c.flows);
      EXPECT_GT(s.at("dropped"), 0);
    }
    // Allowed under default action 1: nothing is dropped.
    test::TempDir ws;
    const auto s = Replay(ws.str(), "--default-action 1 --allow " + list + " " + capture, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(s.at("domain_flows"), 0);
    EXPECT_EQ(s.at("dropped"), 0);
  }
}

TEST(RealCaptureReplay, Ipv6FramesAreCountedAndOpenQuicConnectionsPass) {
  const struct {
    const char* capture;
    long long frames;
    long long ipv6;
    long long dropped;  // client datagrams to UDP 443 with a long header but no readable
                        // Initial: none in these
  } cases[] = {{"pcap/ndpi/http_ipv6.pcap", 193, 193, 0},
               {"pcap/ndpi/sites.pcapng", 699, 41, 0},
               {"pcap/ndpi/tls_ech.pcapng", 10, 10, 0},
               {"pcap/ndpi/quic-v2.pcapng", 19, 19, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capture);
    test::TempDir dir;
    int status = -1;
    const auto s = Replay(dir.str(), TestDataPath(c.capture), &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(s.at("frames"), c.frames);
    EXPECT_EQ(s.at("ipv6"), c.ipv6);
    EXPECT_EQ(s.at("ipv4") + s.at("ipv6"), c.frames);
    EXPECT_EQ(s.at("dropped"), c.dropped);
  }
}

// Recorded QUIC on UDP 443 under a first start's settings: every datagram passes, among them
// the Google QUIC packets (public header, no version) of connections recorded after their
// start in quic.pcap and http_ipv6.pcap, which carry no Initial and no long header.
TEST(RealCaptureReplay, RecordedQuicPassesWhole) {
  for (const char* capture :
       {"pcap/ndpi/quic.pcap", "pcap/ndpi/quic-27.pcap", "pcap/ndpi/quic-29.pcap",
        "pcap/ndpi/quic-mvfst-22.pcap", "pcap/ndpi/quic_0RTT.pcap",
        "pcap/ndpi/quic_frags_different_dcid.pcapng", "pcap/ndpi/quic_q50.pcap",
        "pcap/ndpi/quic_t51.pcap", "pcap/ndpi/youtube_quic.pcap", "pcap/ndpi/quic-v2.pcapng",
        "pcap/ndpi/http_ipv6.pcap"}) {
    SCOPED_TRACE(capture);
    test::TempDir dir;
    int status = -1;
    const auto s = Replay(dir.str(), TestDataPath(capture), &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(s.at("dropped"), 0);
    EXPECT_EQ(s.at("passed"), s.at("frames"));
  }
}

TEST(RealCaptureReplay, BadInputEndsWithStatus2AndLeavesTheWorkspaceAlone) {
  test::TempDir dir;
  int status = -1;
  EXPECT_TRUE(Replay(dir.str(), dir.str() + "/missing.pcap", &status).empty());
  EXPECT_EQ(status, 2);
  // A damaged capture: a real file cut in the middle of a record.
  const std::string whole = test::ReadFileBytes(TestDataPath("pcap/ndpi/edonkey.pcap"));
  const std::string cut = dir.str() + "/cut.pcap";
  std::FILE* f = std::fopen(cut.c_str(), "wb");
  std::fwrite(whole.data(), 1, whole.size() - 30, f);
  std::fclose(f);
  EXPECT_TRUE(Replay(dir.str() + "/ws", cut, &status).empty());
  EXPECT_EQ(status, 2);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ws"));  // checked before anything is made
  EXPECT_TRUE(Replay(dir.str(), "--strength 101 " + cut, &status).empty());
  EXPECT_EQ(status, 2);

  // A file where the workspace or its temp folder should be: refused, the file kept as it was.
  const std::string good = TestDataPath("pcap/ndpi/edonkey.pcap");
  std::filesystem::create_directories(dir.path() / "ws2");
  const struct {
    std::string workspace;
    std::string file;
  } cases[] = {{dir.str() + "/plain", dir.str() + "/plain"},
               {dir.str() + "/ws2", dir.str() + "/ws2/temp"}};
  for (const auto& [workspace, file] : cases) {
    SCOPED_TRACE(file);
    std::FILE* g = std::fopen(file.c_str(), "wb");
    std::fputs("kept", g);
    std::fclose(g);
    EXPECT_TRUE(Replay(workspace, good, &status).empty());
    EXPECT_EQ(status, 2);
    EXPECT_EQ(test::ReadFileBytes(file), "kept");
  }
}

// In-process: which flows of an HTTP capture went through body capture.
class RealCaptureBodies : public test::EngineTest {
 protected:
  struct Seen {
    int captures = 0;     // flows that started a capture
    int completions = 0;  // captures that completed by length
    uint32_t decodedWords = 0;
  };
  Seen Run(const std::string& capture) {
    const PcapFile file = ReadPcap(TestDataPath(capture));
    EXPECT_TRUE(file.ok()) << file.error;
    test::FrameFeeder feeder;
    Seen seen;
    std::map<int, int32_t> capturing;  // flow number -> bodyExpected
    for (const PcapFrame& f : file.frames) {
      feeder.Handle(f.bytes, f.seconds);
      for (int n = 0; n < FlowsInUse(); ++n) {
        const FlowRecord* flow = FlowAt(n);
        const bool was = capturing.count(n) != 0;
        if (BodyFlows()[flow].bodyExpected != 0 && !was) {
          ++seen.captures;
          capturing[n] = BodyFlows()[flow].bodyExpected;
        } else if (BodyFlows()[flow].bodyExpected == 0 && was) {
          ++seen.completions;
          capturing.erase(n);
        }
        if (BodyFlows()[flow].bodyExpected != 0) {
          seen.decodedWords = std::max(seen.decodedWords, flow->scan.wordsScanned);
        }
      }
    }
    EXPECT_EQ(feeder.source.UnexpectedVerdicts(), 0);
    return seen;
  }
};

TEST_F(RealCaptureBodies, GzipAndChunkedHtmlResponsesGoThroughBodyCapture) {
  Configure(0, 1, 1, 2);  // nothing is blocked on content: every body is followed to its end
  const struct {
    const char* capture;
    int captures;
    int completions;
  } cases[] = {
      {"pcap/pcap2har/http-chunked-gzip.pcap", 1, 0},  // chunked: never completes by length
      {"pcap/zeek/100-continue.pcap", 1, 0},
      {"pcap/chrissanders-packets/http_google.pcapng", 1, 1},
      {"pcap/chrissanders-packets/http_espn.pcapng", 1, 1},  // the page; the rest is CSS/JS
      {"pcap/ndpi/http_asymmetric.pcapng", 1, 1},
      // gzip bodies that are not HTML on connections that carried no HTML: not captured.
      {"pcap/zeek/pipelined-requests.pcap", 0, 0},  // CSS and JS
      {"pcap/zeek/get-gzip.pcap", 0, 0},            // JSON
      {"pcap/zeek/tracker.pcap", 0, 0},             // tracker answer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capture);
    ResetFlowTable();
    const Seen seen = Run(c.capture);
    EXPECT_EQ(seen.captures, c.captures);
    EXPECT_EQ(seen.completions, c.completions);
    // The decoded page was scanned, not just its header.
    if (c.captures > 0) {
      EXPECT_GT(seen.decodedWords, 100u);
    }
  }
}

// Real IPv6 captures through the frame handling: the unauthenticated rule decides every IPv6
// frame (the users are IPv4 addresses), and under the Filter rule every TCP conversation that
// carries payload, and every UDP conversation with port 443, gets one flow keyed on its
// 16-byte addresses.
class RealIpv6Captures : public test::EngineTest {
 protected:
  struct Outcome {
    int ipv6Frames = 0;
    int ipv6Dropped = 0;
  };
  Outcome Run(const std::string& capture) {
    const PcapFile file = ReadPcap(TestDataPath(capture));
    EXPECT_TRUE(file.ok()) << file.error;
    test::FrameFeeder feeder;
    Outcome outcome;
    for (const PcapFrame& f : file.frames) {
      const bool ipv6 =
          FrameEtherType(f.bytes.data(), static_cast<int>(f.bytes.size())) == kEtherTypeIpv6;
      const int handled = feeder.Handle(f.bytes, f.seconds);
      outcome.ipv6Frames += ipv6;
      outcome.ipv6Dropped += ipv6 && handled == kPacketHandledDropped;
    }
    return outcome;
  }
  // Text of the flow's two ends, "[a]:port [b]:port", from its key parts.
  static std::string Ends(const FlowRecord& flow) {
    char a[kAddressTextCapacity], b[kAddressTextCapacity];
    FormatAddress(flow.addressA, flow.addressLength, a, sizeof a);
    FormatAddress(flow.addressB, flow.addressLength, b, sizeof b);
    return "[" + std::string(a) + "]:" + std::to_string(ReadBigEndian16(flow.portA)) + " [" + b +
           "]:" + std::to_string(ReadBigEndian16(flow.portB));
  }
  // The IPv6 conversations whose records were released before the end of a capture (expiry
  // runs on the capture's clock).
  static std::vector<std::string>& Released() {
    static std::vector<std::string> released;
    return released;
  }
  static void NoteRelease(FlowRecord* flow) noexcept {
    if (flow->addressLength == 16) Released().push_back(Ends(*flow));
  }
  static void NoteReset() noexcept {}
};

TEST_F(RealIpv6Captures, ConversationsAreFoundAndTheUnauthenticatedRuleDecides) {
  const struct {
    const char* capture;
    int ipv6Frames;
    int quicDropped;  // client datagrams to UDP 443 with a long header but no readable
                      // Initial (Filter rule)
    std::vector<std::string> conversations;  // TCP with payload, UDP with port 443
  } cases[] = {
      // UDP 55145 was recorded after its Initial: its two client datagrams are Google QUIC
      // packets of an open connection (public header 0x0c, no version), which pass.
      {"pcap/ndpi/http_ipv6.pcap",
       193,
       0,
       {"[2a00:d40:1:3:7aac:c0ff:fea7:d4c]:37486 [2a03:b0c0:3:d0::70:1001]:443",
        "[2a00:d40:1:3:7aac:c0ff:fea7:d4c]:37488 [2a03:b0c0:3:d0::70:1001]:443",
        "[2a00:d40:1:3:7aac:c0ff:fea7:d4c]:37494 [2a03:b0c0:3:d0::70:1001]:443",
        "[2a00:d40:1:3:7aac:c0ff:fea7:d4c]:37506 [2a03:b0c0:3:d0::70:1001]:443",
        "[2a00:d40:1:3:7aac:c0ff:fea7:d4c]:41776 [2a00:1450:4001:803::1017]:443",
        "[2a00:d40:1:3:7aac:c0ff:fea7:d4c]:45931 [2a00:1450:4001:803::1017]:443",
        "[2a00:d40:1:3:7aac:c0ff:fea7:d4c]:53132 [2a02:26f0:ad:197::236]:443",
        "[2a00:d40:1:3:7aac:c0ff:fea7:d4c]:53134 [2a02:26f0:ad:197::236]:443",
        "[2a00:d40:1:3:7aac:c0ff:fea7:d4c]:55145 [2a00:1450:400b:c02::5f]:443"}},
      {"pcap/ndpi/sites.pcapng",
       41,
       0,
       {"[2001:b07:a3d:c112:9a00:ba78:86b1:e177]:48594 [2001:67c:4e8:f004::9]:443",
        "[2001:b07:a3d:c112:9a00:ba78:86b1:e177]:48616 [2001:67c:4e8:f004::9]:443",
        "[2001:b07:a3d:c112:9a00:ba78:86b1:e177]:48624 [2001:67c:4e8:f004::9]:443",
        "[2001:b07:a3d:c112:c044:a6d4:80d:5d55]:39970 [2600:9000:25ea:1200:1:12d8:5a00:93a1]:443",
        "[2001:b07:a3d:c112:6ea5:ab52:9230:ba5]:35968 [2a04:4e42:c00::347]:443",
        "[2001:b07:a3d:c112:6ea5:ab52:9230:ba5]:41590 [2a03:2880:f208:c4:face:b00c:0:43fe]:443"}},
  };
  ASSERT_EQ(AddFlowReleaseHook(NoteRelease, NoteReset), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capture);
    for (const int rule : {0, 1, 2}) {
      SCOPED_TRACE(rule);
      ResetFlowTable();
      Released().clear();
      Configure(50, 1, 1, rule);
      const Outcome outcome = Run(c.capture);
      EXPECT_EQ(outcome.ipv6Frames, c.ipv6Frames);
      EXPECT_EQ(outcome.ipv6Dropped, rule == 1 ? c.ipv6Frames : rule == 2 ? c.quicDropped : 0);
      std::vector<std::string> found = Released();
      for (int32_t n = Users().unauthenticated.flowHead; n >= 0; n = FlowAt(n)->next) {
        if (FlowAt(n)->addressLength == 16) found.push_back(Ends(*FlowAt(n)));
      }
      std::sort(found.begin(), found.end());
      found.erase(std::unique(found.begin(), found.end()), found.end());
      std::vector<std::string> expected = rule == 2 ? c.conversations : std::vector<std::string>{};
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(found, expected);
    }
  }
  EXPECT_EQ(RemoveFlowReleaseHook(NoteRelease), 1);
  // These captures carry plain HTTP over IPv4 only; over IPv6 they carry TLS and QUIC, whose
  // server names are logged with the client's IPv6 address in its text form.
  int ipv6Rows = 0;
  for (const test::UrlRow& row : UrlRows()) {
    SCOPED_TRACE(row.url);
    if (row.address.find(':') == std::string::npos) continue;
    ++ipv6Rows;
    EXPECT_EQ(row.url.rfind("https://", 0), 0u);
    EXPECT_TRUE(row.address.rfind("2a00:d40:1:3:", 0) == 0 ||
                row.address.rfind("2001:b07:", 0) == 0)
        << row.address;
  }
  EXPECT_GT(ipv6Rows, 0);
}

}  // namespace
}  // namespace qm
