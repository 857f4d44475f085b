/*
 * Edits one station of a project, either a monitoring station or a reference station. The caller
 * fills the public members and calls DoModal. OnInitDialog then copies the members into the
 * fields, loads the antenna list, the receiver models and the formats, and collapses the window to
 * its upper part. The >>> button toggles the lower groups on and off. OK first parses the fields
 * into the members through DoDataExchange(true), then checks them with CheckEntries, and only then
 * copies the combo and checkbox state and accepts. The OK button starts disabled. SetModified,
 * reached from the interval, cutoff, port and mountpoint edits, turns it on.
 */
#include "ui/dlg_station_option.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionFrame>
#include <algorithm>

#include "model/project_file.h"
#include "platform/codec.h"
#include "platform/fsutil.h"
#include "platform/numtext.h"
#include "service/station_edit.h"
#include "service/station_rules.h"
#include "ui/dialog_seam.h"
#include "ui/dialog_units.h"

namespace {
const QString kAppName = QStringLiteral("Veltmoor");
const char* const kAntennaFile = "Antenna.ini";
const char* const kIdPrompt = "请输入测站名";
// This caps both the combo entries taken from the antenna file and the index range
// OnSelchangeAntenna accepts for m_strAntennaOffsets.
constexpr int kMaxAntennas = 10;
// This caps how many of m_strRefNames are copied into the reference-station combo, whatever
// m_iRefCount says.
constexpr int kMaxRefNames = 10;
// The collapsed window is this much shorter than the template; expanded it is this much
// plus ten taller than collapsed.
constexpr int kCollapseBy = 200;
constexpr int kExpandBy = 210;

// Converts a std::string member to QString for the widgets.
QString Q(const std::string& s) { return QString::fromStdString(s); }

// Fifteen significant digits, in 'g' form, so a coordinate such as 4123456.789 shows as typed
// rather than rounded to six digits.
QString DoubleText(double v) { return QString::number(v, 'g', 15); }

// The narrowest the phase-offset field's letters get, in per cent of their width.
constexpr int kNarrowestStretch = 75;

// The phase offset (three numbers) is longer than the other fields' texts, and this
// platform's digits are wider than those the field was sized for: its letters narrow, as
// little as needed, so that the whole text shows.
void FitTextToField(QLineEdit* field, const QFont& base) {
    // Builds the same style option a line edit paints with, so that the measured content width
    // matches the space the text really gets.
    QStyleOptionFrame option;
    option.initFrom(field);
    option.rect = field->rect();
    option.lineWidth = field->hasFrame()
                           ? field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, field)
                           : 0;
    const int room = field->style()->subElementRect(QStyle::SE_LineEditContents, &option, field)
                         .marginsRemoved(field->textMargins())
                         .width() -
                     2 * 2;  // the line edit's own margin on each side
    // The loop tries stretches from 100 down to kNarrowestStretch and stops at the first width
    // that fits. If even 75 is too wide, the font stays at 75 and the text is clipped.
    QFont font = base;
    for (int stretch = 100; stretch >= kNarrowestStretch; stretch -= 1) {
        font.setStretch(stretch);
        if (QFontMetrics(font).horizontalAdvance(field->text()) <= room) break;
    }
    // When the fitted font equals the current one, the field's font is left untouched.
    if (font != field->font()) field->setFont(font);
}

// A decimal number as the operator may type it: blanks around it allowed, nothing else
// (no group separator, no infinity or NaN, which are no usable interval or coordinate).
bool ParseDouble(const QString& text, double& out) {
    return numtext::ParseDecimal(text.trimmed().toStdString(), out);
}

// out is written only on success, so a failed parse leaves the caller's member unchanged.
bool ParseInt(const QString& text, int& out) {
    bool ok = false;
    const int v = text.trimmed().toInt(&ok, 10);
    if (!ok) return false;
    out = v;
    return true;
}
}  // namespace

