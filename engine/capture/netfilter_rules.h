// netfilter_rules.h: the engine's own iptables and ip6tables chains, and the rules in them that
// send an interface's traffic to a netfilter queue. Every change runs the front end (`iptables
// -w`, `ip6tables -w`) with an argument vector; no shell sees an interface name.
#pragma once

#include <cstdint>

namespace qm {

// The engine's chains, one per hook, reached by one jump rule at the head of the built-in
// chain of the filter table.
inline constexpr const char* kChainInput = "QUILLMESH_IN";
inline constexpr const char* kChainOutput = "QUILLMESH_OUT";
inline constexpr const char* kChainForward = "QUILLMESH_FWD";

// The address families the rules cover.
inline constexpr int kRulesIpv4 = 0;
inline constexpr int kRulesIpv6 = 1;
inline constexpr int kRuleFamilies = 2;

struct NetfilterRules {
  // Paths of the front ends found by FindRuleTools; empty: none.
  char tool[kRuleFamilies][64] = {};
  bool chainsReady[kRuleFamilies] = {};  // CreateChains made them for that family
};

// Finds `iptables` (else iptables-nft, else iptables-legacy) and the matching ip6tables in the
// system folders. Returns 1 the IPv4 front end exists; 0 none.
int FindRuleTools(NetfilterRules* rules) noexcept;

// Removes the jumps to the engine's chains and the chains themselves, whatever is in them: an
// engine that died left them, or this one is done. Returns 1.
int RemoveChains(NetfilterRules* rules) noexcept;

// Creates the three chains and their jumps for every family that has a front end (after
// RemoveChains). Returns 1 IPv4 ready (IPv6 as well when its front end works); 0 IPv4 failed.
int CreateChains(NetfilterRules* rules) noexcept;

// Adds (add != 0) or deletes the rules that queue interface `name` to `queue` with
// --queue-bypass: OUTPUT by -o, INPUT by -i, and, with `forward`, FORWARD by -i and by -o.
// Returns 1 every rule done; 0 some failed (the others stay as done).
int SetInterfaceRules(NetfilterRules* rules, const char* name, uint16_t queue, bool forward,
                      bool add) noexcept;

// Runs argv[0] with the arguments (argv ends with nullptr), its output discarded, and waits.
// Returns the exit status; -1 could not run it.
int RunTool(const char* const* argv) noexcept;

}  // namespace qm
