// analysis_start.h: the analysis put together at start: the readers that keep resources per
// flow hooked to the flow table's releases, and every analysis unit put back to its start state.
#pragma once

namespace qm {

// Registers the release hooks of the readers that keep resources of a flow outside its record:
// TLS gather slots, response header slots, request line slots, body files and held segments,
// and the memory of blocked conversations, which takes each blocked record as it goes. Idempotent;
// Initialize runs it before its first flow table reset.
void HookReadersToFlowTable() noexcept;

// The hooks registered, then the flow table, the response header slots, the TLS gather slots,
// the request line slots, the memory of blocked conversations, the blocked-URL cache, the body
// capture's decoder and the verdict back to their start states (tests and replays). The keyword
// dictionaries stay as built.
void AnalysisStartState() noexcept;

}  // namespace qm
