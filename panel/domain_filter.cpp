// domain_filter.cpp: the domain filter window.
#include "panel/domain_filter.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "panel/categories_window.h"
#include "panel/look.h"
#include "panel/main_window.h"

namespace qm::panel {
namespace {

// "Block" or "Allow", as the list's name stands in the window's sentences.
QString ListName(int action) {
  // A free function has no tr(), so the window's translation context is named here. Its strings
  // then share translations with the window's own.
  return action == 1 ? QCoreApplication::translate("qm::panel::DomainFilterWindow", "Block")
                     : QCoreApplication::translate("qm::panel::DomainFilterWindow", "Allow");
}

QLabel* Heading(const QString& name, const QString& text, const QFont& font, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setFont(font);
  return label;
}

}  // namespace

// Deleted on close, so each opening builds a fresh window. closeEvent brings the main window back.
DomainFilterWindow::DomainFilterWindow(MainWindow& main)
    : QMainWindow(nullptr, Qt::Window), main_(main) {
  setObjectName("frmDomainFilter");
  setWindowTitle(tr("Quillmesh Domain Filter"));
  setWindowIcon(QIcon(ImagePath("quillmesh")));
  setAttribute(Qt::WA_DeleteOnClose);

  QMenu* advanced = menuBar()->addMenu(tr("&Advanced"));
  QMenu* allowMenu = advanced->addMenu(tr("&Allow List"));
  QMenu* blockMenu = advanced->addMenu(tr("&Block List"));
  // Each table entry ties a menu item to one member taking the list number (0 allow, 1 block). The
  // six items are then built by the loop below.
  const struct {
    QMenu* menu;
    const char* item;
    const char* name;
    int action;
    void (DomainFilterWindow::*run)(int);
  } items[] = {
      {allowMenu, QT_TR_NOOP("&Load..."), "mnuLoadWhitelist", 0, &DomainFilterWindow::Import},
      {allowMenu, QT_TR_NOOP("&Save..."), "mnuSaveWhiteList", 0, &DomainFilterWindow::Export},
      {allowMenu, QT_TR_NOOP("&Clear"), "mnuClearAllowlist", 0, &DomainFilterWindow::ClearList},
      {blockMenu, QT_TR_NOOP("&Load..."), "mnuLoadBlackList", 1, &DomainFilterWindow::Import},
      {blockMenu, QT_TR_NOOP("&Save..."), "mnuSaveBlackList", 1, &DomainFilterWindow::Export},
      {blockMenu, QT_TR_NOOP("&Clear"), "mnuBlockClear", 1, &DomainFilterWindow::ClearList}};
  for (const auto& i : items) {
    QAction* item = i.menu->addAction(tr(i.item));
    item->setObjectName(i.name);
    const int action = i.action;
    const auto run = i.run;
    // run and action are copied into the lambda, because the table is local and gone once the
    // constructor returns.
    connect(item, &QAction::triggered, this, [this, run, action] { (this->*run)(action); });
  }
  QAction* setDefault = advanced->addAction(tr("Set &Default Action..."));
  setDefault->setObjectName("mnuSetDefaultAction");
  connect(setDefault, &QAction::triggered, this, &DomainFilterWindow::ChangeDefaultAction);
  QAction* categories = advanced->addAction(tr("C&ategories..."));
  categories->setObjectName("mnuCategories");
  connect(categories, &QAction::triggered, this, [this] {
    // Each click builds a new categories window owned by this one, so they go when this window is
    // deleted.
    auto* window = new CategoriesWindow(main_.engine(), this);
    window->show();
  });

  auto* page = new QWidget(this);
  setCentralWidget(page);

  // The name to add, the list it goes to, Add.
  auto* addBox = new QGroupBox(tr("Add a site"), page);
  domain_ = new QLineEdit(addBox);
  domain_->setObjectName("Domain");
  domain_->setPlaceholderText(tr("e.g. www.example.com"));
  // The minimum width fits a long sample name in the current font.
  domain_->setMinimumWidth(domain_->fontMetrics().horizontalAdvance("www.a-long-name.example.com"));
  auto* example = new QLabel(tr("A name covers only itself: www.example.com and example.com are "
                                "two entries."),
                             addBox);
  example->setObjectName("exampleLabel");
  example->setWordWrap(true);
  block_ = new QRadioButton(tr("&Block"), addBox);
  block_->setObjectName("blockOption");
  allow_ = new QRadioButton(tr("A&llow"), addBox);
  allow_->setObjectName("allowOption");
  // Block is preselected, so Add puts a name on the block list unless Allow is chosen.
  block_->setChecked(true);
  auto* add = new QPushButton(tr("&Add"), addBox);
  add->setObjectName("addButton");
  add->setDefault(true);
  auto* addGrid = new QGridLayout(addBox);
  auto* nameCaption = new QLabel(tr("Domain &name:"), addBox);
  nameCaption->setBuddy(domain_);
  addGrid->addWidget(nameCaption, 0, 0);
  addGrid->addWidget(domain_, 0, 1);
  addGrid->addWidget(block_, 0, 2);
  addGrid->addWidget(allow_, 0, 3);
  addGrid->addWidget(add, 0, 4);
  addGrid->addWidget(example, 1, 1, 1, 4);
  addGrid->setColumnStretch(1, 1);

  auto* searchCaption = new QLabel(tr("&Search:"), page);
  search_ = new QLineEdit(page);
  search_->setObjectName("Search");
  search_->setPlaceholderText(tr("part of a name"));
  search_->setClearButtonEnabled(true);
  searchCaption->setBuddy(search_);
  auto* searchRow = new QHBoxLayout;
  searchRow->addWidget(searchCaption);
  searchRow->addWidget(search_, 1);

  QFont headingFont = font();
  headingFont.setBold(true);
  blockHeading_ = Heading("lblBlockList", tr("Block List"), headingFont, page);
  allowHeading_ = Heading("lblAllowList", tr("Allow List"), headingFont, page);
  blockList_ = new QListWidget(page);
  blockList_->setObjectName("lstBlockList");
  allowList_ = new QListWidget(page);
  allowList_->setObjectName("lstAllowList");
  // Both lists get identical controls from this table: a heading, the list, and a pager of
  // previous, page label and next. Only the object names and the list number differ.
  const struct {
    QLabel** label;
    QLabel* heading;
    QListWidget* list;
    const char* name;
    const char* previous;
    const char* next;
    int action;
  } pagers[] = {{&blockPage_, blockHeading_, blockList_, "lblBlockPage", "btnBlockPrevious",
                 "btnBlockNext", 1},
                {&allowPage_, allowHeading_, allowList_, "lblAllowPage", "btnAllowPrevious",
                 "btnAllowNext", 0}};
  auto* lists = new QHBoxLayout;
  for (const auto& p : pagers) {
    const int action = p.action;
    auto* previous = new QToolButton(page);
    previous->setObjectName(p.previous);
    previous->setArrowType(Qt::LeftArrow);
    previous->setToolTip(tr("Previous page"));
    connect(previous, &QToolButton::clicked, this, [this, action] { PreviousPage(action); });
    auto* next = new QToolButton(page);
    next->setObjectName(p.next);
    next->setArrowType(Qt::RightArrow);
    next->setToolTip(tr("Next page"));
    connect(next, &QToolButton::clicked, this, [this, action] { NextPage(action); });
    *p.label = Heading(p.name, "", font(), page);
    (*p.label)->setAlignment(Qt::AlignCenter);
    auto* pager = new QHBoxLayout;
    pager->addWidget(previous);
    pager->addWidget(*p.label, 1);
    pager->addWidget(next);
    auto* column = new QVBoxLayout;
    column->addWidget(p.heading);
    column->addWidget(p.list, 1);
    column->addLayout(pager);
    lists->addLayout(column);
  }
  // A new search text returns both lists to their first page before reloading. `= {}` zeroes both
  // offsets.
  connect(search_, &QLineEdit::textChanged, this, [this] {
    offset_ = {};
    RefreshLists();
  });
  for (QListWidget* list : {blockList_, allowList_}) {
    list->setUniformItemSizes(true);
    list->setMinimumHeight(list->fontMetrics().height() * 12);
    list->setToolTip(tr("Double-click a name to delete it"));
  }
  // RefreshLists replaces this text with the engine's answer.
  defaultAction_ = Heading("lblDefaultAction", tr("Default Action : ALLOW"), font(), page);

  auto* buttons = new QDialogButtonBox(page);
  QPushButton* help = buttons->addButton(QDialogButtonBox::Help);
  help->setObjectName("helpButton");
  QPushButton* close = buttons->addButton(QDialogButtonBox::Close);
  close->setObjectName("closeButton");

  auto* layout = new QVBoxLayout(page);
  layout->addWidget(addBox);
  layout->addLayout(searchRow);
  layout->addLayout(lists, 1);
  layout->addWidget(defaultAction_);
  layout->addWidget(buttons);

  connect(add, &QAbstractButton::clicked, this, &DomainFilterWindow::Add);
  connect(domain_, &QLineEdit::returnPressed, this, &DomainFilterWindow::Add);
  connect(blockList_, &QListWidget::itemDoubleClicked, this, [this] { DeleteSelected(1); });
  connect(allowList_, &QListWidget::itemDoubleClicked, this, [this] { DeleteSelected(0); });
  connect(close, &QAbstractButton::clicked, this, &QWidget::close);
  connect(help, &QAbstractButton::clicked, this,
          [this] { main_.DisplayHelp("Domain Filtering.html"); });
  // The window takes its natural size, but never less than 520 by 560.
  resize(sizeHint().expandedTo(QSize(520, 560)));
  CentreOnScreen(this);
}

// Both widgets and both row memories are emptied together, so a widget's row index always matches
// the index in its memory. Each list then shows one page of the names matching the search, with a
// heading count and a page label.
void DomainFilterWindow::RefreshLists() {
  EnginePort& engine = main_.engine();
  blockList_->clear();
  allowList_->clear();
  blockRows_.count = 0;
  allowRows_.count = 0;
  const int defaultAction = engine.getDefaultAction();
  // LastCallFailed reports on the call just before it, so it is checked straight after each call
  // whose answer is shown.
  if (engine.LastCallFailed()) {
    defaultAction_->setText(tr("Default Action : not known (no answer from the service)"));
  } else {
    defaultAction_->setText(defaultAction != 0 ? tr("Current Default Action : BLOCK")
                                               : tr("Current Default Action : ALLOW"));
  }
  const QString filter = search_->text().trimmed();
  for (const int action : {0, 1}) {
    const int count = engine.getDomainListCount2(action);
    if (engine.LastCallFailed()) {
      (action == 1 ? blockHeading_ : allowHeading_)
          ->setText(tr("%1 List (not known)").arg(ListName(action)));
    } else {
      SetHeading(action, count);
    }
    // offset_ and matches_ are indexed by the list number: 0 allow, 1 block.
    int& offset = offset_[static_cast<size_t>(action)];
    int& matches = matches_[static_cast<size_t>(action)];
    // A negative count is shown as zero matches.
    matches = std::max(0, engine.CountDomainMatches(action, filter));
    // When names have gone since the last view, the offset moves to the start of the last page
    // that still exists. For example, with matches = 2*kPageRows+5 and a larger offset, the offset
    // becomes 2*kPageRows. With no matches it becomes 0.
    if (offset >= matches) offset = matches > 0 ? (matches - 1) / kPageRows * kPageRows : 0;
    // The page is fetched with the same filter as the count, so the page label agrees with the
    // rows shown.
    for (const QString& name : engine.GetDomainPage(action, offset, kPageRows, filter)) {
      AddRow(name, action);
    }
    QLabel* where = action == 1 ? blockPage_ : allowPage_;
    // This check reports on GetDomainPage, the last call made for the list.
    if (engine.LastCallFailed()) {
      where->setText(tr("not known"));
    } else if (matches == 0) {
      where->setText(filter.isEmpty() ? tr("no names") : tr("no match"));
    } else {
      // An offset of 0 with 7 matches shows "1-7 of 7", and the last page stops at matches.
      const int last = std::min(matches, offset + kPageRows);
      where->setText(tr("%1-%2 of %3").arg(offset + 1).arg(last).arg(matches));
    }
  }
}

// Does nothing when the next page would begin past the last match, so the offset never runs beyond
// the list.
void DomainFilterWindow::NextPage(int action) {
  int& offset = offset_[action == 1 ? 1 : 0];
  if (offset + kPageRows >= matches_[action == 1 ? 1 : 0]) return;
  offset += kPageRows;
  RefreshLists();
}

// Does nothing on the first page. Otherwise it steps back one page, never below 0.
void DomainFilterWindow::PreviousPage(int action) {
  int& offset = offset_[action == 1 ? 1 : 0];
  if (offset == 0) return;
  offset = std::max(0, offset - kPageRows);
  RefreshLists();
}

// The name goes into the widget and the memory at the same index, which DeleteSelected relies on.
void DomainFilterWindow::AddRow(const QString& name, int action) {
  ListBox(action)->addItem(name);
  RememberRow(name, action);
}

// The count comes from getDomainListCount2, so it covers the whole list, not only the rows that
// match the search.
void DomainFilterWindow::SetHeading(int action, int count) {
  QLabel* heading = action == 1 ? blockHeading_ : allowHeading_;
  heading->setText(tr("%1 List (%2)").arg(ListName(action)).arg(count));
  // During an import the counts come in bursts faster than the window's own repaint: each one
  // is drawn at once, so the heading is seen to grow.
  if (heading->isVisible()) heading->repaint();
}

// Only the first kRememberedRows names are stored, but count grows with every row added. Rows past
// that capacity stay in the widget, and DeleteSelected ignores them.
void DomainFilterWindow::RememberRow(const QString& name, int action) {
  RowMemory& rows = Memory(action);
  if (rows.count <= kRememberedRows - 1) rows.names[static_cast<size_t>(rows.count)] = name;
  ++rows.count;
}

// The typed text is trimmed and sent to the list chosen by the radio buttons.
void DomainFilterWindow::Add() {
  EnginePort& engine = main_.engine();
  const QString typed = domain_->text().trimmed();
  const int action = block_->isChecked() ? 1 : 0;
  const EnginePort::EntryAnswer answer = engine.AddDomainEntry(typed, action);
  // When the call did not complete, the method returns with the text left in the box.
  if (!engine.Done(tr("Adding '%1'").arg(typed))) return;
  if (answer.state == "not-written") return;  // the engine has said why it could not write
  if (answer.state != "added") {
    // Refused, or on a list already: the text stays in the box to be corrected.
    engine.Message(answer.words + ".");
    return;
  }
  // The box is cleared only once the name has been added.
  domain_->clear();
  // A URL, capitals or an international name: the entry stored is not what was typed.
  if (answer.entry != typed) engine.Message("'" + typed + "': " + answer.words + ".");
  RefreshLists();
}

// The name to delete comes from the row memory, not from the widget item, and only after a Yes to
// the question.
void DomainFilterWindow::DeleteSelected(int action) {
  const int row = ListBox(action)->currentRow();
  const RowMemory& rows = Memory(action);
  // Nothing happens with no selection or for a row beyond the remembered names.
  if (row < 0 || row >= kRememberedRows || row >= rows.count) return;
  const QString name = rows.names[static_cast<size_t>(row)];
  EnginePort& engine = main_.engine();
  if (!engine.Message(tr("Delete '%1' from %2 list? ").arg(name, ListName(action)),
                      EnginePort::Buttons::YesNo)) {
    return;
  }
  // The result of the deletion is not looked at here. The refresh shows what the list now holds.
  engine.DeleteDomain(name, action);
  engine.Done(tr("Deleting '%1'").arg(name));
  RefreshLists();
}

// Clearing needs an OK first. A refusal from the engine gets its own message only when the call
// itself completed.
void DomainFilterWindow::ClearList(int action) {
  EnginePort& engine = main_.engine();
  if (!engine.Message(tr("Are you sure you want to clear %1 list?").arg(ListName(action)),
                      EnginePort::Buttons::OkCancel, tr("Quillmesh Clear List"))) {
    return;
  }
  const int cleared = engine.ClearDomainList2(action);
  if (engine.Done(tr("Clearing the %1 list").arg(ListName(action))) && cleared != 1) {
    engine.Message(tr("The %1 list could not be cleared.").arg(ListName(action)));
  }
  RefreshLists();
}

void DomainFilterWindow::Import(int action) {
  EnginePort& engine = main_.engine();
  engine.Message(tr("Load from text file with one domain name per line"));
  const QString file = engine.OpenFileName(tr("Text (*.txt)"));
  if (file.isEmpty()) return;
  // The window handles clicks while the engine reads the file; closing it then deletes it
  // before the import returns here.
  const QPointer<DomainFilterWindow> open(this);
  const int loaded = engine.LoadDomainsFromFile3(file, action);
  if (!engine.Done(tr("Loading %1").arg(file))) {
    if (open) RefreshLists();
    return;
  }
  // -1 and -2 mean the file could not be read, any other negative value means the list could not
  // be written, 0 means every line was skipped, and a positive value is the number loaded.
  if (loaded == -1 || loaded == -2) {
    engine.Message(tr("The file %1 cannot be read.").arg(file));
  } else if (loaded < 0) {
    engine.Message(tr("The %1 list could not be written; it is as it was before loading %2.")
                       .arg(ListName(action), file));
  } else if (loaded == 0) {
    engine.Message(
        tr("No domains were loaded from file %1: every line was skipped. Each line must hold one "
           "domain name, such as www.example.com; names already on a list are skipped, and so "
           "are lines of a hosts file (\"0.0.0.0 example.com\") and web addresses.")
            .arg(file));
  } else {
    engine.Message(tr("Loaded %1 domains from file %2").arg(loaded).arg(file));
  }
  if (open) RefreshLists();
}

// The save result is reported only when the call completed, and 1 is the only success.
void DomainFilterWindow::Export(int action) {
  EnginePort& engine = main_.engine();
  const QString file = engine.SaveFileName(tr("Text (*.txt)"));
  if (file.isEmpty()) return;
  const int saved = engine.SaveDomainFile(file, action);
  if (engine.Done(tr("Saving the %1 list").arg(ListName(action))) && saved != 1) {
    engine.Message(
        tr("The %1 list could not be saved to %2: the folder cannot be written, or the disk is "
           "full.")
            .arg(ListName(action), file));
  }
}

// The question names the current action, read from the engine. OK sets the opposite value, and the
// lists are refreshed to show the new heading.
void DomainFilterWindow::ChangeDefaultAction() {
  EnginePort& engine = main_.engine();
  const int current = engine.getDefaultAction();
  const QString question = current == 0 ? tr("Current Default action is ALLOW. Change to BLOCK?")
                                        : tr("Current Default action is BLOCK. Change to ALLOW?");
  if (!engine.Message(question + "\r\n" + tr("ALLOW: Domains not in any list are allowed") +
                          "\r\n" + tr("BLOCK: Domains not in any list are blocked"),
                      EnginePort::Buttons::OkCancel)) {
    return;
  }
  engine.setDefaultAction(current == 0 ? 1 : 0);
  engine.Done(tr("The change of the default action"));
  RefreshLists();
}

// The main window is shown before the normal close, which then deletes this window because of
// WA_DeleteOnClose.
void DomainFilterWindow::closeEvent(QCloseEvent* event) {
  main_.show();
  QMainWindow::closeEvent(event);
}

}  // namespace qm::panel
