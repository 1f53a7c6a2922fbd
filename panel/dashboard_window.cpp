// dashboard_window.cpp: the dashboard window.
#include "panel/dashboard_window.h"

#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTableWidget>
#include <QTime>
#include <QTimer>
#include <QValueAxis>
#include <algorithm>

#include "panel/engine_port.h"

namespace qm::panel {
namespace {

// Each table is read-only and selects one whole row at a time, so currentRow names a single entry.
// Column 0 stretches and the count column fits its numbers.
QTableWidget* MakeTable(const char* name, const QString& first, QWidget* parent) {
  auto* table = new QTableWidget(0, 2, parent);
  table->setObjectName(name);
  table->setHorizontalHeaderLabels({first, "Blocked"});
  table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  table->verticalHeader()->hide();
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  return table;
}

QLabel* Heading(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QFont bold = label->font();
  bold.setBold(true);
  label->setFont(bold);
  return label;
}

// Uses the default locale's digit grouping; in an English locale 1234567 becomes "1,234,567".
QString Number(qint64 n) { return QLocale().toString(n); }

}  // namespace

// The window is deleted when closed, and the timer is its child, so the timer goes with it. The
// constructor ends with one Refresh so the figures appear at once rather than after the first
// tick.
DashboardWindow::DashboardWindow(EnginePort& engine, QWidget* parent)
    : QWidget(parent, Qt::Window), engine_(engine) {
  setObjectName("frmDashboard");
  setWindowTitle(tr("Quillmesh Dashboard"));
  setAttribute(Qt::WA_DeleteOnClose);
  resize(900, 640);

  requestsToday_ = new QLabel(this);
  requestsToday_->setObjectName("lblRequestsToday");
  blocksToday_ = new QLabel(this);
  blocksToday_->setObjectName("lblBlocksToday");
  // The larger bold font is derived from one label's font and given to both headline labels, so
  // they match.
  QFont big = blocksToday_->font();
  big.setPointSizeF(big.pointSizeF() * 1.4);
  big.setBold(true);
  requestsToday_->setFont(big);
  blocksToday_->setFont(big);

  chart_ = new QChartView(new QChart(), this);
  chart_->setObjectName("chartBlocks");
  chart_->setRenderHint(QPainter::Antialiasing);
  chart_->chart()->setTitle(tr("Blocked per day, last %1 days").arg(kDashboardDays));
  chart_->chart()->legend()->hide();
  chart_->setMinimumHeight(240);

  names_ = MakeTable("lstTopNames", "Name", this);
  clients_ = MakeTable("lstTopClients", "Client", this);
  reasons_ = MakeTable("lstReasons", "Reason", this);
  auto* allow = new QPushButton(tr("Allow this"), this);
  allow->setObjectName("cmdAllow");
  allow->setToolTip(tr("Put the selected name on the allow list"));
  auto* block = new QPushButton(tr("Block this"), this);
  block->setObjectName("cmdBlock");
  block->setToolTip(tr("Put the selected name on the block list"));
  auto* refresh = new QPushButton(tr("Refresh"), this);
  refresh->setObjectName("cmdRefresh");
  status_ = new QLabel(this);
  status_->setObjectName("lblStatus");
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse);

  auto* grid = new QGridLayout(this);
  grid->addWidget(requestsToday_, 0, 0, 1, 2);
  grid->addWidget(blocksToday_, 0, 2, 1, 2);
  grid->addWidget(chart_, 1, 0, 1, 4);
  grid->addWidget(Heading(tr("Names blocked most (%1 days)").arg(kDashboardDays), this), 2, 0, 1,
                  2);
  grid->addWidget(Heading(tr("Clients blocked most (%1 days)").arg(kDashboardDays), this), 2, 2);
  grid->addWidget(Heading("Blocked by reason", this), 2, 3);
  grid->addWidget(names_, 3, 0, 1, 2);
  grid->addWidget(clients_, 3, 2);
  grid->addWidget(reasons_, 3, 3);
  grid->addWidget(allow, 4, 0);
  grid->addWidget(block, 4, 1);
  grid->addWidget(status_, 4, 2);
  grid->addWidget(refresh, 4, 3, Qt::AlignRight);
  grid->setRowStretch(1, 3);
  grid->setRowStretch(3, 2);
  for (int c = 0; c < 4; ++c) grid->setColumnStretch(c, 1);

  connect(allow, &QPushButton::clicked, this, [this] { ListSelected(0); });
  connect(block, &QPushButton::clicked, this, [this] { ListSelected(1); });
  connect(refresh, &QPushButton::clicked, this, [this] { Refresh(); });
  timer_ = new QTimer(this);
  timer_->setObjectName("refreshTimer");
  timer_->setInterval(kDashboardRefreshMs);
  // The timer keeps ticking, but a hidden window skips the query to the service.
  connect(timer_, &QTimer::timeout, this, [this] {
    if (isVisible()) Refresh();
  });
  timer_->start();
  Refresh();
}

