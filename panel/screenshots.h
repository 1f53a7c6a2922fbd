// screenshots.h: a picture of every window of a started panel, for looking at them without a
// desktop (the panel's --screenshots option, run under a virtual X server).
#pragma once

#include <QString>

namespace qm::panel {

class MainWindow;

// Logs in with the password in QM_PANEL_PASSWORD (default: the first-start password), opens
// each window in turn, fills it, and saves it as DIR/<window>.png. Returns 0 when every
// picture was saved, 1 otherwise.
int SaveScreenshots(MainWindow& main, const QString& folder);

}  // namespace qm::panel
