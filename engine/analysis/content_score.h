// content_score.h: the keyword dictionaries and the score computed from a flow's tallies.
#pragma once

#include "engine/analysis/scan_context.h"

namespace qm {

// Builds the stub and word dictionaries from the built-in keyword table (start-up).
void BuildKeywordDictionaries() noexcept;

// Raises context->score from the context's tallies; never lowers it.
void ComputeScore(ScanContext* context) noexcept;

}  // namespace qm
