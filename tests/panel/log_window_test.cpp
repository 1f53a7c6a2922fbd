// log_window_test.cpp: the URL log window paging through the engine's report pages and
// exporting CSV.
#include "panel/log_window.h"

#include <QDateEdit>
#include <QFile>
#include <QLineEdit>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>

#include "panel/login.h"
#include "tests/panel/panel_fixture.h"

namespace qm::panel::test {
namespace {

// Fixture for the log window tests: SetUp hides the login window and shows the main form, so each
// test starts at the main window that holds the log button.
class LogWindowTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    main_->loginWindow()->hide();
    main_->showform();
  }
  // Rows logged now from `address`, URLs http://site<i>.example/.
  static void LogRows(int count, const uint8_t (&address)[4], int first = 0) {
    // One engine guard covers the whole loop. LogUrl gets the URL, its length, a 0 in the flag the
    // blocked-row test sets to 1, and the four address bytes.
    const EngineGuard guard(EngineLock());
    for (int i = first; i < first + count; ++i) {
      // With count 2 and first 100 the rows are site100 and site101, so rows from separate calls
      // keep distinct URLs.
      const std::string url = "http://site" + std::to_string(i) + ".example/";
      LogUrl(url.c_str(), static_cast<int>(url.size()), 0, address);
    }
  }
  // Opening shows only the start page; tests that need rows must click viewURL afterwards.
  LogWindow* Open() {
    Click(main_.get(), "logButton");
    return main_->logWindow();
  }
  // Rows the browser shows now.
  int ShownRows(LogWindow* window) {
    // Counts the prefix every LogRows URL carries in the browser's plain text, so rows logged
    // under other names, like asked.example, are not counted.
    return static_cast<int>(
        Find<QTextBrowser>(window, "reportView")->toPlainText().count("http://site"));
  }
  // Two source addresses with different leading bytes, so the address filter can pick one, both or
  // neither.
  static constexpr uint8_t kHome[4] = {10, 0, 0, 5};
  static constexpr uint8_t kOffice[4] = {192, 168, 1, 9};
};

TEST_F(LogWindowTest, OpensOnTheStartPageWithTodayAndStaysBesideTheMainWindow) {
  LogWindow* window = Open();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(main_->isVisible());
  EXPECT_EQ(window->ShownPage(), port_->StartPagePath());
  EXPECT_TRUE(QFile::exists(window->ShownPage()));
  for (const char* name : {"akDate1", "akDate2"}) {
    auto* date = Find<QDateEdit>(window, name);
    EXPECT_EQ(date->date(), QDate::currentDate());
    // Shown as the user's locale writes dates, the year in full.
    EXPECT_EQ(date->text(), QLocale().toString(QDate::currentDate(), date->displayFormat()));
    EXPECT_TRUE(date->displayFormat().contains("yyyy"));
  }
  EXPECT_EQ(window->CurrentPage(), 0);
  EXPECT_EQ(window->LastPageResult(), 1);
  // The report view takes the room the window gains.
  window->showNormal();
  window->resize(700, 400);
  const int before = Find<QTextBrowser>(window, "reportView")->height();
  window->resize(700, 700);
  // Delivers the queued resize and layout events so the view's height is current before it is
  // read.
  QCoreApplication::sendPostedEvents();
  // The window grew by 300 pixels and the view must take at least 250 of them.
  EXPECT_GE(Find<QTextBrowser>(window, "reportView")->height(), before + 250);
  Click(window, "helpButton");
  EXPECT_EQ(port_->pages, std::vector<QString>({setup_.helpFolder + "/URL Log.html"}));
}

TEST_F(LogWindowTest, PagesOf128RowsForwardAndBack) {
  // Each case lists the row count on every page reached, starting with the first report page and
  // followed by each Next that moved the page.
  const struct {
    int rows;
    std::vector<int> forward;
  } cases[] = {{300, {128, 128, 44}},  // Next after the short page does nothing
               {128, {128, 0}}};       // a full last page: Next shows an empty page, then nothing
  // With 300 rows the pages hold 128, 128 and 300 - 256 = 44. With 128 rows the second page is
  // empty and a further Next stays put.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    {
      const EngineGuard guard(EngineLock());
      // Empties the table so each case starts from exactly its own row count.
      UrlLogDatabase()->Exec("delete from urllog");
    }
    LogRows(c.rows, kHome);
    LogWindow* window = Open();
    Click(window, "urlBack");  // on the first page: nothing
    EXPECT_EQ(window->ShownPage(), port_->StartPagePath());
    Click(window, "viewURL");
    EXPECT_EQ(window->ShownPage(), port_->ReportPagePath());
    std::vector<int> shown{ShownRows(window)};
    // Three Next clicks reach the end in both cases. A click that leaves CurrentPage unchanged
    // records nothing.
    for (int i = 0; i < 3; ++i) {
      const int before = window->CurrentPage();
      Click(window, "urlNext");
      if (window->CurrentPage() != before) shown.push_back(ShownRows(window));
    }
    EXPECT_EQ(shown, c.forward);
    // CurrentPage counts from zero, so three pages end on page 2.
    EXPECT_EQ(window->CurrentPage(), static_cast<int>(c.forward.size()) - 1);
    while (window->CurrentPage() > 0) Click(window, "urlBack");
    EXPECT_EQ(ShownRows(window), 128);
    window->close();
    // Delivers any deletion queued by close before the next case opens a window again.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

