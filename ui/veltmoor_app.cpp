#include "ui/veltmoor_app.h"

#include <unistd.h>

#include <QApplication>
#include <QTabBar>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ui/tab_ctrl.h"
#include "ui/veltmoor_dlg.h"

namespace {
bool IsSet(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

// Test-only: VELTMOOR_SCREENSHOT=file.png saves a picture of the window once it shows and
// ends the run; VELTMOOR_SCREENSHOT_TAB=n selects tab n first.
void ArmScreenshot(CVeltmoorDlg& dlg) {
    const char* file = std::getenv("VELTMOOR_SCREENSHOT");
    if (!file || !*file) return;
    const QString path = QString::fromLocal8Bit(file);
    const char* tab = std::getenv("VELTMOOR_SCREENSHOT_TAB");
    const int tabIndex = tab ? std::atoi(tab) : 0;
    QTimer::singleShot(500, &dlg, [&dlg, tabIndex] {
        if (tabIndex > 0) dlg.m_tab->Bar()->setCurrentIndex(tabIndex);
    });
    QTimer::singleShot(2500, &dlg, [&dlg, path] {
        const bool ok = dlg.grab().save(path, "PNG");
        std::fprintf(stderr, "veltmoor: screenshot %s %s\n", ok ? "saved to" : "failed:",
                     path.toLocal8Bit().constData());
        dlg.done(QDialog::Rejected);
    });
}
}  // namespace

bool HaveDisplay() {
    return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") || IsSet("QT_QPA_PLATFORM");
}

void PrepareWebEngineEnvironment() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const bool offscreen = platform && std::strcmp(platform, "offscreen") == 0;
    // Chromium refuses its sandbox as root, and there is no GPU offscreen or under Xvfb.
    if (geteuid() == 0 || offscreen) {
        setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
        setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --no-sandbox", 0);
    }
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

CVeltmoorApp::CVeltmoorApp() = default;

int CVeltmoorApp::InitInstance(int argc, char** argv) {
    if (!HaveDisplay()) {
        std::fprintf(stderr,
                     "veltmoor: no display (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are "
                     "unset); run it under a virtual display: xvfb-run -a ./build/ui/veltmoor\n");
        return 1;
    }
    PrepareWebEngineEnvironment();
    QApplication app(argc, argv);
    // Only names the place where settings would go; the program writes none there.
    QCoreApplication::setOrganizationName(QStringLiteral("应用程序向导生成的本地应用程序"));

    CVeltmoorDlg dlg;
    ArmScreenshot(dlg);
    dlg.exec();
    return 0;
}
