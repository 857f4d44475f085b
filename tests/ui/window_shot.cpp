// Takes a picture of the window, a dialog or a refusal, for a person to look at: the
// program itself has no hooks for it. Run it on a display (xvfb-run); it grabs the whole
// screen, so that menus and message boxes are in the picture.
//
//   window_shot OUT.png [--size WxH] [--at X,Y] [--project FOLDER] [--port N] [--start]
//               [--tab N] [--station ID] [--scene NAME] [--wait MS]
//
// --at places the window's top-left corner (0,0 unless given).
// --project makes (once) a project of 15 stations in FOLDER and opens it; the stations'
// mountpoints are MP01..MP15 with passwords pw01..pw15. --station chooses a station on the
// send-command page. Scenes: open (the open-project chooser), new-slash (a project name
// with "/"), limit (a 16th station), station-comma, station-gbk, station-long (the station
// dialog's refusals), phase (the station dialog with a phase offset), sim-menu (the SIM
// page browser's context menu).
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTimer>
#include <QUrl>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "model/project_file.h"
#include "platform/fsutil.h"
#include "ui/dlg_station_option.h"
#include "ui/other_pages.h"
#include "ui/tab_ctrl.h"
#include "ui/veltmoor_app.h"
#include "ui/veltmoor_dlg.h"

namespace {

struct Options {
    QString out;
    QSize size{1400, 900};
    QPoint at{0, 0};
    std::string project;
    int port = 12345;  // a new project's
    bool start = false;
    int tab = 0;
    QString station;
    std::string scene;
    int wait = 3000;
};

std::string TwoDigits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Five reference stations with two monitoring stations each.
std::string MakeProject(const std::string& parent, int port) {
    const std::string name = "北区监测";
    const std::string folder = parent + "/" + name + "/";
    const std::string file = folder + name + ".vmr";
    if (fsutil::FileExists(file)) return file;
    fsutil::CreateDir(parent);
    fsutil::CreateDir(folder);
    ProjectInfo p;
    p.strName = name;
    p.strFolder = folder;
    p.iPort = port;
    const char* const places[] = {"北山", "南坡", "东岭", "西谷", "中台"};
    int n = 0;
    auto fill = [&](auto& st, const std::string& id) {
        ++n;
        st.strId = id;
        st.strMountpoint = "MP" + TwoDigits(n);
        st.strPassword = "pw" + TwoDigits(n);
        st.dSampleInterval = 1.0;
        st.dSaveInterval = 1.0;
        st.iFormat = 1;
        st.bGps = st.bBds = st.bGalileo = st.bGlonass = true;  // counts show for every system
        st.strPhone = "138 0013 80" + TwoDigits(n);
        st.strPhaseOffset = "0.0910 0.0000 0.0000";
        st.strDataDir = folder + id + "/";
    };
    for (const char* place : places) {
        RefStation ref;
        fill(ref, std::string(place) + "01");
        for (int r = 2; r <= 3; ++r) {
            RovStation rov;
            fill(rov, std::string(place) + TwoDigits(r));
            ref.vecRovers.push_back(rov);
        }
        p.vecRefStations.push_back(ref);
    }
    p.iRefStationCount = static_cast<int>(p.vecRefStations.size());
    WriteProjectFile(file, p);
    return file;
}

void Grab(const QString& out) {
    QScreen* screen = QGuiApplication::primaryScreen();
    const bool ok = screen->grabWindow(0).save(out, "PNG");
    std::fprintf(stderr, "window_shot: %s %s\n", ok ? "saved" : "failed to save", qPrintable(out));
    std::fflush(stderr);
    // Whatever dialogs are open: the picture is all this run is for.
    _exit(ok ? 0 : 1);
}

// Fills the modal dialog that is open by then and presses its OK button.
void FillModalLater(int ms, std::map<QString, QString> fields, bool expand = false, bool ok = true) {
    QTimer::singleShot(ms, [fields, expand, ok] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal) return;
        if (auto* station = qobject_cast<CDlgStationOption*>(modal)) {
            if (expand) station->m_btnMore->click();
            station->m_btnOk->setEnabled(true);
        }
        for (const auto& [id, text] : fields)
            if (auto* edit = modal->findChild<QLineEdit*>(id)) edit->setText(text);
        if (ok)
            if (auto* button = modal->findChild<QPushButton*>(QStringLiteral("1"))) button->click();
    });
}

