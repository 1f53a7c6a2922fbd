// log_window.cpp: the URL log window.
#include "panel/log_window.h"

#include <QDateEdit>
#include <QFile>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QTextBrowser>
#include <QTextDocument>
#include <QVBoxLayout>
#include <cstdint>

#include "panel/look.h"
#include "panel/main_window.h"

namespace qm::panel {
namespace {

// The selection's dates travel in the service's own form; the window shows them as the user's
// locale writes dates (with the year in full).
constexpr const char* kWireDate = "MM/dd/yyyy";

// Example: a locale whose short format is "M/d/yy" gives "M/d/yyyy". A format that already holds
// "yyyy" is left as it is, because replacing "yy" in it would give "yyyyyyyy".
QString LocaleDateFormat() {
  QString format = QLocale().dateFormat(QLocale::ShortFormat);
  if (!format.contains("yyyy")) format.replace("yy", "yyyy");
  return format;
}

}  // namespace

// The window has no parent and deletes itself when closed. It keeps only a reference to the main
// window and reaches the engine through it for every request.
LogWindow::LogWindow(MainWindow& main) : QWidget(nullptr, Qt::Window), main_(main) {
  setObjectName("log");
  setWindowTitle(tr("Quillmesh URL Log search"));
  setWindowIcon(QIcon(ImagePath("quillmesh")));
  setAttribute(Qt::WA_DeleteOnClose);

  auto* selection = new QHBoxLayout;
  const QDate today = QDate::currentDate();
  // One table builds both date rows: each entry points at the member it fills, so date1_ and
  // date2_ are set before any slot can read them.
  const struct {
    QDateEdit** edit;
    const char* name;
    const char* caption;
  } dates[] = {{&date1_, "akDate1", QT_TR_NOOP("&From:")},
               {&date2_, "akDate2", QT_TR_NOOP("&To:")}};
  for (const auto& d : dates) {
    *d.edit = new QDateEdit(today, this);
    (*d.edit)->setObjectName(d.name);
    (*d.edit)->setDisplayFormat(LocaleDateFormat());
    (*d.edit)->setCalendarPopup(true);
    // QT_TR_NOOP only marks the captions for extraction; tr translates them here, at run time.
    auto* caption = new QLabel(tr(d.caption), this);
    caption->setBuddy(*d.edit);
    selection->addWidget(caption);
    selection->addWidget(*d.edit);
  }
  ipAddress_ = new QLineEdit(this);
  ipAddress_->setObjectName("ipaddress");
  ipAddress_->setPlaceholderText(tr("any"));
  ipAddress_->setToolTip(tr("Only the rows of addresses that hold this text"));
  auto* addressCaption = new QLabel(tr("IP &address:"), this);
  addressCaption->setBuddy(ipAddress_);
  selection->addWidget(addressCaption);
  selection->addWidget(ipAddress_, 1);
  // Return in the address box acts like View, so it starts again at page 0.
  connect(ipAddress_, &QLineEdit::returnPressed, this, &LogWindow::View);

  auto* buttonRow = new QHBoxLayout;
  const struct {
    const char* name;
    const char* text;
    void (LogWindow::*run)();
  } buttons[] = {{"viewURL", QT_TR_NOOP("&View"), &LogWindow::View},
                 {"urlBack", QT_TR_NOOP("&Back"), &LogWindow::Back},
                 {"urlNext", QT_TR_NOOP("&Next"), &LogWindow::Next},
                 {"downloadURL", QT_TR_NOOP("&Export CSV..."), &LogWindow::ExportCsv}};
  for (const auto& b : buttons) {
    auto* button = new QPushButton(tr(b.text), this);
    button->setObjectName(b.name);
    connect(button, &QPushButton::clicked, this, b.run);
    buttonRow->addWidget(button);
  }
  buttonRow->addStretch(1);
  auto* help = new QPushButton(tr("&Help"), this);
  help->setObjectName("helpButton");
  connect(help, &QPushButton::clicked, this, [this] { main_.DisplayHelp("URL Log.html"); });
  buttonRow->addWidget(help);

  browser_ = new QTextBrowser(this);
  browser_->setObjectName("reportView");
  // With link opening off, clicking a link in a report does not move the view away from the
  // report.
  browser_->setOpenLinks(false);
  browser_->setWordWrapMode(QTextOption::WordWrap);  // words stay whole; columns widen
  // The report marks a blocked row with its red class, in a style sheet this view does not
  // read (commented out, capitalised properties): the view's own rules mark it again.
  browser_->document()->setDefaultStyleSheet(
      ".txt11normalred { color: #C00000; font-weight: bold; }"
      " .txt11normalwhite { color: #000000; }");

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(selection);
  layout->addLayout(buttonRow);
  layout->addWidget(browser_, 1);
  resize(900, 560);
  // The start page stays shown until the first View.
  Navigate(main_.engine().StartPagePath());
}

QString LogWindow::StartDate() const { return date1_->date().toString(kWireDate); }

QString LogWindow::EndDate() const { return date2_->date().toString(kWireDate); }

// The engine's answer is narrowed to int16_t and kept for Next, where 1 means a full page. When
// the call fails, the answer is set to 0 so Next stays blocked, and shownPage_ is emptied because
// the view then holds a message rather than a file.
void LogWindow::RequestPage() {
  EnginePort& engine = main_.engine();
  const QString report = engine.ReportPagePath();
  lastPageResult_ = static_cast<int16_t>(
      engine.GenLogHTML(report, StartDate(), EndDate(), ipAddress_->text(), currentPage_));
  if (engine.LastCallFailed()) {
    lastPageResult_ = 0;
    shownPage_.clear();
    browser_->setHtml("<p>The URL log cannot be shown: " + engine.CallFailure().toHtmlEscaped() +
                      "</p>");
    return;
  }
  Navigate(report);
}

void LogWindow::View() {
  currentPage_ = 0;
  lastPageResult_ = 1;
  RequestPage();
}

void LogWindow::Next() {
  // The page travels as I2: the last one it can name is 32,767 (rows past 4,194,304 of a
  // selection are in its CSV export), and Next stops there rather than wrapping to page 0.
  if (lastPageResult_ != 1 || currentPage_ == INT16_MAX) return;
  ++currentPage_;
  RequestPage();
}

// Back does not look at lastPageResult_, so it still works after a failed request or a short page.
void LogWindow::Back() {
  if (currentPage_ <= 0) return;
  --currentPage_;
  RequestPage();
}

// An empty file name means the save dialog was cancelled, and nothing is requested. The engine's
// answer is read only after Done confirms that the call went through; 1 means the file was
// written.
void LogWindow::ExportCsv() {
  EnginePort& engine = main_.engine();
  const QString file = engine.SaveFileName("CSV (*.csv)");
  if (file.isEmpty()) return;
  const int saved =
      engine.GenLogCSV(file, StartDate(), EndDate(), ipAddress_->text(), currentPage_);
  if (!engine.Done(tr("Saving the URL log"))) return;
  if (saved != 1) {
    engine.Message(
        tr("The URL log could not be saved to %1: the folder cannot be written, or the disk is "
           "full.")
            .arg(file));
    return;
  }
  engine.Message(tr("URL Log saved to %1").arg(file));
}

// shownPage_ is set before the open, so it names the requested path even when the file cannot be
// read. The file is read as UTF-8.
void LogWindow::Navigate(const QString& path) {
  shownPage_ = path;
  QFile page(path);
  if (!page.open(QIODevice::ReadOnly)) {
    browser_->setHtml("<p>The page " + path.toHtmlEscaped() + " cannot be shown.</p>");
    return;
  }
  browser_->setHtml(QString::fromUtf8(page.readAll()));
}

}  // namespace qm::panel
