// domain_filter_test.cpp: the domain filter window editing the engine's lists through its
// controls, menus and message boxes.
#include "panel/domain_filter.h"

#include <sys/stat.h>

#include <QAction>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <fstream>

#include "engine/judge/names/name_decision.h"
#include "panel/categories_window.h"
#include "panel/login.h"
#include "tests/panel/panel_fixture.h"

namespace qm::panel::test {
namespace {

// Each test starts with the login window hidden and the main form shown. The domain window is then
// opened through the main window's domainsButton, and block_ and allow_ point at its two list
// widgets.
class DomainFilterTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    main_->loginWindow()->hide();
    main_->showform();
    Open();
  }
  // Open is called again after a close in some tests; the old window's widgets are gone by then,
  // so all three pointers are refreshed each time.
  void Open() {
    Click(main_.get(), "domainsButton");
    window_ = main_->domainWindow();
    ASSERT_NE(window_, nullptr);
    block_ = Find<QListWidget>(window_, "lstBlockList");
    allow_ = Find<QListWidget>(window_, "lstAllowList");
  }
  // Reads a label by object name, e.g. "Block List (0)".
  QString Heading(const char* name) { return Find<QLabel>(window_, name)->text(); }
  static QStringList Rows(QListWidget* list) {
    QStringList rows;
    for (int i = 0; i < list->count(); ++i) rows << list->item(i)->text();
    return rows;
  }
  // The option button is clicked before typing, so the name goes to the chosen list. keyClicks
  // adds to whatever the Domain box already holds, which is why tests clear it between attempts.
  void Add(const QString& name, const char* option) {
    Find<QRadioButton>(window_, option)->click();
    QTest::keyClicks(Find<QLineEdit>(window_, "Domain"), name);
    Click(window_, "addButton");
  }
  // Menu actions are found by object name and triggered directly, without opening their menu.
  void Menu(const char* item) {
    auto* action = window_->findChild<QAction*>(item);
    ASSERT_NE(action, nullptr) << item;
    action->trigger();
  }
  void DoubleClickRow(QListWidget* list, int row) {
    QListWidgetItem* item = list->item(row);
    ASSERT_NE(item, nullptr);
    // Clicking the row's own centre makes the double-click land on that row and select it.
    const QPoint at = list->visualItemRect(item).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);  // a double-click's first half
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
  }
  // Writes count lines with CRLF endings and returns the path. For example, (0, 300) writes
  // site0.example through site299.example.
  QString WriteList(const char* name, int first, int count) {
    const QString path = Path(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    for (int i = first; i < first + count; ++i) {
      file.write(QString("site%1.example\r\n").arg(i).toUtf8());
    }
    return path;
  }

  DomainFilterWindow* window_ = nullptr;
  QListWidget* block_ = nullptr;
  QListWidget* allow_ = nullptr;
};

// The domain window opens while the main window stays hidden. Both lists start empty, the default
// action is ALLOW and the block option is preselected.
TEST_F(DomainFilterTest, OpensOverTheHiddenMainWindowWithTheEnginesLists) {
  EXPECT_FALSE(main_->isVisible());
  EXPECT_EQ(Heading("lblBlockList"), "Block List (0)");
  EXPECT_EQ(Heading("lblAllowList"), "Allow List (0)");
  EXPECT_EQ(Heading("lblDefaultAction"), "Current Default Action : ALLOW");
  EXPECT_TRUE(Find<QRadioButton>(window_, "blockOption")->isChecked());
}

