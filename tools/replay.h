// replay.h: the `replay` command of the command-line host.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace qm {

struct ReplayOptions {
  std::string workspace;   // --workspace DIR: settings, lists and the URL log in DIR/temp
  std::string capture;     // FILE.pcap
  std::string allowFile;   // --allow FILE: imported into the allow list
  std::string blockFile;   // --block FILE: imported into the block list
  int strength = -1;       // --strength N; -1: leave the stored value
  int p2p = -1;            // --p2p 0|1; -1: leave the stored value
  int defaultAction = -1;  // --default-action 0|1; -1: leave the stored value
  bool verdicts = false;   // --verdicts: one line per frame
  std::string categories;  // --categories NAME,NAME|none; "": the stored choice
};

// Adds `replay` to the host's commands; its options land in `options`.
CLI::App* AddReplayCommand(CLI::App& host, ReplayOptions* options);

// Replays the capture. Prints one line per frame with --verdicts, then the summary line. Returns
// 0, or 2 for bad input (a missing or damaged capture, an unsupported link type, an unreadable
// list file, a workspace that cannot be used) after a message on standard error.
int RunReplay(const ReplayOptions& options) noexcept;

// The command's usage lines.
const char* ReplayUsage() noexcept;

}  // namespace qm
