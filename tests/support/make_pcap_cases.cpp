// make_pcap_cases.cpp: writes the input.pcap of each made-up capture case in tests/pcap/.
// usage: make_pcap_cases TESTS_PCAP_DIR   (then QM_UPDATE_EXPECTED=1 capture_tests to review)
#include <cstdio>
#include <string>
#include <vector>

#include "tests/common/packet_builder.h"

namespace {

using qm::test::Chunked;
using qm::test::Endpoint;
using qm::test::EthernetFrame;
using qm::test::Gzip;
using qm::test::QuietText;
using qm::test::TcpPacket;
using qm::test::TimedFrame;

// Writes five made-up capture files, each into its own folder under the given directory. A Case
// gathers timed Ethernet frames: Add wraps a TCP segment over IPv4, and Add6 wraps one over IPv6
// behind a chain of extension headers. Each frame's time is kStart plus an offset in seconds.
// Frames are written in the order added, so adding segments out of order sends them out of order.
// Each sequence number is set by hand as the start of its bytes in the stream.
constexpr int64_t kStart = 1700000000;
const Endpoint kClient{{192, 168, 7, 20}, 50123};
const Endpoint kServer{{203, 0, 113, 80}, 80};

// The trigger words follow the QuietText filler in each page, so the verdict rests on content well
// inside the body.
const std::string kAdult = "<p>porn fucking sexy nude hardcore porn</p></body></html>";

struct Case {
  std::vector<TimedFrame> frames;
  void Add(int64_t at, const Endpoint& from, const Endpoint& to, uint32_t seq,
           const std::string& payload) {
    frames.push_back({kStart + at, EthernetFrame(TcpPacket(from, to, seq, payload))});
  }
  // A TCP segment over IPv6 behind the extension headers `chain` (types 0, 43, 44, 60 in
  // order; a fragment header is a first fragment).
  void Add6(int64_t at, const std::string& from, uint16_t fromPort, const std::string& to,
            uint16_t toPort, uint32_t seq, const std::string& payload,
            const std::vector<uint8_t>& chain = {}) {
    // Each chain entry becomes a header whose next-header value names the entry after it, and the
    // last names 6, TCP. For example, chain {0, 60} gives header 0 pointing to 60 and header 60
    // pointing to 6.
    std::vector<uint8_t> body;
    for (size_t i = 0; i < chain.size(); ++i) {
      const uint8_t next = i + 1 < chain.size() ? chain[i + 1] : 6;
      const std::vector<uint8_t> e =
          chain[i] == 44 ? qm::test::Ipv6Extension(next, 0, 0) : qm::test::Ipv6Extension(next, 1);
      body.insert(body.end(), e.begin(), e.end());
    }
    const std::vector<uint8_t> tcp = qm::test::TcpSegment(fromPort, toPort, seq, payload);
    body.insert(body.end(), tcp.begin(), tcp.end());
    // The IPv6 header names the first chain entry, or TCP directly when the chain is empty.
    const uint8_t first = chain.empty() ? 6 : chain[0];
    // 0x86DD is the IPv6 EtherType.
    frames.push_back(
        {kStart + at, EthernetFrame(qm::test::Ipv6Packet(from, to, first, body), 0x86DD)});
  }
};

// Extra header lines must each end in CRLF themselves. The bare CRLF appended after them ends the
// headers.
std::string Get(const std::string& host, const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

void Write(const std::string& dir, const std::string& name, const Case& c) {
  qm::test::WritePcap(dir + "/" + name + "/input.pcap", c.frames);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_pcap_cases TESTS_PCAP_DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  {  // gzip page whose segments arrive out of order; the decoded page is blocked.
    Case c;
    const std::string gz = Gzip(QuietText(5000, 7) + kAdult);
    const std::string stream =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: "
        "gzip\r\nContent-Length: " +
        std::to_string(gz.size()) + "\r\n\r\n" + gz;
    const std::string request = Get("www.example.com", "/gallery");
    // The page is cut at a third and at two thirds, and the last third is added before the middle
    // one. Each piece's sequence number is 9000 plus its offset, so a 3000-byte stream would send
    // 9000, then 11000, then 10000.
    const size_t a = stream.size() / 3, b = stream.size() * 2 / 3;
    c.Add(0, kClient, kServer, 1000, request);
    c.Add(1, kServer, kClient, 9000, stream.substr(0, a));
    c.Add(1, kServer, kClient, 9000 + b, stream.substr(b));
    c.Add(1, kServer, kClient, 9000 + a, stream.substr(a, b - a));
    // Adding each side's byte count to its starting number makes the next request and answer
    // continue the same connection.
    c.Add(2, kClient, kServer, 1000 + request.size(), Get("www.example.com", "/next"));
    c.Add(3, kServer, kClient, 9000 + stream.size(), "HTTP/1.1 200 OK\r\n\r\nmore");
    Write(dir, "gzip_out_of_order_block", c);
  }
  {  // a block-listed host: the request, the answer and the rest are dropped.
    Case c;
    const std::string request = Get("blocked.example", "/");
    c.Add(0, kClient, kServer, 1, request);
    c.Add(0, kServer, kClient, 500, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\nhello");
    c.Add(1, kClient, kServer, 1 + request.size(), Get("blocked.example", "/again"));
    // The same client address on another port is a separate connection, here to a host not on the
    // list.
    const Endpoint other{{192, 168, 7, 20}, 50200};
    c.Add(2, other, kServer, 1, Get("www.example.com", "/fine"));
    Write(dir, "block_listed_host", c);
  }
  {  // a chunked page blocked on its content; a page naming it as Referer within the hour is
     // blocked, the same Referer an hour later is not.
    Case c;
    const std::string body = Chunked(QuietText(800, 7) + kAdult, 300);
    c.Add(0, kClient, kServer, 1, Get("www.example.com", "/bad"));
    c.Add(0, kServer, kClient, 100,
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
          "Transfer-Encoding: chunked\r\n\r\n" +
              body);
    const std::string referer = "Referer: http://www.example.com/bad\r\n";
    const Endpoint soon{{192, 168, 7, 20}, 50300};
    // At 1800 s the Referer comes half an hour after the blocked page at 0. At 3601 s it comes one
    // second past the hour.
    c.Add(1800, soon, kServer, 1, Get("www.example.com", "/linked", referer));
    const Endpoint late{{192, 168, 7, 20}, 50301};
    c.Add(3601, late, kServer, 1, Get("www.example.com", "/linked", referer));
    Write(dir, "referer_within_the_hour", c);
  }
  {  // peer-to-peer handshakes of two families.
    Case c;
    const Endpoint peerA{{192, 168, 7, 20}, 51413};
    const Endpoint peerB{{198, 51, 100, 7}, 6881};
    // Both sides send the same protocol string, padded with 48 filler bytes that differ by side.
    c.Add(0, peerA, peerB, 1, std::string("\x13") + "BitTorrent protocol" + std::string(48, 'h'));
    c.Add(0, peerB, peerA, 1, std::string("\x13") + "BitTorrent protocol" + std::string(48, 'p'));
    const Endpoint nodeA{{192, 168, 7, 20}, 40001};
    const Endpoint nodeB{{198, 51, 100, 9}, 6346};
    c.Add(1, nodeA, nodeB, 1, "GNUTELLA CONNECT/0.6\r\nUser-Agent: test\r\n\r\n");
    c.Add(1, nodeB, nodeA, 1, "GNUTELLA/0.6 200 OK\r\n\r\n");
    const Endpoint nodeC{{192, 168, 7, 20}, 40002};
    // A third connection sends the connect text with no CRLF or blank line after it.
    c.Add(2, nodeC, nodeB, 1, "GNUTELLA CONNECT/0.6 without its line end");
    Write(dir, "p2p_handshakes", c);
  }
  {  // IPv6 behind extension headers, and the same host over IPv4: the same verdicts.
    Case c;
    const std::string client = "2001:db8:7::20", server = "2001:db8:113::80";
    const std::string request = Get("blocked.example", "/");
    // In IPv6 numbering, 0 is hop-by-hop options, 43 routing, 44 fragment and 60 destination
    // options. The later requests use 43, then 44, then all but the fragment header.
    c.Add6(0, client, 50123, server, 80, 1, request, {0, 60});
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\nhi";
    c.Add6(0, server, 80, client, 50123, 500, answer);
    c.Add6(1, client, 50123, server, 80, 1 + request.size(), Get("blocked.example", "/again"),
           {43});
    c.Add6(2, client, 50200, server, 80, 1, Get("www.example.com", "/fine"), {44});
    const Endpoint v4client{{192, 168, 7, 20}, 50300};
    // The same request and answer are sent again over IPv4, from a port of their own.
    c.Add(3, v4client, kServer, 1, request);
    c.Add(3, kServer, v4client, 500, answer);
    c.Add6(4, client, 50400, server, 80, 1, Get("www.example.com", "/v6"), {0, 43, 60});
    Write(dir, "ipv6_extension_headers", c);
  }
  return 0;
}
