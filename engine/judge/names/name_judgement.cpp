// name_judgement.cpp: judging requested names by the domain lists and the default action.
#include "engine/judge/names/name_judgement.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/engine.h"
#include "engine/judge/names/name_decision.h"
#include "engine/records/categories.h"
#include "engine/records/settings_store.h"
#include "engine/records/statistics.h"
#include "engine/records/url_log.h"
#include "engine/support/host_name.h"
#include "engine/support/trace.h"

namespace qm {
namespace {

constexpr int kUrlCharacters = kUrlCapacity - 1;

struct NameJudgementState {  // all this unit keeps between calls: the latest block decided
  bool noted = false;
  char name[kUrlCapacity] = "";
  char reason[kBlockReasonCapacity] = "";
};
NameJudgementState& State() noexcept {
  return UnitState<NameJudgementState>(EngineUnit::kNameJudgement);
}

void NoteBlock(const char* name, const NameDecision& d) noexcept {
  std::snprintf(State().name, sizeof State().name, "%s", name);
  const char* reason = "default action";
  switch (d.reason) {
    case NameReason::kBlockList:
      reason = "block list";
      break;
    case NameReason::kCategory: {
      const auto& names = CategoryNames();
      const auto index = static_cast<size_t>(d.category);
      std::snprintf(State().reason, sizeof State().reason, "category %s",
                    index < names.size() ? names[index].c_str() : "?");
      State().noted = true;
      return;
    }
    case NameReason::kScore:
      reason = "name score";
      break;
    default:
      break;
  }
  std::snprintf(State().reason, sizeof State().reason, "%s", reason);
  State().noted = true;
}

// Appends up to `n` bytes to the URL, never past its 255 characters.
void AppendUrl(char* url, int* used, const void* bytes, int n) noexcept {
  const int room = kUrlCharacters - *used;
  const int take = std::min(std::max(n, 0), room);
  if (take > 0) std::memcpy(url + *used, bytes, static_cast<size_t>(take));
  *used += take;
  url[*used] = '\0';
}

}  // namespace

int32_t JudgeName(const char* name) noexcept {
  // Whoever carried the name, it is judged in the lists' normal form (a server name may come
  // with a port or in capitals, a question with a trailing dot); a name too long for it is
  // judged as it came, and so as a name on no list.
  char normal[kHostNameCapacity];
  const int n = NormalizeHostName(name, static_cast<int>(std::strlen(name)), normal, sizeof normal);
  if (n >= 0) name = normal;
  const NameDecision d = DecideName(name, static_cast<int>(std::strlen(name)), GetFilterStrength());
  if (d.verdict == kNameBlocked) NoteBlock(name, d);
  return d.verdict;
}

bool TakeNameBlock(const char** name, const char** reason) noexcept {
  if (!State().noted) return false;
  State().noted = false;
  *name = State().name;
  *reason = State().reason;
  return true;
}

void NoteUnjudgedBlock(const char* name, const char* reason) noexcept {
  std::snprintf(State().name, sizeof State().name, "%s", name != nullptr ? name : "");
  std::snprintf(State().reason, sizeof State().reason, "%s", reason);
  State().noted = true;
}

void NameJudgementStartState() noexcept { State().noted = false; }

void JudgeServerName(const char* name, int length, ScanContext* context,
                     const PacketView& packet) noexcept {
  char host[kUrlCapacity];
  const int n = NormalizeHostName(name, std::clamp(length, 0, kUrlCharacters), host, sizeof host);
  if (n < 0) host[0] = '\0';  // a NUL inside (the readers refuse those): no name
  CountRequest(packet.tcp ? RequestKind::kHttps : RequestKind::kQuic);
  if (const int32_t verdict = JudgeName(host); verdict != kNameUnjudged) {
    context->domainVerdict = verdict;
    return;
  }
  int used = 0;
  AppendUrl(context->url, &used, "https://", 8);
  AppendUrl(context->url, &used, host, std::max(n, 0));
  AppendUrl(context->url, &used, "/", 1);
  if (TraceEnabled()) Trace("URL: %s\n", context->url);
  LogUrl(context->url, used, 0, packet.sourceAddress, packet.addressLength);
}

void* NewNameJudgementState() { return new NameJudgementState(); }

void FreeNameJudgementState(void* state) noexcept {
  delete static_cast<NameJudgementState*>(state);
}

}  // namespace qm
