#include "ui/dialog_seam.h"

#include <QApplication>
#include <QDateTime>
#include <QGridLayout>
#include <QSpacerItem>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QTreeView>
#include <algorithm>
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
    auto box = std::make_unique<QMessageBox>(icon, caption, shown, buttons, parent);
    // A box sizes itself to its text; a short text would leave too little of a title bar
    // for the caption beside the window's icon and buttons.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
        grid->addItem(new QSpacerItem(MessageBoxMinWidth(caption), 0, QSizePolicy::Minimum,
                                      QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    return box;
}

int MessageBoxMinWidth(const QString& caption) {
    // The title bar's font is the window manager's; the application's bold font is at least
    // as wide. Room for the window's icon and three buttons comes on top.
    QFont title = QApplication::font("QMdiSubWindowTitleBar");
    title.setBold(true);
    const QFontMetrics fm(title);
    return fm.horizontalAdvance(caption) + 4 * fm.height() + 120;
}

namespace {
// The chooser's list as a Chinese desktop shows it: the type of a folder or a file in
// Chinese, and the modification date in the Chinese short form, not the English of the
// file model's own texts.
class ChineseFileColumns : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    QVariant data(const QModelIndex& index, int role) const override {
        if (role == Qt::DisplayRole && (index.column() == kTypeColumn || index.column() == kDateColumn)) {
            if (const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel())) {
                const QModelIndex source = mapToSource(index);
                if (index.column() == kDateColumn)
                    return ChooserDate(files->lastModified(source));
                return ChooserType(files->fileInfo(source));
            }
        }
        return QIdentityProxyModel::data(index, role);
    }

    static constexpr int kTypeColumn = 2;
    static constexpr int kDateColumn = 3;
};
}  // namespace

QString ChooserDate(const QDateTime& time) {
    if (!time.isValid()) return QString();
    return QLocale(QLocale::Chinese, QLocale::China).toString(time, QStringLiteral("yyyy/M/d H:mm"));
}

QString ChooserType(const QFileInfo& info) {
    if (info.isDir()) return QStringLiteral("文件夹");
    const QString suffix = info.suffix();
    if (suffix.isEmpty()) return QStringLiteral("文件");
    return suffix.toUpper() + QStringLiteral(" 文件");
}

std::unique_ptr<QFileDialog> MakeFileDialog(QWidget* parent, Kind kind, const QString& caption,
                                            const QString& dir, const QString& filter) {
    auto dlg = std::make_unique<QFileDialog>(parent, caption, dir, filter);
    dlg->setOption(QFileDialog::DontUseNativeDialog);
    dlg->setProxyModel(new ChineseFileColumns(dlg.get()));
    // Wide enough for the name, size, type and date columns side by side, each read whole
    // without scrolling, beside the list of places.
    const QFontMetrics fm(dlg->font());
    const int pad = 3 * fm.averageCharWidth() + 8;
    int columns = 0;
    if (auto* list = dlg->findChild<QTreeView*>(QStringLiteral("treeView"))) {
        QHeaderView* header = list->header();
        header->resizeSection(0, 28 * fm.averageCharWidth());
        header->resizeSection(1, fm.horizontalAdvance(QStringLiteral("1023.9 KB")) + pad);
        header->resizeSection(ChineseFileColumns::kTypeColumn,
                              fm.horizontalAdvance(QStringLiteral("VMR 文件")) + pad);
        header->resizeSection(ChineseFileColumns::kDateColumn,
                              fm.horizontalAdvance(QStringLiteral("2026/12/31 23:59")) + pad);
        for (int c = 0; c < header->count(); ++c) columns += header->sectionSize(c);
    }
    int places = 0;
    if (auto* sidebar = dlg->findChild<QWidget*>(QStringLiteral("sidebar")))
        places = std::max(sidebar->sizeHint().width(), sidebar->width());
    dlg->resize(std::max(dlg->width(), columns + places + 12 * fm.averageCharWidth()),
                std::max(dlg->height(), 28 * fm.height()));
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
