// Every message box, modal dialog and file or folder chooser of the window goes through
// here, so that a test can answer it instead of a person.
#pragma once

#include <QMessageBox>
#include <QString>
#include <functional>
#include <memory>

class QDateTime;
class QDialog;
class QFileInfo;
class QFileDialog;
class QWidget;

namespace seam {

enum class Kind { Message, Modal, OpenFile, ChooseFolder };

struct Request {
    Kind kind = Kind::Message;
    QString text;      // message text (exact, as the program built it)
    QString caption;   // box or chooser title
    QString filter;    // OpenFile: name filter
    QString dir;       // OpenFile, ChooseFolder: start folder
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QDialog* dialog = nullptr;  // Modal: the dialog; the hook may fill it and accept it
};

struct Reply {
    QMessageBox::StandardButton button = QMessageBox::Ok;  // Message
    QString path;                                          // OpenFile, ChooseFolder
};

using Hook = std::function<Reply(const Request&)>;

// The box and the choosers as they are shown when no hook is set. The choosers are Qt's
// own, never the desktop's, so that they speak the program's language on any desktop.
std::unique_ptr<QMessageBox> MakeMessageBox(QWidget* parent, const QString& text,
                                            const QString& caption,
                                            QMessageBox::StandardButtons buttons,
                                            QMessageBox::Icon icon);
// The least width of a message box, so that its title bar shows the caption whole.
int MessageBoxMinWidth(const QString& caption);
// kind: OpenFile or ChooseFolder. The choosers show types and dates in Chinese.
std::unique_ptr<QFileDialog> MakeFileDialog(QWidget* parent, Kind kind, const QString& caption,
                                            const QString& dir, const QString& filter = {});

// The chooser's date and type columns: "2026/12/14 9:57", "文件夹", "VMR 文件".
QString ChooserDate(const QDateTime& time);
QString ChooserType(const QFileInfo& info);

// Tests only. When set, every request goes to the hook and nothing is shown.
void SetHook(Hook hook);
bool HasHook();

// A message box; returns the button pressed.
QMessageBox::StandardButton Message(QWidget* parent, const QString& text, const QString& caption,
                                    QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                    QMessageBox::Icon icon = QMessageBox::NoIcon);
// Runs the dialog modally. With a hook, the hook drives the dialog (it may accept it)
// and the dialog's result is returned.
int Exec(QDialog* dialog);
// The file-open chooser; empty when cancelled.
QString OpenFileName(QWidget* parent, const QString& caption, const QString& dir,
                     const QString& filter);
// The folder chooser; empty when cancelled.
QString ExistingDirectory(QWidget* parent, const QString& caption, const QString& dir);

}  // namespace seam
