// The window tests share one QApplication on Qt's offscreen platform (or the
// X server of xvfb-run when QT_QPA_PLATFORM says so).
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Quorvel Virtual Printer"));
    return RUN_ALL_TESTS();
}
