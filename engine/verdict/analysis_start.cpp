// analysis_start.cpp: wiring the readers to the flow table, and the analysis' start state.
#include "engine/verdict/analysis_start.h"

#include "engine/flow/blocked_flows.h"
#include "engine/flow/blocked_url_cache.h"
#include "engine/flow/flow_table.h"
#include "engine/judge/names/name_judgement.h"
#include "engine/proto/dns/dns_guard.h"
#include "engine/proto/http/body_capture.h"
#include "engine/proto/http/body_files.h"
#include "engine/proto/http/http_request_head.h"
#include "engine/proto/http/response_header.h"
#include "engine/proto/tls/tls_client_hello.h"
#include "engine/stream/stream_copies.h"
#include "engine/verdict/block_notice.h"
#include "engine/verdict/verdict.h"

namespace qm {
namespace {

// Each adapter takes the FlowRecord* that a release hook receives and passes it to the unit's own
// slot release.
void ReleaseFlowGatherSlot(FlowRecord* flow) noexcept { ReleaseGatherSlot(flow); }

void ReleaseFlowRequestSlot(FlowRecord* flow) noexcept { ReleaseRequestSlot(flow); }

void ReleaseFlowCopySlot(FlowRecord* flow) noexcept { ReleaseCopySlot(flow); }

// The old conversation's header slot would otherwise be joined to the next one's first header.
void ReleaseFlowHeaderSlot(FlowRecord* flow) noexcept { ReleaseHeaderSlot(&flow->scan); }

}  // namespace

// Each hook pairs a release for one flow with a function over all flows: RemoveAllBodyFiles, or
// the unit's start state.
void HookReadersToFlowTable() noexcept {
  AddFlowReleaseHook(RemoveBodyFiles, RemoveAllBodyFiles);
  AddFlowReleaseHook(ReleaseFlowGatherSlot, TlsGatherStartState);
  AddFlowReleaseHook(ReleaseFlowHeaderSlot, ReleaseAllHeaderSlots);
  AddFlowReleaseHook(ReleaseFlowRequestSlot, RequestHeadStartState);
  AddFlowReleaseHook(ReleaseFlowCopySlot, StreamCopiesStartState);
  AddFlowReleaseHook(RememberIfBlocked, RememberBlockedFlowsAtReset);
  // The units' storage on the flows is registered with the flow table, so every record carries its
  // share, such as NoticeFlow's told byte.
  RequestStreams().Register();
  TlsFlows().Register();
  BodyFlows().Register();
  NoticeFlows().Register();
  CopyWatches().Register();
}

// Hooks are registered before the flow table's start state, as Initialize does before its first
// reset, so the reset already reaches every reader.
void AnalysisStartState() noexcept {
  HookReadersToFlowTable();
  FlowTableStartState();
  ResponseHeaderStartState();
  TlsGatherStartState();
  RequestHeadStartState();
  StreamCopiesStartState();
  NameJudgementStartState();
  BlockedFlowsStartState();
  BlockedUrlCacheStartState();
  BodyCaptureStartState();
  DnsGuardStartState();
  VerdictStartState();
  // Block notices are cleared last: the forged packets, the counts and the rate's second.
  BlockNoticeStartState();
}

}  // namespace qm
