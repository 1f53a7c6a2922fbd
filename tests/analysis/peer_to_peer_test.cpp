// peer_to_peer_test.cpp: the signatures on hand-made segments, the segment's bounds, and the
// match counts on real captures.
#include "engine/proto/p2p/peer_to_peer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "capture_file/pcap_reader.h"
#include "tests/common/test_workspace.h"

namespace qm {
namespace {

// An IPv4 packet (20-byte header) carrying a TCP segment (20-byte header) with `payload`.
// `padding` is appended after the segment without counting in the total length; `cut` drops
// that many bytes from the end of the captured packet. The vector holds exactly the captured
// bytes, so a read past them is caught by the address sanitizer.
std::vector<uint8_t> TcpPacket(const std::string& payload, bool toServer = true,
                               const std::string& padding = "", size_t cut = 0) {
  std::vector<uint8_t> ip(40, 0);
  const size_t total = 40 + payload.size();
  ip[0] = 0x45;
  ip[2] = static_cast<uint8_t>(total >> 8);
  ip[3] = static_cast<uint8_t>(total);
  ip[8] = 64;
  ip[9] = kProtocolTcp;
  const uint8_t client[] = {192, 168, 1, 10}, server[] = {203, 0, 113, 7};
  std::memcpy(&ip[12], toServer ? client : server, 4);
  std::memcpy(&ip[16], toServer ? server : client, 4);
  const uint8_t clientPort[] = {0xC3, 0x51}, serverPort[] = {0x1A, 0xE1};  // 50001, 6881
  std::memcpy(&ip[20], toServer ? clientPort : serverPort, 2);
  std::memcpy(&ip[22], toServer ? serverPort : clientPort, 2);
  ip[32] = 0x50;  // data offset 5 words
  ip[33] = 0x18;  // PSH ACK
  ip.insert(ip.end(), payload.begin(), payload.end());
  ip.insert(ip.end(), padding.begin(), padding.end());
  ip.resize(ip.size() - cut);
  return ip;
}

int Detect(const std::vector<uint8_t>& ip) {
  PacketView view;
  DecodePacket(ip.data(), static_cast<int>(ip.size()), &view);
  return DetectPeerToPeer(view);
}

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (const int v : values) s.push_back(static_cast<char>(v));
  return s;
}

std::string BitTorrentHandshake() {
  return "\x13"
         "BitTorrent protocol" +
         std::string(8, '\0') + std::string(20, 'h') + "-TR2940-abcdefghijkl";
}

// eDonkey hello: 0xE3, 32-bit little-endian length of what follows the five-byte head, opcode
// 0x01, then the hello's body.
std::string EdonkeyHello() {
  const std::string body = Bytes({0x10, 0x5E, 0xE3, 0xF0, 0x13, 0xFC, 0x0E, 0x9D, 0xC9, 0x00});
  return Bytes({0xE3, static_cast<int>(body.size()) + 1, 0, 0, 0, 0x01}) + body;
}

TEST(PeerToPeerTest, EachSignatureAndItsNearMissInBothDirections) {
  const struct {
    const char* name;
    std::string payload;
    int signature;  // 0: no match
  } cases[] = {
      // 1: eDonkey-style framed message, by its first byte.
      {"packed frame", Bytes({0xD4, 1, 0, 0, 0, 0x15}), 1},
      {"packed frame, length off by one", Bytes({0xD4, 2, 0, 0, 0, 0x15}), 0},
      {"extended frame", Bytes({0xC5, 1, 0, 0, 0, 0x01}), 1},
      {"extended frame, opcode outside the list", Bytes({0xC5, 1, 0, 0, 0, 0xA8}), 0},
      {"eDonkey hello in one segment", EdonkeyHello(), 1},
      {"eDonkey message followed by another", Bytes({0xE3, 1, 0, 0, 0, 0xFF, 0xC5, 7, 7}), 1},
      {"eDonkey message followed by other bytes", Bytes({0xE3, 1, 0, 0, 0, 0xFF, 0x00, 7, 7}), 0},
      {"eDonkey hello continued later", Bytes({0xE3, 0xFF, 0, 0, 0, 0x01, 1, 2, 3, 4}), 1},
      {"eDonkey long frame, high length bytes set", Bytes({0xE3, 0xFF, 0, 1, 0, 0x01, 1, 2}), 0},
      {"eDonkey head without its opcode", Bytes({0xE3, 0, 0, 0, 0}), 0},
      {"eDonkey first bytes only", Bytes({0xE3, 5}), 0},
      // 2: hash request.
      {"hash request", "GET /.hash=a1b2c3 HTTP/1.1\r\n", 2},
      {"hash request without CR LF", "GET /.hash=a1b2c3 HTTP/1.1", 0},
      // 3: eDonkey-style marker.
      {"eDonkey marker", Bytes({0xE3, 0x00, 0x10, 0, 0, 0x47, 9}), 3},
      {"eDonkey marker, other opcode", Bytes({0xE3, 0x00, 0x10, 0, 0, 0x48, 9}), 0},
      // 4, 5: Direct Connect.
      {"$Send|", "$Send|4096", 4},
      {"$Send without the bar", "$Send 4096", 0},
      {"$Lock", "$Lock EXTENDEDPROTOCOLABCABCABCABC Pk=DCPLUSPLUS0.674|", 5},
      {"$Lock without the final bar", "$Lock EXTENDEDPROTOCOLABCABCABCABC Pk=DCPLUSPLUS0.674", 0},
      {"$MyNick", "$MyNick bob|", 5},
      {"$Hello without its space", "$Hello|", 0},
      // 6: Gnutella-style download; an ordinary web request for /get/... matches too.
      {"GET /get/", "GET /get/24/song.mp3 HTTP/1.0\r\nRange: bytes=0-\r\n\r\n", 6},
      {"GET /uri-res/",
       "GET /uri-res/N2R?urn:sha1:PLSTHIPQGSSZTS5FJUPAKUZWUGYQYPFB HTTP/1.1\r\n\r\n", 6},
      {"web request for /get/", "GET /get/started HTTP/1.1\r\nHost: example.org\r\n\r\n", 6},
      {"GET /get/ cut before its CR LF", "GET /get/24/Some Long File Nam", 0},
      // 7: Gnutella handshake.
      {"GNUTELLA CONNECT/0.6", "GNUTELLA CONNECT/0.6\r\n", 7},
      {"GNUTELLA CONNECT/0.6 without CR LF", "GNUTELLA CONNECT/0.6", 0},
      {"GNUTELLA/0.6 answer", "GNUTELLA/0.6 200 OK\r\nUser-Agent: gtk-gnutella\r\n\r\n", 7},
      // 8: Kazaa-style transfer; the username line must end before the last 2 bytes + 20.
      {"GIVE", "GIVE 12:0123456789abcdef/file\r\n", 8},
      {"X-Kazaa-Username", "GET /files/1 HTTP/1.1\r\nX-Kazaa-Username: bob\r\n\r\n", 8},
      {"X-Kazaa-Username, shortest value", "GET /x HTTP/1.0\r\nX-Kazaa-Username: a\r\n", 8},
      {"X-Kazaa-Username, empty value", "GET /x HTTP/1.0\r\nX-Kazaa-Username: \r\n", 0},
      {"X-Kazaa-Username before offset 8", "GET /\r\nX-Kazaa-Username: bob\r\n", 0},
      {"x-kazaa-username in lower case", "GET /files/1 HTTP/1.1\r\nx-kazaa-username: bob\r\n\r\n",
       0},
      // 9: BitTorrent handshake.
      {"BitTorrent handshake", BitTorrentHandshake(), 9},
      {"BitTorrent handshake, first 20 bytes", BitTorrentHandshake().substr(0, 20), 9},
      {"BitTorrent handshake cut at 19 bytes", BitTorrentHandshake().substr(0, 19), 0},
      {"BitTorrent name misspelt",
       "\x13"
       "BitTorrent protocoX",
       0},
      // 10: ajprot.
      {"ajprot", "ajprot\r\n", 10},
      {"ajprot with a bare LF", "ajprot\n", 0},
      // 11: length-prefixed binary handshake.
      {"length of the rest, then a code", Bytes({8, 0, 0, 0, 1, 0, 0, 0, 5, 6, 7, 8}), 11},
      {"length of the rest, code zero", Bytes({8, 0, 0, 0, 0, 0, 0, 0, 5, 6, 7, 8}), 0},
      {"eight zero bytes", std::string(8, '\0'), 11},
      {"seven zero bytes", std::string(7, '\0'), 0},
      {"code 1 with a name", Bytes({1, 2, 0, 0, 0, 9, 5, 1, 0}), 11},
      {"code 1 with a name, one byte short", Bytes({1, 2, 0, 0, 0, 9, 5, 1}), 0},
      // 12: SEND/GET command.
      {"SEND", "SEND", 12},
      {"GET", "GET", 12},
      {"GET with a quoted name", "GET bob \"a b.mp3\" 0", 12},
      {"HTTP GET with a quoted header value", "GET /a HTTP/1.1\r\nIf-Match: \"x1\" \r\n", 12},
      {"GET with a quote ending the payload", "GET bob \"a b.mp3\"", 0},
      {"SENDER", "SENDER", 0},
      // 13: Ares.
      {"binary hello", Bytes({0x03, 0x00, 0x5A, 0x04, 0x03, 0x05}), 13},
      {"binary hello and one more byte", Bytes({0x03, 0x00, 0x5A, 0x04, 0x03, 0x05, 0}), 0},
      {"PUSH SHA1:", "PUSH SHA1:" + std::string(48, 'A') + "\n\n", 13},
      {"PUSH SHA1: one byte short", "PUSH SHA1:" + std::string(47, 'A') + "\n\n", 0},
      // Ordinary traffic.
      {"HTTP request", "GET /index.html HTTP/1.1\r\nHost: example.org\r\n\r\n", 0},
      {"HTTP answer", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0},
      {"TLS client hello head", Bytes({0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xFC}), 0},
      {"SSH banner", "SSH-2.0-OpenSSH_9.2\r\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Detect(TcpPacket(c.payload, true)), c.signature);
    EXPECT_EQ(Detect(TcpPacket(c.payload, false)), c.signature);
  }
}

TEST(PeerToPeerTest, SegmentEndsAtTotalLengthAndAtTheCapturedBytes) {
  // Ethernet padding after the total length that would complete a signature is not payload.
  EXPECT_EQ(Detect(TcpPacket("GNUTELLA CONNECT/0.6", true, "\r\n")), 0);
  EXPECT_EQ(Detect(TcpPacket("ajprot", true, "\r\n\0\0\0\0")), 0);
  EXPECT_EQ(Detect(TcpPacket(Bytes({0x03, 0x00, 0x5A}), true, Bytes({0x04, 0x03, 0x05}))), 0);
  // A bare ACK padded to the Ethernet minimum has no payload here, whatever the padding holds.
  EXPECT_EQ(Detect(TcpPacket("", true, Bytes({0x03, 0x00, 0x5A, 0x04, 0x03, 0x05}))), 0);
  EXPECT_EQ(Detect(TcpPacket("GNUTELLA CONNECT/0.6\r\n", true, "xyz")), 7);

  // A total length beyond the captured bytes: the test sees only what was captured.
  EXPECT_EQ(Detect(TcpPacket("GNUTELLA CONNECT/0.6\r\n", true, "", 1)), 0);
  EXPECT_EQ(Detect(TcpPacket(BitTorrentHandshake(), true, "", 49)), 0);
  EXPECT_EQ(Detect(TcpPacket(BitTorrentHandshake(), true, "", 48)), 9);
  EXPECT_EQ(Detect(TcpPacket(Bytes({0xE3, 0x40, 0, 0, 0, 0x47}), true, "", 6)), 0);

  // A total length shorter than the headers leaves no payload.
  std::vector<uint8_t> shortTotal = TcpPacket("GNUTELLA CONNECT/0.6\r\n");
  shortTotal[2] = 0;
  shortTotal[3] = 30;
  EXPECT_EQ(Detect(shortTotal), 0);

  // Not a readable TCP packet: nothing to test.
  std::vector<uint8_t> udp = TcpPacket(BitTorrentHandshake());
  udp[9] = 17;
  EXPECT_EQ(Detect(udp), 0);
  EXPECT_EQ(DetectPeerToPeer(PacketView{}), 0);
}

TEST(PeerToPeerTest, SignaturesHaveNames) {
  EXPECT_STREQ(PeerToPeerSignatureName(9), "BitTorrent handshake");
  EXPECT_STREQ(PeerToPeerSignatureName(0), "");
  EXPECT_STREQ(PeerToPeerSignatureName(kPeerToPeerSignatureCount + 1), "");
}

// Over a real capture: the number of TCP packets with payload (within the total length), and
// how many matched each signature, as "signature:count" in signature order.
struct CaptureCount {
  int payloadPackets = 0;
  std::string matches;
};

CaptureCount CountMatches(const std::string& relative) {
  const PcapFile file = ReadPcap(test::TestDataPath(relative));
  EXPECT_TRUE(file.ok()) << file.error;
  CaptureCount count;
  std::map<int, int> bySignature;
  for (const PcapFrame& frame : file.frames) {
    const int length = static_cast<int>(frame.bytes.size());
    if (FrameEtherType(frame.bytes.data(), length) != kEtherTypeIpv4) continue;
    PacketView view;
    if (DecodePacket(frame.bytes.data() + kEthernetHeaderLength, length - kEthernetHeaderLength,
                     &view) != kDecodeOk ||
        !view.tcp) {
      continue;
    }
    if (std::min<int>(view.totalLength, view.capturedLength) <= view.headerTotal) continue;
    ++count.payloadPackets;
    if (const int signature = DetectPeerToPeer(view); signature != 0) ++bySignature[signature];
  }
  for (const auto& [signature, matches] : bySignature) {
    if (!count.matches.empty()) count.matches += " ";
    count.matches += std::to_string(signature) + ":" + std::to_string(matches);
  }
  return count;
}

TEST(PeerToPeerTest, RealCaptures) {
  const struct {
    const char* file;
    int payloadPackets;
    const char* matches;
  } cases[] = {
      // Every packet is a BitTorrent connection's; 41 carry the handshake.
      {"pcap/ndpi/bittorrent.pcap", 299, "9:41"},
      {"pcap/ndpi-pr/bittorrent_transmission.pcapng", 472, "9:12"},
      // All eight payloads are 0xE3 frames.
      {"pcap/ndpi/edonkey.pcap", 8, "1:8"},
      // Nine 0xE3/0xC5 payloads; one is 0xC5 with opcode 0xA8, outside the extended list.
      {"pcap/ndpi-pr/edonkey.pcapng", 9, "1:8"},
      // 52 CONNECT and 60 answers, 2 GET /uri-res/.
      {"pcap/ndpi/gnutella.pcap", 787, "6:2 7:112"},
      // Five GET /get/ requests, but one is split: its first segment ends mid-line.
      {"pcap/chrissanders-packets/gnutella.pcap", 23, "6:4"},
      // Negatives.
      {"pcap/ndpi/443-curl.pcap", 61, ""},
      {"pcap/ndpi/ssh.pcap", 176, ""},
      {"pcap/zeek/ssh-on-port-80.pcap", 36, ""},
      {"pcap/ndpi/tls_port_80.pcapng", 2, ""},
      {"pcap/ndpi/tls_torrent.pcapng", 5, ""},
      {"pcap/pcap2har/http-chunked-gzip.pcap", 11, ""},
      {"pcap/zeek/100-continue.pcap", 46, ""},
      {"pcap/zeek/bro.org.pcap", 467, ""},
      {"pcap/zeek/pipelined-requests.pcap", 36, ""},
      {"pcap/zeek/get-gzip.pcap", 3, ""},
      {"pcap/zeek/missing-zlib-header.pcap", 12, ""},
      {"pcap/zeek/tracker.pcap", 2, ""},
      {"pcap/chrissanders-packets/http_espn.pcapng", 502, ""},
      {"pcap/chrissanders-packets/http_google.pcapng", 6, ""},
      {"pcap/ndpi/http-lines-split.pcap", 5, ""},
      {"pcap/ndpi/http_ua_splitted_in_two_pkts.pcapng", 111, ""},
      {"pcap/ndpi/http_asymmetric.pcapng", 10, ""},
      {"pcap/ndpi/bt-http.pcapng", 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const CaptureCount count = CountMatches(c.file);
    EXPECT_EQ(count.payloadPackets, c.payloadPackets);
    EXPECT_EQ(count.matches, c.matches);
  }
}

}  // namespace
}  // namespace qm
