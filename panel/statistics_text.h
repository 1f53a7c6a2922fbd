// statistics_text.h: GetStatistics's lines read into figures for the dashboard.
#pragma once

#include <QList>
#include <QPair>
#include <QString>

namespace qm::panel {

// Requests judged by kind and blocks, of one day or one hour.
struct Figures {
  QString label;  // "YYYY-MM-DD" for a day, "YYYY-MM-DD HH" for an hour
  qint64 http = 0;
  qint64 https = 0;
  qint64 quic = 0;
  qint64 dns = 0;
  qint64 blocks = 0;
  qint64 requests() const { return http + https + quic + dns; }
};

struct Statistics {
  QList<Figures> days;                    // oldest first; the last is today
  QList<Figures> hours;                   // the last 24 hours, oldest first
  QList<QPair<QString, qint64>> reasons;  // blocks by reason over the days, most first
  QList<QPair<QString, qint64>> names;    // the names blocked most, most first
  QList<QPair<QString, qint64>> clients;  // the clients blocked most, most first
};

// Reads the answer; lines it does not know, or that lack fields, are skipped.
Statistics ParseStatistics(const QString& answer);

}  // namespace qm::panel
