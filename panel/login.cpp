// login.cpp: the login window.
#include "panel/login.h"

#include <QCloseEvent>
#include <QLineEdit>

#include "panel/look.h"
#include "panel/main_window.h"
#include "panel/pictures.h"

namespace qm::panel {

LoginWindow::LoginWindow(MainWindow& main)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint), main_(main) {
  setObjectName("login");
  setWindowTitle("Quillmesh Admin Login");
  setFixedSize(Tw(3765), Tw(2220));
  password_ = new QLineEdit(this);
  password_->setObjectName("passwordEdit");
  password_->setEchoMode(QLineEdit::Password);
  password_->setStyleSheet(PeachBoxStyle());
  password_->setGeometry(24, 62, 203, 22);
  auto* ok = new PictureButton("loginButton", "button_login", "Log in", this);
  ok->setGeometry(40, 100, 80, 32);
  auto* cancel = new PictureButton("cancelButton", "button_cancel", "Cancel", this);
  cancel->setGeometry(132, 100, 80, 32);
  connect(password_, &QLineEdit::returnPressed, this, &LoginWindow::LogIn);
  connect(ok, &QAbstractButton::clicked, this, &LoginWindow::LogIn);
  connect(cancel, &QAbstractButton::clicked, this, &LoginWindow::Dismiss);
  CentreOnScreen(this);
}

void LoginWindow::Open() {
  show();
  raise();
  activateWindow();
  password_->setFocus();
}

void LoginWindow::LogIn() {
  EnginePort& engine = main_.engine();
  const int result = engine.Authenticate(password_->text());
  password_->clear();
  if (!engine.Done("The login")) return;
  if (result != 1) {
    engine.Message(kWrongPassword);
    return;
  }
  main_.showform();
  hide();
}

void LoginWindow::paintEvent(QPaintEvent*) { PaintBackground(this, "login_background"); }

void LoginWindow::Dismiss() {
  password_->clear();
  hide();
  main_.LoginDismissed();
}

void LoginWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  Dismiss();
}

}  // namespace qm::panel
