// response_header.h: response headers that span segments, held in 8 slots.
#pragma once

#include "engine/analysis/scan_context.h"

namespace qm {

// Frees the header slot that `context` owns, if any, and clears its headerPending.
void ReleaseHeaderSlot(ScanContext* context) noexcept;

}  // namespace qm
