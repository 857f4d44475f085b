/*
 * Builds a fixed-size about dialog laid out in dialog units of a 9-point template font. Its one
 * button shows the change log through seam::Message, so a test hook can answer it instead of a
 * box. paintEvent draws four text lines, each centred horizontally, with a font the constructor
 * fits to a 20-pixel cell.
 */
#include "ui/about_dlg.h"

#include <QPainter>
#include <QPushButton>

#include "ui/dialog_seam.h"
#include "ui/dialog_units.h"

// Entries end in lone CRs, which MakeMessageBox turns into newlines, so each doubled CR leaves a
// blank line between entries.
const char* const kChangeLogText =
    "2020/11/18 新增多传感器接入\r\r"
    "2020/11/20 支持选择GNSS数据是否二次播发\t\t\r\r"
    "2020/11/25 修复远程指令BUG和监测站状态显示BUG\r\r"
    "2020/12/16 兼容新老型号接收机\r\r"
    "2020/12/17 直接控制接收输出系统的数据\r\r"
    "2020/12/18 对老设备发送新指令导致数据不完整的临时解决办法\r\r"
    "2020/12/17 直接控制接收输出系统的数据\r\r"
    "2021/3/19 使用TCP直接解析RTCM\r";

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("CAboutDlg"));
    setWindowTitle(QStringLiteral("关于 Veltmoor"));
    setFont(TemplateFont(9));
    DialogUnits du(font());
    setFixedSize(du.Size(184, 92));

    m_btnChangeLog = new QPushButton(QStringLiteral("最近更新"), this);
    m_btnChangeLog->setObjectName(QStringLiteral("1065"));
    m_btnChangeLog->setAutoDefault(false);
    m_btnChangeLog->setGeometry(du.Rect(65, 75, 50, 14));
    connect(m_btnChangeLog, &QPushButton::clicked, this, &CAboutDlg::OnChangeLog);

    m_fontAbout.setFamilies({QStringLiteral("微软雅黑"), QStringLiteral("Microsoft YaHei"),
                             QStringLiteral("WenQuanYi Micro Hei")});
    m_fontAbout.setStyleHint(QFont::Serif);
    m_fontAbout.setWeight(QFont::Normal);
    // Family, style and weight are set first so the pixel-size search measures with them.
    m_fontAbout = CellHeightFont(m_fontAbout, 20);
}

void CAboutDlg::OnChangeLog() {
    seam::Message(this, QString::fromUtf8(kChangeLogText), QStringLiteral("Veltmoor"));
}

void CAboutDlg::paintEvent(QPaintEvent* e) {
    QDialog::paintEvent(e);
    QPainter p(this);
    p.setFont(m_fontAbout);
    const QRect r = rect();
    const int x = r.left() + int(r.width() / 2.0);
    const struct {
        int dy;
        const char* text;
    } lines[] = {{25, "GNSS Veltmoor "},
                 {50, "版本号 : 3.0.1"},
                 {75, "最后更新时间 : 2021/4/7"},
                 {100, "Veltmoor 版权所有"}};
    // Centred on x, the top of the line at y.
    for (const auto& line : lines) {
        // The box starts 1000 px left of x and is 2000 px wide, so its centre is x and
        // AlignHCenter centres each line there.
        const QRect box(x - 1000, r.top() + line.dy, 2000, 1000);
        p.drawText(box, Qt::AlignHCenter | Qt::AlignTop, QString::fromUtf8(line.text));
    }
}