CDlgStationOption::CDlgStationOption(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("CDlgStationOption"));
    setFont(TemplateFont(9));
    const DialogUnits du(font());
    setFixedSize(du.Size(356, 273));

    // An id of 0 gives the label no object name. Labels are right-aligned so they end against the
    // field that follows them.
    auto label = [&](const char* text, int id, int x, int y, int w) {
        auto* l = new QLabel(QString::fromUtf8(text), this);
        if (id) l->setObjectName(QString::number(id));
        l->setGeometry(du.Rect(x, y, w, 10));
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        return l;
    };
    auto edit = [&](int id, int x, int y, int w) {
        auto* e = new QLineEdit(this);
        e->setObjectName(QString::number(id));
        e->setGeometry(du.Rect(x, y, w, 12));
        return e;
    };
    auto combo = [&](int id, int x, int y, int w) {
        auto* c = new QComboBox(this);
        c->setObjectName(QString::number(id));
        c->setEditable(false);
        c->setGeometry(du.Rect(x, y, w, 12));
        return c;
    };
    // As with labels, an id of 0 leaves the group unnamed. Only the named groups are looked up
    // again.
    auto group = [&](const char* title, int id, int x, int y, int w, int h) {
        auto* g = new QGroupBox(QString::fromUtf8(title), this);
        if (id) g->setObjectName(QString::number(id));
        g->setGeometry(du.Rect(x, y, w, h));
        return g;
    };
    // A row of two fields: the left one at x 82, the right one at x 268, labels before them.
    const int leftX = 82, rightX = 268, fieldW = 74;
    const int leftLabelX = 14, rightLabelX = 194, labelW = 66;

    group("系统选择", 0, 7, 7, 342, 27);
    auto check = [&](const char* text, int id, int x) {
        auto* c = new QCheckBox(QString::fromUtf8(text), this);
        c->setObjectName(QString::number(id));
        c->setGeometry(du.Rect(x, 18, 56, 10));
        return c;
    };
    m_checkGps = check("GPS", 1009, 20);
    m_checkBds = check("BDS", 1010, 86);
    m_checkGlonass = check("GLONASS", 1011, 152);
    m_checkGalileo = check("GALILEO", 1012, 218);
    m_checkSbas = check("SBAS", 1013, 284);

    // The coordinate group and the reference-station group occupy the same place. ShowStationKind
    // shows exactly one of them, depending on m_bReference.
    m_groupXyz = group("坐标", 1030, 7, 33, 342, 28);
    m_labelXyz[0] = label("X(m)：", 1031, 14, 45, 29);
    m_editX = edit(1014, 45, 44, 56);
    m_labelXyz[1] = label("Y(m)：", 1032, 134, 45, 29);
    m_editY = edit(1015, 165, 44, 56);
    m_labelXyz[2] = label("Z(m)：", 1033, 255, 45, 29);
    m_editZ = edit(1016, 286, 44, 56);

    m_groupRef = group("参考站设置", 1046, 7, 32, 342, 29);
    m_labelRef = label("选择参考站：", 1048, 55, 45, 64);
    m_comboRefStation = combo(1047, 121, 44, 76);

    group("设置", 0, 7, 61, 342, 44);
    label("测站ID：", 0, leftLabelX, 73, labelW);
    m_editId = edit(1017, leftX, 72, fieldW);
    label("采样间隔(s)：", 0, rightLabelX, 73, labelW);
    m_editSampleInterval = edit(1018, rightX, 72, fieldW);
    label("端口号：", 0, leftLabelX, 89, labelW);
    m_editComPort = edit(1019, leftX, 88, fieldW);
    label("截止高度角(°)：", 0, rightLabelX, 89, labelW);
    m_editCutoffAngle = edit(1020, rightX, 88, fieldW);

    m_btnOk = new QPushButton(QStringLiteral("确定"), this);
    m_btnOk->setObjectName(QStringLiteral("1"));
    m_btnOk->setDefault(true);
    m_btnOk->setGeometry(du.Rect(9, 110, 74, 15));
    m_btnCancel = new QPushButton(QStringLiteral("取消"), this);
    m_btnCancel->setObjectName(QStringLiteral("2"));
    m_btnCancel->setAutoDefault(false);
    m_btnCancel->setGeometry(du.Rect(140, 110, 74, 15));
    m_btnMore = new QPushButton(QStringLiteral(">>>"), this);
    m_btnMore->setObjectName(QStringLiteral("1021"));
    m_btnMore->setAutoDefault(false);
    m_btnMore->setGeometry(du.Rect(268, 110, 74, 15));

    // Everything from here down lies below the collapsed height. It is listed in m_lower and shown
    // only while expanded.
    QGroupBox* gReceiver = group("接收机", 1034, 7, 135, 342, 30);
    QLabel* lReceiver = label("型号：", 1035, leftLabelX, 148, labelW);
    m_comboReceiverModel = combo(1022, leftX, 147, fieldW);
    QLabel* lFormat = label("输出格式：", 1036, rightLabelX, 148, labelW);
    m_comboFormat = combo(1023, rightX, 147, fieldW);

    QGroupBox* gAntenna = group("天线", 1037, 7, 165, 342, 31);
    QLabel* lAntenna = label("型号：", 1038, leftLabelX, 178, labelW);
    m_comboAntenna = combo(1024, leftX, 177, fieldW);
    QLabel* lOffset = label("相位偏差：", 1043, rightLabelX, 178, labelW);
    m_editPhaseOffset = edit(1025, rightX, 177, fieldW);

    QGroupBox* gNtrip = group("Ntrip", 1044, 7, 196, 342, 29);
    QLabel* lMount = label("挂载点：", 1045, leftLabelX, 208, labelW);
    m_editMountpoint = edit(1026, leftX, 207, fieldW);
    QLabel* lPassword = label("密码：", 1039, rightLabelX, 208, labelW);
    m_editPassword = edit(1027, rightX, 207, fieldW);
    m_editPassword->setEchoMode(QLineEdit::Password);

    QGroupBox* gOther = group("其他", 1040, 7, 225, 342, 30);
    QLabel* lSave = label("保存间隔(h)：", 1041, leftLabelX, 238, labelW);
    m_editSaveInterval = edit(1028, leftX, 237, fieldW);
    QLabel* lPhone = label("手机号：", 1042, rightLabelX, 238, labelW);
    m_editPhone = edit(1029, rightX, 237, fieldW);

    // Group boxes are made before their contents so they stay beneath them.
    m_lower = {gReceiver,        gAntenna,         gNtrip,           gOther,
               lReceiver,        lFormat,          lAntenna,         lOffset,
               lMount,           lPassword,        lSave,            lPhone,
               m_comboReceiverModel, m_comboFormat, m_comboAntenna,  m_editPhaseOffset,
               m_editMountpoint, m_editPassword,   m_editSaveInterval, m_editPhone};

    connect(m_btnOk, &QPushButton::clicked, this, &CDlgStationOption::OnBnClickedOk);
    connect(m_btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_btnMore, &QPushButton::clicked, this, &CDlgStationOption::OnMore);
    // Only the operator's choice moves the format or the offset, not the dialog's own
    // selections while it opens.
    connect(m_comboReceiverModel, QOverload<int>::of(&QComboBox::activated), this,
            &CDlgStationOption::OnSelchangeReceiver);
    connect(m_comboAntenna, QOverload<int>::of(&QComboBox::activated), this,
            &CDlgStationOption::OnSelchangeAntenna);
    connect(m_editSampleInterval, &QLineEdit::textChanged, this, &CDlgStationOption::OnChangeInterval);
    connect(m_editCutoffAngle, &QLineEdit::textChanged, this, &CDlgStationOption::OnChangeCutoff);
    connect(m_editComPort, &QLineEdit::textChanged, this, &CDlgStationOption::OnChangePort);
    connect(m_editMountpoint, &QLineEdit::textChanged, this, &CDlgStationOption::OnChangeMountpoint);
    // The font is captured once, at construction. Each fit therefore starts from the original font
    // instead of one already narrowed.
    connect(m_editPhaseOffset, &QLineEdit::textChanged, this,
            [this, base = m_editPhaseOffset->font()] { FitTextToField(m_editPhaseOffset, base); });
}

