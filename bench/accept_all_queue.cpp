// accept_all_queue.cpp: the yardstick of scripts/bench_net.sh: the netfilter-queue source with the
// same queue options as `quillmesh run`, every packet accepted at once without the engine.
// usage: accept_all_queue [--gso 0|1]; runs until SIGINT or SIGTERM.
#include <poll.h>
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "engine/source/netfilter_source.h"

namespace {
// Set only by the signal handler; volatile sig_atomic_t so the main loop sees the write.
volatile sig_atomic_t g_stop = 0;
void Stop(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  qm::NetfilterSourceOptions options;
  // Only the exact form "--gso X" is read: other arguments keep the option's default, and any
  // value not starting with '1' turns it off.
  if (argc == 3 && std::strcmp(argv[1], "--gso") == 0) options.gso = argv[2][0] == '1';
  qm::NetfilterSource source(options);
  // If Open fails, the program exits with status 1 before any signal handler is installed.
  if (source.Open() != qm::kSourceOpened) {
    std::fprintf(stderr, "accept_all_queue: cannot bind the queues (root needed)\n");
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = Stop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  qm::InterfaceList list;
  source.ListInterfaces(&list);
  // Static storage keeps this array off the stack and alive until exit.
  static qm::SourceEvent events[qm::kMaxInterfaces];
  pollfd waits[qm::kMaxInterfaces];
  for (uint32_t i = 0; i < list.count; ++i) {
    source.SetPacketEvent(list.indexes[i], &events[i]);
    source.StartQueue(list.indexes[i]);
    // Each queue's poll entry waits on the descriptor of the event bound just before.
    waits[i] = {events[i].fd(), POLLIN, 0};
  }
  std::fprintf(stderr, "accept_all_queue: queueing %u interfaces\n", list.count);
  qm::SourcePacket packet;
  while (!g_stop) {
    // The 500 ms timeout bounds how long a signal takes to end the loop.
    if (poll(waits, list.count, 500) <= 0) continue;
    // Each ready queue is drained: every packet returned is accepted until NextPacket gives 0.
    for (uint32_t i = 0; i < list.count; ++i) {
      if ((waits[i].revents & POLLIN) == 0) continue;
      while (source.NextPacket(list.indexes[i], &packet) != 0) source.Accept(list.indexes[i]);
    }
  }
  const qm::NetfilterSourceCounters counters = source.Counters();
  source.Close();
  std::fprintf(stderr, "accept_all_queue: %llu packets\n",
               static_cast<unsigned long long>(counters.packets));
  return 0;
}
