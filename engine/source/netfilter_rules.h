// netfilter_rules.h: the engine's own iptables and ip6tables chains, and the rules in them that
// send an interface's traffic to a netfilter queue. Every change runs the front end (`iptables
// -w 5`, `ip6tables -w 5`) with an argument vector; no shell sees an interface name. Every wait
// is bounded: the xtables lock (held by another program's iptables) for kLockWaitSeconds, each
// run of a front end for kToolSeconds; an operation that meets either says so once through the
// engine's messages and skips its remaining calls.
#pragma once

#include <cstdint>

namespace qm {

// The engine's chains, one per hook, reached by one jump rule at the head of the built-in
// chain of the filter table.
inline constexpr const char* kChainInput = "QUILLMESH_IN";
inline constexpr const char* kChainOutput = "QUILLMESH_OUT";
inline constexpr const char* kChainForward = "QUILLMESH_FWD";

// The address families the rules cover.
// The mark the engine's own packets (forged answers, resets) are sent with: the first rule of
// each chain returns them, so they never reach the queue or any other rule of these chains.
inline constexpr unsigned kForgedPacketMark = 0x51f0;
inline constexpr const char* kForgedPacketMarkText = "0x51f0";

inline constexpr int kRulesIpv4 = 0;
inline constexpr int kRulesIpv6 = 1;
inline constexpr int kRuleFamilies = 2;

inline constexpr int kLockWaitSeconds = 5;  // `-w 5`: the front end's wait for the xtables lock
inline constexpr int kToolSeconds = 15;     // a front end still running after this is stopped

// RunTool's results besides an exit status (0 to 255).
inline constexpr int kToolNotRun = -1;    // it could not be started
inline constexpr int kToolTimedOut = -2;  // it did not end in time and was killed
inline constexpr int kToolLockBusy = 4;   // exit status of iptables that did not get the
                                          // xtables lock within its wait (a resource problem)

struct NetfilterRules {
  // Paths of the front ends found by FindRuleTools; empty: none.
  char tool[kRuleFamilies][64] = {};
  bool chainsReady[kRuleFamilies] = {};  // CreateChains made them for that family
  // The operation under way met a busy lock or a front end that did not end: its remaining
  // calls are skipped. Each operation starts with it clear.
  bool stalled = false;
  char stallText[200] = {};  // what the front end said (or that it was stopped), for messages
};

// Finds `iptables` (else iptables-nft, else iptables-legacy) and the matching ip6tables in the
// system folders. Returns 1 the IPv4 front end exists; 0 none.
int FindRuleTools(NetfilterRules* rules) noexcept;

// Removes the jumps to the engine's chains and the chains themselves, whatever is in them: an
// engine that died left them, or this one is done. Returns 1, or 0 when it stalled (see
// NetfilterRules::stalled).
int RemoveChains(NetfilterRules* rules) noexcept;

// Creates the three chains and their jumps for every family that has a front end (after
// RemoveChains). Returns 1 IPv4 ready (IPv6 as well when its front end works); 0 IPv4 failed.
int CreateChains(NetfilterRules* rules) noexcept;

// Adds (add != 0) or deletes the rules that queue interface `name` to `queue` with
// --queue-bypass: OUTPUT by -o, INPUT by -i, and, with `forward`, FORWARD by -i and by -o.
// Before each queue rule, one that drops what connection tracking finds INVALID, then those that
// let DNS answers the engine would pass unchanged skip the queue (by length; by question type
// where the kernel has the bpf match, whose absence only costs speed).
// Returns 1 every rule done (the bpf one aside); 0 some failed (the others stay as done).
int SetInterfaceRules(NetfilterRules* rules, const char* name, uint16_t queue, bool forward,
                      bool add) noexcept;

// Runs argv[0] with the arguments (argv ends with nullptr) and waits at most `timeoutMs`
// milliseconds; a program still running then is killed. Its standard output is discarded; the
// start of its error output, on one line, goes to `error` (NUL-terminated, `errorSize` bytes
// of room) when `error` is given. Returns the exit status, kToolNotRun or kToolTimedOut.
int RunTool(const char* const* argv, int timeoutMs = kToolSeconds * 1000, char* error = nullptr,
            int errorSize = 0) noexcept;

}  // namespace qm
