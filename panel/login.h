// login.h: the administrator login that stands between the tray and the main window.
#pragma once

#include <QWidget>

class QLineEdit;

namespace qm::panel {

class MainWindow;

inline const char* const kWrongPassword = "Wrong password. Type the administrator's password.";

class LoginWindow : public QWidget {
  Q_OBJECT
 public:
  explicit LoginWindow(MainWindow& main);
  // Shows the window (again) without blocking the rest of the panel.
  void Open();
  // Authenticates the typed password; the box is emptied whatever the answer. Accepted: the
  // main window comes up and this one hides; refused: a box says the password was wrong, or
  // why the engine could not check it.
  void LogIn();
  // Cancel, or the window closed: it hides; without a tray to come back from, the panel ends.
  void Dismiss();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  MainWindow& main_;
  QLineEdit* password_;  // "passwordEdit"
};

}  // namespace qm::panel
