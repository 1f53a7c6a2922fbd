// control_socket_bench.cpp: calls through the control socket: round trips of the smallest
// operation, and getDomainList with the 61,162-name list loaded, from a client in the same
// process as the service (engine on the memory source).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/control/quillmesh_ctrl.h"
#include "engine/source/memory_source.h"
#include "remote/client/control_client.h"
#include "remote/server/control_server.h"

namespace {

// One engine and service for the run, started on first use, removed at exit.
struct SocketBench {
  std::string root;
  qm::MemorySource source;
  std::unique_ptr<qm::CQuillmeshCtrl> ctrl;
  std::unique_ptr<qm::ControlServer> server;
  std::string socket;
  bool listLoaded = false;

  SocketBench() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    ctrl = std::make_unique<qm::CQuillmeshCtrl>(source);
    ctrl->Initialize(root, 0);
    server = std::make_unique<qm::ControlServer>(*ctrl);
    socket = root + "/run/control.sock";
    if (server->Start(socket) != 1) std::abort();
  }
  ~SocketBench() {
    server.reset();
    ctrl.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  void LoadList() {
    if (listLoaded) return;
    ctrl->LoadDomainsFromFile2(QM_TESTDATA_DIR "/domains/adult-domains.txt", 1);
    listLoaded = true;
  }
};

SocketBench& Bench() {
  static SocketBench bench;
  return bench;
}

void BM_ControlSocketGetFilterStrength(benchmark::State& state) {
  qm::ControlClient client;
  if (client.Connect(Bench().socket) != qm::kConnectOk) {
    state.SkipWithError("no connection");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(client.GetFilterStrength());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ControlSocketGetFilterStrength)->UseRealTime();

struct CountingSink : qm::QuillmeshEvents {
  int64_t names = 0;
  void OneDomain2(const std::string&, int16_t) override { ++names; }
};

// The list holds 61,162 lines; getDomainList reports at most 128 names of each list.
void BM_ControlSocketGetDomainList(benchmark::State& state) {
  Bench().LoadList();
  qm::ControlClient client;
  CountingSink sink;
  client.SetEventSink(&sink);
  if (client.Connect(Bench().socket) != qm::kConnectOk || client.Authenticate("brisk") != 1) {
    state.SkipWithError("no login");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(client.getDomainList());
  state.counters["listed"] = static_cast<double>(client.getDomainListCount2(1));
  state.counters["names/call"] =
      static_cast<double>(sink.names) / static_cast<double>(state.iterations() + 0);
}
BENCHMARK(BM_ControlSocketGetDomainList)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// The whole list to the client: SaveDomainFile writing every name to a file the client opened.
void BM_ControlSocketSaveWholeList(benchmark::State& state) {
  Bench().LoadList();
  qm::ControlClient client;
  if (client.Connect(Bench().socket) != qm::kConnectOk || client.Authenticate("brisk") != 1) {
    state.SkipWithError("no login");
    return;
  }
  const std::string out = Bench().root + "/exported.txt";
  for (auto _ : state) benchmark::DoNotOptimize(client.SaveDomainFile(out, 1));
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(out));
}
BENCHMARK(BM_ControlSocketSaveWholeList)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
