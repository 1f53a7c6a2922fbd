// panel_main.cpp: the panel tests run their windows on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>

#include "panel/look.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  qm::panel::InstallFontFallbacks();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
