// change_password.cpp: the password window.
#include "panel/change_password.h"

#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QIcon>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "panel/look.h"
#include "panel/main_window.h"

namespace qm::panel {

// The three boxes come from one table whose entries give the member that receives the box, its
// object name and its label. QT_TR_NOOP only marks a label for translation, and tr() translates it
// when the row is added.
ChangePasswordWindow::ChangePasswordWindow(MainWindow& main)
    : QWidget(nullptr, Qt::Window), main_(main) {
  setObjectName("ChangePassword");
  setWindowTitle(tr("Quillmesh Change Admin Password"));
  setWindowIcon(QIcon(ImagePath("quillmesh")));
  auto* form = new QFormLayout;
  const struct {
    QLineEdit** box;
    const char* name;
    const char* label;
  } boxes[] = {{&oldPassword_, "OldPassword", QT_TR_NOOP("&Old password:")},
               {&newPassword_, "NewPassword", QT_TR_NOOP("&New password:")},
               {&repeat_, "Repeat", QT_TR_NOOP("&Repeat it:")}};
  for (const auto& b : boxes) {
    *b.box = new QLineEdit(this);
    (*b.box)->setObjectName(b.name);
    (*b.box)->setEchoMode(QLineEdit::Password);
    (*b.box)->setMinimumWidth(200);
    form->addRow(tr(b.label), *b.box);
  }
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* change = buttons->addButton(tr("&Change"), QDialogButtonBox::AcceptRole);
  change->setObjectName("changeButton");
  QPushButton* cancel = buttons->addButton(QDialogButtonBox::Cancel);
  cancel->setObjectName("cancelButton");
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  // Enter in the last box runs the same Change as the button, so the administrator can finish from
  // the keyboard.
  connect(repeat_, &QLineEdit::returnPressed, this, &ChangePasswordWindow::Change);
  connect(change, &QAbstractButton::clicked, this, &ChangePasswordWindow::Change);
  connect(cancel, &QAbstractButton::clicked, this, &ChangePasswordWindow::Cancel);
  // The window starts with the boxes empty, the same state every failed attempt returns to.
  Clear();
  CentreOnScreen(this);
}

void ChangePasswordWindow::Clear() {
  oldPassword_->clear();
  newPassword_->clear();
  repeat_->clear();
}

// Every engine call is followed by Done before its result is read. Any failure clears all three
// boxes and returns with the window still open, so a new attempt always starts from empty boxes.
void ChangePasswordWindow::Change() {
  EnginePort& engine = main_.engine();
  const int checked = engine.Authenticate(oldPassword_->text());
  if (!engine.Done(tr("The change of the password"))) {
    Clear();
    return;
  }
  // Only 1 means the old password was accepted. Any other value stops here, before the two new
  // entries are even compared.
  if (checked != 1) {
    engine.Message(tr("Incorrect Old Password"));
    Clear();
    return;
  }
  // The two entries are compared only after the old password passed, so a typing slip in the new
  // one never reaches ChangePassword.
  if (newPassword_->text() != repeat_->text()) {
    engine.Message(tr("passwords do not match"));
    Clear();
    return;
  }
  const int changed = engine.ChangePassword(oldPassword_->text(), newPassword_->text());
  if (!engine.Done(tr("The change of the password"))) {
    Clear();
    return;
  }
  if (changed != 1) {
    // Refused although the old password was right: the new one is too long. Say so and let
    // the administrator try again here; nothing has changed.
    engine.Message(tr(kNewPasswordRefused));
    Clear();
    return;
  }
  // On success the window is hidden before the confirmation appears. The main window is shown
  // again once the message has been given.
  hide();
  engine.Message(tr("Password successfully changed"));
  main_.show();
}

// Cancel does not ask the engine anything. It only swaps this window for the main one.
void ChangePasswordWindow::Cancel() {
  hide();
  main_.show();
}

// Ignoring the event keeps Qt from closing the window itself. Cancel then hides it, so the same
// object can be shown again later.
void ChangePasswordWindow::closeEvent(QCloseEvent* event) {
  // Closed by its title bar: as Cancel, back to the main window.
  event->ignore();
  Cancel();
}

}  // namespace qm::panel
