/*
 * Gathers one sensor's ID, data folder, DTU ID, password and device address. The caller sets the
 * public members and calls DoModal. OnInitDialog copies those members into the controls, and
 * seam::Exec then runs the dialog. While it is open, every change to the ID rebuilds the data
 * folder from m_strProjectFolder. OK first checks the address, then checks the four texts with
 * textrule::StoredText, and only then copies the edits back into the members and accepts.
 */
#include "ui/dlg_sensor.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "model/text_rules.h"
#include "platform/fsutil.h"
#include "ui/dialog_seam.h"
#include "ui/dialog_units.h"

namespace {
const QString kAppName = QStringLiteral("Veltmoor");

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Creates a child line edit at a dialog-unit rectangle. The id text becomes the object name.
QLineEdit* MakeEdit(QWidget* parent, const char* id, const QRect& place) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(id));
    edit->setGeometry(place);
    return edit;
}

// The label is owned by its parent and never touched again, so no pointer is returned.
void MakeLabel(QWidget* parent, const char* text, const QRect& place) {
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    label->setGeometry(place);
}

// Tells the user what the edit must hold and puts them back into it.
void Reject(QWidget* parent, QLineEdit* edit, const QString& text) {
    // The edit is focused and its whole text selected, so the next keystroke replaces the rejected
    // value.
    seam::Message(parent, text, kAppName, QMessageBox::Ok, QMessageBox::Warning);
    edit->setFocus();
    edit->selectAll();
}
}  // namespace

DlgSensor::DlgSensor(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("DlgSensor"));
    setWindowTitle(QStringLiteral("新增传感器"));
    setFont(TemplateFont(8));
    DialogUnits du(font());
    setFixedSize(du.Size(309, 122));

    // OK is the default button, so Enter in any edit runs OnBnClickedOk. Cancel is not an
    // auto-default, so focusing it does not take Enter away from OK.
    m_btnOk = new QPushButton(QStringLiteral("确定"), this);
    m_btnOk->setObjectName(QStringLiteral("1"));
    m_btnOk->setDefault(true);
    m_btnOk->setGeometry(du.Rect(34, 87, 50, 14));
    m_btnCancel = new QPushButton(QStringLiteral("取消"), this);
    m_btnCancel->setObjectName(QStringLiteral("2"));
    m_btnCancel->setAutoDefault(false);
    m_btnCancel->setGeometry(du.Rect(168, 87, 50, 14));

    MakeLabel(this, "ID:", du.Rect(20, 20, 11, 8));
    m_editId = MakeEdit(this, "1067", du.Rect(42, 17, 40, 14));
    MakeLabel(this, "文件:", du.Rect(97, 20, 20, 8));
    m_editDataDir = MakeEdit(this, "1069", du.Rect(127, 17, 167, 14));
    MakeLabel(this, "DTU ID:", du.Rect(17, 47, 26, 8));
    m_editDtuId = MakeEdit(this, "1070", du.Rect(48, 44, 70, 14));
    MakeLabel(this, "密码:", du.Rect(192, 47, 20, 8));
    m_editPassword = MakeEdit(this, "1068", du.Rect(216, 44, 78, 14));
    // The password is hidden on screen but read back unchanged by OnBnClickedOk.
    m_editPassword->setEchoMode(QLineEdit::Password);
    MakeLabel(this, "设备地址:", du.Rect(15, 69, 36, 8));
    m_editAddress = MakeEdit(this, "1056", du.Rect(54, 65, 66, 14));

    // Tab order as the controls were laid out.
    setTabOrder(m_btnOk, m_btnCancel);
    setTabOrder(m_btnCancel, m_editId);
    setTabOrder(m_editId, m_editDataDir);
    setTabOrder(m_editDataDir, m_editDtuId);
    setTabOrder(m_editDtuId, m_editPassword);
    setTabOrder(m_editPassword, m_editAddress);

    connect(m_btnOk, &QPushButton::clicked, this, &DlgSensor::OnBnClickedOk);
    connect(m_btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    // Typed or set: every change of the ID proposes the data folder anew.
    connect(m_editId, &QLineEdit::textChanged, this, &DlgSensor::OnChangeId);
}

