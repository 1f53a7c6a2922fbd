// peer_to_peer_bench.cpp: the peer-to-peer signatures over a mix of real TCP segments with
// payload (BitTorrent, eDonkey, Gnutella, TLS, SSH, HTTP), most of which match nothing, as
// on a filter's packet path.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "capture_file/pcap_reader.h"
#include "engine/proto/p2p/peer_to_peer.h"

namespace {

// IPv4 packets (frame from byte 14 on) of every TCP segment with payload in the captures.
std::vector<std::vector<uint8_t>> TcpPayloadPackets() {
  const char* files[] = {
      "pcap/ndpi/bittorrent.pcap",   "pcap/ndpi/edonkey.pcap",
      "pcap/ndpi-pr/edonkey.pcapng", "pcap/ndpi/gnutella.pcap",
      "pcap/ndpi/443-curl.pcap",     "pcap/ndpi/ssh.pcap",
      "pcap/zeek/bro.org.pcap",      "pcap/chrissanders-packets/http_espn.pcapng",
  };
  std::vector<std::vector<uint8_t>> packets;
  for (const char* file : files) {
    const qm::PcapFile capture = qm::ReadPcap(std::string(QM_TESTDATA_DIR) + "/" + file);
    for (const qm::PcapFrame& frame : capture.frames) {
      const int length = static_cast<int>(frame.bytes.size());
      if (qm::FrameEtherType(frame.bytes.data(), length) != qm::kEtherTypeIpv4) continue;
      qm::PacketView view;
      if (qm::DecodePacket(frame.bytes.data() + 14, length - 14, &view) != qm::kDecodeOk ||
          !view.tcp || view.payloadLength <= 0) {
        continue;
      }
      packets.emplace_back(frame.bytes.begin() + 14, frame.bytes.end());
    }
  }
  return packets;
}

void BM_DetectPeerToPeer(benchmark::State& state) {
  const std::vector<std::vector<uint8_t>> packets = TcpPayloadPackets();
  if (packets.empty()) {
    state.SkipWithError("no captures under " QM_TESTDATA_DIR);
    return;
  }
  // Decoded up front: the figure is the signature test alone, per packet.
  std::vector<qm::PacketView> views(packets.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    qm::DecodePacket(packets[i].data(), static_cast<int>(packets[i].size()), &views[i]);
  }
  size_t next = 0;
  int64_t matches = 0;
  for (auto _ : state) {
    matches += qm::DetectPeerToPeer(views[next]) != 0;
    if (++next == views.size()) next = 0;
  }
  benchmark::DoNotOptimize(matches);
  state.counters["packets"] = static_cast<double>(views.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DetectPeerToPeer);

}  // namespace
