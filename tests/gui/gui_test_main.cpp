// The window tests share one QApplication on Qt's offscreen platform (or the
// X server of xvfb-run when QT_QPA_PLATFORM says so).
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "gui/AppIdentity.h"

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    qv::gui::SetApplicationIdentity();
    return RUN_ALL_TESTS();
}
