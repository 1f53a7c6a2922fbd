// look.h: the panel's measures, colours and fonts, shared by its windows.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QWidget;

namespace qm::panel {

// Window measures are kept in twips, 15 to a pixel.
constexpr int Tw(int twips) { return twips / 15; }

inline const QColor kOrange(0xFC, 0xBA, 0x5A);  // window, list and label grounds
inline const QColor kPeach(0xFF, 0xE0, 0xC0);   // text boxes

// A font by the family the windows name; a family that is not installed falls back to the
// nearest one that is (see InstallFontFallbacks).
QFont PanelFont(const QString& family, double points, bool bold);

// Maps the named families to installed ones with the same character: fixed-pitch to a
// monospaced family, the sans-serif ones to a sans-serif family. Called once at start.
void InstallFontFallbacks();

// Places a fixed-size window in the middle of its screen.
void CentreOnScreen(QWidget* window);

// The panel's style sheet for a text box: borderless on peach; hidden text shows as "*".
QString PeachBoxStyle();

}  // namespace qm::panel
