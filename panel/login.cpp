// login.cpp: the login window.
#include "panel/login.h"

#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "panel/look.h"
#include "panel/main_window.h"

namespace qm::panel {

// The window has no parent and no delete-on-close, so it lives on while hidden and Open can show
// it again. The fixed size constraint keeps it at the size its layout needs.
LoginWindow::LoginWindow(MainWindow& main) : QWidget(nullptr, Qt::Window), main_(main) {
  setObjectName("login");
  setWindowTitle(tr("Quillmesh Admin Login"));
  setWindowIcon(QIcon(ImagePath("quillmesh")));
  auto* heading = new QLabel(tr("Administrator login"), this);
  QFont bold = heading->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.2);
  heading->setFont(bold);
  password_ = new QLineEdit(this);
  password_->setObjectName("passwordEdit");
  password_->setEchoMode(QLineEdit::Password);
  password_->setMinimumWidth(220);
  auto* form = new QFormLayout;
  form->addRow(tr("&Password:"), password_);
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* ok = buttons->addButton(tr("&Log in"), QDialogButtonBox::AcceptRole);
  ok->setObjectName("loginButton");
  ok->setDefault(true);
  QPushButton* cancel = buttons->addButton(QDialogButtonBox::Cancel);
  cancel->setObjectName("cancelButton");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(heading);
  layout->addLayout(form);
  layout->addWidget(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  connect(password_, &QLineEdit::returnPressed, this, &LoginWindow::LogIn);
  connect(ok, &QAbstractButton::clicked, this, &LoginWindow::LogIn);
  connect(cancel, &QAbstractButton::clicked, this, &LoginWindow::Dismiss);
  CentreOnScreen(this);
}

// raise and activateWindow bring back a window that is already shown but covered. The focus goes
// to the password box, so typing starts there at once.
void LoginWindow::Open() {
  show();
  raise();
  activateWindow();
  password_->setFocus();
}

// The box is emptied before the result is checked, so the typed password does not stay in it even
// when the call fails. Only an answer of 1 counts as accepted.
void LoginWindow::LogIn() {
  EnginePort& engine = main_.engine();
  const int result = engine.Authenticate(password_->text());
  password_->clear();
  if (!engine.Done(tr("The login"))) return;
  if (result != 1) {
    engine.Message(tr(kWrongPassword));
    return;
  }
  main_.showform();
  hide();
}

void LoginWindow::Dismiss() {
  password_->clear();
  hide();
  main_.LoginDismissed();
}

// The close is ignored so the window survives and can be reopened. Closing takes the same path as
// Cancel, and MainWindow::LoginDismissed decides what follows.
void LoginWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  Dismiss();
}

}  // namespace qm::panel