// An empty answer is treated as no answer: shown_ and every widget keep their previous contents,
// and only the status line changes.
bool DashboardWindow::Refresh() {
  const QString answer = engine_.GetStatistics(kDashboardDays);
  if (answer.isEmpty()) {
    status_->setText(tr("No answer from the filter service: the figures are not up to date."));
    return false;
  }
  shown_ = ParseStatistics(answer);
  // The last entry of days is taken as today. With no days at all, a default Figures is shown
  // instead.
  const Figures today = shown_.days.isEmpty() ? Figures{} : shown_.days.last();
  requestsToday_->setText(tr("Requests today: %1").arg(Number(today.requests())));
  requestsToday_->setToolTip(
      QString("HTTP %1, HTTPS %2, QUIC %3, DNS %4")
          .arg(Number(today.http), Number(today.https), Number(today.quic), Number(today.dns)));
  blocksToday_->setText(tr("Blocked today: %1").arg(Number(today.blocks)));
  ShowChart();
  ShowTop(names_, shown_.names);
  ShowTop(clients_, shown_.clients);
  ShowTop(reasons_, shown_.reasons);
  status_->setText("Updated at " + QTime::currentTime().toString("HH:mm:ss"));
  return true;
}

// Each refresh rebuilds the chart from scratch. removeAllSeries disposes of the old series, but
// removeAxis only detaches an axis, so each axis is deleted here.
void DashboardWindow::ShowChart() {
  QChart* chart = chart_->chart();
  chart->removeAllSeries();
  for (QAbstractAxis* axis : chart->axes()) {
    chart->removeAxis(axis);
    delete axis;
  }
  auto* set = new QBarSet("Blocked");
  set->setColor(QColor(0xC0, 0x39, 0x2B));
  QStringList days;
  qint64 most = 0;
  for (const Figures& day : shown_.days) {
    *set << static_cast<qreal>(day.blocks);
    // mid(5) drops the first five characters, so a label of the form "YYYY-MM-DD" becomes "MM-DD".
    days << day.label.mid(5);  // "MM-DD"
    most = std::max(most, day.blocks);
  }
  auto* series = new QBarSeries();
  series->append(set);
  chart->addSeries(series);
  auto* x = new QBarCategoryAxis();
  x->append(days);
  x->setLabelsAngle(-90);
  auto* y = new QValueAxis();
  // The axis reaches at least 4, so a run of days with no blocks still gets a usable integer
  // scale. applyNiceNumbers then rounds the range up to even ticks.
  y->setRange(0, static_cast<qreal>(std::max<qint64>(most, 4)));
  y->setLabelFormat("%d");
  y->applyNiceNumbers();
  chart->addAxis(x, Qt::AlignBottom);
  chart->addAxis(y, Qt::AlignLeft);
  series->attachAxis(x);
  series->attachAxis(y);
}

// The text in column 0 of the selected row is saved before the rows are rewritten. Any new row
// with the same text is selected again. Shrinking the row count drops the surplus rows, and
// setItem replaces the old items.
void DashboardWindow::ShowTop(QTableWidget* table, const QList<QPair<QString, qint64>>& rows) {
  const QString selected =
      table->currentRow() >= 0 && table->item(table->currentRow(), 0) != nullptr
          ? table->item(table->currentRow(), 0)->text()
          : QString();
  table->setRowCount(static_cast<int>(rows.size()));
  for (int r = 0; r < rows.size(); ++r) {
    table->setItem(r, 0, new QTableWidgetItem(rows[r].first));
    auto* count = new QTableWidgetItem(Number(rows[r].second));
    count->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    table->setItem(r, 1, count);
    if (rows[r].first == selected) table->selectRow(r);  // a refresh keeps the selection
  }
}

// Only the names table is used, whatever table the user looked at.
void DashboardWindow::ListSelected(int action) {
  const int row = names_->currentRow();
  if (row < 0 || names_->item(row, 0) == nullptr) {
    engine_.Message(tr("Select a name in the list of names blocked most first."));
    return;
  }
  // The name blocked, or the URL of a block without one: the service reads the host from it.
  const QString name = names_->item(row, 0)->text();
  // action and other are always opposite list numbers: 0 allow, 1 block.
  const int other = action == 0 ? 1 : 0;
  EnginePort::EntryAnswer answer = engine_.AddDomainEntry(name, action);
  bool moved = false;
  // "other-list" means the name is on the opposite list. It is deleted there under the stored form
  // the service returned, and the add is tried again. If that retry does not give "added", the
  // stored form is put back on the other list, so a failure leaves both lists as they were.
  if (answer.state == "other-list" && engine_.DeleteDomain(answer.entry, other) == 1) {
    // An entry may be on one list only: it leaves the other first, and goes back on failure.
    const QString entry = answer.entry;
    answer = engine_.AddDomainEntry(name, action);
    moved = answer.state == "added";
    if (!moved) engine_.addDomain(entry, other);
  }
  // "already" counts as success, because the name is where it was asked to be. Any other state
  // gets a message box, and an empty words field is taken to mean the service did not answer.
  if (answer.state != "added" && answer.state != "already") {
    engine_.Message(answer.words.isEmpty()
                        ? QString("%1 could not be listed: the service did not answer.").arg(name)
                        : answer.words + ".");
    return;
  }
  // A move is reported with the stored entry and the target list. Otherwise the service's own
  // words are shown, for example for "already".
  status_->setText(moved ? tr("%1 moved to the %2 list.")
                               .arg(answer.entry, action == 0 ? tr("allow") : tr("block"))
                         : answer.words + ".");
}

}  // namespace qm::panel
