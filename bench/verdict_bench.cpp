// verdict_bench.cpp: AnalysePacket over the mixed real captures, and on a flow already decided.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/analysis/flow_table.h"
#include "engine/analysis/verdict.h"
#include "engine/control/engine_startup.h"
#include "engine/records/domain_list.h"
#include "engine/records/settings_store.h"
#include "engine/support/clock.h"
#include "engine/support/engine_lock.h"
#include "capture_file/pcap_reader.h"

namespace {

struct Frame {
  int64_t seconds;
  std::vector<uint8_t> ip;
};

// Starts the engine once on a temporary workspace, with the default settings of a first start.
void StartEngineOnce() {
  static bool started = false;
  if (started) return;
  static char folder[] = "/tmp/qm-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) abort();
  qm::Initialize(folder, 0);
  started = true;
}

std::vector<Frame> MixedFrames() {
  std::vector<Frame> frames;
  for (const char* name :
       {"pcap/zeek/bro.org.pcap", "pcap/chrissanders-packets/http_espn.pcapng",
        "pcap/pcap2har/http-chunked-gzip.pcap", "pcap/zeek/pipelined-requests.pcap",
        "pcap/ndpi/gnutella.pcap", "pcap/ndpi/bittorrent.pcap", "pcap/ndpi/443-curl.pcap",
        "pcap/ndpi/ssh.pcap"}) {
    const qm::PcapFile file = qm::ReadPcap(std::string(QM_TESTDATA_DIR) + "/" + name);
    for (const qm::PcapFrame& f : file.frames) {
      if (f.bytes.size() <= 14 || f.bytes[12] != 0x08 || f.bytes[13] != 0x00) continue;
      frames.push_back({f.seconds, std::vector<uint8_t>(f.bytes.begin() + 14, f.bytes.end())});
    }
  }
  return frames;
}

// Packets per second over the mixed captures, each pass from an empty flow table.
void BM_AnalysePacketMix(benchmark::State& state) {
  StartEngineOnce();
  const std::vector<Frame> frames = MixedFrames();
  if (frames.empty()) {
    state.SkipWithError("no captures");
    return;
  }
  const qm::EngineGuard guard(qm::EngineLock());
  size_t next = 0;
  for (auto _ : state) {
    if (next == frames.size()) {
      state.PauseTiming();
      qm::ResetFlowTable();
      next = 0;
      state.ResumeTiming();
    }
    const Frame& f = frames[next++];
    qm::SetClockSeconds(f.seconds);
    qm::AnalysePacket(f.ip.data(), static_cast<int>(f.ip.size()));
    benchmark::DoNotOptimize(qm::PacketVerdict());
  }
  state.SetItemsProcessed(state.iterations());
  qm::UseSystemClock();
}
BENCHMARK(BM_AnalysePacketMix);

// A packet of a conversation whose host is block-listed: user lookup, flow lookup, the
// sticky verdict.
void BM_AnalysePacketDecidedFlow(benchmark::State& state) {
  StartEngineOnce();
  const qm::EngineGuard guard(qm::EngineLock());
  qm::ResetFlowTable();
  qm::addDomain("blocked.example", 1);
  auto packet = [](bool fromClient, const std::string& payload) {
    std::vector<uint8_t> p(40 + payload.size(), 0);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[9] = 6;
    const uint8_t client[6] = {10, 0, 0, 2, 0x9C, 0x40};
    const uint8_t server[6] = {93, 184, 216, 34, 0, 80};
    const uint8_t* from = fromClient ? client : server;
    const uint8_t* to = fromClient ? server : client;
    std::copy(from, from + 4, p.begin() + 12);
    std::copy(to, to + 4, p.begin() + 16);
    std::copy(from + 4, from + 6, p.begin() + 20);
    std::copy(to + 4, to + 6, p.begin() + 22);
    p[32] = 0x50;
    std::copy(payload.begin(), payload.end(), p.begin() + 40);
    return p;
  };
  const auto request = packet(true, "GET / HTTP/1.1\r\nHost: blocked.example\r\n\r\n");
  qm::AnalysePacket(request.data(), static_cast<int>(request.size()));
  const auto answer = packet(false, std::string(1400, 'x'));
  for (auto _ : state) {
    qm::AnalysePacket(answer.data(), static_cast<int>(answer.size()));
    benchmark::DoNotOptimize(qm::PacketVerdict());
  }
  if (qm::PacketVerdict() != 0) state.SkipWithError("the flow was not decided");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnalysePacketDecidedFlow);

}  // namespace
