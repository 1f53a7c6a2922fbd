// service_news.cpp: the service's messages in plain words, and the panel's short history of them.
#include "panel/service_news.h"

#include <QCoreApplication>
#include <QLocale>
#include <QRegularExpression>

namespace qm::panel {
namespace {

// Rewrites the service's list messages into plain, translated sentences and keeps a bounded
// history of them. PlainNews tries three anchored patterns on the trimmed text, and the first that
// matches picks the wording. For a list load, LoadedLists and Count build the sentence and choose
// singular or plural. Any other text passes through with its first letter upper-cased. NewsHistory
// appends rows with their arrival time, drops the oldest once there are more than kRows, and Lines
// formats the rows for display.
QString Tr(const char* text) { return QCoreApplication::translate("qm::panel::ServiceNews", text); }

// `one` when n is 1, else `many` with %1 the number (English has no other form; a translation
// brings its own).
QString Count(int n, const char* one, const char* many) {
  // The number is formatted in the default locale, and only an exact 1 takes the singular text.
  return n == 1 ? Tr(one) : Tr(many).arg(QLocale().toString(n));
}

// "N entries read, S public suffixes and R invalid names refused" after a list load.
QString LoadedLists(const QString& which, int added, int suffixes, int refused) {
  QString text = which + Count(added, "1 name loaded.", "%1 names loaded.");
  // A zero count of suffixes or refusals adds no sentence.
  if (suffixes > 0) {
    text += ' ' + Count(suffixes,
                        "1 line named a whole domain ending such as co.uk and was left out, since "
                        "it would block every site under it.",
                        "%1 lines named a whole domain ending such as co.uk and were left out, "
                        "since they would block every site under them.");
  }
  if (refused > 0) {
    text += ' ' + Count(refused, "1 line held no valid site name and was left out.",
                        "%1 lines held no valid site name and were left out.");
  }
  return text;
}

}  // namespace

QString PlainNews(const QString& text) {
  // The patterns are static so they compile once; ^ and $ require the whole trimmed message to
  // match.
  static const QRegularExpression loaded(
      "^(Subscribed lists|Category lists): (\\d+) entries read, (\\d+) public suffixes and "
      "(\\d+) invalid names refused$");
  static const QRegularExpression shrank(
      "^The subscription (\\S+) of the category (\\S+) now lists (\\d+) names instead of (\\d+); "
      "the last good copy is kept$");
  static const QRegularExpression unfetched(
      "^The subscription (\\S+) of the category (\\S+) could not be fetched \\((.*)\\); the last "
      "good copy is kept$");
  const QString trimmed = text.trimmed();
  if (const auto m = loaded.match(trimmed); m.hasMatch()) {
    const QString which = m.captured(1).startsWith("Subscribed")
                              ? Tr("Subscribed category lists were read again: ")
                              : Tr("The category lists were read: ");
    // The sample "Subscribed lists: 1200 entries read, 8 public suffixes and 1 invalid names
    // refused" becomes the reread prefix, the plural names sentence for 1200, the plural suffix
    // sentence for 8 and the singular refusal sentence.
    return LoadedLists(which, m.captured(2).toInt(), m.captured(3).toInt(), m.captured(4).toInt());
  }
  if (const auto m = shrank.match(trimmed); m.hasMatch()) {
    return Tr("The list at %1 (category %2) came back with only %3 of its %4 names, so the "
              "copy from before is still used.")
        .arg(m.captured(1), m.captured(2), m.captured(3), m.captured(4));
  }
  if (const auto m = unfetched.match(trimmed); m.hasMatch()) {
    return Tr("The list at %1 (category %2) could not be downloaded (%3), so the copy from "
              "before is still used.")
        .arg(m.captured(1), m.captured(2), m.captured(3));
  }
  // front() needs a non-empty string, so empty text returns before it.
  if (trimmed.isEmpty()) return trimmed;
  return trimmed.front().toUpper() + trimmed.mid(1);
}

void NewsHistory::Add(const QString& text, const QDateTime& at) {
  rows_.push_back({at, text});
  while (rows_.size() > static_cast<size_t>(kRows)) rows_.pop_front();
}

QStringList NewsHistory::Lines() const {
  QStringList lines;
  const QLocale locale;
  for (const Row& row : rows_) {
    // Two spaces separate the short locale time from the text.
    lines << locale.toString(row.at, QLocale::ShortFormat) + "  " + row.text;
  }
  return lines;
}

}  // namespace qm::panel
