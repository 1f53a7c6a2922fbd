// stats_table.h: GetStatistics's answer as the readable table `quillmesh ctl stats` prints.
#pragma once

#include <string>
#include <string_view>

namespace qm {

inline constexpr int kCtlStatsDaysDefault = 7;

// The table: one row per day (requests by kind and blocks), a total row, then the blocks by reason
// over the days, the top blocked names and the top clients. Lines of the answer it does not know
// are skipped.
std::string StatisticsTable(std::string_view answer);

}  // namespace qm
