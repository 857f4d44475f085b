// The main of a window test: a QApplication (offscreen under CTest), run inside a
// temporary folder so the settings file the window creates lands there.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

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

// Starts an X server of this process's own (Xvfb, 1920x1080) and points Qt's xcb platform
// at it: tests of native windows cannot run offscreen, and each test process gets a
// display nobody else draws on. Returns the server's process id, or -1.
inline pid_t StartOwnDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        close(fds[0]);
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the test
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24",
               "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    // The server writes its display number once it accepts connections.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (poll(&p, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    setenv("DISPLAY", (":" + number).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    return pid;
}

// The main of a test of native windows: as RunUiTests, on a display of its own (listing the
// tests needs none).
inline int RunUiTestsOnOwnDisplay(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    if (listing) return RunUiTests(argc, argv);
    const pid_t server = StartOwnDisplay();
    if (server < 0) {
        std::fprintf(stderr, "cannot start Xvfb (package xvfb)\n");
        return 2;
    }
    const int rc = RunUiTests(argc, argv);
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    return rc;
}

}  // namespace uitest