TEST_F(LogWindowTest, SelectionIsReadAfreshOnEveryRequest) {
  LogRows(3, kHome);
  LogRows(2, kOffice, 100);
  LogWindow* window = Open();
  auto* address = Find<QLineEdit>(window, "ipaddress");
  const struct {
    const char* filter;
    int rows;
  } cases[] = {{"", 5}, {"10.0", 3}, {"168.1", 2}, {"172.", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    address->setText(c.filter);
    Click(window, "viewURL");
    EXPECT_EQ(ShownRows(window), c.rows);
  }
  address->clear();
  // With the start date set to tomorrow, every row logged today falls outside the range.
  Find<QDateEdit>(window, "akDate1")->setDate(QDate::currentDate().addDays(1));
  Click(window, "viewURL");
  EXPECT_EQ(ShownRows(window), 0);  // the first day after the last
}

TEST_F(LogWindowTest, ExportWritesTheWholeSelectionOrNothingWhenCancelled) {
  LogRows(200, kHome);
  LogWindow* window = Open();
  // port_->files is still empty, so the save dialog returns no file. No box appears and no CSV is
  // written.
  Click(window, "downloadURL");  // cancelled
  EXPECT_TRUE(port_->boxes.empty());
  EXPECT_EQ(QDir(Path("")).entryList({"*.csv"}), QStringList());
  const QString file = Path("log.csv");
  port_->files = {file};
  Click(window, "downloadURL");
  // One filter is recorded for each click, the cancelled click included.
  EXPECT_EQ(port_->filters, std::vector<QString>({"CSV (*.csv)", "CSV (*.csv)"}));
  EXPECT_EQ(port_->Texts(), std::vector<QString>({"URL Log saved to " + file}));
  QFile saved(file);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  // All 200 rows are written, not just the 128 on one page.
  EXPECT_EQ(QString::fromUtf8(saved.readAll()).count("http://site"), 200);
}

// A folder that cannot be written (here: one that is not there) is an error, never "saved".
TEST_F(LogWindowTest, ExportToAFolderThatCannotBeWrittenSaysSo) {
  LogRows(3, kHome);
  LogWindow* window = Open();
  const QString file = Path("no-such-folder") + "/log.csv";
  port_->files = {file};
  Click(window, "downloadURL");
  ASSERT_EQ(port_->boxes.size(), 1u);
  EXPECT_EQ(port_->boxes[0].text, "The URL log could not be saved to " + file +
                                      ": the folder cannot be written, or the disk is full.");
  // No file is left behind after the failure.
  EXPECT_FALSE(QFile::exists(file));
}

// The report marks a blocked row; the view shows the mark: blocked rows red and bold, requested
// ones in the text colour.
TEST_F(LogWindowTest, BlockedRowsStandOutFromRequestedOnes) {
  {
    const EngineGuard guard(EngineLock());
    const std::string rows[] = {"http://asked.example/", "http://stopped.example/"};
    LogUrl(rows[0].c_str(), static_cast<int>(rows[0].size()), 0, kHome);
    // The 1 marks this row as blocked.
    LogUrl(rows[1].c_str(), static_cast<int>(rows[1].size()), 1, kHome);
  }
  LogWindow* window = Open();
  Click(window, "viewURL");
  QTextDocument* page = Find<QTextBrowser>(window, "reportView")->document();
  // Returns the character format at the first match of the text. A missing match fails with the
  // text named.
  const auto format = [&](const char* text) {
    const QTextCursor found = page->find(text);
    EXPECT_FALSE(found.isNull()) << text;
    return found.charFormat();
  };
  const QTextCharFormat asked = format("asked.example");
  const QTextCharFormat stopped = format("stopped.example");
  EXPECT_EQ(stopped.foreground().color(), QColor(0xC0, 0, 0));
  EXPECT_EQ(stopped.fontWeight(), QFont::Bold);
  EXPECT_NE(asked.foreground().color(), stopped.foreground().color());
  EXPECT_NE(asked.fontWeight(), QFont::Bold);
}

}  // namespace
}  // namespace qm::panel::test
