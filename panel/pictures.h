// pictures.h: the panel's drawn parts: picture buttons, plain pictures and window backgrounds,
// each an SVG image from the panel's resources (":/images/<name>.svg"), scaled to its place.
#pragma once

#include <QAbstractButton>
#include <QString>
#include <QWidget>

class QSvgRenderer;

namespace qm::panel {

// A borderless button that is its picture; lighter under the mouse, shifted while pressed.
class PictureButton : public QAbstractButton {
  Q_OBJECT
 public:
  // `name`: the object name tests find it by; `image`: the SVG's base name; `tip` its tool tip.
  PictureButton(const QString& name, const QString& image, const QString& tip, QWidget* parent);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QSvgRenderer* renderer_;
  bool hover_ = false;
};

// A picture without action.
class Picture : public QWidget {
  Q_OBJECT
 public:
  Picture(const QString& name, const QString& image, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QSvgRenderer* renderer_;
};

// Fills `widget` with the background image `image`, stretched to the whole widget.
void PaintBackground(QWidget* widget, const QString& image);

// The path of a resource image.
QString ImagePath(const QString& image);

}  // namespace qm::panel
