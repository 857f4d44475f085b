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
    return static_cast<QMessageBox::StandardButton>(
        MakeMessageBox(parent, text, caption, buttons, icon)->exec());
}

std::unique_ptr<QMessageBox> MakeMessageBox(QWidget* parent, const QString& text,
                                            const QString& caption,
                                            QMessageBox::StandardButtons buttons,
                                            QMessageBox::Icon icon) {
    // The texts use a lone CR as line break, which a label would not break at.
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    shown.replace(QChar('\r'), QChar('\n'));
    return std::make_unique<QMessageBox>(icon, caption, shown, buttons, parent);
}

std::unique_ptr<QFileDialog> MakeFileDialog(QWidget* parent, Kind kind, const QString& caption,
                                            const QString& dir, const QString& filter) {
    auto dlg = std::make_unique<QFileDialog>(parent, caption, dir, filter);
    dlg->setOption(QFileDialog::DontUseNativeDialog);
    if (kind == Kind::ChooseFolder) {
        dlg->setFileMode(QFileDialog::Directory);
        dlg->setOption(QFileDialog::ShowDirsOnly);
    } else {
        dlg->setFileMode(QFileDialog::ExistingFile);
    }
    return dlg;
}

namespace {
QString RunFileDialog(QFileDialog& dlg) {
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return QString();
    return dlg.selectedFiles().first();
}
}  // namespace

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
    return RunFileDialog(*MakeFileDialog(parent, Kind::OpenFile, caption, dir, filter));
}

QString ExistingDirectory(QWidget* parent, const QString& caption, const QString& dir) {
    if (TheHook()) {
        Request r;
        r.kind = Kind::ChooseFolder;
        r.caption = caption;
        r.dir = dir;
        return TheHook()(r).path;
    }
    return RunFileDialog(*MakeFileDialog(parent, Kind::ChooseFolder, caption, dir));
}

}  // namespace seam
