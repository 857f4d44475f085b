#include "ui/dlg_prjnew.h"

#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <utility>

#include "model/text_rules.h"
#include "platform/fsutil.h"
#include "service/station_rules.h"
#include "ui/dialog_seam.h"
#include "ui/dialog_units.h"

namespace {
const QString kCaption = QStringLiteral("新建工程");

// Tells what to fix, then hands the field at fault back to the operator, its text selected.
void Refuse(QWidget* parent, QLineEdit* field, const QString& text) {
    seam::Message(parent, text, kCaption, QMessageBox::Ok, QMessageBox::Critical);
    field->setFocus();
    field->selectAll();
}

void Refuse(QWidget* parent, QLineEdit* field, const char* text) {
    Refuse(parent, field, QString::fromUtf8(text));
}
}  // namespace

QString DefaultParentFolder() {
    // The desktop folder (not created when missing) is where a project goes by default;
    // many Linux accounts have none, and then the home folder takes its place.
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (!desktop.isEmpty() && QDir(desktop).exists()) return desktop;
    return QDir::homePath();
}

CDlgPrjMew::CDlgPrjMew(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("CDlgPrjMew"));
    setWindowTitle(kCaption);
    setFont(TemplateFont(8));
    DialogUnits du(font());
    setFixedSize(du.Size(279, 143));

    auto* groupName = new QGroupBox(QStringLiteral("工程名称"), this);
    groupName->setGeometry(du.Rect(7, 14, 265, 40));
    m_editName = new QLineEdit(this);
    m_editName->setObjectName(QStringLiteral("1006"));
    m_editName->setGeometry(du.Rect(20, 30, 89, 14));
    auto* labelPort = new QLabel(QStringLiteral("端口号："), this);
    labelPort->setGeometry(du.Rect(130, 33, 33, 8));
    m_editPort = new QLineEdit(this);
    m_editPort->setObjectName(QStringLiteral("1056"));
    m_editPort->setGeometry(du.Rect(173, 30, 89, 14));

    auto* groupPath = new QGroupBox(QStringLiteral("工程路径"), this);
    groupPath->setGeometry(du.Rect(7, 64, 265, 40));
    m_editPath = new QLineEdit(this);
    m_editPath->setObjectName(QStringLiteral("1007"));
    m_editPath->setGeometry(du.Rect(20, 82, 213, 14));
    m_btnBrowse = new QPushButton(QStringLiteral("..."), this);
    m_btnBrowse->setObjectName(QStringLiteral("1008"));
    m_btnBrowse->setAutoDefault(false);
    m_btnBrowse->setGeometry(du.Rect(239, 82, 23, 14));

    m_btnOk = new QPushButton(QStringLiteral("确定"), this);
    m_btnOk->setObjectName(QStringLiteral("1"));
    m_btnOk->setDefault(true);
    m_btnOk->setGeometry(du.Rect(23, 111, 50, 14));
    m_btnCancel = new QPushButton(QStringLiteral("取消"), this);
    m_btnCancel->setObjectName(QStringLiteral("2"));
    m_btnCancel->setAutoDefault(false);
    m_btnCancel->setGeometry(du.Rect(196, 111, 50, 14));

    // Tab order as the controls were laid out.
    setTabOrder(m_editName, m_editPort);
    setTabOrder(m_editPort, m_editPath);
    setTabOrder(m_editPath, m_btnBrowse);
    setTabOrder(m_btnBrowse, m_btnOk);
    setTabOrder(m_btnOk, m_btnCancel);

    connect(m_btnOk, &QPushButton::clicked, this, &CDlgPrjMew::OnBnClickedOk);
    connect(m_btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_btnBrowse, &QPushButton::clicked, this, &CDlgPrjMew::OnBrowse);

    m_editPath->setText(DefaultParentFolder() + QChar(fsutil::kSep));
    WritePort();
}

bool CDlgPrjMew::ReadPort() {
    bool ok = false;
    const int port = m_editPort->text().trimmed().toInt(&ok, 10);
    if (!ok) {
        seam::Message(this, QStringLiteral("请输入一个整数。"), QStringLiteral("Veltmoor"),
                      QMessageBox::Ok, QMessageBox::Warning);
        m_editPort->setFocus();
        m_editPort->selectAll();
        return false;
    }
    m_iPort = port;
    return true;
}

void CDlgPrjMew::WritePort() { m_editPort->setText(QString::number(m_iPort)); }

void CDlgPrjMew::OnBrowse() {
    ReadPort();  // a bad port is reported, and the chooser opens all the same
    QString folder = seam::ExistingDirectory(this, QStringLiteral("选择工程存储文件夹"),
                                             m_editPath->text());
    if (folder.isEmpty()) return;
    if (!folder.endsWith(QChar(fsutil::kSep))) folder += QChar(fsutil::kSep);
    m_editPath->setText(folder);
    WritePort();
}

void CDlgPrjMew::OnBnClickedOk() {
    if (!ReadPort()) return;
    const std::string path = m_editPath->text().toStdString();
    const std::string name = m_editName->text().toStdString();
    if (path.empty()) {
        Refuse(this, m_editPath, "工程路径不能为空");
        return;
    }
    if (name.empty()) {
        Refuse(this, m_editName, "工程名称不能为空");
        return;
    }
    // The name, and the folder through every station's data folder, are written as fields
    // of the project file and are part of the paths the conversion reads.
    const struct {
        const std::string& text;
        const char* label;
        QLineEdit* field;
    } stored[] = {{name, "工程名称", m_editName}, {path, "工程路径", m_editPath}};
    for (const auto& f : stored) {
        const textrule::Fault fault = textrule::StoredText(f.text, true);
        if (fault != textrule::Fault::None) {
            Refuse(this, f.field, QString::fromStdString(textrule::Message(fault, f.label)));
            return;
        }
    }
    // The name is the name of the project's own folder, inside the one chosen.
    if (name.find(fsutil::kSep) != std::string::npos || name == "." || name == "..") {
        Refuse(this, m_editName, "工程名称不能包含“/”，也不能是“.”或“..”");
        return;
    }
    // The name makes the project file's name and the event log's ("_YYYYMM.csv").
    constexpr size_t kSuffix = 11;
    if (!textrule::FitsFileName(name, kSuffix)) {
        Refuse(this, m_editName,
               QString::fromStdString(textrule::TooLongForFileName("工程名称", name, kSuffix)));
        return;
    }

    // Any other port is served on its low 16 bits; this one its start would refuse, and no
    // dialog changes a project's port later.
    const std::string portFault = PortFault(m_iPort);
    if (!portFault.empty()) {
        Refuse(this, m_editPort, QString::fromStdString(portFault));
        return;
    }

    const std::string folder = path + name + fsutil::kSep;
    const std::string file = name + ".vmr";
    const std::string full = folder + file;
    fsutil::CreateDir(folder);

    // An existing project file is only emptied when the user agrees.
    if (fsutil::FileExists(full)) {
        const QString question = QStringLiteral("工程文件已存在：\n%1\n要清空它并新建工程吗？")
                                     .arg(QString::fromStdString(full));
        if (seam::Message(this, question, kCaption, QMessageBox::Yes | QMessageBox::No,
                          QMessageBox::Warning) != QMessageBox::Yes)
            return;
    }
    if (!fsutil::CreateEmptyFile(full)) {
        Refuse(this, m_editPath,
               QStringLiteral("工程文件创建失败：\n%1").arg(QString::fromStdString(full)));
        return;
    }

    m_strName = name;
    m_strFolder = folder;
    m_strFile = file;
    m_strPath = full;
    accept();
}
