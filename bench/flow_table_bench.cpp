// flow_table_bench.cpp: finding the record of a packet whose conversation is already tracked.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "engine/flow/flow_table.h"
#include "engine/support/clock.h"

namespace {

// A TCP packet 10.0.0.x:port -> 192.0.2.80:80 with 16 payload bytes, Ethernet head excluded.
std::vector<uint8_t> Packet(uint8_t client, uint16_t port) {
  std::vector<uint8_t> ip(56, 0);
  ip[0] = 0x45;
  ip[3] = 56;
  ip[9] = 6;
  ip[12] = 10;
  ip[15] = client;
  ip[16] = 192;
  ip[18] = 2;
  ip[19] = 80;
  ip[20] = static_cast<uint8_t>(port >> 8);
  ip[21] = static_cast<uint8_t>(port);
  ip[23] = 80;
  ip[32] = 0x50;
  return ip;
}

void BM_FindOrCreateFlowExisting(benchmark::State& state) {
  qm::SetClockSeconds(1000000);
  qm::ResetUsers();
  qm::FlowTableStartState();
  // 1,000 tracked conversations; the benchmark finds them in turn, from the server's side
  // (the reply direction: the second, swapped lookup).
  std::vector<std::vector<uint8_t>> replies;
  for (int i = 0; i < 1000; ++i) {
    std::vector<uint8_t> request =
        Packet(static_cast<uint8_t>(i % 200), static_cast<uint16_t>(30000 + i));
    qm::PacketView p;
    qm::DecodePacket(request.data(), 56, &p);
    qm::FindOrCreateFlow(p, 56, &qm::Users().unauthenticated, qm::UserSide::kNone);
    std::vector<uint8_t> reply = request;
    std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);
    std::swap_ranges(reply.begin() + 20, reply.begin() + 22, reply.begin() + 22);
    replies.push_back(reply);
  }
  size_t next = 0;
  for (auto _ : state) {
    qm::PacketView p;
    qm::DecodePacket(replies[next].data(), 56, &p);
    qm::FlowRecord* flow =
        qm::FindOrCreateFlow(p, 56, &qm::Users().unauthenticated, qm::UserSide::kNone);
    benchmark::DoNotOptimize(flow);
    if (++next == replies.size()) next = 0;
  }
  state.counters["flows"] = qm::FlowsInUse();
  qm::FlowTableStartState();
  qm::UseSystemClock();
}
BENCHMARK(BM_FindOrCreateFlowExisting);

}  // namespace
