// The main window on a real X display while the SIM page shows for the first time: the
// browser that page makes must not re-create the window, move it, or load the browser
// engine and GL before the page shows. The offscreen platform has no native windows to
// replace, so these tests run on an X server of their own (Xvfb).
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>
#include <QTabBar>
#include <QUrl>
#include <QWindow>
#include <set>
#include <xcb/xcb.h>

#include "ui/other_pages.h"
#include "ui/tab_ctrl.h"
#include "ui/veltmoor_dlg.h"
#include "ui_test_main.h"

namespace {

// The shared objects of the browser engine, Qt Quick and a GL driver that are mapped into
// this process now. Qt GUI itself links the GL dispatch libraries (libEGL.so.1,
// libGLX.so.0, libOpenGL.so.0); those load no driver and are always there.
std::set<QString> HeavyLibrariesMapped() {
    static const char* const kHeavy[] = {"libQt6WebEngine", "libQt6Quick", "libQt6Qml",
                                         "libQt6OpenGL",    "libGL.so",    "libGLX_",
                                         "libEGL_",         "_dri.so",     "libgallium",
                                         "libLLVM",         "libglapi"};
    std::set<QString> out;
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly)) return {QStringLiteral("(cannot read /proc/self/maps)")};
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const QString path = QString::fromLocal8Bit(line.mid(line.indexOf('/')));
        const QString name = path.section('/', -1);
        for (const char* heavy : kHeavy)
            if (line.contains('/') && name.contains(QLatin1String(heavy))) out.insert(name);
    }
    return out;
}

QString Join(const std::set<QString>& names) {
    QStringList list(names.begin(), names.end());
    return list.join(QStringLiteral(" "));
}

// Where the X server has a window, in screen coordinates: what the operator sees, whatever
// Qt believes.
QRect XGeometry(WId id) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11) return {};
    xcb_connection_t* c = x11->connection();
    const xcb_window_t window = static_cast<xcb_window_t>(id);
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    if (!g) return {};
    QRect out;
    if (xcb_translate_coordinates_reply_t* t = xcb_translate_coordinates_reply(
            c, xcb_translate_coordinates(c, window, g->root, 0, 0), nullptr)) {
        out = QRect(t->dst_x, t->dst_y, g->width, g->height);
        free(t);
    }
    free(g);
    return out;
}

// What an operator sees of the main window: its native window and where it is.
struct Place {
    WId id;
    QRect x;       // the X server's
    QRect client;  // Qt's
};

Place PlaceOf(const QWidget& w) { return {w.winId(), XGeometry(w.winId()), w.geometry()}; }

std::string Describe(const Place& p) {
    return QStringLiteral("id 0x%1 on screen %2,%3 %4x%5, Qt's %6,%7 %8x%9")
        .arg(p.id, 0, 16)
        .arg(p.x.x()).arg(p.x.y()).arg(p.x.width()).arg(p.x.height())
        .arg(p.client.x()).arg(p.client.y()).arg(p.client.width()).arg(p.client.height())
        .toStdString();
}

// A page of one colour, titled so the test knows it has loaded.
const char kGreenPage[] =
    "data:text/html;charset=utf-8,<title>green</title><body style=\"background:%2300c000\"></body>";

void ClickTab(CVeltmoorDlg& dlg, int tab) { dlg.m_tab->Bar()->setCurrentIndex(tab); }

bool IsGreen(QRgb c) { return qGreen(c) > 150 && qRed(c) < 60 && qBlue(c) < 60; }

// Shows the main window (where the program places it, or moved to 250,173 as by the
// operator), then the SIM page for the first time, and checks what the operator sees.
void FirstSimPageShow(bool moved) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    CVeltmoorDlg dlg;
    if (moved) dlg.move(250, 173);
    dlg.show();
    ASSERT_TRUE(uitest::WaitUi([&] { return dlg.windowHandle() && dlg.windowHandle()->isExposed(); }));
    uitest::WaitUi([] { return false; }, 300);  // let the first configure events settle
    const Place before = PlaceOf(dlg);
    ASSERT_FALSE(before.x.isEmpty());
    if (moved) {
        EXPECT_EQ(before.x.topLeft(), QPoint(250, 173));
    }

    // Start-up and the other pages leave the engine, Qt Quick and GL unloaded. (CTest runs
    // each case in a process of its own; in one process only the first browser loads them.)
    static bool engineLoaded = false;
    ClickTab(dlg, 3);
    uitest::WaitUi([] { return false; }, 200);
    if (!engineLoaded) {
        EXPECT_EQ(Join(HeavyLibrariesMapped()), "");
    }
    EXPECT_EQ(dlg.m_pageSim->m_browser, nullptr);
    engineLoaded = true;

    ClickTab(dlg, 4);
    ASSERT_NE(dlg.m_pageSim->m_browser, nullptr);
    QWidget* browser = dlg.m_pageSim->m_browser;
    browser->setProperty("url", QUrl(QString::fromLatin1(kGreenPage)));
    ASSERT_TRUE(uitest::WaitUi([&] { return browser->property("title").toString() == "green"; }, 90000));
    uitest::WaitUi([] { return false; }, 1500);  // any re-creation or move has come by now
    EXPECT_NE(Join(HeavyLibrariesMapped()), "");  // the engine is loaded now

    const Place after = PlaceOf(dlg);
    EXPECT_EQ(after.id, before.id) << "before: " << Describe(before) << "\nafter:  " << Describe(after);
    EXPECT_EQ(after.x, before.x) << "before: " << Describe(before) << "\nafter:  " << Describe(after);
    EXPECT_EQ(after.client, before.client) << "before: " << Describe(before) << "\nafter:  " << Describe(after);
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_TRUE(dlg.windowHandle()->isExposed());

    // The page is on the screen where the browser is, and not outside it.
    const QRect onScreen(browser->mapToGlobal(QPoint(0, 0)), browser->size());
    ASSERT_TRUE(uitest::WaitUi(
        [&] {
            const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
            return IsGreen(shot.pixel(onScreen.center())) &&
                   IsGreen(shot.pixel(onScreen.topLeft() + QPoint(8, 8))) &&
                   IsGreen(shot.pixel(onScreen.bottomRight() - QPoint(8, 8))) &&
                   !IsGreen(shot.pixel(onScreen.topRight() + QPoint(40, 8)));
        },
        10000))
        << "browser at " << onScreen.x() << "," << onScreen.y() << " " << onScreen.width() << "x"
        << onScreen.height();

    // The browser's own menu opens where the operator clicks.
    QWidget* target = browser->focusProxy() ? browser->focusProxy() : browser;
    const QPoint local(target->width() / 3, target->height() / 3);
    const QPoint global = target->mapToGlobal(local);
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent e(type, QPointF(local), QPointF(global), Qt::RightButton,
                      type == QEvent::MouseButtonPress ? Qt::RightButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(target, &e);
    }
    ASSERT_TRUE(uitest::WaitUi([] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); }, 10000));
    QMenu* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    EXPECT_LE((menu->geometry().topLeft() - global).manhattanLength(), 4)
        << "menu at " << menu->x() << "," << menu->y() << ", click at " << global.x() << "," << global.y();
    menu->close();
}

}  // namespace

TEST(SimWindow, FirstShowOfTheSimPageKeepsTheWindowWhereItStarted) { FirstSimPageShow(false); }

TEST(SimWindow, FirstShowOfTheSimPageKeepsTheWindowWhereItWasMoved) { FirstSimPageShow(true); }

int main(int argc, char** argv) { return uitest::RunUiTestsOnOwnDisplay(argc, argv); }
