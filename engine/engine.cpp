// engine.cpp: making an engine's units, binding an engine to a thread, and one packet's outcome.
#include "engine/engine.h"

#include <iterator>
#include <mutex>

#include "engine/flow/flow_table.h"
#include "engine/proto/dns/dns_guard.h"
#include "engine/verdict/analysis_start.h"
#include "engine/verdict/block_notice.h"
#include "engine/verdict/verdict.h"

namespace qm {
namespace engine_binding {

thread_local constinit Engine* bound __attribute__((tls_model("initial-exec"))) = nullptr;
constinit std::atomic<Engine*> fallback = nullptr;

namespace {
Engine* g_made = nullptr;  // the engine made on first use; lives as long as the process
std::once_flag g_makeOnce;
}  // namespace

Engine& MakeFallback() noexcept {
  std::call_once(g_makeOnce, [] { g_made = new Engine(); });
  Engine* expected = nullptr;
  fallback.compare_exchange_strong(expected, g_made, std::memory_order_acq_rel);
  return *fallback.load(std::memory_order_acquire);
}

}  // namespace engine_binding

namespace {

struct UnitKind {
  void* (*make)();
  void (*free)(void*) noexcept;
};
// In the order of EngineUnit.
constexpr UnitKind kUnits[] = {
    {NewFlowTableState, FreeFlowTableState},
    {NewBlockedFlowsState, FreeBlockedFlowsState},
    {NewTlsGatherState, FreeTlsGatherState},
    {NewStreamCopiesState, FreeStreamCopiesState},
    {NewQuicState, FreeQuicState},
    {NewRequestHeadState, FreeRequestHeadState},
    {NewRequestInspectState, FreeRequestInspectState},
    {NewResponseHeaderState, FreeResponseHeaderState},
    {NewBodyCaptureState, FreeBodyCaptureState},
    {NewBodyFilesState, FreeBodyFilesState},
    {NewBodyKeepState, FreeBodyKeepState},
    {NewDnsGuardState, FreeDnsGuardState},
    {NewDnsTcpStreamState, FreeDnsTcpStreamState},
    {NewNameJudgementState, FreeNameJudgementState},
    {NewVerdictState, FreeVerdictState},
    {NewBlockNoticeState, FreeBlockNoticeState},
};
static_assert(std::size(kUnits) == static_cast<size_t>(EngineUnit::kCount));

}  // namespace

Engine::Engine() noexcept {
  for (size_t i = 0; i < states_.size(); ++i) states_[i] = kUnits[i].make();
  // The readers hook themselves to this engine's flow table.
  const EngineBinding binding(*this);
  HookReadersToFlowTable();
}

Engine::~Engine() {
  // Every flow is released first (body files, held segments, slots), with this engine bound as
  // the units' release work expects.
  const EngineBinding binding(*this);
  FlowTableStartState();
  for (size_t i = states_.size(); i-- > 0;) kUnits[i].free(states_[i]);
}

void SetDefaultEngine(Engine* engine) noexcept {
  engine_binding::fallback.store(engine, std::memory_order_release);
}

EngineBinding::EngineBinding(Engine& engine) noexcept : previous_(engine_binding::bound) {
  engine_binding::bound = &engine;
}

EngineBinding::~EngineBinding() { engine_binding::bound = previous_; }

Outcome Analyse(Engine& engine, const Packet& packet) noexcept {
  const EngineBinding binding(engine);
  Outcome outcome;
  AnalysePacket(packet.ip, packet.length, packet.version, packet.forThisHost);
  outcome.pass = PacketVerdict() != 0;
  // The forged answer first, then the resets; a rewrite only when nothing was forged.
  for (auto take : {TakeDnsReplyInPlace, TakeBlockNotice}) {
    for (;;) {
      const uint8_t* bytes = nullptr;
      int version = 4;
      const int length = take(&bytes, &version);
      if (length <= 0) break;
      if (outcome.replyCount == 0) outcome.replyVersion = version;
      if (outcome.replyCount < static_cast<int>(outcome.replies.size())) {
        outcome.replies[static_cast<size_t>(outcome.replyCount++)] = {bytes, length};
      }
    }
  }
  if (outcome.replyCount == 0) outcome.rewrite = RewrittenPacket(&outcome.rewriteLength);
  return outcome;
}

}  // namespace qm
