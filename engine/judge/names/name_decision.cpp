// name_decision.cpp: lists, categories, name score and default action, in that order.
#include "engine/judge/names/name_decision.h"

#include "engine/judge/names/name_score.h"
#include "engine/records/categories.h"
#include "engine/records/category_sources.h"
#include "engine/records/domain_list.h"
#include "engine/records/settings_store.h"
#include "engine/support/engine_lock.h"
#include "engine/support/host_name.h"

namespace qm {
namespace {

// Verdict codes of NameDecision. The default path returns 0 rather than kAllowed when the default
// action is off, so callers see 1 for allow-listed, 2 for blocked and 0 for neither.
constexpr int32_t kAllowed = 1;
constexpr int32_t kBlocked = 2;

struct NameDecisionState {  // all this unit keeps between calls
  // Off until StartNameDecision turns it on. While it is off, DecideName skips NameScore and
  // reports a score of 0.
  bool scoring = false;
};
NameDecisionState g_decision;

}  // namespace

// The checks run in a fixed order, and the first that decides wins: domain lists, then categories,
// then name score, then default action. With strength 30 the threshold is 70, so a name scoring 70
// is blocked with reason kScore. Strength 0 or a score of 0 never blocks by score.
NameDecision DecideName(const char* name, int length, int strength) noexcept {
  const int list = LookupDomain(name);  // a name on both lists maps to the allow list
  // LookupDomain gives 0 for the allow list and 1 for the block list; any other value falls
  // through to the category check.
  if (list == 0) return {kAllowed, NameReason::kAllowList, -1, 0};
  if (list == 1) return {kBlocked, NameReason::kBlockList, -1, 0};
  const int category = LookupCategory(name, length);
  if (category >= 0) return {kBlocked, NameReason::kCategory, static_cast<int16_t>(category), 0};
  int16_t score = 0;
  if (g_decision.scoring) {
    score = static_cast<int16_t>(NameScore(name, length));
    if (score > 0 && strength > 0 && score >= 100 - strength) {
      return {kBlocked, NameReason::kScore, -1, score};
    }
  }
  // The score computed above is still returned, so ExplainName can report it.
  return {getDefaultAction() != 0 ? kBlocked : 0, NameReason::kDefault, -1, score};
}

std::string ExplainName(const std::string& name) noexcept {
  // Any exception while building strings ends in an empty string, so the function stays noexcept.
  try {
    char normal[kHostNameCapacity];
    const int normalLength =
        NormalizeHostName(name.data(), static_cast<int>(name.size()), normal, sizeof normal);
    // The name is looked up only if it normalizes to 1 to kCategoryEntryMax bytes and holds only
    // lowercase letters, digits, '-', '_' and '.'.
    if (normalLength <= 0 || normalLength > kCategoryEntryMax) return "not a name";
    const std::string n(normal, static_cast<size_t>(normalLength));
    for (const char c : n) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
      if (!ok) return "not a name";
    }
    const int length = static_cast<int>(n.size());
    const int strength = GetFilterStrength();
    const NameDecision d = DecideName(n.c_str(), length, strength);
    std::string why = d.verdict == kBlocked ? "blocked: " : "allowed: ";
    // A list entry above the name, or its exact-only entry, is named; the name's own is not.
    std::string entry;
    int entryAt = 0;
    if (LookupDomain(n.c_str(), &entryAt) >= 0 && entryAt != 0) {
      entry = " (entry " + (entryAt < 0 ? "=" + n : n.substr(static_cast<size_t>(entryAt))) + ")";
    }
    switch (d.reason) {
      case NameReason::kAllowList:
        return why + "allow list" + entry;
      case NameReason::kBlockList:
        return why + "block list" + entry;
      case NameReason::kCategory: {
        int matched = 0;
        // matched is the length of the category entry found at the end of the name, so the
        // reported entry is the last matched bytes of n.
        LookupCategory(n.c_str(), length, &matched);
        return why + "category " + CategoryNames()[static_cast<size_t>(d.category)] + " (entry " +
               n.substr(static_cast<size_t>(length - matched)) + ")";
      }
      case NameReason::kScore:
        return why + "name score " + std::to_string(d.score) + " (threshold " +
               std::to_string(100 - strength) + ")";
      case NameReason::kDefault:
        break;
    }
    why += "default action";
    // A score is reported only while scoring is on. Strength 0 shows "score off" because
    // DecideName never blocks by score then.
    if (g_decision.scoring) {
      why += " (name score " + std::to_string(d.score) +
             (strength > 0 ? ", threshold " + std::to_string(100 - strength) : ", score off") + ")";
    }
    return why;
  } catch (...) {
    return std::string();
  }
}

void SetNameScoring(bool on) noexcept { g_decision.scoring = on; }
bool NameScoring() noexcept { return g_decision.scoring; }

int StartNameDecision(const std::string& folder) noexcept {
  // The category sources are read before the engine lock is taken, so the lock is held only while
  // scoring is switched on. The result is whatever StartCategorySources returned.
  const int read = StartCategorySources(folder);
  const EngineGuard guard(EngineLock());
  SetNameScoring(true);
  return read;
}

// Resets to the initial state, with name scoring off.
void NameDecisionStartState() noexcept { g_decision = NameDecisionState{}; }

}  // namespace qm
