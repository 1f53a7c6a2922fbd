// login_test.cpp: the login window and the password window over the engine's password.
#include "panel/login.h"

#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include "panel/change_password.h"
#include "tests/panel/panel_fixture.h"

namespace qm::panel::test {
namespace {

// The password Authenticate accepts before any test changes it.
constexpr const char* kFirstPassword = "brisk";

class LoginTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    login_ = main_->loginWindow();
    box_ = Find<QLineEdit>(login_, "passwordEdit");
  }
  LoginWindow* login_ = nullptr;
  QLineEdit* box_ = nullptr;
};

TEST_F(LoginTest, WrongPasswordIsSaidAndTheRightOneBringsTheMainWindow) {
  ASSERT_TRUE(login_->isVisible());
  EXPECT_EQ(box_->echoMode(), QLineEdit::Password);
  // Differs from the right password only in the case of its first letter, so the check is
  // case-sensitive.
  QTest::keyClicks(box_, "Brisk");
  QTest::keyClick(box_, Qt::Key_Return);
  // The box is emptied after every attempt, whether the password was wrong or right.
  EXPECT_TRUE(box_->text().isEmpty());
  EXPECT_TRUE(login_->isVisible());
  EXPECT_FALSE(main_->isVisible());
  ASSERT_EQ(port_->boxes.size(), 1u);  // a wrong password is said to be wrong
  EXPECT_EQ(port_->boxes[0].text, kWrongPassword);
  EXPECT_EQ(port_->boxes[0].caption, "Quillmesh");
  // Cleared so the right login below is checked for raising no box at all.
  port_->boxes.clear();

  QTest::keyClicks(box_, kFirstPassword);
  Click(login_, "loginButton");
  EXPECT_TRUE(box_->text().isEmpty());
  EXPECT_FALSE(login_->isVisible());
  EXPECT_TRUE(main_->isVisible());
  EXPECT_TRUE(port_->boxes.empty());
}

// This platform has no tray to go back to: cancelling the login ends the panel.
TEST_F(LoginTest, CancelWithoutATrayEndsThePanel) {
  // The spy counts quitRequested emissions; exactly one must follow the cancel.
  QSignalSpy quit(main_.get(), &MainWindow::quitRequested);
  QTest::keyClicks(box_, kFirstPassword);
  Click(login_, "cancelButton");
  EXPECT_FALSE(login_->isVisible());
  EXPECT_FALSE(main_->isVisible());
  EXPECT_TRUE(box_->text().isEmpty());
  EXPECT_EQ(quit.count(), 1);
}

class PasswordTest : public PanelTest {
 protected:
  // Opens the password window from the logged-in main window, which stays hidden while the
  // password window is up.
  void SetUp() override {
    PanelTest::SetUp();
    main_->loginWindow()->hide();
    main_->showform();
    Click(main_.get(), "passwordButton");
    window_ = main_->passwordWindow();
    oldBox_ = Find<QLineEdit>(window_, "OldPassword");
    newBox_ = Find<QLineEdit>(window_, "NewPassword");
    repeat_ = Find<QLineEdit>(window_, "Repeat");
  }
  // keyClicks appends to what the boxes already hold, so each call relies on the boxes being
  // empty.
  void Type(const QString& oldPassword, const QString& newPassword, const QString& repeat) {
    QTest::keyClicks(oldBox_, oldPassword);
    QTest::keyClicks(newBox_, newPassword);
    QTest::keyClicks(repeat_, repeat);
  }
  bool BoxesEmpty() const {
    return oldBox_->text().isEmpty() && newBox_->text().isEmpty() && repeat_->text().isEmpty();
  }
  ChangePasswordWindow* window_ = nullptr;
  QLineEdit* oldBox_ = nullptr;
  QLineEdit* newBox_ = nullptr;
  QLineEdit* repeat_ = nullptr;
};

TEST_F(PasswordTest, RefusalsKeepTheWindowOpenAndThePasswordUnchanged) {
  ASSERT_TRUE(window_->isVisible());
  ASSERT_FALSE(main_->isVisible());
  // 32 characters, one more than the 31 allowed.
  const QString tooLong(32, 'x');
  const struct {
    const char* what;
    QString oldPassword;
    QString newPassword;
    QString repeat;
    QString message;
  } cases[] = {
      {"wrong old, new entries differ", "wrong", "one", "two", "Incorrect Old Password"},
      {"entries differ in case only", kFirstPassword, "Secret", "secret", "passwords do not match"},
      {"new password over 31 characters", kFirstPassword, tooLong, tooLong, kNewPasswordRefused}};
  // Every refusal must empty all three boxes, or the next case's typing would append to stale
  // text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    port_->boxes.clear();
    Type(c.oldPassword, c.newPassword, c.repeat);
    QTest::keyClick(repeat_, Qt::Key_Return);
    EXPECT_EQ(port_->Texts(), std::vector<QString>({c.message}));
    // A refusal box offers only an Ok button.
    EXPECT_EQ(port_->boxes.front().buttons, EnginePort::Buttons::Ok);
    EXPECT_TRUE(BoxesEmpty());
    EXPECT_TRUE(window_->isVisible());
    EXPECT_FALSE(main_->isVisible());
  }
  // After all three refusals the first password still authenticates.
  EXPECT_EQ(port_->Authenticate(kFirstPassword), 1);
}

TEST_F(PasswordTest, EnterOnlyInRepeatStartsAChangeThatReplacesThePassword) {
  Type(kFirstPassword, "n3w-pass", "n3w-pass");
  // Enter in the old or new box starts nothing: no box appears and the repeat box keeps its text.
  QTest::keyClick(oldBox_, Qt::Key_Return);
  QTest::keyClick(newBox_, Qt::Key_Return);
  EXPECT_TRUE(port_->boxes.empty());
  EXPECT_EQ(repeat_->text(), "n3w-pass");
  QTest::keyClick(repeat_, Qt::Key_Return);
  EXPECT_EQ(port_->Texts(), std::vector<QString>({"Password successfully changed"}));
  EXPECT_FALSE(window_->isVisible());
  EXPECT_TRUE(main_->isVisible());
  EXPECT_EQ(port_->Authenticate("n3w-pass"), 1);
  EXPECT_EQ(port_->Authenticate(kFirstPassword), 0);

  // The main window empties the boxes each time it opens the window again.
  QTest::keyClicks(oldBox_, "typed");
  // Reopening must clear the "typed" left in the old-password box.
  Click(main_.get(), "passwordButton");
  EXPECT_TRUE(BoxesEmpty());
}

TEST_F(PasswordTest, CancelReturnsToTheMainWindowWithNothingChanged) {
  Type(kFirstPassword, "other", "other");
  Click(window_, "cancelButton");
  EXPECT_FALSE(window_->isVisible());
  EXPECT_TRUE(main_->isVisible());
  EXPECT_TRUE(port_->boxes.empty());
  EXPECT_EQ(port_->Authenticate(kFirstPassword), 1);
}

}  // namespace
}  // namespace qm::panel::test
