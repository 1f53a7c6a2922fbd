// run.h: the `run` command of the command-line host: the filter service.
#pragma once

namespace qm {

// Runs `quillmesh run` with the arguments after the command name: the engine on the
// netfilter-queue kit until SIGINT or SIGTERM. Returns 0 after a clean stop; 1 when the queues
// cannot be used (no CAP_NET_ADMIN, no iptables); 2 for bad arguments.
int RunFilter(int argc, char** argv) noexcept;

// The command's usage lines.
const char* RunUsage() noexcept;

}  // namespace qm
