#include "ui/dialog_seam.h"

#include <QDialog>
#include <QFileDialog>
#include <utility>

namespace seam {
namespace {
Hook& TheHook() {
    static Hook hook;
    return hook;
}
}  // namespace

void SetHook(Hook hook) { TheHook() = std::move(hook); }

bool HasHook() { return static_cast<bool>(TheHook()); }

QMessageBox::StandardButton Message(QWidget* parent, const QString& text, const QString& caption,
                                    QMessageBox::StandardButtons buttons,
                                    QMessageBox::Icon icon) {
    if (TheHook()) {
        Request r;
        r.kind = Kind::Message;
        r.text = text;
        r.caption = caption;
        r.buttons = buttons;
        r.icon = icon;
        return TheHook()(r).button;
    }
    // The texts use a lone CR as line break, which a label would not break at.
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    shown.replace(QChar('\r'), QChar('\n'));
    QMessageBox box(icon, caption, shown, buttons, parent);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

int Exec(QDialog* dialog) {
    if (TheHook()) {
        Request r;
        r.kind = Kind::Modal;
        r.caption = dialog->windowTitle();
        r.dialog = dialog;
        TheHook()(r);
        return dialog->result();
    }
    return dialog->exec();
}

QString OpenFileName(QWidget* parent, const QString& caption, const QString& dir,
                     const QString& filter) {
    if (TheHook()) {
        Request r;
        r.kind = Kind::OpenFile;
        r.caption = caption;
        r.dir = dir;
        r.filter = filter;
        return TheHook()(r).path;
    }
    return QFileDialog::getOpenFileName(parent, caption, dir, filter);
}

QString ExistingDirectory(QWidget* parent, const QString& caption, const QString& dir) {
    if (TheHook()) {
        Request r;
        r.kind = Kind::ChooseFolder;
        r.caption = caption;
        r.dir = dir;
        return TheHook()(r).path;
    }
    return QFileDialog::getExistingDirectory(parent, caption, dir);
}

}  // namespace seam
