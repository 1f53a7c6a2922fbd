// verdict_bench.cpp: AnalysePacket over the mixed real captures, on a flow already decided, and
// on logged requests while another process holds the URL log locked.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/frame_waits.h"
#include "capture_file/pcap_reader.h"
#include "engine/control/engine_startup.h"
#include "engine/flow/flow_table.h"
#include "engine/records/domain_list.h"
#include "engine/records/settings_store.h"
#include "engine/support/clock.h"
#include "engine/support/engine_lock.h"
#include "engine/support/workspace.h"
#include "engine/verdict/verdict.h"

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

// An IPv4 TCP segment with `payload` between 10.0.0.2:`clientPort` and 93.184.216.34:80.
std::vector<uint8_t> TcpPacket(bool fromClient, const std::string& payload,
                               uint16_t clientPort = 0x9C40) {
  std::vector<uint8_t> p(40 + payload.size(), 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[9] = 6;
  const uint8_t client[6] = {
      10, 0, 0, 2, static_cast<uint8_t>(clientPort >> 8), static_cast<uint8_t>(clientPort)};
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
}

// A packet of a conversation whose host is block-listed: user lookup, flow lookup, the
// sticky verdict.
void BM_AnalysePacketDecidedFlow(benchmark::State& state) {
  StartEngineOnce();
  const qm::EngineGuard guard(qm::EngineLock());
  qm::ResetFlowTable();
  qm::addDomain("blocked.example", 1);
  auto packet = [](bool fromClient, const std::string& payload) {
    return TcpPacket(fromClient, payload);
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

// The time each frame spends in AnalysePacket, every frame a request that is logged (a new
// conversation each), while a sqlite3 shell (a process of its own) holds the URL log's write lock
// for 5 s. Reported as percentiles of the frames analysed in those 5 s.
void BM_FrameWaitWhileUrlLogLocked(benchmark::State& state) {
  StartEngineOnce();
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  const pid_t shell = ::fork();
  if (shell == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execlp("sqlite3", "sqlite3", "-batch", qm::Workspace().urlLogFile.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::FILE* to = ::fdopen(in[1], "w");
  std::FILE* from = ::fdopen(out[0], "r");
  std::vector<std::vector<uint8_t>> requests;
  for (int i = 0; i < 1000; ++i) {
    requests.push_back(TcpPacket(
        true, "GET /news/" + std::to_string(i) + " HTTP/1.1\r\nHost: www.example.org\r\n\r\n",
        static_cast<uint16_t>(20000 + i)));
  }
  {  // the first request builds what analysis builds once; it is not timed
    const qm::EngineGuard guard(qm::EngineLock());
    qm::AnalysePacket(requests.back().data(), static_cast<int>(requests.back().size()));
    qm::ResetFlowTable();
  }
  std::vector<double> waits;
  waits.reserve(1 << 24);
  // Times on a busy machine include preemption; the voluntary context switches of this thread
  // show whether a frame ever waited for something (a lock, a file) instead.
  long voluntarySwitches = 0;
  for (auto _ : state) {
    std::fputs("begin immediate; select 'held';\n", to);
    std::fflush(to);
    char line[64] = "";
    if (std::fgets(line, sizeof line, from) == nullptr || std::string(line) != "held\n") {
      state.SkipWithError("no sqlite3 shell holding the lock");
      break;
    }
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::seconds(5);
    voluntarySwitches += qm::bench::TimeFrameWaits(
        requests, [&] { return Clock::now() < until; }, &waits);
    std::fputs("rollback; select 'released';\n", to);
    std::fflush(to);
    std::fgets(line, sizeof line, from);
  }
  std::fclose(to);
  std::fclose(from);
  int status = 0;
  ::waitpid(shell, &status, 0);
  if (waits.empty()) return;
  std::sort(waits.begin(), waits.end());
  auto at = [&](double share) {
    return waits[std::min(waits.size() - 1, static_cast<size_t>(share * waits.size()))];
  };
  state.counters["frames"] = static_cast<double>(waits.size());
  state.counters["p50_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["p99.9_us"] = at(0.999);
  state.counters["max_us"] = waits.back();
  state.counters["voluntary_switches"] = static_cast<double>(voluntarySwitches);
}
BENCHMARK(BM_FrameWaitWhileUrlLogLocked)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
