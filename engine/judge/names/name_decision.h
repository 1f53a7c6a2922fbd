// name_decision.h: the decision for a requested name (Host line, TLS or QUIC server name, DNS
// question), the only place that rules on names: the allow list, then the block list, then the
// enabled categories, then the name score, then the default action. It only decides; the packet
// path's use of it (noting blocks, logging) is name_judgement.h. The allow list wins, so an
// administrator can let through a name that a category or the score would block.
#pragma once

#include <cstdint>
#include <string>

namespace qm {

enum class NameReason : uint8_t {
  kAllowList = 1,  // the allow list has the name or a parent (or the name's exact-only entry)
  kBlockList,      // the block list has the name or a parent (or the name's exact-only entry)
  kCategory,       // an enabled category lists the name or a parent (`category`)
  kScore,          // the name score reached the strength's threshold (`score`)
  kDefault,        // on no list: the default action decides
};

struct NameDecision {
  int32_t verdict;  // 1 allowed, 2 blocked; 0 let through to the content analysis
  NameReason reason;
  int16_t category;  // category index for kCategory, else -1
  int16_t score;     // the name score when it was computed, else 0
};

// Decides `name` (lowercase, NUL-terminated, `length` bytes) for a filter strength of
// `strength` (0..100). Allocates nothing. Caller holds EngineLock.
NameDecision DecideName(const char* name, int length, int strength) noexcept;

// Which rule decides `name` (any case, one trailing dot) at the stored filter strength:
// "allowed: allow list", "blocked: block list (entry E)" (an entry above the name, or "=NAME"),
// "blocked: category NAME (entry E)",
// "blocked: name score S (threshold T)", "allowed: default action (name score S)" and so on;
// "not a name" for text that cannot be one. Caller holds EngineLock.
std::string ExplainName(const std::string& name) noexcept;

// Turns the name score on or off (it is off until a host turns it on with the categories).
// Caller holds EngineLock.
void SetNameScoring(bool on) noexcept;
bool NameScoring() noexcept;

// Start of the name decision in a host (service, replay), after the engine's start-up: loads the
// category lists of `folder` and the subscribed copies, reads the enabled set (a first start
// enables adult and doh) and turns the name score on. Takes EngineLock itself; the caller must not
// hold it. Returns the number of lists read, -1 when the folder cannot be read (no categories; the
// score is on).
int StartNameDecision(const std::string& folder) noexcept;

// Name score off (tests).
void NameDecisionStartState() noexcept;

}  // namespace qm
