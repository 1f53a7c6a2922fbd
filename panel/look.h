// look.h: what the panel's windows share of their look: fonts with fallbacks, placement, the
// product's icon.
#pragma once

#include <QString>

class QWidget;

namespace qm::panel {

// Maps font families that documents and pages name (Verdana, Lucida Console, ...) to installed
// ones with the same character: fixed-pitch to a monospaced family, the sans-serif ones to a
// sans-serif family. Called once at start.
void InstallFontFallbacks();

// Places a window in the middle of its screen.
void CentreOnScreen(QWidget* window);

// The path of a resource image (":/images/<name>.svg"), the product's icon "quillmesh".
QString ImagePath(const QString& image);

}  // namespace qm::panel
