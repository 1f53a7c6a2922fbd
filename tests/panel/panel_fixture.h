// panel_fixture.h: the panel's windows over a real engine on a fresh workspace (the in-process
// port), with the message boxes and file dialogs answered by the test.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QString>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "panel/form1.h"
#include "panel/local_port.h"
#include "tests/common/engine_fixture.h"
#include "tests/common/test_workspace.h"

// Failure messages show Qt text as text.
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}

namespace qm::panel::test {

// A real port with the desktop answered: every box is recorded and answered from `answers`
// (Yes/OK when it is empty), every file dialog from `files` (cancelled when empty).
template <typename Port>
class Answered : public Port {
 public:
  using Port::Port;
  using Buttons = EnginePort::Buttons;
  struct Box {
    QString text;
    Buttons buttons;
    QString caption;
  };
  std::vector<Box> boxes;
  std::deque<bool> answers;
  std::deque<QString> files;
  std::vector<QString> filters;
  std::vector<QString> pages;
  std::vector<std::pair<int, int>> settingsWritten;

  bool Message(const QString& text, Buttons buttons, const QString& caption) override {
    boxes.push_back({text, buttons, caption});
    if (answers.empty()) return true;
    const bool answer = answers.front();
    answers.pop_front();
    return answer;
  }
  QString OpenFileName(const QString& filter) override { return NextFile(filter); }
  QString SaveFileName(const QString& filter) override { return NextFile(filter); }
  void OpenPage(const QString& path) override { pages.push_back(path); }
  int Call(OperationId id, std::span<const DispatchValue> args, DispatchValue* result) override {
    if (id == OperationId::kChangeSettings && args.size() == 2) {
      settingsWritten.emplace_back(args[0].number, args[1].number);
    }
    return Port::Call(id, args, result);
  }
  std::vector<QString> Texts() const {
    std::vector<QString> texts;
    for (const Box& b : boxes) texts.push_back(b.text);
    return texts;
  }

 private:
  QString NextFile(const QString& filter) {
    filters.push_back(filter);
    if (files.empty()) return {};
    QString file = files.front();
    files.pop_front();
    return file;
  }
};

using TestPort = Answered<LocalPort>;

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qm::test::ResetEngineUnits();
    port_ = std::make_unique<TestPort>(Folder());
    setup_.lockFile = Path("panel.lock");
    setup_.helpFolder = Path("help");
    main_ = std::make_unique<Form1>(*port_, setup_);
    ASSERT_TRUE(main_->Start());
  }
  void TearDown() override {
    main_.reset();
    port_.reset();
    qm::test::ResetEngineUnits();
    SetMessageSink({});
  }

  QString Folder() const { return QString::fromStdString(dir_.str()) + "/panel"; }
  QString Path(const char* name) const { return QString::fromStdString(dir_.str()) + "/" + name; }

  template <typename T>
  static T* Find(QWidget* window, const char* name) {
    T* found = window->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  static void Click(QWidget* window, const char* button) {
    if (auto* b = Find<QAbstractButton>(window, button)) b->click();
  }

  qm::test::TempDir dir_;
  PanelSetup setup_;
  std::unique_ptr<TestPort> port_;
  std::unique_ptr<Form1> main_;
};

}  // namespace qm::panel::test
