// One QCoreApplication for a test program of the line on virtual time, with a
// runtime folder of its own (where a run keeps its copy of the image).

#include "tests/support/VirtualClock.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    QTemporaryDir runtime;
    setenv("XDG_RUNTIME_DIR", qPrintable(runtime.path()), 1);
    halvo::test::UseVirtualTimeDispatcher();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