// Returns the number of pieces found. ReadAntennaList keeps a line only when this is exactly 2.
int CDlgStationOption::SplitString(const std::string& text, char sep, std::vector<std::string>& out) {
    return Split(text, sep, out);
}

// OnInitDialog must run before the event loop starts, because it reads members the caller sets
// after construction.
int CDlgStationOption::DoModal() {
    OnInitDialog();
    return seam::Exec(this);
}

// ---- opening ----

void CDlgStationOption::ReadAntennaList() {
    // The offsets are cleared along with the combo, so a shorter list cannot leave offsets from an
    // earlier read behind.
    m_comboAntenna->clear();
    for (std::string& offset : m_strAntennaOffsets) offset.clear();
    std::string bytes;
    if (!fsutil::ReadFile(kAntennaFile, bytes)) return;  // no list: the combo stays empty
    int used = 0;
    std::vector<std::string> pieces;
    for (const std::string& line : fsutil::SplitLines(codec::GbkToUtf8(bytes))) {
        if (used >= kMaxAntennas) break;
        // Each kept line is a name and its phase offset, separated by a comma. A line with no
        // comma, or with more than one, is skipped without counting toward the limit.
        if (SplitString(line, ',', pieces) != 2) continue;
        m_comboAntenna->addItem(Q(pieces[0]));
        m_strAntennaOffsets[used++] = pieces[1];
    }
}

