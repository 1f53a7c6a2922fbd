// run.h: the `run` command of the command-line host: the filter service.
#pragma once

#include <string>

#include "remote/protocol/protocol.h"

namespace CLI {
class App;
}

namespace qm {

struct RunOptions {
  std::string stateFolder = "/var/lib/quillmesh";  // --workspace: the state is in DIR/temp
  std::string socketPath = kDefaultControlSocket;  // --socket
  bool gateway = false;                            // --gateway: forwarded traffic too
  bool quiet = false;                              // --quiet: no start line, no status line
  int gso = 1;                                     // --gso 0|1: segmentation offload kept
};

// Adds `run` to the host's commands; its options land in `options`.
CLI::App* AddRunCommand(CLI::App& host, RunOptions* options);

// Runs the engine on the netfilter-queue source until SIGINT or SIGTERM, serving its control on the
// socket. Returns 0 after a clean stop; 1 when it cannot start (no CAP_NET_ADMIN, no iptables, a
// state file that cannot be trusted).
int RunService(const RunOptions& options) noexcept;

// The command's usage lines.
const char* RunUsage() noexcept;

}  // namespace qm
