// ctl.h: the `ctl` command of the command-line host: any control operation, through the
// control socket of the running service.
#pragma once

#include <string>
#include <vector>

#include "remote/protocol/protocol.h"

namespace CLI {
class App;
}

namespace qm {

// Exit statuses of `quillmesh ctl`.
inline constexpr int kCtlCallMade = 0;
inline constexpr int kCtlLoginRefused = 1;
inline constexpr int kCtlBadUsage = 2;      // bad arguments, unknown operation
inline constexpr int kCtlNotReachable = 3;  // no service at the socket, or it refused us
inline constexpr int kCtlRefused = 4;       // the operation ran and answered a failure

struct CtlOptions {
  std::string socket = kDefaultControlSocket;  // --socket PATH
  std::string passwordFile;                    // --password-file FILE
  std::string operation;                       // "": list the operations
  std::vector<std::string> arguments;          // the operation's, as typed
  bool statisticsTable = false;                // `ctl stats`: GetStatistics printed as a table
  int days = 7;                                // `ctl stats --days N`
  bool json = false;                           // --json: one JSON object on standard output
};

// Adds `ctl` to the host's commands; its options, the operation and its arguments land in
// `options`. Options come before the operation: what follows it is the operation's.
CLI::App* AddCtlCommand(CLI::App& host, CtlOptions* options);

// Calls the operation, or lists the operations with their arguments when none is named. Results
// are printed in words where the operation's answers have a meaning ("added www.example.com to
// the block list", "not saved: ..."), counts and texts as they are; with --json, one object:
// {"operation", "ok", "result" and "message", or the fields of a worded answer}. Returns
// kCtlCallMade when the operation succeeded, kCtlRefused when it answered a failure.
int RunCtl(const CtlOptions& options) noexcept;

// The command's usage lines.
const char* CtlUsage() noexcept;

}  // namespace qm
