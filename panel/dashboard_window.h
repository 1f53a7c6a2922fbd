// dashboard_window.h: the dashboard: today's requests and blocks, blocks per day over 30 days, the
// names and clients blocked most, each name allowed or blocked from its row; kept up to date
// while open.
#pragma once

#include <QWidget>

#include "panel/statistics_text.h"

class QChartView;
class QLabel;
class QTableWidget;
class QTimer;

namespace qm::panel {

class EnginePort;

inline constexpr int kDashboardDays = 30;
inline constexpr int kDashboardRefreshMs = 10000;

class DashboardWindow : public QWidget {
  Q_OBJECT
 public:
  explicit DashboardWindow(EnginePort& engine, QWidget* parent = nullptr);

  // Reads the statistics again and shows them; false when the service gave no answer (the
  // figures shown stay, the status line says so).
  bool Refresh();
  // Puts the name of the selected row of the names blocked most on the allow list (action 0) or
  // the block list (1), taking it off the other list first. The status line says what was done; a
  // message box says why nothing was.
  void ListSelected(int action);

  const Statistics& shown() const { return shown_; }

 private:
  void ShowChart();
  void ShowTop(QTableWidget* table, const QList<QPair<QString, qint64>>& rows);

  EnginePort& engine_;
  Statistics shown_;
  QLabel* requestsToday_;  // objectName "lblRequestsToday"
  QLabel* blocksToday_;    // "lblBlocksToday"
  QChartView* chart_;      // "chartBlocks"
  QTableWidget* names_;    // "lstTopNames"
  QTableWidget* clients_;  // "lstTopClients"
  QTableWidget* reasons_;  // "lstReasons"
  QLabel* status_;         // "lblStatus"
  QTimer* timer_;          // "refreshTimer", runs while the window is shown
};

}  // namespace qm::panel
