// service_truth_test.cpp: the main window shows what the service holds: a change while the
// service is away is refused and put back, a service that comes back is read again, a change made
// through `quillmesh ctl` shows within the refresh; the service's news never raises a box.
#include <QApplication>
#include <QCheckBox>
#include <QListWidget>
#include <QSlider>

#include "panel/service_news.h"
#include "tests/panel/panel_fixture.h"

namespace qm::panel::test {
namespace {

using ServiceTruthTest = ServiceTest;

int ServiceStrength(CQuillmeshCtrl& ctrl) { return ctrl.GetFilterStrength(); }

TEST_F(ServiceTruthTest, ChangesWhileTheServiceIsAwayAreRefusedAndTheReturnIsReadAgain) {
  ctrl_->ChangeSettings(62, 1);
  LogIn();
  auto* slider = main_->findChild<QSlider*>("strengthSlider");
  auto* p2p = main_->findChild<QCheckBox*>("p2pCheck");
  auto* label = main_->findChild<QLabel*>("strengthLabel");
  EXPECT_EQ(slider->value(), 62);
  EXPECT_TRUE(p2p->isChecked());

  StopService();
  // The panel notices by itself within its round; the status line says so, without a box.
  ASSERT_TRUE(QTest::qWaitFor([&] { return Connection().startsWith("Not connected"); }, 10000));
  EXPECT_TRUE(port_->boxes.empty());
  EXPECT_TRUE(main_->StatusText().contains("does not answer")) << main_->StatusText().toStdString();

  // Each change is refused at once with a box of its own, and the control goes back.
  slider->setValue(85);
  EXPECT_EQ(slider->value(), 62);
  EXPECT_EQ(label->text(), "High (62)");
  p2p->click();
  EXPECT_TRUE(p2p->isChecked());
  ASSERT_EQ(port_->boxes.size(), 2u);
  for (const auto& box : port_->boxes) {
    EXPECT_TRUE(box.text.startsWith("The change of the filter settings was not done: "))
        << box.text.toStdString();
  }

  // The service comes back holding other values (changed while the panel could not see it):
  // the panel shows them without being asked.
  StartService();
  ctrl_->ChangeSettings(40, 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Connection() == "Connected to the service"; }, 10000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return slider->value() == 40 && !p2p->isChecked(); }, 5000));
  EXPECT_EQ(label->text(), "Medium (40)");
  EXPECT_EQ(ServiceStrength(*ctrl_), 40);  // reading wrote nothing back
  EXPECT_EQ(port_->boxes.size(), 2u);
  EXPECT_TRUE(main_->StatusText().contains("Connected to the service again"));

  // And the panel's changes reach the new service.
  slider->setValue(70);
  EXPECT_EQ(ServiceStrength(*ctrl_), 70);
  EXPECT_EQ(port_->boxes.size(), 2u);
}

TEST_F(ServiceTruthTest, ChangesMadeThroughCtlShowWithinTheRefresh) {
  LogIn();
  auto* slider = main_->findChild<QSlider*>("strengthSlider");
  auto* p2p = main_->findChild<QCheckBox*>("p2pCheck");
  auto* safeSearch = main_->findChild<QCheckBox*>("safeSearchCheck");
  ASSERT_TRUE(safeSearch->isChecked());
  ASSERT_EQ(Ctl({"ChangeSettings", "85", "0"}), 0) << ctlOutput_.toStdString();
  ASSERT_EQ(Ctl({"SetDnsGuard", "safe-search", "0"}), 0) << ctlOutput_.toStdString();
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return slider->value() == 85 && !p2p->isChecked() && !safeSearch->isChecked(); },
      3 * kRefreshMs));
  EXPECT_EQ(main_->findChild<QLabel*>("strengthLabel")->text(), "Very High (85)");
  EXPECT_TRUE(port_->boxes.empty());
}

// News from the service, whoever caused it (here `quillmesh ctl` and the service's own
// messages), shows on the status line and in the history, never as a box.
TEST_F(ServiceTruthTest, ServiceNewsGoesToTheStatusLineAndHistoryNeverToABox) {
  LogIn();
  main_->findChild<QAbstractButton*>("domainsButton")->click();
  ASSERT_NE(main_->domainWindow(), nullptr);
  ASSERT_EQ(Ctl({"addDomain", "elsewhere.example", "1"}), 0) << ctlOutput_.toStdString();
  server_->PostMessage(
      "Subscribed lists: 1200 entries read, 8 public suffixes and 1 invalid names refused");
  server_->PostMessage("the daily refresh of subscribed lists could not start");
  ASSERT_TRUE(QTest::qWaitFor([&] { return main_->News().Rows().size() >= 2; }, 10000));
  EXPECT_TRUE(port_->boxes.empty());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_EQ(main_->StatusText(), "The daily refresh of subscribed lists could not start");
  const QString first = main_->News().Rows().front().text;
  EXPECT_TRUE(first.contains("1,200 names loaded") || first.contains("1200 names loaded"))
      << first.toStdString();
  EXPECT_TRUE(first.contains("8 lines named a whole domain ending")) << first.toStdString();
  EXPECT_TRUE(first.contains("1 line held no valid site name and was left out"))
      << first.toStdString();

  main_->OpenHistory();
  auto* history = main_->findChild<QListWidget*>("historyList");
  ASSERT_NE(history, nullptr);
  ASSERT_EQ(history->count(), 2);
  EXPECT_TRUE(history->item(1)->text().endsWith(main_->StatusText()));
}

TEST(PlainNews, ListJargonBecomesSentencesWithTheRightNumber) {
  const struct {
    const char* said;
    const char* shown;
  } cases[] = {
      {"Category lists: 1 entries read, 0 public suffixes and 1 invalid names refused",
       "The category lists were read: 1 name loaded. 1 line held no valid site name and was left "
       "out."},
      {"Subscribed lists: 3 entries read, 2 public suffixes and 0 invalid names refused",
       "Subscribed category lists were read again: 3 names loaded. 2 lines named a whole domain "
       "ending such as co.uk and were left out, since they would block every site under them."},
      {"The subscription https://lists.example/ads.txt of the category ads now lists 10 names "
       "instead of 900; the last good copy is kept",
       "The list at https://lists.example/ads.txt (category ads) came back with only 10 of its 900 "
       "names, so the copy from before is still used."},
      {"The subscription https://lists.example/a of the category ads could not be fetched (HTTP "
       "404); the last good copy is kept",
       "The list at https://lists.example/a (category ads) could not be downloaded (HTTP 404), so "
       "the copy from before is still used."},
      {"the firewall rules could not be changed: busy",
       "The firewall rules could not be changed: busy"},
      {"  ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    EXPECT_EQ(PlainNews(c.said), c.shown);
  }
}

TEST(NewsHistory, KeepsTheNewestRowsInOrder) {
  NewsHistory history;
  for (int i = 0; i < NewsHistory::kRows + 5; ++i) history.Add(QString::number(i));
  ASSERT_EQ(history.Rows().size(), static_cast<size_t>(NewsHistory::kRows));
  EXPECT_EQ(history.Rows().front().text, "5");
  EXPECT_EQ(history.Rows().back().text, QString::number(NewsHistory::kRows + 4));
  EXPECT_TRUE(history.Lines().back().endsWith("  " + QString::number(NewsHistory::kRows + 4)));
}

}  // namespace
}  // namespace qm::panel::test
