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

constexpr int64_t kStart = 1700000000;
const Endpoint kClient{{192, 168, 7, 20}, 50123};
const Endpoint kServer{{203, 0, 113, 80}, 80};

const std::string kAdult = "<p>porn fucking sexy nude hardcore porn</p></body></html>";

struct Case {
  std::vector<TimedFrame> frames;
  void Add(int64_t at, const Endpoint& from, const Endpoint& to, uint32_t seq,
           const std::string& payload) {
    frames.push_back({kStart + at, EthernetFrame(TcpPacket(from, to, seq, payload))});
  }
};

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
    const std::string stream = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: "
                               "gzip\r\nContent-Length: " + std::to_string(gz.size()) +
                               "\r\n\r\n" + gz;
    const std::string request = Get("www.example.com", "/gallery");
    const size_t a = stream.size() / 3, b = stream.size() * 2 / 3;
    c.Add(0, kClient, kServer, 1000, request);
    c.Add(1, kServer, kClient, 9000, stream.substr(0, a));
    c.Add(1, kServer, kClient, 9000 + b, stream.substr(b));
    c.Add(1, kServer, kClient, 9000 + a, stream.substr(a, b - a));
    c.Add(2, kClient, kServer, 1000 + request.size(), Get("www.example.com", "/next"));
    c.Add(3, kServer, kClient, 9000 + stream.size(), "HTTP/1.1 200 OK\r\n\r\nmore");
    Write(dir, "gzip_out_of_order_block", c);
  }
  {  // a block-listed host: the request passes, the answer and the rest are dropped.
    Case c;
    const std::string request = Get("blocked.example", "/");
    c.Add(0, kClient, kServer, 1, request);
    c.Add(0, kServer, kClient, 500, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\nhello");
    c.Add(1, kClient, kServer, 1 + request.size(), Get("blocked.example", "/again"));
    const Endpoint other{{192, 168, 7, 20}, 50200};
    c.Add(2, other, kServer, 1, Get("www.example.com", "/fine"));
    Write(dir, "block_listed_host", c);
  }
  {  // a chunked page blocked on its content; a page naming it as Referer within the hour is
     // blocked, the same Referer an hour later is not.
    Case c;
    const std::string body = Chunked(QuietText(800, 7) + kAdult, 300);
    c.Add(0, kClient, kServer, 1, Get("www.example.com", "/bad"));
    c.Add(0, kServer, kClient, 100, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                                    "Transfer-Encoding: chunked\r\n\r\n" + body);
    const std::string referer = "Referer: http://www.example.com/bad\r\n";
    const Endpoint soon{{192, 168, 7, 20}, 50300};
    c.Add(1800, soon, kServer, 1, Get("www.example.com", "/linked", referer));
    const Endpoint late{{192, 168, 7, 20}, 50301};
    c.Add(3601, late, kServer, 1, Get("www.example.com", "/linked", referer));
    Write(dir, "referer_within_the_hour", c);
  }
  {  // peer-to-peer handshakes of two families.
    Case c;
    const Endpoint peerA{{192, 168, 7, 20}, 51413};
    const Endpoint peerB{{198, 51, 100, 7}, 6881};
    c.Add(0, peerA, peerB, 1, std::string("\x13") + "BitTorrent protocol" + std::string(48, 'h'));
    c.Add(0, peerB, peerA, 1, std::string("\x13") + "BitTorrent protocol" + std::string(48, 'p'));
    const Endpoint nodeA{{192, 168, 7, 20}, 40001};
    const Endpoint nodeB{{198, 51, 100, 9}, 6346};
    c.Add(1, nodeA, nodeB, 1, "GNUTELLA CONNECT/0.6\r\nUser-Agent: test\r\n\r\n");
    c.Add(1, nodeB, nodeA, 1, "GNUTELLA/0.6 200 OK\r\n\r\n");
    const Endpoint nodeC{{192, 168, 7, 20}, 40002};
    c.Add(2, nodeC, nodeB, 1, "GNUTELLA CONNECT/0.6 without its line end");
    Write(dir, "p2p_handshakes", c);
  }
  return 0;
}
