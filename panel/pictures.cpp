// pictures.cpp: SVG pictures as buttons, labels and backgrounds.
#include "panel/pictures.h"

#include <QEnterEvent>
#include <QHash>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace qm::panel {

// Draws SVG resources as widgets. ImagePath turns a base name into a resource path. PictureButton
// and Picture each load that path once into a renderer owned by the widget, then render it
// stretched over the whole widget on every paint. PictureButton keeps a hover flag that its enter
// and leave events set and its paint reads. PaintBackground instead renders into a pixmap cached
// per image, size and pixel ratio and copies that onto the widget, so it must run inside the
// widget's paint event.
QString ImagePath(const QString& image) { return ":/images/" + image + ".svg"; }

PictureButton::PictureButton(const QString& name, const QString& image, const QString& tip,
                             QWidget* parent)
    : QAbstractButton(parent), renderer_(new QSvgRenderer(ImagePath(image), this)) {
  setObjectName(name);
  setToolTip(tip);
  setAccessibleName(tip);
  setCursor(Qt::PointingHandCursor);
  // Clicking the button does not take keyboard focus from other widgets.
  setFocusPolicy(Qt::NoFocus);
}

// A layout gives the button the SVG's own default size.
QSize PictureButton::sizeHint() const { return renderer_->defaultSize(); }

void PictureButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QRectF place = rect();
  // While pressed, the picture is drawn one pixel right and down so it seems to sink, and the
  // hover highlight is skipped.
  if (isDown()) place.translate(1, 1);
  renderer_->render(&painter, place);
  if (hover_ && !isDown()) {
    painter.setPen(Qt::NoPen);
    // White at alpha 60 of 255 over the picture lightens it.
    painter.setBrush(QColor(255, 255, 255, 60));
    painter.drawRoundedRect(rect().adjusted(1, 1, -1, -1), 6, 6);
  }
}

void PictureButton::enterEvent(QEnterEvent*) {
  hover_ = true;
  // update schedules a repaint so paintEvent sees the new hover state.
  update();
}

void PictureButton::leaveEvent(QEvent*) {
  hover_ = false;
  update();
}

Picture::Picture(const QString& name, const QString& image, QWidget* parent)
    : QWidget(parent), renderer_(new QSvgRenderer(ImagePath(image), this)) {
  setObjectName(name);
  // Mouse events pass through to the widget beneath.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Picture::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer_->render(&painter, QRectF(rect()));
}

void PaintBackground(QWidget* widget, const QString& image) {
  // Rendered once per image and size: a heading repainted during a long import costs a copy.
  static QHash<QString, QPixmap> rendered;
  const QSize size = widget->size();
  const qreal ratio = widget->devicePixelRatioF();
  // A key such as "heading:800x60@2" changes with any resize or screen ratio, forcing a fresh
  // render.
  const QString key = image + QString(":%1x%2@%3").arg(size.width()).arg(size.height()).arg(ratio);
  auto found = rendered.find(key);
  if (found == rendered.end()) {
    // The pixmap is sized in device pixels (800x60 at ratio 2 is 1600x120), and setting its ratio
    // lets the painter work in logical coordinates.
    QPixmap pixmap(size * ratio);
    pixmap.setDevicePixelRatio(ratio);
    // White first, so transparent parts of the SVG come out white.
    pixmap.fill(Qt::white);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QSvgRenderer(ImagePath(image)).render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    found = rendered.insert(key, pixmap);
  }
  QPainter painter(widget);
  painter.drawPixmap(0, 0, *found);
}

}  // namespace qm::panel
