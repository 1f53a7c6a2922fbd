// categories_window.cpp: the categories window.
#include "panel/categories_window.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QTableWidget>
#include <QUrl>

#include "panel/engine_port.h"

namespace qm::panel {
namespace {

// The first three fields of a categories line fill Name, On and Names; every field from the fourth
// on goes to Lists.
enum Column { kName = 0, kOn, kEntries, kSources, kColumns };

// The shipped categories by the names people use; any other shows its own name with spaces.
const struct {
  const char* id;
  const char* name;
} kCategoryNames[] = {
    {"adult", QT_TRANSLATE_NOOP("qm::panel::CategoriesWindow", "Adult content")},
    {"dating", QT_TRANSLATE_NOOP("qm::panel::CategoriesWindow", "Dating")},
    {"doh", QT_TRANSLATE_NOOP("qm::panel::CategoriesWindow", "Encrypted DNS services")},
    {"gambling", QT_TRANSLATE_NOOP("qm::panel::CategoriesWindow", "Gambling")},
    {"games", QT_TRANSLATE_NOOP("qm::panel::CategoriesWindow", "Games")},
    {"social_networks", QT_TRANSLATE_NOOP("qm::panel::CategoriesWindow", "Social networks")},
    {"vpn", QT_TRANSLATE_NOOP("qm::panel::CategoriesWindow", "VPNs and proxies")},
};

// The free functions below have no tr() of the class, so they translate through this helper with
// the class's context.
QString Tr(const char* text) {
  return QCoreApplication::translate("qm::panel::CategoriesWindow", text);
}

}  // namespace

// The lookup is exact and case-sensitive. Any other id has '_' and '-' turned into spaces and its
// first letter raised, so "ad_tracking" gives "Ad tracking". An empty id gives an empty title.
QString CategoryTitle(const QString& id) {
  for (const auto& c : kCategoryNames) {
    if (id == QLatin1String(c.id)) return Tr(c.name);
  }
  QString title = id;
  title.replace('_', ' ').replace('-', ' ');
  if (!title.isEmpty()) title[0] = title[0].toUpper();
  return title;
}

QString SourceState(const QString& sources, qint64 names) {
  if (sources.isEmpty() || sources == "-") {
    return names > 0 ? Tr("names kept from before") : Tr("no list read yet");
  }
  QStringList parts;
  for (const QString& source : sources.split(' ', Qt::SkipEmptyParts)) {
    const QUrl url(source);
    if (url.scheme() == "https" || url.scheme() == "http") {
      parts << Tr("subscribed from %1").arg(url.host() + url.path());
    } else {
      parts << Tr("list file %1").arg(QFileInfo(source).fileName());
    }
  }
  QString text = parts.join("; ");
  if (names == 0) text += ' ' + Tr("(no names read from it)");
  return text;
}

// The window ends by calling Refresh, so the table is filled when it opens. Every itemChanged
// emitted during filling is ignored through filling_.
CategoriesWindow::CategoriesWindow(EnginePort& engine, QWidget* parent)
    : QWidget(parent, Qt::Window), engine_(engine) {
  setObjectName("frmCategories");
  setWindowTitle(tr("Quillmesh Categories"));
  setAttribute(Qt::WA_DeleteOnClose);
  resize(720, 420);

  table_ = new QTableWidget(0, kColumns, this);
  table_->setObjectName("lstCategories");
  table_->setHorizontalHeaderLabels({tr("Category"), tr("On"), tr("Names"), tr("Lists")});
  table_->horizontalHeader()->setSectionResizeMode(kSources, QHeaderView::Stretch);
  table_->verticalHeader()->hide();
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  connect(table_, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
    // Only check-state changes in the On column reach Switch, since the other cells have no edit
    // triggers.
    if (!filling_ && item->column() == kOn) Switch(item->row(), item->checkState() == Qt::Checked);
  });

  category_ = new QLineEdit(this);
  category_->setObjectName("txtCategory");
  category_->setPlaceholderText(tr("category, e.g. adult"));
  source_ = new QLineEdit(this);
  source_->setObjectName("txtSource");
  source_->setPlaceholderText(
      tr("https:// (or http://) address of a list, or a file readable by every user"));
  auto* subscribe = new QPushButton(tr("Subscribe"), this);
  subscribe->setObjectName("cmdSubscribe");
  auto* unsubscribe = new QPushButton(tr("Remove"), this);
  unsubscribe->setObjectName("cmdRemove");
  name_ = new QLineEdit(this);
  name_->setObjectName("txtWhyName");
  name_->setPlaceholderText(tr("a site's name, e.g. www.example.com"));
  auto* explain = new QPushButton(tr("Why?"), this);
  explain->setObjectName("cmdWhy");
  auto* refresh = new QPushButton(tr("&Refresh"), this);
  refresh->setObjectName("cmdRefresh");
  refresh->setToolTip(tr("Read the categories from the service again"));
  connect(refresh, &QPushButton::clicked, this, &CategoriesWindow::Refresh);
  why_ = new QLabel(this);
  why_->setObjectName("lblWhy");
  why_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  subscriptions_ = new QLabel(this);
  subscriptions_->setObjectName("lblSubscriptions");
  subscriptions_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  subscriptions_->setWordWrap(true);

  auto* grid = new QGridLayout(this);
  grid->addWidget(table_, 0, 0, 1, 4);
  grid->addWidget(category_, 1, 0);
  grid->addWidget(source_, 1, 1);
  grid->addWidget(subscribe, 1, 2);
  grid->addWidget(unsubscribe, 1, 3);
  grid->addWidget(name_, 2, 0, 1, 2);
  grid->addWidget(explain, 2, 2);
  grid->addWidget(refresh, 2, 3);
  grid->addWidget(why_, 3, 0, 1, 4);
  grid->addWidget(subscriptions_, 4, 0, 1, 4);
  grid->setColumnStretch(1, 1);