void CDlgStationOption::OnInitDialog() {
    // Filling the edits fires the connected textChanged handlers. That is why m_bModified and the
    // OK button are reset at the very end.
    DoDataExchange(false);
    // The ID the station had on opening. CheckEntries lets an edit keep it even when another
    // station shares it.
    m_strOpenedId = m_strId;

    ReadAntennaList();
    m_comboReceiverModel->clear();
    m_comboReceiverModel->addItems({"Trimble", "Bynav", "South", "HiTarget"});
    m_comboFormat->clear();
    for (const char* format : kFormatNames) m_comboFormat->addItem(QString::fromUtf8(format));

    // The collapsed rectangle is taken from the template size. OnMore later adds kExpandBy to this
    // height, so the expanded window ends ten units taller than the template.
    m_rcCollapsed = QRect(geometry().topLeft(), QSize(width(), height() - kCollapseBy));
    ShowLowerGroups(false);
    setFixedSize(m_rcCollapsed.size());
    m_bExpanded = false;

    ShowStationKind();

    const char* const captions[2][2] = {{"新建监测站", "编辑监测站"}, {"新建参考站", "编辑参考站"}};
    setWindowTitle(QString::fromUtf8(captions[m_bReference ? 1 : 0][m_bEdit ? 1 : 0]));

    // An index outside the combo's items becomes -1, which leaves the combo with no selection
    // instead of failing.
    auto select = [](QComboBox* c, int pos) { c->setCurrentIndex(pos >= 0 && pos < c->count() ? pos : -1); };
    if (m_bEdit) {
        m_editId->setText(Q(m_strId));
        m_checkGps->setChecked(m_bGps);
        m_checkBds->setChecked(m_bBds);
        m_checkGlonass->setChecked(m_bGlonass);
        m_checkGalileo->setChecked(m_bGalileo);
        m_checkSbas->setChecked(m_bSbas);
        select(m_comboReceiverModel, m_iReceiverIndex);
        select(m_comboFormat, m_iFormat);
        select(m_comboAntenna, m_iAntennaIndex);
        m_editPhaseOffset->setText(Q(m_strPhaseOffset));
    } else {
        m_editId->setText(QString::fromUtf8(kIdPrompt));
        m_checkGps->setChecked(true);
        m_checkBds->setChecked(true);
        m_checkGlonass->setChecked(false);
        m_checkGalileo->setChecked(false);
        m_checkSbas->setChecked(false);
        // A new station starts with receiver 1 and format 1, the same pair OnSelchangeReceiver
        // gives, and with the first antenna and its offset.
        select(m_comboReceiverModel, 1);
        select(m_comboFormat, 1);
        select(m_comboAntenna, 0);
        // The offset is taken only when the antenna file gave at least one entry.
        m_editPhaseOffset->setText(m_comboAntenna->count() > 0 ? Q(m_strAntennaOffsets[0]) : QString());
    }

    m_comboRefStation->clear();
    if (!m_bReference) {
        // The count is clamped to 0..10. For example, 12 copies ten names, and -1 copies none.
        const int n = std::min(std::max(m_iRefCount, 0), kMaxRefNames);
        for (int i = 0; i < n; ++i) m_comboRefStation->addItem(Q(m_strRefNames[i]));
        // Only monitoring stations get a reference-station choice. A reference station leaves the
        // combo empty, and m_iRefIndex becomes -1 on OK.
        select(m_comboRefStation, m_bEdit ? m_iRefIndex : 0);
    }

    // This comes after all the setText calls above, which fired the change handlers. Clearing here
    // means only the operator's own edits enable OK.
    m_bModified = false;
    m_btnOk->setEnabled(false);
}

void CDlgStationOption::ShowLowerGroups(bool show) {
    for (QWidget* w : m_lower) w->setVisible(show);
}

