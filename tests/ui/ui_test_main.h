// The main of a window test: a QApplication (offscreen under CTest), run inside a
// temporary folder so the settings file the window creates lands there.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <functional>

#include "../test_support.h"
#include "ui/veltmoor_app.h"

namespace uitest {

// Processes window events until cond holds or the time-out passes.
inline bool WaitUi(const std::function<bool()>& cond, int timeoutMs = 3000) {
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// The font's character cell (ascent plus descent) is as near h pixels as its sizes allow
// without passing it: one pixel more of em would.
inline testing::AssertionResult CellHeightIs(const QFont& font, int h) {
    const int cell = QFontMetrics(font).height();
    QFont bigger = font;
    bigger.setPixelSize(font.pixelSize() + 1);
    const int next = QFontMetrics(bigger).height();
    if (cell <= h && cell >= h - 3 && next > h) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "pixel size " << font.pixelSize() << " gives a cell of "
                                       << cell << ", the next size " << next << "; wanted " << h;
}

inline int RunUiTests(int argc, char** argv) {
    if (!HaveDisplay()) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    PrepareWebEngineEnvironment();
    QApplication app(argc, argv);
    InstallChineseTranslations();  // as the program does
    testing::InitGoogleTest(&argc, argv);
    testsupport::TempDir cwd;
    if (chdir(cwd.path().c_str()) != 0) return 2;
    const int rc = RUN_ALL_TESTS();
    if (chdir("/") != 0) return 2;
    return rc;
}

}  // namespace uitest
