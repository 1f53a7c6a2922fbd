// change_password.h: the window that replaces the administrator password.
#pragma once

#include <QWidget>

class QLineEdit;

namespace qm::panel {

class MainWindow;

// Shown when a new password is refused by the engine after the old one was accepted: the
// engine keeps passwords of at most 31 characters.
inline const char* const kNewPasswordRefused =
    "The new password was not accepted. Use at most 31 characters.";

class ChangePasswordWindow : public QWidget {
  Q_OBJECT
 public:
  explicit ChangePasswordWindow(MainWindow& main);
  // Empties the three boxes.
  void Clear();
  // The change: the old password is checked first, then the two new entries are compared,
  // then the engine is asked to store the new one.
  void Change();
  void Cancel();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  MainWindow& main_;
  QLineEdit* oldPassword_;  // "OldPassword"
  QLineEdit* newPassword_;  // "NewPassword"
  QLineEdit* repeat_;       // "Repeat"
};

}  // namespace qm::panel
