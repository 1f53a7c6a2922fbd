// statistics_windows_test.cpp: the dashboard over the real control socket, fed by frames the
// engine blocks, and the blocks view's paging, search and reason filter.
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include "engine/control/quillmesh_ctrl.h"
#include "engine/records/settings_store.h"
#include "engine/records/url_log.h"
#include "engine/source/memory_source.h"
#include "engine/support/engine_lock.h"
#include "panel/blocks_window.h"
#include "panel/dashboard_window.h"
#include "panel/login.h"
#include "panel/socket_port.h"
#include "remote/server/control_server.h"
#include "tests/common/packet_builder.h"
#include "tests/panel/panel_fixture.h"

namespace qm::panel::test {
namespace {

// Gives an empty string for a cell with no item, so a table with no rows can still be checked
// against "" at row 0.
QString Cell(QTableWidget* table, int row, int column) {
  const QTableWidgetItem* item = table->item(row, column);
  return item != nullptr ? item->text() : QString();
}

// Builds the same service and panel as ServiceTest, but sets a settings byte before the server
// starts and logs in through the login window, so each test begins with the main window shown.
class DashboardSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears engine units left over from an earlier test before a new control is built over this
    // test's memory source.
    qm::test::ResetEngineUnits();
    ctrl_ = std::make_unique<CQuillmeshCtrl>(source_);
    QDir().mkpath(Path("service"));
    ctrl_->Initialize(dir_.str() + "/service", 0);
    {
      // The engine lock is held only while the settings byte is written; the guard's scope ends
      // before the server starts.
      const EngineGuard guard(EngineLock());
      Settings().bytes[kUnauthenticatedUserOffset] = 2;  // every address judged by the settings
    }
    ControlServerOptions options;
    options.engineVersion = "1.0";
    server_ = std::make_unique<ControlServer>(*ctrl_, options);
    // The server's Start gives 1 when it listens on the socket.
    ASSERT_EQ(server_->Start(Path("control.sock").toStdString()), 1);
    // Points the panel's runtime folder at the owner-only "run" folder inside the workspace rather
    // than at the user's own.
    qputenv("XDG_RUNTIME_DIR", Path("run").toUtf8());
    QDir().mkpath(Path("run"));
    QFile::setPermissions(Path("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    port_ = std::make_unique<Answered<SocketPort>>(Path("control.sock"));
    setup_.lockFile = Path("panel.lock");
    main_ = std::make_unique<MainWindow>(*port_, setup_);
    // Start opens the login window; typing "brisk" and Return logs in, and the main window
    // becoming visible is what shows the login was taken.
    ASSERT_TRUE(main_->Start());
    auto* password = main_->loginWindow()->findChild<QLineEdit*>("passwordEdit");
    QTest::keyClicks(password, "brisk");
    QTest::keyClick(password, Qt::Key_Return);
    ASSERT_TRUE(main_->isVisible());
  }
  // Torn down in reverse order of dependence: the window holds the port, and the server was built
  // over the control, so each goes before what it refers to.
  void TearDown() override {
    main_.reset();
    port_.reset();
    server_.reset();
    ctrl_.reset();
    qm::test::ResetEngineUnits();
    qunsetenv("XDG_RUNTIME_DIR");
  }
  QString Path(const char* name) const { return QString::fromStdString(dir_.str()) + "/" + name; }

  // One HTTP request from 10.0.0.`client`, port `port`, for `host`, through the capture thread.
  void Request(uint8_t client, uint16_t port, const std::string& host) {
    // A single TCP packet from 10.0.0.`client`:`port` to port 80, with sequence 1 and an HTTP GET
    // whose Host header is `host`.
    const std::vector<uint8_t> ip =
        qm::test::TcpPacket({{10, 0, 0, client}, port}, {{93, 184, 216, 34}, 80}, 1,
                            "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    // WaitForVerdict gives a negative number if no verdict came within ten seconds; waiting for it
    // means the request has been judged and counted before the test reads the figures.
    const int number =
        source_.QueuePacket(ip.data(), static_cast<int>(ip.size()), qm::Direction::kIn);
    ASSERT_GE(source_.WaitForVerdict(number, std::chrono::seconds(10)), 0);
  }

  qm::test::TempDir dir_;
  MemorySource source_;
  std::unique_ptr<CQuillmeshCtrl> ctrl_;
  std::unique_ptr<ControlServer> server_;
  std::unique_ptr<Answered<SocketPort>> port_;
  PanelSetup setup_;
  std::unique_ptr<MainWindow> main_;
};

TEST_F(DashboardSocketTest, ShowsBlocksMadeKeepsUpAndListsANameFromItsRow) {
  // List 1 is the block list in these tests, list 0 the allow list; 1 means the name was added.
  ASSERT_EQ(port_->addDomain("bad.example", 1), 1);
  Request(5, 40001, "bad.example");
  Request(5, 40002, "bad.example");
  Request(6, 40003, "bad.example");
  Request(6, 40004, "fine.example");

  main_->findChild<QAbstractButton*>("dashboardButton")->click();
  DashboardWindow* dashboard = main_->dashboardWindow();
  ASSERT_NE(dashboard, nullptr);
  EXPECT_TRUE(dashboard->isVisible());
  auto* blocked = dashboard->findChild<QLabel*>("lblBlocksToday");
  EXPECT_EQ(blocked->text(), "Blocked today: 3");
  EXPECT_EQ(dashboard->findChild<QLabel*>("lblRequestsToday")->text(), "Requests today: 4");
  auto* names = dashboard->findChild<QTableWidget*>("lstTopNames");
  auto* clients = dashboard->findChild<QTableWidget*>("lstTopClients");
  ASSERT_EQ(names->rowCount(), 1);
  EXPECT_EQ(Cell(names, 0, 0) + " " + Cell(names, 0, 1), "bad.example 3");
  ASSERT_EQ(clients->rowCount(), 2);
  EXPECT_EQ(Cell(clients, 0, 0) + " " + Cell(clients, 0, 1), "10.0.0.5 2");
  EXPECT_EQ(Cell(dashboard->findChild<QTableWidget*>("lstReasons"), 0, 0), "block list");
  QChart* chart = dashboard->findChild<QChartView*>("chartBlocks")->chart();
  ASSERT_EQ(chart->series().size(), 1);
  const QBarSet* perDay = static_cast<QBarSeries*>(chart->series()[0])->barSets()[0];
  // One bar per day; the last bar is today, with the 3 blocks, and the first is the oldest day,
  // with none.
  ASSERT_EQ(perDay->count(), kDashboardDays);
  EXPECT_EQ(perDay->at(kDashboardDays - 1), 3.0);
  EXPECT_EQ(perDay->at(0), 0.0);

  // While open it follows the engine by itself.
  Request(7, 40005, "bad.example");
  // Shortened so the window's own refresh shows the fifth block well within the five-second wait.
  dashboard->findChild<QTimer*>("refreshTimer")->setInterval(50);
  QTRY_COMPARE_WITH_TIMEOUT(blocked->text(), QString("Blocked today: 4"), 5000);

  // "Allow this" moves the selected name from the block list to the allow list.
  names->selectRow(0);
  dashboard->findChild<QAbstractButton*>("cmdAllow")->click();
  // After the move the allow list holds the name and the block list is empty.
  EXPECT_EQ(port_->getDomainListCount2(0), 1);
  EXPECT_EQ(port_->getDomainListCount2(1), 0);
  EXPECT_EQ(dashboard->findChild<QLabel*>("lblStatus")->text(),
            "bad.example moved to the allow list.");
  // The name is now allowed, so this request raises the requests to 6 (four, the fifth, this one)
  // while the blocks stay at 4.
  Request(8, 40006, "bad.example");
  dashboard->Refresh();
  EXPECT_EQ(blocked->text(), "Blocked today: 4");
  EXPECT_EQ(dashboard->findChild<QLabel*>("lblRequestsToday")->text(), "Requests today: 6");

  // Without a selected row nothing is listed, and the box says why.
  names->setCurrentCell(-1, -1);
  dashboard->findChild<QAbstractButton*>("cmdBlock")->click();
  EXPECT_EQ(port_->boxes.back().text, "Select a name in the list of names blocked most first.");
  EXPECT_EQ(port_->getDomainListCount2(1), 0);

  // The service gone: the figures stay and the status line says they are old.
  server_->Stop();
  EXPECT_FALSE(dashboard->Refresh());
  EXPECT_EQ(blocked->text(), "Blocked today: 4");
  EXPECT_TRUE(dashboard->findChild<QLabel*>("lblStatus")->text().startsWith("No answer"));
}

// Built on PanelTest: logged in through the port, with the main window not shown.
class BlocksViewTest : public PanelTest {};

TEST_F(BlocksViewTest, NewestFirstPagedSearchedAndFilteredByReason) {
  {
    const EngineGuard guard(EngineLock());
    const uint8_t home[4] = {192, 168, 1, 20};
    const uint8_t guest[4] = {192, 168, 1, 30};
    // 103 blocks alternating reasons, even numbers "block list" and odd "category games", then one
    // from the guest address, which is the newest; 104 in all.
    for (int i = 0; i < 103; ++i) {
      const std::string name = "site" + std::to_string(i) + ".example";
      LogBlock(name.c_str(), i % 2 == 0 ? "block list" : "category games", home);
    }
    LogBlock("tracker.example", "name score", guest);
  }
  main_->OpenBlocks();
  BlocksWindow* view = main_->blocksWindow();
  ASSERT_NE(view, nullptr);
  auto* table = view->findChild<QTableWidget*>("lstBlocks");
  auto* page = view->findChild<QLabel*>("lblPage");
  // The first page holds kBlocksPageRows rows: tracker.example and then site102 down to site4.
  ASSERT_EQ(table->rowCount(), kBlocksPageRows);
  EXPECT_EQ(Cell(table, 0, 2), "tracker.example");
  EXPECT_EQ(Cell(table, 0, 1), "192.168.1.30");
  EXPECT_EQ(Cell(table, 0, 3), "name score");
  EXPECT_EQ(Cell(table, 1, 2), "site102.example");
  EXPECT_EQ(Cell(table, 0, 0).size(), 19);  // "YYYY-MM-DD HH:MM:SS"
  EXPECT_EQ(page->text(), "Blocks 1 to 100, newest first");
  EXPECT_FALSE(view->findChild<QAbstractButton*>("cmdNewer")->isEnabled());

  // The second page holds the four oldest, site3 down to site0.
  view->findChild<QAbstractButton*>("cmdOlder")->click();
  ASSERT_EQ(table->rowCount(), 4);
  EXPECT_EQ(Cell(table, 3, 2), "site0.example");
  EXPECT_EQ(page->text(), "Blocks 101 to 104, newest first");
  EXPECT_FALSE(view->findChild<QAbstractButton*>("cmdOlder")->isEnabled());
  view->findChild<QAbstractButton*>("cmdNewer")->click();
  EXPECT_EQ(Cell(table, 0, 2), "tracker.example");

  auto* name = view->findChild<QLineEdit*>("txtName");
  auto* client = view->findChild<QLineEdit*>("txtClient");
  auto* reason = view->findChild<QComboBox*>("cboReason");
  // The reasons the statistics hold are offered beside the usual ones.
  EXPECT_GE(reason->findText("category games"), 0);
  // "site10" matches site10, site100, site101 and site102; with "category games" only the odd
  // site101 is left.
  const struct {
    const char *name, *client, *reason;
    int rows;
    const char* first;
  } cases[] = {
      {"site10", "", "(any reason)", 4, "site102.example"},  // 102, 101, 100, 10
      {"", "1.30", "(any reason)", 1, "tracker.example"},
      {"site10", "", "category games", 1, "site101.example"},
      {"", "1.20", "name score", 0, ""},
      {"nothing", "", "(any reason)", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "|" + c.client + "|" + c.reason);
    name->setText(c.name);
    client->setText(c.client);
    reason->setCurrentText(c.reason);
    QTest::keyClick(name, Qt::Key_Return);
    EXPECT_EQ(table->rowCount(), c.rows);
    EXPECT_EQ(Cell(table, 0, 2), c.first);
  }
  // The last case found no rows, and the page label says so.
  EXPECT_EQ(page->text(), "No blocks.");

  // Enter in the reason box searches as well.
  name->clear();
  client->clear();
  reason->setCurrentText("name score");
  // Return is typed into the combo box's own line edit.
  QTest::keyClick(reason->lineEdit(), Qt::Key_Return);
  ASSERT_EQ(table->rowCount(), 1);
  EXPECT_EQ(Cell(table, 0, 2), "tracker.example");
}

// "Allow this" puts the selected row's name on the allow list, moving it off the block list;
// a name the allow list holds already is said so, without a box.
TEST_F(BlocksViewTest, AllowThisPutsTheRowsNameOnTheAllowList) {
  // casino.example starts on the block list, so allowing it is a move, while games.example is on
  // neither list.
  ASSERT_EQ(port_->addDomain("casino.example", 1), 1);
  {
    const EngineGuard guard(EngineLock());
    const uint8_t home[4] = {192, 168, 1, 20};
    // Logged before games.example, so newest first it is row 1 and games.example row 0.
    LogBlock("casino.example", "block list", home);
    LogBlock("games.example", "category games", home);
  }
  main_->OpenBlocks();
  BlocksWindow* view = main_->blocksWindow();
  ASSERT_NE(view, nullptr);
  auto* table = view->findChild<QTableWidget*>("lstBlocks");
  auto* allow = view->findChild<QAbstractButton*>("allowButton");
  auto* page = view->findChild<QLabel*>("lblPage");
  ASSERT_NE(allow, nullptr);
  // The allow button stays disabled until a row is selected.
  EXPECT_FALSE(allow->isEnabled());  // nothing selected
  const struct {
    int row;
    const char* name;
    const char* said;
  } cases[] = {{1, "casino.example", "casino.example moved from the block list to the allow list."},
               {0, "games.example", "games.example put on the allow list."},
               {0, "games.example", "games.example is on the allow list already."}};
  // The third case allows games.example again and is told it is there already; the block list
  // stays empty throughout.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    table->selectRow(c.row);
    ASSERT_EQ(Cell(table, c.row, 2), c.name);
    ASSERT_TRUE(allow->isEnabled());
    allow->click();
    EXPECT_EQ(page->text(), c.said);
    EXPECT_EQ(port_->getDomainListCount2(1), 0);
  }
  // Two names reached the allow list, and none of the three answers raised a box.
  EXPECT_EQ(port_->getDomainListCount2(0), 2);
  EXPECT_TRUE(port_->boxes.empty());
}

}  // namespace
}  // namespace qm::panel::test
