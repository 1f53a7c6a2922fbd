// engine_status.cpp: the engine's figures gathered from the flow table, the verdicts, the DNS
// guard and the URL log.
#include "engine/control/engine_status.h"

#include <cstdio>

#include "engine/flow/flow_table.h"
#include "engine/proto/dns/dns_guard.h"
#include "engine/records/url_log.h"
#include "engine/source/capture_thread.h"
#include "engine/verdict/block_notice.h"
#include "engine/verdict/verdict.h"

namespace qm {
namespace {

// Rows in the URL log. The table only grows: its largest row number is its row count, without
// a scan. 0 when the log is not open.
int64_t UrlLogRows() noexcept {
  SqliteDb* db = UrlLogDatabase();
  if (db == nullptr) return 0;
  SqliteStatement statement;
  if (statement.Prepare(*db, "select ifnull(max(rowid), 0) from urllog") == SQLITE_OK &&
      statement.Step() == SQLITE_ROW) {
    return statement.ColumnInt64(0);
  }
  return 0;
}

}  // namespace

std::string GetStatus() noexcept {
  const VerdictTally& tally = VerdictCounts();
  const DnsTally& dns = DnsCounts();
  const BlockNoticeCounts notices = BlockNotices();
  char text[480];
  std::snprintf(
      text, sizeof text,
      "flows=%d domain_flows=%lld content_flows=%lld p2p_flows=%lld url_log_rows=%lld "
      "capture_rounds=%llu dns_queries=%lld dns_answered=%lld dns_refused=%lld "
      "dns_ech_removed=%lld dns_unfollowed=%lld url_log_lost=%lld block_notices=%lld "
      "block_notices_limited=%lld",
      FlowsInUse(), static_cast<long long>(tally.domainFlows),
      static_cast<long long>(tally.contentFlows), static_cast<long long>(tally.p2pFlows),
      static_cast<long long>(UrlLogRows()), static_cast<unsigned long long>(CaptureLoopRounds()),
      static_cast<long long>(dns.queries), static_cast<long long>(dns.blocked + dns.safeSearch),
      static_cast<long long>(dns.refused), static_cast<long long>(dns.echRemoved),
      static_cast<long long>(dns.unfollowed), static_cast<long long>(UrlLogRowsLost()),
      static_cast<long long>(notices.made), static_cast<long long>(notices.limited));
  try {
    return text;
  } catch (...) {
    return {};
  }
}

}  // namespace qm
