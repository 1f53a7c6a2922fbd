// blocks_window.cpp: the blocks view.
#include "panel/blocks_window.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSet>
#include <QTableWidget>

#include "panel/engine_port.h"
#include "panel/statistics_text.h"

namespace qm::panel {
namespace {

// These positions serve both as the table's column numbers and as the field indexes of each
// tab-separated line that GetBlocks returns; kColumns is the count, 4.
enum Column { kTime = 0, kClient, kName, kReason, kColumns };

// This is the first entry of the reason box. ShowPage turns it into an empty reason, so no reason
// filter is sent.
constexpr const char* kAnyReason = "(any reason)";
// Reasons every engine gives; categories and others come from the statistics.
constexpr const char* kUsualReasons[] = {
    "block list", "default action", "name score", "content", "p2p", "dns"};

}  // namespace

// The window builds and wires its widgets, then fills the reasons and shows the first page, so the
// engine is asked for statistics and blocks during construction. The window deletes itself when
// closed; engine_ is only a reference, so the EnginePort must outlive it.
BlocksWindow::BlocksWindow(EnginePort& engine, QWidget* parent)
    : QWidget(parent, Qt::Window), engine_(engine) {
  setObjectName("frmBlocks");
  setWindowTitle(tr("Quillmesh Blocks"));
  setAttribute(Qt::WA_DeleteOnClose);
  resize(900, 560);

  name_ = new QLineEdit(this);
  name_->setObjectName("txtName");
  name_->setPlaceholderText(tr("name contains, e.g. example"));
  client_ = new QLineEdit(this);
  client_->setObjectName("txtClient");
  client_->setPlaceholderText(tr("client contains, e.g. 192.168.1."));
  reason_ = new QComboBox(this);
  reason_->setObjectName("cboReason");
  reason_->setEditable(true);
  reason_->setMinimumContentsLength(18);
  auto* search = new QPushButton(tr("Search"), this);
  search->setObjectName("cmdSearch");
  search->setDefault(true);

  table_ = new QTableWidget(0, kColumns, this);
  table_->setObjectName("lstBlocks");
  table_->setHorizontalHeaderLabels({tr("Time"), tr("Client"), tr("Name"), tr("Reason")});
  table_->horizontalHeader()->setSectionResizeMode(kTime, QHeaderView::ResizeToContents);
  table_->horizontalHeader()->setSectionResizeMode(kClient, QHeaderView::ResizeToContents);
  table_->horizontalHeader()->setSectionResizeMode(kName, QHeaderView::Stretch);
  table_->horizontalHeader()->setSectionResizeMode(kReason, QHeaderView::ResizeToContents);
  table_->verticalHeader()->hide();
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);

  newer_ = new QPushButton(tr("< Newer"), this);
  newer_->setObjectName("cmdNewer");
  older_ = new QPushButton(tr("Older >"), this);
  older_->setObjectName("cmdOlder");
  page_ = new QLabel(this);
  page_->setObjectName("lblPage");
  allow_ = new QPushButton(tr("&Allow this"), this);
  allow_->setObjectName("allowButton");
  allow_->setToolTip(tr("Put the selected row's name on the allow list"));
  allow_->setEnabled(false);

  auto* grid = new QGridLayout(this);
  grid->addWidget(new QLabel(tr("Name:"), this), 0, 0);
  grid->addWidget(name_, 0, 1);
  grid->addWidget(new QLabel(tr("Client:"), this), 0, 2);
  grid->addWidget(client_, 0, 3);
  grid->addWidget(new QLabel(tr("Reason:"), this), 0, 4);
  grid->addWidget(reason_, 0, 5);
  grid->addWidget(search, 0, 6);
  grid->addWidget(table_, 1, 0, 1, 7);
  grid->addWidget(newer_, 2, 0, 1, 2, Qt::AlignLeft);
  grid->addWidget(page_, 2, 2, 1, 2, Qt::AlignCenter);
  grid->addWidget(allow_, 2, 4, 1, 1, Qt::AlignRight);
  grid->addWidget(older_, 2, 5, 1, 2, Qt::AlignRight);
  grid->setColumnStretch(1, 2);
  grid->setColumnStretch(3, 1);

  connect(search, &QPushButton::clicked, this, &BlocksWindow::Search);
  connect(name_, &QLineEdit::returnPressed, this, &BlocksWindow::Search);
  connect(client_, &QLineEdit::returnPressed, this, &BlocksWindow::Search);
  // Picking an entry from the list searches at once; the lambda drops the index that activated
  // carries.
  connect(reason_, &QComboBox::activated, this, [this] { Search(); });
  // A reason typed into the box searches on Enter too.
  connect(reason_->lineEdit(), &QLineEdit::returnPressed, this, &BlocksWindow::Search);
  connect(allow_, &QPushButton::clicked, this, &BlocksWindow::AllowSelected);
  // Allow is enabled only while a row is current; it starts disabled.
  connect(table_, &QTableWidget::itemSelectionChanged, this,
          [this] { allow_->setEnabled(table_->currentRow() >= 0); });
  connect(older_, &QPushButton::clicked, this, &BlocksWindow::Older);
  connect(newer_, &QPushButton::clicked, this, &BlocksWindow::Newer);
  FillReasons();
  Search();
}

