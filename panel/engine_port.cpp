// engine_port.cpp: the desktop side of the port: message boxes, file dialogs, help pages.
#include "panel/engine_port.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>

namespace qm::panel {

// The box is built but not shown, so that Message() can run it modally and a test can look at it
// unshown; Ok keeps the Information icon, while YesNo and OkCancel switch to the Question icon.
std::unique_ptr<QMessageBox> MakeMessageBox(const QString& text, EnginePort::Buttons buttons,
                                            const QString& caption) {
  // Texts keep their CR LF line ends; the box shows them as plain line breaks.
  QString shown = text;
  shown.replace("\r\n", "\n");
  auto box = std::make_unique<QMessageBox>(QMessageBox::Information, caption, shown);
  switch (buttons) {
    case EnginePort::Buttons::Ok:
      box->setStandardButtons(QMessageBox::Ok);
      break;
    case EnginePort::Buttons::YesNo:
      box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      box->setIcon(QMessageBox::Question);
      break;
    case EnginePort::Buttons::OkCancel:
      box->setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
      box->setIcon(QMessageBox::Question);
      break;
  }
  return box;
}

// The box lives only for this call; true only when Yes or OK was pressed, so No or Cancel gives
// false.
bool EnginePort::Message(const QString& text, Buttons buttons, const QString& caption) {
  const int answer = MakeMessageBox(text, buttons, caption)->exec();
  return answer == QMessageBox::Yes || answer == QMessageBox::Ok;
}

// No parent window, caption or starting folder; `filter` is the only file type offered, and
// cancelling gives the empty string.
QString EnginePort::OpenFileName(const QString& filter) {
  return QFileDialog::getOpenFileName(nullptr, QString(), QString(), filter);
}

QString EnginePort::SaveFileName(const QString& filter) {
  return QFileDialog::getSaveFileName(nullptr, QString(), QString(), filter);
}

// The path becomes a file URL before the desktop opens it; whether a browser opened is not
// reported back.
void EnginePort::OpenPage(const QString& path) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

}  // namespace qm::panel
