// ctl.h: the `ctl` command of the command-line host: any control operation, through the
// control socket of the running service.
#pragma once

namespace qm {

// Exit statuses of `quillmesh ctl`.
inline constexpr int kCtlCallMade = 0;
inline constexpr int kCtlLoginRefused = 1;
inline constexpr int kCtlBadUsage = 2;      // bad arguments, unknown operation
inline constexpr int kCtlNotReachable = 3;  // no service at the socket, or it refused us

// Runs `quillmesh ctl` with the arguments after the command name. Without an operation it
// lists the operations with their arguments.
int RunCtl(int argc, char** argv) noexcept;

// The command's usage line.
const char* CtlUsage() noexcept;

}  // namespace qm