void CDlgStationOption::ShowStationKind() {
    const bool ref = m_bReference;
    m_groupXyz->setVisible(ref);
    // A reference station shows its X, Y and Z fields, and a monitoring station shows the
    // reference-station chooser instead.
    for (QLabel* l : m_labelXyz) l->setVisible(ref);
    for (QLineEdit* e : {m_editX, m_editY, m_editZ}) e->setVisible(ref);
    m_groupRef->setVisible(!ref);
    m_labelRef->setVisible(!ref);
    m_comboRefStation->setVisible(!ref);
}

// ---- fields and members ----

bool CDlgStationOption::DoDataExchange(bool bSaveAndValidate) {
    // Loading writes every member into its field, including the three coordinates, which stay
    // hidden for monitoring stations.
    if (!bSaveAndValidate) {
        m_editId->setText(Q(m_strId));
        m_editSampleInterval->setText(DoubleText(m_dSampleInterval));
        m_editComPort->setText(QString::number(m_iComPort));
        m_editCutoffAngle->setText(QString::number(m_iCutoffAngle));
        m_editPhaseOffset->setText(Q(m_strPhaseOffset));
        m_editMountpoint->setText(Q(m_strMountpoint));
        m_editPassword->setText(Q(m_strPassword));
        m_editSaveInterval->setText(DoubleText(m_dSaveInterval));
        m_editPhone->setText(Q(m_strPhone));
        m_editX->setText(DoubleText(m_dXyz[0]));
        m_editY->setText(DoubleText(m_dXyz[1]));
        m_editZ->setText(DoubleText(m_dXyz[2]));
        return true;
    }

    // This picks the integer or number message to match the field that failed, then moves focus to
    // it, expanding the window if the field is hidden.
    auto fail = [this](QLineEdit* field, bool integer) {
        seam::Message(this,
                      integer ? QStringLiteral("请输入一个整数。") : QStringLiteral("请输入一个数字。"),
                      kAppName, QMessageBox::Ok, QMessageBox::Warning);
        FocusField(field);
        return false;
    };
    // Fields are read top to bottom, and the first bad one returns at once. Members read before it
    // already hold the new values, and those after it keep their old ones.
    m_strId = m_editId->text().toStdString();
    if (!ParseDouble(m_editSampleInterval->text(), m_dSampleInterval))
        return fail(m_editSampleInterval, false);
    if (!ParseInt(m_editComPort->text(), m_iComPort)) return fail(m_editComPort, true);
    if (!ParseInt(m_editCutoffAngle->text(), m_iCutoffAngle)) return fail(m_editCutoffAngle, true);
    m_strPhaseOffset = m_editPhaseOffset->text().toStdString();
    m_strMountpoint = m_editMountpoint->text().toStdString();
    m_strPassword = m_editPassword->text().toStdString();
    if (!ParseDouble(m_editSaveInterval->text(), m_dSaveInterval)) return fail(m_editSaveInterval, false);
    m_strPhone = m_editPhone->text().toStdString();
    // The coordinates are parsed for every station, so hidden ones must still hold numbers. Those
    // numbers were written by the load step.
    QLineEdit* const xyz[3] = {m_editX, m_editY, m_editZ};
    for (int k = 0; k < 3; ++k)
        if (!ParseDouble(xyz[k]->text(), m_dXyz[k])) return fail(xyz[k], false);
    return true;
}

