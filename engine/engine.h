// engine.h: one engine: the state of every unit of the packet path (the flow table, each
// reader's state and pools, the blocked-flows memory, the verdict and its counts), owned by one
// object. Hosts (the service, replay, the panel's local mode, tests) create engines; two engines
// in one process never see each other's flows.
//
// What the engines of a process share stays outside: the lists, categories, settings, the name
// and content models and the URL log writer.
//
// A unit reaches its state through the engine the calling thread works for: the one bound with
// EngineBinding on that thread, else the process's default engine (the one a host set with
// SetDefaultEngine, or one made on first use). So a host with one engine binds nothing, and a
// capture thread of its own engine binds it for its whole life.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qm {

// The units whose state lives in an engine; each keeps one slot.
enum class EngineUnit : int {
  kFlows,
  kBlockedFlows,
  kTlsGather,
  kStreamCopies,
  kQuic,
  kRequestHeads,
  kRequestInspect,
  kResponseHeaders,
  kBodyCapture,
  kBodyFiles,
  kBodyKeep,
  kDnsGuard,
  kDnsTcpStreams,
  kNameJudgement,
  kVerdict,
  kBlockNotice,
  kCount,
};

// One IP packet as the engine reads it.
struct Packet {
  const uint8_t* ip = nullptr;
  int length = 0;            // bytes from the IP header on
  int version = 4;           // 4 or 6
  bool forThisHost = false;  // met on its way in to this host
};

// What the engine made of one packet. The pointers lead into the engine's own buffers and hold
// until its next packet.
struct Outcome {
  bool pass = true;
  // Packets to send before the verdict is given: a forged DNS answer, then the resets that end
  // the client's and the server's sides of a TCP query; or what tells a blocked conversation's
  // ends (a block page or a reset, a reset; "port unreachable"). IP packets of `replyVersion`.
  struct Reply {
    const uint8_t* bytes = nullptr;
    int length = 0;
  };
  std::array<Reply, 3> replies{};
  int replyCount = 0;
  int replyVersion = 4;
  // The packet rewritten (an answer without its ECH offer): passed in place of the one read.
  const uint8_t* rewrite = nullptr;
  int rewriteLength = 0;
};

class Engine {
 public:
  Engine() noexcept;
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The state of `unit`; only that unit's own file knows its type.
  void* State(EngineUnit unit) const noexcept { return states_[static_cast<size_t>(unit)]; }

 private:
  std::array<void*, static_cast<size_t>(EngineUnit::kCount)> states_{};
};

namespace engine_binding {
// The engine bound to this thread, and the process's default; read by CurrentEngine only.
extern thread_local constinit Engine* bound __attribute__((tls_model("initial-exec")));
extern constinit std::atomic<Engine*> fallback;
Engine& MakeFallback() noexcept;
}  // namespace engine_binding

// The engine the calling thread works for.
inline Engine& CurrentEngine() noexcept {
  if (Engine* e = engine_binding::bound; e != nullptr) return *e;
  if (Engine* e = engine_binding::fallback.load(std::memory_order_acquire); e != nullptr) {
    return *e;
  }
  return engine_binding::MakeFallback();
}

// Makes `engine` the one that threads without a binding work for (nullptr: back to the one made
// on first use). The host sets it before any thread analyses, and outlives its use.
void SetDefaultEngine(Engine* engine) noexcept;

// Binds an engine to the calling thread for the binding's life; bindings nest.
class EngineBinding {
 public:
  explicit EngineBinding(Engine& engine) noexcept;
  ~EngineBinding();
  EngineBinding(const EngineBinding&) = delete;
  EngineBinding& operator=(const EngineBinding&) = delete;

 private:
  Engine* previous_;
};

// Analyses one packet with `engine`. Caller holds EngineLock.
Outcome Analyse(Engine& engine, const Packet& packet) noexcept;

// The state of one unit in the current engine, as its own file reaches it.
template <typename State>
State& UnitState(EngineUnit unit) noexcept {
  return *static_cast<State*>(CurrentEngine().State(unit));
}

// Each unit makes and frees its own state (its type stays inside the unit's file).
void* NewFlowTableState();
void FreeFlowTableState(void* state) noexcept;
void* NewBlockedFlowsState();
void FreeBlockedFlowsState(void* state) noexcept;
void* NewTlsGatherState();
void FreeTlsGatherState(void* state) noexcept;
void* NewStreamCopiesState();
void FreeStreamCopiesState(void* state) noexcept;
void* NewQuicState();
void FreeQuicState(void* state) noexcept;
void* NewRequestHeadState();
void FreeRequestHeadState(void* state) noexcept;
void* NewRequestInspectState();
void FreeRequestInspectState(void* state) noexcept;
void* NewResponseHeaderState();
void FreeResponseHeaderState(void* state) noexcept;
void* NewBodyCaptureState();
void FreeBodyCaptureState(void* state) noexcept;
void* NewBodyFilesState();
void FreeBodyFilesState(void* state) noexcept;
void* NewBodyKeepState();
void FreeBodyKeepState(void* state) noexcept;
void* NewDnsGuardState();
void FreeDnsGuardState(void* state) noexcept;
void* NewDnsTcpStreamState();
void FreeDnsTcpStreamState(void* state) noexcept;
void* NewNameJudgementState();
void FreeNameJudgementState(void* state) noexcept;
void* NewVerdictState();
void FreeVerdictState(void* state) noexcept;
void* NewBlockNoticeState();
void FreeBlockNoticeState(void* state) noexcept;

}  // namespace qm
