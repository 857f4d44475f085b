// The SIM page's web browser, in a module of its own that the window loads when the page
// first shows: linking the browser engine into the program would start it, and a GL
// context with it, in every window, though most operators never open that page.
#include <QCoreApplication>
#include <QOpenGLContext>
#include <QQuickWindow>
#include <QWebEngineView>

// Qt's own hooks for the GL context every other context shares with (exported by Qt GUI,
// declared only in its private headers). The engine needs one; Qt makes it at start-up
// only when asked before the application exists, which is what this module avoids.
QOpenGLContext* qt_gl_global_share_context();
void qt_gl_set_global_share_context(QOpenGLContext* context);

extern "C" Q_DECL_EXPORT QWidget* VeltmoorCreateBrowser(QWidget* parent) {
    // The view draws through Qt Quick. Drawn with GL, it would switch the main window,
    // made long before without GL, to a GL surface: the window system's window would be
    // destroyed and made anew (a new id, and a window that jumps). Qt Quick's software
    // renderer paints into the window as every other widget does; with it the engine draws
    // its pages in software, as it already did without a GPU or with --disable-gpu.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    if (!qt_gl_global_share_context()) {
        auto* context = new QOpenGLContext(QCoreApplication::instance());
        context->setFormat(QSurfaceFormat::defaultFormat());
        context->create();
        qt_gl_set_global_share_context(context);
    }
    return new QWebEngineView(parent);
}
