// log_window.h: the URL log window: a date range and an address filter, the matching log rows
// one report page (at most 128 rows) at a time, and the whole selection exported as CSV.
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>

class QDateEdit;
class QLineEdit;
class QTextBrowser;

namespace qm::panel {

class MainWindow;

class LogWindow : public QWidget {
  Q_OBJECT
 public:
  explicit LogWindow(MainWindow& main);

  void View();  // first page of the selection
  void Next();  // only directly after a full page
  void Back();  // only above the first page
  void ExportCsv();

  int16_t CurrentPage() const { return currentPage_; }
  int16_t LastPageResult() const { return lastPageResult_; }
  // The file the browser shows.
  const QString& ShownPage() const { return shownPage_; }

 protected:
 private:
  void RequestPage();
  void Navigate(const QString& path);
  QString StartDate() const;
  QString EndDate() const;

  MainWindow& main_;
  QDateEdit* date1_;       // "akDate1"
  QDateEdit* date2_;       // "akDate2"
  QLineEdit* ipAddress_;   // "ipaddress"
  QTextBrowser* browser_;  // "WebBrowser1"
  int16_t currentPage_ = 0;
  int16_t lastPageResult_ = 1;  // 1: the last page was full, another may follow
  QString shownPage_;
};

}  // namespace qm::panel