// This works on the members, so it must follow a successful DoDataExchange(true).
bool CDlgStationOption::CheckEntries() {
    auto refuse = [this](QLineEdit* field, const std::string& text) {
        seam::Message(this, QString::fromStdString(text), kAppName, QMessageBox::Ok,
                      QMessageBox::Warning);
        FocusField(field);
        return false;
    };
    // The rules every station obeys, also one a project file brings.
    StationSettings entered;
    entered.strId = m_strId;
    entered.strPhaseOffset = m_strPhaseOffset;
    entered.strMountpoint = m_strMountpoint;
    entered.strPassword = m_strPassword;
    entered.strPhone = m_strPhone;
    entered.dSaveInterval = m_dSaveInterval;
    // The fault names the offending field. The switch maps it to its edit, and an ID fault or any
    // other unmapped field falls back to the ID edit.
    if (const StationFault fault = CheckStationSettings(entered)) {
        QLineEdit* field = m_editId;
        switch (fault.field) {
            case StationField::PhaseOffset: field = m_editPhaseOffset; break;
            case StationField::Mountpoint: field = m_editMountpoint; break;
            case StationField::Password: field = m_editPassword; break;
            case StationField::Phone: field = m_editPhone; break;
            case StationField::SaveInterval: field = m_editSaveInterval; break;
            default: break;
        }
        return refuse(field, fault.message);
    }
    // The station's folder is project folder + ID. A plain file at that path would block creating
    // the folder, so it is refused here.
    const std::string dataDir = m_strProjectFolder + m_strId;
    if (fsutil::PathExists(dataDir) && !fsutil::IsDir(dataDir))
        return refuse(m_editId, "工程文件夹中已有同名文件，无法建立测站文件夹");
    // Two stations with one ID would write into one raw file. A project file may hold such
    // a pair already: an edit that keeps the ID stays possible.
    const bool kept = m_bEdit && m_strId == m_strOpenedId;
    // The new ID is compared with every other station's ID. For example, editing station "A" and
    // keeping "A" passes even if m_strOtherIds holds "A", while renaming it to "B" fails when "B"
    // is present.
    if (!kept && std::find(m_strOtherIds.begin(), m_strOtherIds.end(), m_strId) != m_strOtherIds.end())
        return refuse(m_editId, kIdInUseText);
    return true;
}

void CDlgStationOption::FocusField(QLineEdit* field) {
    // A field of the lower groups is hidden while collapsed: show it so it can be corrected.
    if (!m_bExpanded && std::find(m_lower.begin(), m_lower.end(), field) != m_lower.end()) OnMore();
    field->setFocus();
    field->selectAll();
}

// ---- handlers ----

void CDlgStationOption::OnBnClickedOk() {
    // Parsing comes first because CheckEntries reads the members it fills. Either failing leaves
    // the dialog open with the field focused.
    if (!DoDataExchange(true)) return;
    if (!CheckEntries()) return;
    // The combo and checkbox results are stored only after both checks pass. The indices may be -1
    // when a combo has no selection.
    m_iReceiverIndex = m_comboReceiverModel->currentIndex();
    m_iFormat = m_comboFormat->currentIndex();
    m_iAntennaIndex = m_comboAntenna->currentIndex();
    m_iRefIndex = m_comboRefStation->currentIndex();
    m_bGps = m_checkGps->isChecked();
    m_bBds = m_checkBds->isChecked();
    m_bGalileo = m_checkGalileo->isChecked();
    m_bSbas = m_checkSbas->isChecked();
    m_bGlonass = m_checkGlonass->isChecked();
    m_strReceiver = m_comboReceiverModel->currentText().toStdString();
    m_strAntenna = m_comboAntenna->currentText().toStdString();
    m_strFormat = m_comboFormat->currentText().toStdString();
    accept();
}

void CDlgStationOption::OnSelchangeReceiver() {
    const int receiver = m_comboReceiverModel->currentIndex();
    // Each receiver model's usual output; without a model, RTCM 3.
    m_comboFormat->setCurrentIndex(receiver >= 0 && receiver <= 3 ? receiver : 1);
}

void CDlgStationOption::OnSelchangeAntenna() {
    const int antenna = m_comboAntenna->currentIndex();
    // This guards m_strAntennaOffsets, which holds kMaxAntennas entries, and ignores -1 when
    // nothing is selected.
    if (antenna < 0 || antenna >= kMaxAntennas) return;
    m_editPhaseOffset->setText(Q(m_strAntennaOffsets[antenna]));
}

void CDlgStationOption::OnMore() {
    m_bExpanded = !m_bExpanded;
    ShowLowerGroups(m_bExpanded);
    // The width never changes. The height is either the collapsed height or the collapsed height
    // plus kExpandBy.
    const int h = m_rcCollapsed.height() + (m_bExpanded ? kExpandBy : 0);
    setFixedSize(m_rcCollapsed.width(), h);
}

void CDlgStationOption::SetModified() {
    // Once set, nothing in this dialog clears it again before it closes, so OK stays enabled.
    m_bModified = true;
    m_btnOk->setEnabled(true);
}

void CDlgStationOption::OnChangeInterval() { SetModified(); }
void CDlgStationOption::OnChangeCutoff() { SetModified(); }
void CDlgStationOption::OnChangePort() { SetModified(); }
void CDlgStationOption::OnChangeMountpoint() { SetModified(); }