TEST_F(DomainFilterTest, AddPutsTheNameInTheChosenListOnceAndSaysWhyNot) {
  Add("allowed.example", "allowOption");
  Add("blocked.example", "blockOption");
  EXPECT_EQ(Rows(allow_), QStringList{"allowed.example"});
  EXPECT_EQ(Rows(block_), QStringList{"blocked.example"});
  EXPECT_EQ(Heading("lblAllowList"), "Allow List (1)");
  EXPECT_EQ(Heading("lblBlockList"), "Block List (1)");
  // A plain name added as typed raises no message box; only the altered web address below does.
  EXPECT_TRUE(port_->boxes.empty());
  // Refusals change nothing, say why, and leave the name in the box to be corrected.
  const struct {
    const char* typed;
    const char* option;
    const char* said;
  } cases[] = {
      {"allowed.example", "allowOption", "allowed.example is already on the allow list."},
      {"Allowed.Example", "blockOption",
       "allowed.example is already on the allow list; delete it there first."},
      {"not a name", "blockOption",
       "refused: \"not a name\" is not a host name (spaces inside, or no host in it)."},
      {"co.uk", "blockOption",
       "refused: \"co.uk\" is a public suffix alone (it would cover every site below it)."},
  };
  // Each refusal is tried with the box emptied first, so the typed text is exactly the case's.
  // Both headings must stay at 1. The mixed-case "Allowed.Example" shows that names are compared
  // without regard to case and reported in lower case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    port_->boxes.clear();
    Find<QLineEdit>(window_, "Domain")->clear();
    Add(c.typed, c.option);
    ASSERT_EQ(port_->boxes.size(), 1u);
    EXPECT_EQ(port_->boxes[0].text, c.said);
    EXPECT_EQ(Find<QLineEdit>(window_, "Domain")->text(), c.typed);
    EXPECT_EQ(Heading("lblAllowList"), "Allow List (1)");
    EXPECT_EQ(Heading("lblBlockList"), "Block List (1)");
  }
  // A web address gives its host name, and the entry stored is shown back.
  port_->boxes.clear();
  Find<QLineEdit>(window_, "Domain")->clear();
  Add("https://WWW.Example.com/page", "blockOption");
  ASSERT_EQ(port_->boxes.size(), 1u);
  EXPECT_EQ(port_->boxes[0].text,
            "'https://WWW.Example.com/page': added www.example.com to the block list.");
  EXPECT_EQ(Rows(block_), (QStringList{"blocked.example", "www.example.com"}));
  EXPECT_EQ(Find<QLineEdit>(window_, "Domain")->text(), "");
}

// Each queued answer is used for one question. The single No keeps b.example; with that answer
// used up, the second double-click goes on to delete it.
TEST_F(DomainFilterTest, DoubleClickDeletesTheRowOnYesOnly) {
  for (const char* name : {"a.example", "b.example", "c.example"}) Add(name, "allowOption");
  port_->answers = {false};
  DoubleClickRow(allow_, 1);
  // The question names the double-clicked row (index 1) and ends with a space.
  ASSERT_EQ(port_->Texts(), std::vector<QString>({"Delete 'b.example' from Allow list? "}));
  EXPECT_EQ(port_->boxes.back().buttons, EnginePort::Buttons::YesNo);
  EXPECT_EQ(allow_->count(), 3);
  DoubleClickRow(allow_, 1);
  EXPECT_EQ(Rows(allow_), QStringList({"a.example", "c.example"}));
  EXPECT_EQ(Heading("lblAllowList"), "Allow List (2)");

  Add("d.example", "blockOption");
  port_->boxes.clear();
  DoubleClickRow(block_, 0);
  EXPECT_EQ(port_->Texts(), std::vector<QString>({"Delete 'd.example' from Block list? "}));
  EXPECT_EQ(block_->count(), 0);
  // An empty list, or no row chosen: no question.
  port_->boxes.clear();
  // A double-click on the empty block list hits no row, and DeleteSelected(1) finds no current
  // row; neither may ask a question.
  QTest::mouseDClick(block_->viewport(), Qt::LeftButton, {}, QPoint(10, 10));
  window_->DeleteSelected(1);
  EXPECT_TRUE(port_->boxes.empty());
}

// Rows 0 to 299 are added straight to the block list (1). Row 256, the 257th name, still gets a
// question with its name. Row 257 gets none, though a second answer was queued, so only the first
// 257 rows are remembered.
TEST_F(DomainFilterTest, RowMemoryKeepsTheFirst257Names) {
  for (int i = 0; i < 300; ++i) window_->AddRow(QString("n%1.example").arg(i), 1);
  port_->answers = {false, false};
  block_->setCurrentRow(256);
  window_->DeleteSelected(1);
  block_->setCurrentRow(257);
  window_->DeleteSelected(1);
  EXPECT_EQ(port_->Texts(), std::vector<QString>({"Delete 'n256.example' from Block list? "}));
}

