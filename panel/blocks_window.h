// blocks_window.h: the blocks view: every blocked conversation, newest first, a page at a time,
// searched by name and client and filtered by reason.
#pragma once

#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace qm::panel {

class EnginePort;

inline constexpr int kBlocksPageRows = 100;

class BlocksWindow : public QWidget {
  Q_OBJECT
 public:
  explicit BlocksWindow(EnginePort& engine, QWidget* parent = nullptr);

  // Shows the first page of the rows the filters select.
  void Search();
  // The page after (older rows) or before (newer rows) the one shown.
  void Older();
  void Newer();
  // "Allow this": the selected row's name goes on the allow list (off the block list when it
  // is there); the page line says what was done.
  void AllowSelected();

 private:
  // Reads the page at `offset` and shows it; false when the service did not answer.
  bool ShowPage(int offset);
  // The reasons offered: the usual ones and those of the statistics.
  void FillReasons();

  EnginePort& engine_;
  int offset_ = 0;
  QLineEdit* name_;      // objectName "txtName"
  QLineEdit* client_;    // "txtClient"
  QComboBox* reason_;    // "cboReason": "" (any) or one reason; editable
  QTableWidget* table_;  // "lstBlocks": Time, Client, Name, Reason
  QPushButton* older_;   // "cmdOlder"
  QPushButton* newer_;   // "cmdNewer"
  QLabel* page_;         // "lblPage"
  QPushButton* allow_;   // "allowButton"
};

}  // namespace qm::panel