// Only the constructor calls this, so the reasons are those of GetStatistics(90) when the window
// opened. Duplicates of the usual reasons are skipped and the rest sorted; kAnyReason stays first
// because it is added before the sorted list.
void BlocksWindow::FillReasons() {
  QStringList reasons;
  for (const char* r : kUsualReasons) reasons << r;
  for (const auto& [reason, count] : ParseStatistics(engine_.GetStatistics(90)).reasons) {
    if (!reasons.contains(reason)) reasons << reason;
  }
  reasons.sort();
  reason_->clear();
  reason_->addItem(kAnyReason);
  reason_->addItems(reasons);
}

void BlocksWindow::Search() { ShowPage(0); }

// Returns silently when no row is current or when the name cell is empty, which happens when a
// line had fewer than three fields.
void BlocksWindow::AllowSelected() {
  const int row = table_->currentRow();
  const QTableWidgetItem* item = row >= 0 ? table_->item(row, kName) : nullptr;
  if (item == nullptr) return;
  const QString name = item->text();
  // A name is on one list only: one on the block list is taken off it and put on the allow
  // list, and back on the block list when the allow list does not take it.
  int added = engine_.AddDomainChecked(name, 0);
  bool moved = false;
  if (!engine_.LastCallFailed() && added == -4) {
    engine_.DeleteDomain(name, 1);
    added = engine_.LastCallFailed() ? 0 : engine_.AddDomainChecked(name, 0);
    moved = !engine_.LastCallFailed() && added == 1;
    if (!moved) engine_.addDomain(name, 1);
  }
  // A failed call at any step, including during the move, is passed to engine_.Done with no page
  // text; the restore call may itself have been the one that failed.
  if (engine_.LastCallFailed()) {
    engine_.Done(tr("Allowing %1").arg(name));
    return;
  }
  // After a move attempt, added holds the retry's result. So a failed retry, neither 1 nor -3,
  // reaches the default message even though the name went back on the block list.
  switch (added) {
    case 1:
      page_->setText(moved ? tr("%1 moved from the block list to the allow list.").arg(name)
                           : tr("%1 put on the allow list.").arg(name));
      return;
    case -3:
      page_->setText(tr("%1 is on the allow list already.").arg(name));
      return;
    default:
      engine_.Message(tr("%1 could not be put on the allow list: it is not a name a list "
                         "takes, or the list could not be written.")
                          .arg(name));
  }
}

// Older pages are asked for only after a full page, since a page shorter than kBlocksPageRows is
// the last one.
void BlocksWindow::Older() {
  if (table_->rowCount() == kBlocksPageRows) ShowPage(offset_ + kBlocksPageRows);
}

// The offset is clamped at 0: from offset 50, Newer shows offset 0, not -50.
void BlocksWindow::Newer() { ShowPage(std::max(0, offset_ - kBlocksPageRows)); }

// offset_ changes only after the service has answered, so a failed Search, Older or Newer keeps
// the shown rows and their offset.
bool BlocksWindow::ShowPage(int offset) {
  const QString reason = reason_->currentText() == kAnyReason ? QString() : reason_->currentText();
  bool called = false;
  const QString text = engine_.GetBlocks(offset, kBlocksPageRows, name_->text().trimmed(),
                                         client_->text().trimmed(), reason.trimmed(), &called);
  if (!called) {
    page_->setText(tr("No answer from the filter service."));
    return false;
  }
  offset_ = offset;
  // There is one block per line, with tab-separated fields, and empty lines are skipped. Fields
  // beyond the fourth are ignored; missing fields leave their cells without an item.
  const QStringList lines = text.split('\n', Qt::SkipEmptyParts);
  // Shrinking to 0 first drops every item of the previous page, so no old cell survives into the
  // new one.
  table_->setRowCount(0);
  table_->setRowCount(static_cast<int>(lines.size()));
  for (int r = 0; r < lines.size(); ++r) {
    const QStringList fields = lines[r].split('\t');
    for (int c = 0; c < kColumns && c < fields.size(); ++c) {
      table_->setItem(r, c, new QTableWidgetItem(fields[c]));
    }
  }
  newer_->setEnabled(offset_ > 0);
  // Older is enabled on any full page. If exactly 100 rows remain, the next page is empty and
  // shows "No blocks further."
  older_->setEnabled(lines.size() == kBlocksPageRows);
  // For example, offset 100 with 37 lines reads "Blocks 101 to 137, newest first".
  page_->setText(
      lines.isEmpty()
          ? tr("No blocks%1.").arg(offset_ > 0 ? " further" : "")
          : tr("Blocks %1 to %2, newest first").arg(offset_ + 1).arg(offset_ + lines.size()));
  return true;
}

}  // namespace qm::panel
