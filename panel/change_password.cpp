// change_password.cpp: the password window.
#include "panel/change_password.h"

#include <QCloseEvent>
#include <QLineEdit>

#include "panel/look.h"
#include "panel/main_window.h"
#include "panel/pictures.h"

namespace qm::panel {

ChangePasswordWindow::ChangePasswordWindow(MainWindow& main)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint), main_(main) {
  setObjectName("ChangePassword");
  setWindowTitle("Quillmesh Change Admin Password");
  setFixedSize(Tw(3750), Tw(2235));
  const struct {
    QLineEdit** box;
    const char* name;
    int y;
  } boxes[] = {{&oldPassword_, "OldPassword", 30},
               {&newPassword_, "NewPassword", 62},
               {&repeat_, "Repeat", 94}};
  for (const auto& b : boxes) {
    *b.box = new QLineEdit(this);
    (*b.box)->setObjectName(b.name);
    (*b.box)->setEchoMode(QLineEdit::Password);
    (*b.box)->setStyleSheet(PeachBoxStyle());
    (*b.box)->setGeometry(112, b.y, 124, 20);
  }
  auto* change = new PictureButton("changeButton", "button_change", "Change", this);
  change->setGeometry(36, 120, 84, 26);
  auto* cancel = new PictureButton("cancelButton", "button_cancel_small", "Cancel", this);
  cancel->setGeometry(130, 120, 84, 26);
  connect(repeat_, &QLineEdit::returnPressed, this, &ChangePasswordWindow::Change);
  connect(change, &QAbstractButton::clicked, this, &ChangePasswordWindow::Change);
  connect(cancel, &QAbstractButton::clicked, this, &ChangePasswordWindow::Cancel);
  Clear();
  CentreOnScreen(this);
}

void ChangePasswordWindow::Clear() {
  oldPassword_->clear();
  newPassword_->clear();
  repeat_->clear();
}

void ChangePasswordWindow::Change() {
  EnginePort& engine = main_.engine();
  const int checked = engine.Authenticate(oldPassword_->text());
  if (!engine.Done("The change of the password")) {
    Clear();
    return;
  }
  if (checked != 1) {
    engine.Message("Incorrect Old Password");
    Clear();
    return;
  }
  if (newPassword_->text() != repeat_->text()) {
    engine.Message("passwords do not match");
    Clear();
    return;
  }
  const int changed = engine.ChangePassword(oldPassword_->text(), newPassword_->text());
  if (!engine.Done("The change of the password")) {
    Clear();
    return;
  }
  if (changed != 1) {
    // Refused although the old password was right: the new one is too long. Say so and let
    // the administrator try again here; nothing has changed.
    engine.Message(kNewPasswordRefused);
    Clear();
    return;
  }
  hide();
  engine.Message("Password successfully changed");
  main_.show();
}

void ChangePasswordWindow::Cancel() {
  hide();
  main_.show();
}

void ChangePasswordWindow::paintEvent(QPaintEvent*) {
  PaintBackground(this, "password_background");
}

void ChangePasswordWindow::closeEvent(QCloseEvent* event) { event->ignore(); }

}  // namespace qm::panel
