// netfilter_rules.cpp: the engine's chains and queue rules through the iptables front ends.
#include "engine/capture/netfilter_rules.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// Declared here so each spawned front end gets the engine's own environment.
extern char** environ;

namespace qm {
namespace {

// Searched in this order for each front-end name; the first executable hit wins.
constexpr const char* kFolders[] = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};
// Front-end names in order of preference, per family.
constexpr const char* kFrontEnds[kRuleFamilies][3] = {
    {"iptables", "iptables-nft", "iptables-legacy"},
    {"ip6tables", "ip6tables-nft", "ip6tables-legacy"}};
// Paired with kOwn by index: hook i's built-in chain jumps to the engine's chain i.
constexpr const char* kBuiltIn[3] = {"INPUT", "OUTPUT", "FORWARD"};
constexpr const char* kOwn[3] = {kChainInput, kChainOutput, kChainForward};
// A dead engine left at most a few jumps; more means something else re-adds them.
constexpr int kMaxStaleJumps = 16;

// The vector is the tool's path, "-w" (wait for the xtables lock), then at most 13 of `args`, then
// nullptr, within 16 slots.
int Run(const NetfilterRules& rules, int family, const char* const* args) noexcept {
  const char* argv[16];
  int n = 0;
  argv[n++] = rules.tool[family];
  argv[n++] = "-w";
  for (int i = 0; args[i] != nullptr && n < 15; ++i) argv[n++] = args[i];
  argv[n] = nullptr;
  return RunTool(argv);
}

}  // namespace

// The three standard streams go to /dev/null; argv[0] is used as a path with no search, so it must
// be a full path.
int RunTool(const char* const* argv) noexcept {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr,
                                  const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  // Waiting resumes after a signal interrupts it; a child killed by a signal gives -1.
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each name is tried in every folder before the next name, so /sbin/iptables beats
// /usr/sbin/iptables-nft; only the IPv4 tool decides the result.
int FindRuleTools(NetfilterRules* rules) noexcept {
  for (int family = 0; family < kRuleFamilies; ++family) {
    rules->tool[family][0] = '\0';
    for (const char* name : kFrontEnds[family]) {
      for (const char* folder : kFolders) {
        char path[64];
        std::snprintf(path, sizeof path, "%s/%s", folder, name);
        if (access(path, X_OK) == 0) {
          std::memcpy(rules->tool[family], path, sizeof path);
          break;
        }
      }
      if (rules->tool[family][0] != '\0') break;
    }
  }
  return rules->tool[kRulesIpv4][0] != '\0' ? 1 : 0;
}

int RemoveChains(NetfilterRules* rules) noexcept {
  for (int family = 0; family < kRuleFamilies; ++family) {
    rules->chainsReady[family] = false;
    if (rules->tool[family][0] == '\0') continue;
    for (int hook = 0; hook < 3; ++hook) {
      const char* unjump[] = {"-D", kBuiltIn[hook], "-j", kOwn[hook], nullptr};
      // Each run deletes one jump; the loop ends when deletion fails (none left) or after
      // kMaxStaleJumps.
      for (int i = 0; i < kMaxStaleJumps && Run(*rules, family, unjump) == 0; ++i) {
      }
      const char* flush[] = {"-F", kOwn[hook], nullptr};
      const char* remove[] = {"-X", kOwn[hook], nullptr};
      // Jumps go first and flushing before -X, since a chain still referenced or holding rules
      // cannot be deleted; failures are expected when nothing is left.
      Run(*rules, family, flush);
      Run(*rules, family, remove);
    }
  }
  return 1;
}

int CreateChains(NetfilterRules* rules) noexcept {
  for (int family = 0; family < kRuleFamilies; ++family) {
    if (rules->tool[family][0] == '\0') continue;
    bool ready = true;
    for (int hook = 0; hook < 3 && ready; ++hook) {
      const char* create[] = {"-N", kOwn[hook], nullptr};
      // Inserted at position 1 so the jump comes before any other rule in the built-in chain.
      const char* jump[] = {"-I", kBuiltIn[hook], "1", "-j", kOwn[hook], nullptr};
      // The first failing step stops this family, e.g. -N on a chain that still exists leaves
      // chainsReady false.
      ready = Run(*rules, family, create) == 0 && Run(*rules, family, jump) == 0;
    }
    rules->chainsReady[family] = ready;
  }
  return rules->chainsReady[kRulesIpv4] ? 1 : 0;
}

int SetInterfaceRules(NetfilterRules* rules, const char* name, uint16_t queue, bool forward,
                      bool add) noexcept {
  char number[8];
  std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(queue));
  const char* verb = add ? "-A" : "-D";
  struct Rule { const char* chain; const char* side; };
  const Rule local[] = {{kChainOutput, "-o"}, {kChainInput, "-i"}};
  const Rule forwarded[] = {{kChainForward, "-i"}, {kChainForward, "-o"}};
  int ok = 1;
  for (int family = 0; family < kRuleFamilies; ++family) {
    if (!rules->chainsReady[family]) continue;
    // With `forward` true and add set, each ready family gets four rules: OUTPUT -o, INPUT -i,
    // FORWARD -i, FORWARD -o.
    for (int set = 0; set < (forward ? 2 : 1); ++set) {
      for (const Rule& rule : set == 0 ? local : forwarded) {
        const char* args[] = {verb, rule.chain, rule.side, name, "-j", "NFQUEUE",
                              "--queue-num", number, "--queue-bypass", nullptr};
        // A failed rule does not stop the remaining ones.
        if (Run(*rules, family, args) != 0) ok = 0;
      }
    }
  }
  return ok;
}

}  // namespace qm
