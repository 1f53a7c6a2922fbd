// engine_status.h: the engine's figures for hosts and clients, the answer of GetStatus.
#pragma once

#include <string>

namespace qm {

// The fields operation_table.h tells for GetStatus: flows in the flow table; flows cut off by the
// domain lists, by content and as peer-to-peer since start-up; rows in the URL log; rounds of the
// capture loop (at least one a second while it runs); the DNS guard's counts; URL log rows lost
// (url_log_lost). Caller holds EngineLock. Empty text when no memory is left.
std::string GetStatus() noexcept;

}  // namespace qm
