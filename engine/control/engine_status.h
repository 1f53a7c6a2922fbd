// engine_status.h: the engine's figures for hosts and clients, the answer of GetStatus.
#pragma once

#include <string>

namespace qm {

// "flows=N domain_flows=N content_flows=N p2p_flows=N url_log_rows=N capture_rounds=N": flows in
// the flow table; flows cut off by the domain lists, by content and as peer-to-peer since
// start-up; rows in the URL log; rounds of the capture loop (at least one a second while it
// runs). Caller holds EngineLock. Empty text when no memory is left.
std::string GetStatus() noexcept;

}  // namespace qm