// A right click in the middle of the SIM page's browser, as the operator's mouse gives it.
void RightClickBrowser(CVeltmoorDlg& dlg) {
    QWidget* host = dlg.m_pageSim->m_browser;
    if (!host) return;
    QWidget* target = nullptr;
    for (QWidget* w : QApplication::allWidgets())
        if (w->inherits("QWebEngineView")) target = w->focusProxy() ? w->focusProxy() : w;
    if (!target) return;
    const QPoint local(target->width() / 3, target->height() / 3);
    const QPoint global = target->mapToGlobal(local);
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent e(type, QPointF(local), QPointF(global),
                      Qt::RightButton, type == QEvent::MouseButtonPress ? Qt::RightButton : Qt::NoButton,
                      Qt::NoModifier);
        QApplication::sendEvent(target, &e);
    }
}

void RunScene(CVeltmoorDlg& dlg, const Options& o) {
    if (o.scene == "open") {
        dlg.RunCommand(ID_OPEN_PROJECT);
    } else if (o.scene == "new-slash") {
        FillModalLater(500, {{"1006", "a/b"}, {"1056", "2101"}});
        dlg.RunCommand(ID_NEW_PROJECT);
    } else if (o.scene == "limit") {
        dlg.RunCommand(ID_ADD_REF);
    } else if (o.scene == "station-comma" || o.scene == "station-gbk" ||
               o.scene == "station-long" || o.scene == "phase") {
        CDlgStationOption station(&dlg);
        station.m_bReference = true;
        station.m_strPhaseOffset = "0.0910 0.0000 0.0000";
        station.m_bEdit = true;
        station.m_strId = "北山01";
        std::map<QString, QString> fields;
        if (o.scene == "station-comma") fields = {{"1026", "MP,01"}};
        if (o.scene == "station-gbk") fields = {{"1029", "138 0013 😀"}};
        if (o.scene == "station-long") fields = {{"1017", QString(90, QChar(0x7AD9))}};
        FillModalLater(500, fields, true, o.scene != "phase");
        station.DoModal();
    } else if (o.scene == "sim-menu") {
        dlg.m_pageSim->m_browser->setProperty("url", QUrl(QStringLiteral("data:text/html;charset=utf-8,<body style=\"background:%238c8\"><h1>SIM</h1></body>")));
        QTimer::singleShot(o.wait / 2, &dlg, [&dlg] { RightClickBrowser(dlg); });
    }
}

bool Parse(int argc, char** argv, Options& o) {
    if (argc < 2) return false;
    o.out = QString::fromLocal8Bit(argv[1]);
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--start") o.start = true;
        else if (!hasValue) return false;
        else if (a == "--size") std::sscanf(argv[++i], "%dx%d", &o.size.rwidth(), &o.size.rheight());
        else if (a == "--at") std::sscanf(argv[++i], "%d,%d", &o.at.rx(), &o.at.ry());
        else if (a == "--project") o.project = argv[++i];
        else if (a == "--port") o.port = std::atoi(argv[++i]);
        else if (a == "--tab") o.tab = std::atoi(argv[++i]);
        else if (a == "--station") o.station = QString::fromLocal8Bit(argv[++i]);
        else if (a == "--scene") o.scene = argv[++i];
        else if (a == "--wait") o.wait = std::atoi(argv[++i]);
        else return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: window_shot OUT.png [--size WxH] [--at X,Y] [--project FOLDER] [--port N] "
                             "[--start] [--tab N] [--station ID] [--scene NAME] [--wait MS]\n");
        return 2;
    }
    if (!HaveDisplay()) {
        std::fprintf(stderr, "window_shot: no display; run it under xvfb-run\n");
        return 2;
    }
    PrepareWebEngineEnvironment();
    QApplication app(argc, argv);
    InstallChineseTranslations();
    QApplication::setWindowIcon(AppIcon());

    CVeltmoorDlg dlg;
    dlg.move(o.at);
    dlg.resize(o.size);
    dlg.show();
    QTimer::singleShot(500, &dlg, [&dlg, &o] {
        if (!o.project.empty()) dlg.m_core.LoadProject(MakeProject(o.project, o.port));
        if (o.start) dlg.RunCommand(ID_START_SERVICE);
        if (o.tab > 0) dlg.m_tab->Bar()->setCurrentIndex(o.tab);
        if (!o.station.isEmpty()) {
            QComboBox* combo = o.tab == 4 ? dlg.m_pageSim->m_comboReceiver : dlg.m_pageSendCmd->m_comboReceiver;
            combo->setCurrentIndex(combo->findText(o.station));
        }
        QTimer::singleShot(o.wait, [&o] { Grab(o.out); });
        RunScene(dlg, o);
    });
    return dlg.exec();
}
