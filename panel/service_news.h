// service_news.h: what the service says between the administrator's own actions (list loads,
// subscriptions, warnings), in plain words for the main window's status line and its history.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <deque>

namespace qm::panel {

// The service's message `text` as the panel shows it: the messages the service is known to send
// about lists reworded without list jargon and with the right singular or plural; any other
// message as it came, with its first letter raised.
QString PlainNews(const QString& text);

// The recent news, newest last: at most kRows, each with the time it arrived.
class NewsHistory {
 public:
  static constexpr int kRows = 50;
  struct Row {
    QDateTime at;
    QString text;
  };
  void Add(const QString& text, const QDateTime& at = QDateTime::currentDateTime());
  const std::deque<Row>& Rows() const { return rows_; }
  // Each row as "TIME  TEXT", the time in the user's locale.
  QStringList Lines() const;

 private:
  std::deque<Row> rows_;
};

}  // namespace qm::panel
