// server_name_bench.cpp: reading the server name of a recorded TLS ClientHello, and of recorded
// QUIC Initial datagrams from the datagram to the name.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "capture_file/pcap_reader.h"
#include "engine/packet/frame_decode.h"
#include "engine/proto/quic/quic_initial.h"
#include "engine/proto/tls/tls_client_hello.h"

namespace {

// The TCP or UDP payloads of a capture's IPv4 frames for which `keep` holds, in file order.
template <typename Keep>
std::vector<std::vector<uint8_t>> Payloads(const char* capture, int protocol, Keep keep) {
  std::vector<std::vector<uint8_t>> out;
  const qm::PcapFile file = qm::ReadPcap(std::string(QM_TESTDATA_DIR) + "/" + capture);
  for (const qm::PcapFrame& f : file.frames) {
    const int length = static_cast<int>(f.bytes.size());
    if (qm::FrameEtherType(f.bytes.data(), length) != qm::kEtherTypeIpv4) continue;
    qm::PacketView v;
    qm::DecodePacket(f.bytes.data() + qm::kEthernetHeaderLength, length - qm::kEthernetHeaderLength,
                     &v);
    if (v.protocol != protocol || v.payloadLength <= 0) continue;
    std::vector<uint8_t> payload(v.payload, v.payload + v.payloadLength);
    if (keep(payload)) out.push_back(std::move(payload));
  }
  return out;
}

// A whole ClientHello of a current browser (Chrome, 517 bytes with its padding).
void BM_ReadClientHelloName(benchmark::State& state) {
  const auto hellos = Payloads("pcap/ndpi/chrome.pcap", qm::kProtocolTcp, [](const auto& p) {
    char name[qm::kServerNameMax + 1];
    int length = 0;
    return qm::ReadClientHelloName(p.data(), static_cast<int>(p.size()), name, &length) ==
           qm::kHelloName;
  });
  if (hellos.empty()) {
    state.SkipWithError("no ClientHello in the capture");
    return;
  }
  const std::vector<uint8_t>& hello = hellos.front();
  char name[qm::kServerNameMax + 1];
  int length = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        qm::ReadClientHelloName(hello.data(), static_cast<int>(hello.size()), name, &length));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(hello.size()));
}
BENCHMARK(BM_ReadClientHelloName);

// Whole QUIC v1 Initials of different connections taken in turn, so that every read derives
// its keys afresh: header protection, AES-GCM over ~1,200 bytes, CRYPTO frames, ClientHello.
void BM_ReadQuicInitialName(benchmark::State& state) {
  const auto initials = Payloads("pcap/ndpi/sites.pcapng", qm::kProtocolUdp, [](const auto& p) {
    char name[qm::kServerNameMax + 1];
    int length = 0;
    return p.size() > 5 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 1 &&
           qm::ReadQuicInitialName(p.data(), static_cast<int>(p.size()), name, &length) ==
               qm::kQuicName;
  });
  if (initials.size() < 2) {
    state.SkipWithError("too few QUIC Initials in the capture");
    return;
  }
  char name[qm::kServerNameMax + 1];
  int length = 0;
  size_t next = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& d = initials[next];
    next = next + 1 == initials.size() ? 0 : next + 1;
    benchmark::DoNotOptimize(
        qm::ReadQuicInitialName(d.data(), static_cast<int>(d.size()), name, &length));
  }
  state.counters["initials"] = static_cast<double>(initials.size());
}
BENCHMARK(BM_ReadQuicInitialName)->Unit(benchmark::kMicrosecond);

}  // namespace