// The members are set by the caller after construction, so the controls can only be filled here,
// just before the dialog runs.
int DlgSensor::DoModal() {
    OnInitDialog();
    return seam::Exec(this);
}

void DlgSensor::OnInitDialog() {
    static const char* const kKinds[] = {"温湿度传感器", "土壤湿度传感器", "降雨量传感器"};
    QString caption = m_bEdit ? QStringLiteral("编辑") : QStringLiteral("新建");
    // A type outside 0 to 2 leaves the caption as the edit or new word alone, without a sensor
    // kind.
    if (m_iType >= 0 && m_iType < 3) caption += QString::fromUtf8(kKinds[m_iType]);
    setWindowTitle(caption);

    if (m_bEdit) {
        // Setting the ID rebuilds the data folder from the project folder, so the stored
        // folder text is not what is shown. The rebuild runs even when the text is the
        // one the edit already holds.
        {
            // The signal is blocked so that the rebuild happens once, through the explicit call
            // below. Without the blocker, a changed ID would run it a second time.
            const QSignalBlocker quiet(m_editId);
            m_editId->setText(Q(m_strId));
        }
        OnChangeId();
        m_editDtuId->setText(Q(m_strDtuId));
        m_editPassword->setText(Q(m_strPassword));
        m_editDataDir->setText(Q(m_strDataDir));
    }
    // This runs in both modes, so a new sensor shows the default address 1 unless the caller
    // changed m_iAddress.
    m_editAddress->setText(QString::number(m_iAddress));
    m_btnOk->setFocus();
}

// Builds the folder as project folder + ID + separator. For example, a project folder F (ending in
// the separator) and ID "S01" give F + "S01" + separator. An empty project folder gives just "S01"
// + separator.
void DlgSensor::OnChangeId() {
    m_strId = m_editId->text().toStdString();
    m_strDataDir = m_strProjectFolder + m_strId + fsutil::kSep;
    m_editDataDir->setText(Q(m_strDataDir));
}

bool DlgSensor::ReadAddress(int& address) {
    bool ok = false;
    // Blanks around the number are trimmed before base-10 parsing. "  42 " reads as 42, "1.5" or
    // "" gets the integer message, and "0" or "129" gets the range message.
    const int value = m_editAddress->text().trimmed().toInt(&ok, 10);
    if (!ok) {
        Reject(this, m_editAddress, QStringLiteral("请输入一个整数。"));
        return false;
    }
    if (value < 1 || value > 128) {
        Reject(this, m_editAddress, QStringLiteral("请输入一个介于 1 和 128 之间的整数。"));
        return false;
    }
    address = value;
    return true;
}

void DlgSensor::OnBnClickedOk() {
    // Starts from the current member, but it is used only when ReadAddress returns true, and in
    // that case ReadAddress has overwritten it.
    int address = m_iAddress;
    if (!ReadAddress(address)) return;

    // These texts are fields of the project file's sensor lines, which a comma or a line
    // break would split and which hold GBK text only.
    const struct {
        QLineEdit* edit;
        const char* label;
    } stored[] = {{m_editId, "ID"}, {m_editDtuId, "DTU ID"}, {m_editPassword, "密码"},
                  {m_editDataDir, "文件"}};
    // The checks run in table order and the first fault stops them, so only one message is ever
    // shown per click.
    for (const auto& f : stored) {
        const textrule::Fault fault = textrule::StoredText(f.edit->text().toStdString(), false);
        if (fault != textrule::Fault::None) {
            Reject(this, f.edit, QString::fromStdString(textrule::Message(fault, f.label)));
            return;
        }
    }

    // Nothing is stored until every check has passed, so a refused OK leaves the address, DTU ID
    // and password members as they were.
    m_iAddress = address;
    m_strId = m_editId->text().toStdString();
    m_strDtuId = m_editDtuId->text().toStdString();
    m_strPassword = m_editPassword->text().toStdString();
    m_strDataDir = m_editDataDir->text().toStdString();
    accept();
}
