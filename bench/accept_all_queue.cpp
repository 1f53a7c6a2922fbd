// accept_all_queue.cpp: the yardstick of scripts/bench_net.sh: the netfilter-queue kit with the
// same queue options as `quillmesh run`, every packet accepted at once without the engine.
// usage: accept_all_queue [--gso 0|1]; runs until SIGINT or SIGTERM.
#include <poll.h>
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "engine/capture/nfqueue_kit.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void Stop(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  qm::NfqueueKitOptions options;
  if (argc == 3 && std::strcmp(argv[1], "--gso") == 0) options.gso = argv[2][0] == '1';
  qm::NfqueueKit kit(options);
  if (kit.Open() != qm::kKitOpened) {
    std::fprintf(stderr, "accept_all_queue: cannot bind the queues (root needed)\n");
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = Stop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  qm::TCP_AdapterList list;
  kit.GetTcpipBoundAdaptersInfo(&list);
  static qm::KitEvent events[qm::kMaxAdapters];
  pollfd waits[qm::kMaxAdapters];
  for (uint32_t i = 0; i < list.adapterCount; ++i) {
    kit.SetPacketEvent(list.adapterHandles[i], &events[i]);
    const qm::ADAPTER_MODE redirect{list.adapterHandles[i], qm::kAdapterModeRedirect};
    kit.SetAdapterMode(&redirect);
    waits[i] = {events[i].fd(), POLLIN, 0};
  }
  std::fprintf(stderr, "accept_all_queue: queueing %u adapters\n", list.adapterCount);
  static qm::PacketBuffer buffer;
  qm::ETH_REQUEST request;
  request.buffer = &buffer;
  while (!g_stop) {
    if (poll(waits, list.adapterCount, 500) <= 0) continue;
    for (uint32_t i = 0; i < list.adapterCount; ++i) {
      if ((waits[i].revents & POLLIN) == 0) continue;
      request.adapterHandle = list.adapterHandles[i];
      while (kit.ReadPacket(&request) != 0) kit.SendPacketToAdapter(&request);
    }
  }
  const qm::NfqueueKitCounters counters = kit.Counters();
  kit.Close();
  std::fprintf(stderr, "accept_all_queue: %llu packets\n",
               static_cast<unsigned long long>(counters.packets));
  return 0;
}