TEST_F(DomainFilterTest, ClearAsksAndEmptiesOnlyThatList) {
  Add("keep.example", "allowOption");
  Add("drop.example", "blockOption");
  // The first Clear is answered No and must leave the block list whole; the second, with no answer
  // queued, empties it.
  port_->answers = {false};
  Menu("mnuBlockClear");
  EXPECT_EQ(block_->count(), 1);
  Menu("mnuBlockClear");
  ASSERT_EQ(port_->boxes.size(), 2u);
  EXPECT_EQ(port_->boxes[0].text, "Are you sure you want to clear Block list?");
  EXPECT_EQ(port_->boxes[0].caption, "Quillmesh Clear List");
  EXPECT_EQ(port_->boxes[0].buttons, EnginePort::Buttons::OkCancel);
  EXPECT_EQ(block_->count(), 0);
  EXPECT_EQ(Heading("lblBlockList"), "Block List (0)");
  EXPECT_EQ(Rows(allow_), QStringList{"keep.example"});
  EXPECT_EQ(Heading("lblAllowList"), "Allow List (1)");
}

TEST_F(DomainFilterTest, ImportCountsRepaintsAsItGoesAndShowsAtMost128Rows) {
  const QString file = WriteList("block.txt", 0, 300);
  port_->files = {file};
  // The heading must be repainted while the engine reads the file, not only at its end.
  struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint) ++paints;
      return false;
    }
  } counter;
  // A window that has not been exposed gets no paint events, so the counter would read zero.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window_));  // drawn, as the user sees it
  auto* heading = Find<QLabel>(window_, "lblBlockList");
  heading->installEventFilter(&counter);
  Menu("mnuLoadBlackList");
  heading->removeEventFilter(&counter);
  EXPECT_EQ(port_->Texts(),
            std::vector<QString>({"Load from text file with one domain name per line",
                                  "Loaded 300 domains from file " + file}));
  EXPECT_EQ(port_->filters, std::vector<QString>({"Text (*.txt)"}));
  EXPECT_GT(counter.paints, 5);
  EXPECT_EQ(Heading("lblBlockList"), "Block List (300)");
  // The heading counts all 300 names, but the list shows only the first page of 128, ending at
  // site127.
  EXPECT_EQ(block_->count(), 128);
  EXPECT_EQ(block_->item(127)->text(), "site127.example");

  // The same names again add nothing; a cancelled dialog stops after the first message.
  port_->boxes.clear();
  port_->files = {file};
  Menu("mnuLoadBlackList");
  EXPECT_TRUE(port_->boxes.back().text.startsWith("No domains were loaded from file " + file +
                                                  ": every line was skipped."))
      << port_->boxes.back().text.toStdString();
  port_->boxes.clear();
  Menu("mnuLoadWhitelist");
  EXPECT_EQ(port_->Texts(),
            std::vector<QString>({"Load from text file with one domain name per line"}));
  EXPECT_EQ(Heading("lblAllowList"), "Allow List (0)");
}

// An import of more names than the 16-bit result holds (40,000 reads there as -25,536, a
// failure's sign) is told with its whole number, and the heading and pages count them all.
TEST_F(DomainFilterTest, ImportPastSixteenBitsIsToldWhole) {
  const QString file = WriteList("long.txt", 0, 40000);
  port_->files = {file};
  Menu("mnuLoadBlackList");
  EXPECT_EQ(port_->boxes.back().text, "Loaded 40000 domains from file " + file);
  EXPECT_EQ(Heading("lblBlockList"), "Block List (40000)");
  // The page label gives the first page's range against the whole count, not the 16-bit result.
  EXPECT_EQ(Find<QLabel>(window_, "lblBlockPage")->text(), "1-128 of 40000");
}

