// domain_filter.h: the window where the administrator edits the block and allow lists and the
// default action. It keeps nothing but what it shows: after every change it asks the engine
// for the lists again, a page of each at a time, narrowed to the names holding the searched text.
#pragma once

#include <QMainWindow>
#include <QString>
#include <array>
#include <cstdint>

class QCloseEvent;
class QLabel;
class QLineEdit;
class QListWidget;
class QRadioButton;

namespace qm::panel {

class MainWindow;

class DomainFilterWindow : public QMainWindow {
  Q_OBJECT
 public:
  // Rows whose names are remembered for a double-click, per list.
  static constexpr int kRememberedRows = 257;
  // Names shown per page of a list.
  static constexpr int kPageRows = 128;

  // Opens empty; the main window refreshes it once it can route the engine's events to it.
  explicit DomainFilterWindow(MainWindow& main);

  // Both list boxes and row memories emptied, then filled again from the engine (each list's
  // current page of the names that hold the search text), with the default action, both counts
  // and where each page stands.
  void RefreshLists();
  // The next or the previous page of list `action` (1 block, 0 allow), when there is one.
  void NextPage(int action);
  void PreviousPage(int action);
  // The main window's event handlers land here: a row appended to list `action` (1 block,
  // 0 allow), and a list's heading rewritten with its size.
  void AddRow(const QString& name, int action);
  void SetHeading(int action, int count);
  // Remembers `name` as the next row of list `action` (other than 0: block); only the first
  // kRememberedRows are kept, the count grows in any case.
  void RememberRow(const QString& name, int action);

  void Add();
  void DeleteSelected(int action);  // the double-click on a row
  void ClearList(int action);
  void Import(int action);
  void Export(int action);
  void ChangeDefaultAction();

 protected:
  // However the window is closed, the main window comes back.
  void closeEvent(QCloseEvent* event) override;

 private:
  struct RowMemory {
    std::array<QString, kRememberedRows> names;
    int32_t count = 0;
  };
  QListWidget* ListBox(int action) const { return action == 1 ? blockList_ : allowList_; }
  RowMemory& Memory(int action) { return action != 0 ? blockRows_ : allowRows_; }

  MainWindow& main_;
  QLineEdit* domain_;             // "Domain"
  QRadioButton* block_;           // "Option1"
  QRadioButton* allow_;           // "Option2"
  QLabel* blockHeading_;          // "lblBlockList"
  QListWidget* blockList_;        // "lstBlockList"
  QLabel* allowHeading_;          // "lblAllowList"
  QListWidget* allowList_;        // "lstAllowList"
  QLabel* defaultAction_;         // "lblDefaultAction"
  QLineEdit* search_;             // "Search": the text the listed names hold
  QLabel* blockPage_;             // "lblBlockPage": "129-256 of 300"
  QLabel* allowPage_;             // "lblAllowPage"
  std::array<int, 2> offset_{};   // the first row shown of each list, by list number
  std::array<int, 2> matches_{};  // the names that hold the search text, by list number
  RowMemory blockRows_;
  RowMemory allowRows_;
};

}  // namespace qm::panel
