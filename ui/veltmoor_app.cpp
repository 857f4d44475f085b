#include "ui/veltmoor_app.h"

#include <unistd.h>

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ui/veltmoor_dlg.h"

namespace {
bool IsSet(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}
}  // namespace

bool HaveDisplay() {
    return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") || IsSet("QT_QPA_PLATFORM");
}

std::string NoDisplayHint() {
    // The program is named by its full path, so the hint starts it from wherever the
    // operator stands, quoted for the shell when the path holds anything unusual.
    std::string program = "veltmoor";
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    if (n > 0 && static_cast<size_t>(n) < sizeof buf) program.assign(buf, static_cast<size_t>(n));
    const bool plain = program.find_first_not_of(
                           "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+") ==
                       std::string::npos;
    if (!plain) {
        std::string quoted = "'";
        for (char c : program) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        program = quoted + "'";
    }
    return "veltmoor: no display (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are unset); "
           "run it under a virtual display: xvfb-run -a " + program + "\n";
}

void PrepareWebEngineEnvironment() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const bool offscreen = platform && std::strcmp(platform, "offscreen") == 0;
    // Chromium refuses its sandbox as root, and there is no GPU offscreen or under Xvfb.
    if (geteuid() == 0 || offscreen) {
        setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
        setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --no-sandbox", 0);
    }
    // No shared GL contexts (Qt::AA_ShareOpenGLContexts): they would make a GL context at
    // start-up, which on a machine without a GPU loads the software renderer (some 50 MB)
    // for a browser most operators never open. Without them the browser, made when its
    // page first shows, draws its pages in software.
}

bool InstallChineseTranslations() {
    const QLocale chinese(QLocale::Chinese, QLocale::China);
    QLocale::setDefault(chinese);
    // The base texts (buttons, choosers), and the SIM page's browser: its context menu and
    // its own messages come from the engine's file.
    bool all = true;
    for (const char* module : {"qtbase", "qtwebengine"}) {
        auto* qt = new QTranslator(QCoreApplication::instance());
        if (!qt->load(chinese, QString::fromLatin1(module), QStringLiteral("_"),
                      QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
            !QCoreApplication::installTranslator(qt)) {
            delete qt;
            all = false;
        }
    }
    return all;
}

QIcon AppIcon() {
    // The resource lives in a static library: nothing would pull it in otherwise.
    Q_INIT_RESOURCE(veltmoor);
    QIcon icon;
    for (int size : {16, 32, 48, 64})
        icon.addFile(QStringLiteral(":/icons/veltmoor_%1.png").arg(size), QSize(size, size));
    return icon;
}

CVeltmoorApp::CVeltmoorApp() = default;

int CVeltmoorApp::InitInstance(int argc, char** argv) {
    if (!HaveDisplay()) {
        std::fputs(NoDisplayHint().c_str(), stderr);
        return 1;
    }
    PrepareWebEngineEnvironment();
    QApplication app(argc, argv);
    // Only names the place where settings would go; the program writes none there.
    QCoreApplication::setOrganizationName(QStringLiteral("应用程序向导生成的本地应用程序"));
    if (!InstallChineseTranslations())
        std::fprintf(stderr, "veltmoor: Qt's Chinese translations not found; standard buttons "
                             "or the SIM page's browser menu stay English (package "
                             "qt6-translations-l10n)\n");
    QApplication::setWindowIcon(AppIcon());

    CVeltmoorDlg dlg;
    dlg.exec();
    return 0;
}
