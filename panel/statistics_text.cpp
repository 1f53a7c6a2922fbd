// statistics_text.cpp: GetStatistics's lines read into figures.
#include "panel/statistics_text.h"

#include <QMap>
#include <QStringList>
#include <algorithm>

namespace qm::panel {
namespace {

// The figures after the label's `labelFields` fields; false when a field is missing or not a
// number.
bool ReadFigures(const QStringList& f, int labelFields, Figures* out) {
  // Parses GetStatistics's text, one space-separated record per line, into Statistics. Day and
  // hour lines carry a label of one or two fields followed by five counts. Reason lines are summed
  // per reason text, while name and client lines are kept in the order they arrive. Unknown kinds,
  // wrong field counts and numbers that do not parse are dropped. Reasons come out sorted by
  // total, largest first.
  if (f.size() != 1 + labelFields + 5) return false;
  QStringList label;
  for (int i = 1; i <= labelFields; ++i) label << f[i];
  out->label = label.join(' ');
  // The five counts fill in the fixed order http, https, quic, dns, blocks; an hour line with its
  // two label fields has 1+2+5 = 8 fields.
  qint64* values[] = {&out->http, &out->https, &out->quic, &out->dns, &out->blocks};
  for (int i = 0; i < 5; ++i) {
    bool ok = false;
    *values[i] = f[1 + labelFields + i].toLongLong(&ok);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Statistics ParseStatistics(const QString& answer) {
  Statistics s;
  QMap<QString, qint64> reasons;
  for (const QString& line : answer.split('\n', Qt::SkipEmptyParts)) {
    const QString kind = line.section(' ', 0, 0);
    if (kind == "day" || kind == "hour") {
      Figures figures;
      if (ReadFigures(line.split(' '), kind == "day" ? 1 : 2, &figures)) {
        (kind == "day" ? s.days : s.hours).append(figures);
      }
    } else if (kind == "reason") {
      bool ok = false;
      // The count is field 2 and the reason is the rest of the line from field 3, spaces included;
      // field 1 is ignored.
      const qint64 n = line.section(' ', 2, 2).toLongLong(&ok);
      const QString reason = line.section(' ', 3);
      // The same reason text on several lines adds up to one total.
      if (ok && !reason.isEmpty()) reasons[reason] += n;
    } else if (kind == "name" || kind == "client") {
      bool ok = false;
      const qint64 n = line.section(' ', 1, 1).toLongLong(&ok);
      const QString what = line.section(' ', 2);
      if (ok && !what.isEmpty()) (kind == "name" ? s.names : s.clients).append({what, n});
    }
  }
  for (auto i = reasons.cbegin(); i != reasons.cend(); ++i) s.reasons.append({i.key(), i.value()});
  // stable_sort keeps the map's key order among equal totals.
  std::stable_sort(s.reasons.begin(), s.reasons.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return s;
}

}  // namespace qm::panel
