// command_line.h: the options of the command-line host's commands, read with CLI11. Every value
// option says in its description what it needs, and a refused or missing value, an unknown
// option or a stray argument becomes one line naming it:
//   quillmesh replay: --strength needs a number from 0 to 100, not "101"
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace qm {

// The exit status of every command for arguments it cannot use.
inline constexpr int kBadUsage = 2;

// What is wrong with the arguments beyond what CLI11 checks (a stray argument, an option no
// command knows); a command's parse callback throws it, and the parse ends with it.
class UsageProblem : public CLI::ParseError {
 public:
  explicit UsageProblem(const std::string& message);
};

// Adds command `name` to the host with its usage lines, which its `--help` prints. Arguments
// the command does not know are kept for its callback (RefuseExtras) instead of refused by
// CLI11, so that the error says which one and what the command takes.
CLI::App* AddCommand(CLI::App& host, const std::string& name, const char* usage);

// A value option taking a whole number from `low` to `high`; `needs` says so in its errors
// ("a number from 0 to 100", "0 or 1"). The last value given counts.
CLI::Option* AddNumberOption(CLI::App& command, const std::string& name, int* value, int low,
                             int high, const std::string& needs);

// A value option taking text that must not be empty (a path, a folder); `needs` as above.
CLI::Option* AddTextOption(CLI::App& command, const std::string& name, std::string* value,
                           const std::string& needs);

// Throws UsageProblem when `command` was left arguments it does not know: "unknown option X" for
// the first that looks like an option, else "STRAY: X" for the first (`strayArgument` says what
// the command takes instead, as "run takes no arguments").
void RefuseExtras(const CLI::App& command, const std::string& strayArgument);

// The error line (without the "quillmesh COMMAND: " before it) for a parse of `command` that
// ended with `error`.
std::string ParseErrorText(const CLI::App& command, const CLI::ParseError& error);

// Prints "quillmesh COMMAND: PROBLEM" and the command's usage on standard error; returns
// kBadUsage.
int BadUsage(const std::string& command, const std::string& problem, const char* usage) noexcept;

}  // namespace qm