// Past the first page: every name of a long list can be reached, found and deleted.
TEST_F(DomainFilterTest, ListsArePagedAndSearchedToTheirLastName) {
  port_->files = {WriteList("block.txt", 0, 300)};
  Menu("mnuLoadBlackList");
  auto* search = Find<QLineEdit>(window_, "Search");
  // Pages hold 128 names: 1-128, 129-256 and 257-300 (44 rows). Next on the last page stays put,
  // and Previous on the first does too. "SITE29" matches without regard to case: site29 and
  // site290 to site299, 11 names. An empty search shows the whole list from its first page again.
  const struct {
    const char* step;  // "next", "previous" or "search:TEXT"
    const char* where;
    int rows;
    const char* first;
  } steps[] = {
      {"search:", "1-128 of 300", 128, "site0.example"},
      {"next", "129-256 of 300", 128, "site128.example"},
      {"next", "257-300 of 300", 44, "site256.example"},
      {"next", "257-300 of 300", 44, "site256.example"},  // no page after the last
      {"previous", "129-256 of 300", 128, "site128.example"},
      {"search:SITE29", "1-11 of 11", 11, "site29.example"},
      {"search:nowhere", "no match", 0, ""},
      {"search:", "1-128 of 300", 128, "site0.example"},
      {"previous", "1-128 of 300", 128, "site0.example"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    const QString step = s.step;
    if (step == "next") Click(window_, "btnBlockNext");
    if (step == "previous") Click(window_, "btnBlockPrevious");
    // mid(7) strips the seven characters of "search:". No button is pressed, so the search takes
    // effect as the text changes.
    if (step.startsWith("search:")) search->setText(step.mid(7));
    EXPECT_EQ(Find<QLabel>(window_, "lblBlockPage")->text(), s.where);
    EXPECT_EQ(block_->count(), s.rows);
    if (s.rows > 0) {
      EXPECT_EQ(block_->item(0)->text(), s.first);
    }
  }
  // The last name, found and deleted from its page.
  search->setText("site299");
  ASSERT_EQ(Rows(block_), QStringList{"site299.example"});
  port_->boxes.clear();
  DoubleClickRow(block_, 0);
  EXPECT_EQ(port_->Texts(), std::vector<QString>({"Delete 'site299.example' from Block list? "}));
  EXPECT_EQ(block_->count(), 0);
  // The heading drops to 299, so the deletion reached the whole list and not only the shown page.
  EXPECT_EQ(Heading("lblBlockList"), "Block List (299)");
}

TEST_F(DomainFilterTest, ClosingTheWindowDuringAnImportEndsTheImportSafely) {
  // The import lets the window handle clicks while the engine reads; one of them may close it.
  const QString file = WriteList("block.txt", 0, 300);
  port_->files = {file};
  // The zero-delay timer fires at the first event loop pass, which happens inside the import, so
  // the window is closed mid-import.
  QTimer::singleShot(0, window_, [this] { Click(window_, "closeButton"); });
  Menu("mnuLoadBlackList");
  // Runs the pending deferred deletions, so the closed window is really gone before domainWindow()
  // is checked.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(main_->domainWindow(), nullptr);
  EXPECT_TRUE(main_->isVisible());
  // The import still runs to its end and reports all 300 names; reopening shows them in the
  // engine.
  EXPECT_EQ(port_->boxes.back().text, "Loaded 300 domains from file " + file);
  Open();
  EXPECT_EQ(Heading("lblBlockList"), "Block List (300)");
}

TEST_F(DomainFilterTest, ExportWritesTheListAndCancelWritesNothing) {
  Add("one.example", "allowOption");
  Add("two.example", "allowOption");
  // No file is queued, so this save dialog is cancelled.
  Menu("mnuSaveWhiteList");  // cancelled
  const QString file = Path("allow-out.txt");
  port_->files = {file};
  Menu("mnuSaveWhiteList");
  EXPECT_TRUE(port_->boxes.empty());
  QFile saved(file);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  const QByteArray text = saved.readAll();
  EXPECT_TRUE(text.contains("one.example\r\n")) << text.constData();
  EXPECT_TRUE(text.contains("two.example\r\n")) << text.constData();
  // Path("") is the test folder. Its only .txt file being the one saved shows the cancelled save
  // wrote nothing.
  EXPECT_EQ(QDir(Path("")).entryList({"*.txt"}), QStringList{"allow-out.txt"});
}

TEST_F(DomainFilterTest, DefaultActionTogglesWithItsThreeLineQuestion) {
  const QString lines =
      "\r\nALLOW: Domains not in any list are allowed\r\nBLOCK: Domains not in any list are "
      "blocked";
  // The first question is answered No and keeps ALLOW; the next two toggle to BLOCK and back.
  port_->answers = {false, true, true};
  Menu("mnuSetDefaultAction");
  EXPECT_EQ(port_->getDefaultAction(), 0);
  Menu("mnuSetDefaultAction");
  EXPECT_EQ(port_->getDefaultAction(), 1);
  EXPECT_EQ(Heading("lblDefaultAction"), "Current Default Action : BLOCK");
  Menu("mnuSetDefaultAction");
  EXPECT_EQ(port_->getDefaultAction(), 0);
  EXPECT_EQ(Heading("lblDefaultAction"), "Current Default Action : ALLOW");
  ASSERT_EQ(port_->boxes.size(), 3u);
  // boxes[0] is the declined question. Each question names the current and the new action,
  // followed by the two CRLF-joined explanation lines.
  EXPECT_EQ(port_->boxes[1].text, "Current Default action is ALLOW. Change to BLOCK?" + lines);
  EXPECT_EQ(port_->boxes[2].text, "Current Default action is BLOCK. Change to ALLOW?" + lines);
  EXPECT_EQ(port_->boxes[2].buttons, EnginePort::Buttons::OkCancel);
  EXPECT_EQ(port_->boxes[2].caption, "Quillmesh");
}

TEST_F(DomainFilterTest, CloseButtonReturnsToTheMainWindowAndReopeningRebuilds) {
  Add("kept.example", "blockOption");
  Click(window_, "helpButton");
  // Help opens the window's page from the configured help folder.
  EXPECT_EQ(port_->pages, std::vector<QString>({setup_.helpFolder + "/Domain Filtering.html"}));
  Click(window_, "closeButton");
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(main_->domainWindow(), nullptr);
  EXPECT_TRUE(main_->isVisible());
  Open();
  // The reopened window is rebuilt from the engine, so the block entry made before closing is
  // still listed.
  EXPECT_EQ(Rows(block_), QStringList{"kept.example"});
  // The title bar's close box (and Alt+F4) return to the main window too, not to the tray.
  main_->hide();
  window_->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(main_->domainWindow(), nullptr);
  EXPECT_TRUE(main_->isVisible());
}

// The categories window, opened from the Advanced menu: the categories with their state, a switch
// that reaches the engine, a subscription to a local list, and which rule decides a name.
TEST_F(DomainFilterTest, CategoriesWindowSwitchesSubscribesAndSaysWhy) {
  // Two list files, one per category named after the file, plus a two-name file for the
  // subscription. StartNameDecision is expected to return 2, matching the two list files.
  const std::string lists = dir_.str() + "/lists";
  ::mkdir(lists.c_str(), 0755);
  std::ofstream(lists + "/adult.txt") << "adult.example\n";
  std::ofstream(lists + "/games.txt") << "games.example\n";
  const std::string extra = dir_.str() + "/extra.txt";
  std::ofstream(extra) << "one.example\ntwo.example\n";
  ::chmod(extra.c_str(), 0644);
  ASSERT_EQ(StartNameDecision(lists), 2);
  Menu("mnuCategories");
  auto* window = window_->findChild<CategoriesWindow*>("frmCategories");
  ASSERT_NE(window, nullptr);
  auto* table = Find<QTableWidget>(window, "lstCategories");
  auto cell = [&](int row, int column) { return table->item(row, column)->text(); };
  // Rows are matched on the key held in column 0's UserRole data, because that column's text is
  // the title, e.g. "Games".
  auto rowOf = [&](const char* name) {
    for (int row = 0; row < table->rowCount(); ++row) {
      if (table->item(row, 0)->data(Qt::UserRole).toString() == name) return row;
    }
    return -1;
  };
  ASSERT_EQ(table->rowCount(), 3);  // adult, games, and doh: on, but without a list here
  const int games = rowOf("games");
  ASSERT_GE(games, 0);
  EXPECT_EQ(table->item(games, 1)->checkState(), Qt::Unchecked);
  table->item(games, 1)->setCheckState(Qt::Checked);  // read back from the engine
  // The row is looked up again, so the check holds even if the table is refilled in another order.
  EXPECT_EQ(table->item(rowOf("games"), 1)->checkState(), Qt::Checked);
  QTest::keyClicks(Find<QLineEdit>(window, "txtWhyName"), "www.games.example");
  Click(window, "cmdWhy");
  EXPECT_EQ(Find<QLabel>(window, "lblWhy")->text(),
            "www.games.example is blocked: category games (entry games.example)");

  QTest::keyClicks(Find<QLineEdit>(window, "txtCategory"), "extra");
  QTest::keyClicks(Find<QLineEdit>(window, "txtSource"), QString::fromStdString(extra));
  Click(window, "cmdSubscribe");
  // The subscribed category gets a new row: switched on, with 2 names, the title "Extra", its
  // source given by file name, and the full path as tooltip.
  ASSERT_EQ(table->rowCount(), 4);
  const int added = rowOf("extra");
  ASSERT_GE(added, 0);
  EXPECT_EQ(table->item(added, 1)->checkState(), Qt::Checked);
  EXPECT_EQ(cell(added, 2), "2");
  EXPECT_EQ(cell(added, 0), "Extra");
  EXPECT_EQ(cell(rowOf("games"), 0), "Games");
  EXPECT_EQ(cell(added, 3), "list file extra.txt");
  EXPECT_EQ(cell(rowOf("doh"), 3), "no list read yet");
  EXPECT_EQ(table->item(added, 3)->toolTip(), QString::fromStdString(extra));
  EXPECT_TRUE(port_->boxes.empty());
  const QString subscriptions = Find<QLabel>(window, "lblSubscriptions")->text();
  EXPECT_TRUE(subscriptions.startsWith("Subscriptions:\nextra " + QString::fromStdString(extra) +
                                       ": 2 names, fetched 20"))
      << subscriptions.toStdString();
  // A source that cannot be read now is kept, and the box tells why in the service's words.
  const std::string missing = dir_.str() + "/missing.txt";
  // A source that cannot be read is still kept. The last box gives the reason, and the
  // subscriptions label shows it as never fetched.
  Find<QLineEdit>(window, "txtSource")->setText(QString::fromStdString(missing));
  Click(window, "cmdSubscribe");
  ASSERT_FALSE(port_->boxes.empty());  // the service's own message may come first
  EXPECT_EQ(port_->boxes.back().text.toStdString(),
            "The list was added to extra but could not be read now (" + missing +
                ": never fetched; the latest try failed: not fetched: No such file or "
                "directory); the service tries again daily.");
  EXPECT_TRUE(Find<QLabel>(window, "lblSubscriptions")->text().contains(": never fetched"));
  port_->boxes.clear();
  // A source that is not a list's address is refused and said so.
  Find<QLineEdit>(window, "txtSource")->setText("ftp://example.org/list.txt");
  Click(window, "cmdSubscribe");
  ASSERT_EQ(port_->boxes.size(), 1u);
  EXPECT_TRUE(port_->boxes[0].text.startsWith("Not added")) << port_->boxes[0].text.toStdString();

  // A change made elsewhere shows on Refresh.
  ASSERT_EQ(port_->SetCategory("adult", 0), 1);
  Click(window, "cmdRefresh");
  EXPECT_EQ(table->item(rowOf("adult"), 1)->checkState(), Qt::Unchecked);
}

TEST(CategoriesWindow, SourcesAreSaidInWords) {
  const struct {
    const char* sources;
    qint64 names;
    const char* said;
  } cases[] = {
      {"/usr/share/quillmesh/lists/adult.txt", 900, "list file adult.txt"},
      {"https://lists.example/ads.txt /srv/extra.txt", 12,
       "subscribed from lists.example/ads.txt; list file extra.txt"},
      {"https://lists.example/new.txt", 0,
       "subscribed from lists.example/new.txt (no names read from it)"},
      {"-", 0, "no list read yet"},
  };
  // A local path is shown by its file name, and a web address without its scheme. Several
  // space-separated sources are joined with "; ". A web source with zero names gets a note, and
  // "-" means no list yet.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sources);
    EXPECT_EQ(SourceState(c.sources, c.names), c.said);
  }
  // Underscores and hyphens become spaces, and only the first letter is capitalised.
  EXPECT_EQ(CategoryTitle("social_networks"), "Social networks");
  EXPECT_EQ(CategoryTitle("my-list"), "My list");
}

}  // namespace
}  // namespace qm::panel::test
