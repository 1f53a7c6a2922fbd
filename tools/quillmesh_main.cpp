// quillmesh_main.cpp: the command-line host of the engine: its commands and their options.
#include <cstdio>
#include <string>
#include <vector>

#include "engine/control/engine_module.h"
#include "tools/command_line.h"
#include "tools/ctl.h"
#include "tools/replay.h"
#include "tools/run.h"

namespace {

std::string Usage() {
  char text[2048];
  std::snprintf(text, sizeof text,
                "Quillmesh %s, web-content filter engine\n"
                "usage: quillmesh help\n"
                "       %s"
                "       %s"
                "       %s"
                "Options take their value as the next argument or after \"=\" (--gso=0);\n"
                "quillmesh COMMAND --help prints one command's usage. Arguments a command\n"
                "cannot use end it with a line naming them and exit status 2.\n"
                "Engine: flow table of 32,768 conversations, block pool of 1 MiB for held\n"
                "segments, byte-string key maps for flows, users, domains and keywords.\n",
                qm::EngineVersion(), qm::RunUsage(), qm::CtlUsage(), qm::ReplayUsage());
  return text;
}

// The command the parse was in when it ended: the host's own, or the one a user named.
const CLI::App& CommandOf(const CLI::App& host) {
  const std::vector<CLI::App*> named = host.get_subcommands();
  return named.empty() ? host : *named.front();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string usage = Usage();
    CLI::App host("Quillmesh, web-content filter engine", "quillmesh");
    host.set_help_flag("-h,--help");
    host.formatter_fn(
        [&usage](const CLI::App*, const std::string&, CLI::AppFormatMode) { return usage; });
    host.allow_extras();  // an unknown command is said so below
    host.require_subcommand(0, 1);
    host.add_subcommand("help")->allow_extras();  // anything after it is ignored
    qm::RunOptions run;
    CLI::App* runCommand = qm::AddRunCommand(host, &run);
    qm::ReplayOptions replay;
    CLI::App* replayCommand = qm::AddReplayCommand(host, &replay);
    qm::CtlOptions ctl;
    CLI::App* ctlCommand = qm::AddCtlCommand(host, &ctl);
    try {
      host.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
      std::fputs(host.help().c_str(), stdout);  // the named command's usage, or all of it
      return 0;
    } catch (const CLI::ParseError& error) {
      // A command's options: the error names the option; the command's usage follows.
      const CLI::App& command = CommandOf(host);
      const CLI::App* deepest = &command;
      while (!deepest->get_subcommands().empty()) deepest = deepest->get_subcommands().front();
      const std::string problem = qm::ParseErrorText(*deepest, error);
      if (&command == runCommand) return qm::BadUsage("run", problem, qm::RunUsage());
      if (&command == replayCommand) return qm::BadUsage("replay", problem, qm::ReplayUsage());
      if (&command == ctlCommand) return qm::BadUsage("ctl", problem, qm::CtlUsage());
      std::fprintf(stderr, "quillmesh: %s\n%s", problem.c_str(), usage.c_str());
      return qm::kBadUsage;
    }
    if (const std::vector<std::string> rest = host.remaining(); !rest.empty()) {
      const std::string& extra = rest.front();
      // What a command leaves after "--" comes back to the host.
      if (runCommand->parsed() > 0) {
        return qm::BadUsage("run", "unexpected argument " + extra, qm::RunUsage());
      }
      if (replayCommand->parsed() > 0) {
        return qm::BadUsage("replay", "unexpected argument " + extra, qm::ReplayUsage());
      }
      std::fprintf(stderr, "quillmesh: unknown command \"%s\"\n%s", extra.c_str(), usage.c_str());
      return qm::kBadUsage;
    }
    if (runCommand->parsed() > 0) return qm::RunService(run);
    if (replayCommand->parsed() > 0) return qm::RunReplay(replay);
    if (ctlCommand->parsed() > 0) return qm::RunCtl(ctl);
    std::fputs(usage.c_str(), stdout);  // `help`, or no command at all
    return 0;
  } catch (...) {
    std::fputs("quillmesh: out of memory\n", stderr);
    return qm::kBadUsage;
  }
}
