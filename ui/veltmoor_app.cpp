#include "ui/veltmoor_app.h"

#include <unistd.h>

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QTabBar>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "ui/tab_ctrl.h"
#include "ui/veltmoor_dlg.h"

namespace {
bool IsSet(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

int EnvInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

// Test-only: VELTMOOR_SCREENSHOT=file.png saves a picture of the window once it shows and
// ends the run. Before the picture: VELTMOOR_SCREENSHOT_OPEN=file.vmr opens that project,
// VELTMOOR_SCREENSHOT_START=1 then starts the service, VELTMOOR_SCREENSHOT_TAB=n selects
// tab n, VELTMOOR_SCREENSHOT_DIALOG=open|close|new|about runs that command and pictures its
// dialog or question instead of the window. VELTMOOR_SCREENSHOT_DELAY=ms (2500) is the wait.
void ArmScreenshot(CVeltmoorDlg& dlg) {
    const char* file = std::getenv("VELTMOOR_SCREENSHOT");
    if (!file || !*file) return;
    const QString path = QString::fromLocal8Bit(file);
    const int tabIndex = EnvInt("VELTMOOR_SCREENSHOT_TAB", 0);
    const char* open = std::getenv("VELTMOOR_SCREENSHOT_OPEN");
    const std::string project = open ? open : "";
    const bool start = EnvInt("VELTMOOR_SCREENSHOT_START", 0) != 0;
    const char* dialog = std::getenv("VELTMOOR_SCREENSHOT_DIALOG");
    const std::map<std::string, int> commands = {{"open", ID_OPEN_PROJECT}, {"close", ID_EXIT},
                                                 {"new", ID_NEW_PROJECT}, {"about", ID_ABOUT}};
    const auto command = dialog ? commands.find(dialog) : commands.end();
    const int commandId = command == commands.end() ? 0 : command->second;

    QTimer::singleShot(500, &dlg, [&dlg, tabIndex, project, start, commandId] {
        if (!project.empty()) dlg.m_core.LoadProject(project);
        if (start) dlg.RunCommand(ID_START_SERVICE);
        if (tabIndex > 0) dlg.m_tab->Bar()->setCurrentIndex(tabIndex);
        if (commandId) dlg.RunCommand(commandId);  // returns once the picture is taken
    });
    QTimer::singleShot(EnvInt("VELTMOOR_SCREENSHOT_DELAY", 2500), &dlg, [&dlg, path] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == &dlg) modal = nullptr;
        const bool ok = (modal ? modal : static_cast<QWidget*>(&dlg))->grab().save(path, "PNG");
        std::fprintf(stderr, "veltmoor: screenshot %s %s\n", ok ? "saved to" : "failed:",
                     path.toLocal8Bit().constData());
        if (auto* box = qobject_cast<QDialog*>(modal)) box->reject();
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
    // No shared GL contexts (Qt::AA_ShareOpenGLContexts): they would make a GL context at
    // start-up, which on a machine without a GPU loads the software renderer (some 50 MB)
    // for a browser most operators never open. Without them the browser, made when its
    // page first shows, draws its pages in software.
}

bool InstallChineseTranslations() {
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    auto* qt = new QTranslator(QCoreApplication::instance());
    if (!qt->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
                  QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete qt;
        return false;
    }
    return QCoreApplication::installTranslator(qt);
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
        std::fprintf(stderr,
                     "veltmoor: no display (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are "
                     "unset); run it under a virtual display: xvfb-run -a ./build/ui/veltmoor\n");
        return 1;
    }
    PrepareWebEngineEnvironment();
    QApplication app(argc, argv);
    // Only names the place where settings would go; the program writes none there.
    QCoreApplication::setOrganizationName(QStringLiteral("应用程序向导生成的本地应用程序"));
    if (!InstallChineseTranslations())
        std::fprintf(stderr, "veltmoor: Qt's Chinese translations not found; standard buttons "
                             "stay English (package qt6-translations-l10n)\n");
    QApplication::setWindowIcon(AppIcon());

    CVeltmoorDlg dlg;
    ArmScreenshot(dlg);
    dlg.exec();
    return 0;
}
