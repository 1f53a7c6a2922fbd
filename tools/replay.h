// replay.h: the `replay` command of the command-line host.
#pragma once

namespace qm {

// Runs `quillmesh replay` with the arguments after the command name. Prints one line per frame
// with --verdicts, then the summary line. Returns 0, or 2 for bad input (arguments, a missing
// or damaged capture, an unsupported link type, an unreadable list file) after a message on
// standard error.
int RunReplay(int argc, char** argv) noexcept;

// The command's usage lines.
const char* ReplayUsage() noexcept;

}  // namespace qm
