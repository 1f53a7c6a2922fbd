// look.cpp: fonts with fallbacks, placement, the icon.
#include "panel/look.h"

#include <QFontDatabase>
#include <QScreen>
#include <QStringList>
#include <QWidget>

namespace qm::panel {

// Families that are installed are left alone; only missing ones get substitutes, which are tried
// in list order.
void InstallFontFallbacks() {
  const QStringList sans = {"DejaVu Sans", "Liberation Sans", "Noto Sans", "FreeSans",
                            "Sans Serif"};
  const QStringList mono = {"DejaVu Sans Mono", "Liberation Mono", "Noto Mono", "FreeMono",
                            "Monospace"};
  const struct {
    const char* family;
    const QStringList* nearest;
  } families[] = {{"Lucida Console", &mono},
                  {"Verdana", &sans},
                  {"Trebuchet MS", &sans},
                  {"MS Sans Serif", &sans}};
  for (const auto& f : families) {
    if (QFontDatabase::hasFamily(f.family)) continue;
    QFont::insertSubstitutions(f.family, *f.nearest);
  }
}

// Without a screen it does nothing. It centres on the available geometry, which leaves out the
// desktop's panels, and it uses the window's current size, so it belongs after the window's layout
// is set.
void CentreOnScreen(QWidget* window) {
  const QScreen* screen = window->screen();
  if (screen == nullptr) return;
  QRect place(QPoint(0, 0), window->size());
  place.moveCenter(screen->availableGeometry().center());
  window->move(place.topLeft());
}

QString ImagePath(const QString& image) { return ":/images/" + image + ".svg"; }

}  // namespace qm::panel
