// One QApplication per test program, on the offscreen platform, with a runtime
// folder of its own so the start-message socket of one test program never meets
// another's.

#include "tests/support/VirtualClock.h"

#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    QTemporaryDir runtime;
    setenv("XDG_RUNTIME_DIR", qPrintable(runtime.path()), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    halvo::test::UseVirtualTimeDispatcher();
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
