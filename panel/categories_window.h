// categories_window.h: the categories window: each category with its state, size and sources, a
// switch per category, subscriptions added and removed, and "why" for a name.
#pragma once

#include <QWidget>

class QLabel;
class QLineEdit;
class QTableWidget;

namespace qm::panel {

class EnginePort;

// A category's name as people say it ("social_networks": "Social networks").
QString CategoryTitle(const QString& id);
// What the service reports of a category's lists (its "SOURCES" field, "-" for none, and the
// names read), in words: "subscribed from lists.example/ads.txt; list file adult.txt".
QString SourceState(const QString& sources, qint64 names);

class CategoriesWindow : public QWidget {
  Q_OBJECT
 public:
  explicit CategoriesWindow(EnginePort& engine, QWidget* parent = nullptr);

  // Reads the categories again from the engine.
  void Refresh();
  // The switch of row `row` turned to `on`.
  void Switch(int row, bool on);
  // Subscribes the category and source typed in the fields.
  void Subscribe();
  // Removes the subscription of the selected row's category whose source is typed in the field.
  void Unsubscribe();
  // Shows which rule decides the name typed in the field.
  void Explain();

 private:
  EnginePort& engine_;
  QTableWidget* table_;
  QLineEdit* category_;
  QLineEdit* source_;
  QLineEdit* name_;
  QLabel* why_;
  QLabel* subscriptions_;  // each subscription's state, as the service tells it
  bool filling_ = false;
};

}  // namespace qm::panel