  connect(subscribe, &QPushButton::clicked, this, &CategoriesWindow::Subscribe);
  connect(unsubscribe, &QPushButton::clicked, this, &CategoriesWindow::Unsubscribe);
  connect(explain, &QPushButton::clicked, this, &CategoriesWindow::Explain);
  connect(name_, &QLineEdit::returnPressed, this, &CategoriesWindow::Explain);
  // Selecting a row copies the service's id, kept under UserRole, into the category box, not the
  // shown title, so Subscribe and Remove send the id.
  connect(table_, &QTableWidget::currentCellChanged, this, [this](int row) {
    if (row >= 0 && table_->item(row, kName) != nullptr) {
      category_->setText(table_->item(row, kName)->data(Qt::UserRole).toString());
    }
  });
  Refresh();
}

void CategoriesWindow::Refresh() {
  filling_ = true;
  table_->setRowCount(0);
  const QStringList lines = engine_.GetCategories().split('\n', Qt::SkipEmptyParts);
  for (const QString& line : lines) {
    const QStringList f = line.split(' ');
    // A line with fewer than four fields is skipped rather than shown half filled.
    if (f.size() < 4) continue;
    const int row = table_->rowCount();
    table_->insertRow(row);
    auto* name = new QTableWidgetItem(CategoryTitle(f[0]));
    name->setData(Qt::UserRole, f[0]);  // the service's name of the category
    name->setToolTip(f[0]);
    table_->setItem(row, kName, name);
    auto* on = new QTableWidgetItem();
    on->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    // Any word other than "on" leaves the box unchecked.
    on->setCheckState(f[1] == "on" ? Qt::Checked : Qt::Unchecked);
    table_->setItem(row, kOn, on);
    // toLongLong gives 0 for a count that is not a number, and SourceState reads 0 as no names.
    auto* entries = new QTableWidgetItem(QLocale().toString(f[2].toLongLong()));
    entries->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    table_->setItem(row, kEntries, entries);
    auto* sources = new QTableWidgetItem(SourceState(f.mid(3).join(' '), f[2].toLongLong()));
    sources->setToolTip(f.mid(3).join('\n'));
    table_->setItem(row, kSources, sources);
  }
  for (int column : {kName, kOn, kEntries}) table_->resizeColumnToContents(column);
  filling_ = false;
  const QString subscribed = engine_.GetSubscriptions();
  subscriptions_->setText(subscribed.isEmpty() ? "No subscriptions."
                                               : "Subscriptions:\n" + subscribed);
}

// The result is read as follows: 1 means switched and stored, 0 means switched but not stored, and
// anything else means not switched. The closing Refresh re-reads the service, which also returns
// the checkbox to the service's state after a failure.
void CategoriesWindow::Switch(int row, bool on) {
  const QString name = table_->item(row, kName)->data(Qt::UserRole).toString();
  const int done = engine_.SetCategory(name, on ? 1 : 0);
  if (done == 0) {
    engine_.Message((on ? tr("The category %1 was switched on, but the service could not store "
                             "it: it holds until the service restarts.")
                        : tr("The category %1 was switched off, but the service could not "
                             "store it: it holds until the service restarts."))
                        .arg(name));
  } else if (done != 1) {
    engine_.Message(tr("The category %1 could not be switched.").arg(name));
  }
  Refresh();
}

// Both fields must be filled. A result of 1 means added, and only then is the source box cleared;
// 0 means added but not yet read; any other value means not added. The wait cursor covers the
// call, which returns only with its result.
void CategoriesWindow::Subscribe() {
  const QString category = category_->text().trimmed(), source = source_->text().trimmed();
  if (category.isEmpty() || source.isEmpty()) {
    engine_.Message(tr("Type a category and the https:// address (or file) of a list."));
    return;
  }
  setCursor(Qt::WaitCursor);
  const int done = engine_.AddSubscription(category, source);
  unsetCursor();
  if (done == 1) {
    source_->clear();
  } else if (done == 0) {
    // The service's own words for this source: why the fetch failed.
    QString state;
    for (const QString& line : engine_.GetSubscriptions().split('\n', Qt::SkipEmptyParts)) {
      if (line.startsWith(category + " " + source + ": ")) state = line.mid(category.size() + 1);
    }
    engine_.Message(
        tr("The list was added to %1 but could not be read now%2; the service tries again daily.")
            .arg(category, state.isEmpty() ? QString() : " (" + state + ")"));
  } else {
    engine_.Message(
        tr("Not added: a category is 1 to 63 of a-z, 0-9, _ and -, and a list an "
           "https:// or http:// address or a file's full path, not already subscribed."));
  }
  Refresh();
}

// Empty fields are not checked here; the service's answer decides, and any result but 1 is
// reported as no such subscription.
void CategoriesWindow::Unsubscribe() {
  const QString category = category_->text().trimmed(), source = source_->text().trimmed();
  if (engine_.RemoveSubscription(category, source) != 1) {
    engine_.Message(tr("No subscription of %1 reads %2.").arg(category, source));
  }
  Refresh();
}

// An empty answer is taken as no answer. Otherwise the line is the name, " is ", and the service's
// text joined as they stand.
void CategoriesWindow::Explain() {
  const QString name = name_->text().trimmed();
  if (name.isEmpty()) return;
  const QString why = engine_.WhyName(name);
  why_->setText(why.isEmpty() ? tr("The service did not answer.") : name + " is " + why);
}

}  // namespace qm::panel
