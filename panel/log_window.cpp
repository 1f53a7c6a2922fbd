// log_window.cpp: the URL log window.
#include "panel/log_window.h"

#include <QDateEdit>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QResizeEvent>
#include <QTextBrowser>
#include <QTextDocument>
#include <cstdint>

#include "panel/look.h"
#include "panel/main_window.h"
#include "panel/pictures.h"

namespace qm::panel {
namespace {

constexpr int kMinWidth = Tw(7790);
constexpr int kMinHeight = Tw(3000);
constexpr int kBrowserTop = Tw(1360);

}  // namespace

LogWindow::LogWindow(MainWindow& main)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint |
                           Qt::WindowCloseButtonHint),
      main_(main) {
  setObjectName("log");
  setWindowTitle("Quillmesh URL Log search");
  setAttribute(Qt::WA_DeleteOnClose);
  setMinimumSize(kMinWidth, kMinHeight);

  const struct {
    const char* text;
    int x;
    int width;
  } captions[] = {{"From", 12, 38}, {"To", 166, 22}, {"IP address", 306, 84}};
  for (const auto& c : captions) {
    auto* label = new QLabel(c.text, this);
    label->setFont(PanelFont("Trebuchet MS", 9.75, true));
    label->setAttribute(Qt::WA_TranslucentBackground);
    label->setGeometry(c.x, 14, c.width, 22);
  }
  const QDate today = QDate::currentDate();
  const struct {
    QDateEdit** edit;
    const char* name;
    int x;
  } dates[] = {{&date1_, "akDate1", 50}, {&date2_, "akDate2", 190}};
  for (const auto& d : dates) {
    *d.edit = new QDateEdit(today, this);
    (*d.edit)->setObjectName(d.name);
    (*d.edit)->setDisplayFormat("MM/dd/yyyy");
    (*d.edit)->setCalendarPopup(true);
    (*d.edit)->setGeometry(d.x, 12, 110, 26);
  }
  ipAddress_ = new QLineEdit(this);
  ipAddress_->setObjectName("ipaddress");
  ipAddress_->setStyleSheet(PeachBoxStyle());
  ipAddress_->setGeometry(392, 14, 120, 22);

  const struct {
    const char* name;
    const char* image;
    const char* tip;
    int x;
    int width;
  } buttons[] = {{"viewURL", "button_view", "View", 12, 86},
                 {"urlBack", "button_back", "Back", 104, 86},
                 {"urlNext", "button_next", "Next", 196, 86},
                 {"downloadURL", "button_export", "Export CSV", 288, 112},
                 {"helpButton", "button_help_small", "Help", 406, 80}};
  for (const auto& b : buttons) {
    auto* button = new PictureButton(b.name, b.image, b.tip, this);
    button->setGeometry(b.x, 48, b.width, 34);
  }
  connect(findChild<PictureButton*>("viewURL"), &QAbstractButton::clicked, this, &LogWindow::View);
  connect(findChild<PictureButton*>("urlBack"), &QAbstractButton::clicked, this, &LogWindow::Back);
  connect(findChild<PictureButton*>("urlNext"), &QAbstractButton::clicked, this, &LogWindow::Next);
  connect(findChild<PictureButton*>("downloadURL"), &QAbstractButton::clicked, this,
          &LogWindow::ExportCsv);
  connect(findChild<PictureButton*>("helpButton"), &QAbstractButton::clicked, this,
          [this] { main_.DisplayHelp("URL Log.html"); });

  browser_ = new QTextBrowser(this);
  browser_->setObjectName("reportView");
  browser_->setOpenLinks(false);
  browser_->setWordWrapMode(QTextOption::WordWrap);  // words stay whole; columns widen
  // The report marks a blocked row with its red class, in a style sheet this view does not
  // read (commented out, capitalised properties): the view's own rules mark it again.
  browser_->document()->setDefaultStyleSheet(
      ".txt11normalred { color: #C00000; font-weight: bold; }"
      " .txt11normalwhite { color: #000000; }");
  resize(kMinWidth * 2, kMinHeight * 2);
  Navigate(main_.engine().StartPagePath());
}

QString LogWindow::StartDate() const { return date1_->date().toString("MM/dd/yyyy"); }

QString LogWindow::EndDate() const { return date2_->date().toString("MM/dd/yyyy"); }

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

void LogWindow::Back() {
  if (currentPage_ <= 0) return;
  --currentPage_;
  RequestPage();
}

void LogWindow::ExportCsv() {
  EnginePort& engine = main_.engine();
  const QString file = engine.SaveFileName("CSV (*.csv)");
  if (file.isEmpty()) return;
  const int saved =
      engine.GenLogCSV(file, StartDate(), EndDate(), ipAddress_->text(), currentPage_);
  if (!engine.Done("Saving the URL log")) return;
  if (saved != 1) {
    engine.Message("The URL log could not be saved to " + file +
                   ": the folder cannot be written, or the disk is full.");
    return;
  }
  engine.Message("URL Log saved to " + file);
}

void LogWindow::Navigate(const QString& path) {
  shownPage_ = path;
  QFile page(path);
  if (!page.open(QIODevice::ReadOnly)) {
    browser_->setHtml("<p>The page " + path.toHtmlEscaped() + " cannot be shown.</p>");
    return;
  }
  browser_->setHtml(QString::fromUtf8(page.readAll()));
}

void LogWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), kOrange);
  painter.fillRect(0, kBrowserTop - 3, width(), 3, QColor(0xE0, 0x8A, 0x1E));
}

void LogWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The browser fills the window below the button row. (Measured on the outer frame, the
  // window less 80 x 1860 twips is this same area: the frame's borders and caption.)
  browser_->setGeometry(0, kBrowserTop, width(), std::max(0, height() - kBrowserTop));
}

}  // namespace qm::panel
