// The station settings dialog and the station commands of the main window, driven through
// the dialog seam with the dialog filled by the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTableWidget>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "model/project_file.h"
#include "platform/codec.h"
#include "platform/fsutil.h"
#include "service/station_edit.h"
#include "ui/dialog_seam.h"
#include "ui/dlg_station_option.h"
#include "ui/list_pages.h"
#include "ui/veltmoor_dlg.h"
#include "seam_recorder.h"
#include "ui_test_main.h"

using testsupport::TempDir;

namespace {

using Seam = uitest::SeamRecorder;
using uitest::Button;

// The title the main window shows after a command refreshes the view of project "demo" on port
// 2101, as OpenDemo sets it up; tests set the title to "marker" first, so a title still reading
// "marker" shows that no refresh happened.
const QString kTitle = QStringLiteral("demo : 2101");

// Controls are found by object name, the decimal control number as text. findChild returns nullptr
// when no child has that name, so a wrong number makes the caller dereference null instead of
// failing an expectation.
QLineEdit* Edit(QDialog* d, int id) { return d->findChild<QLineEdit*>(QString::number(id)); }
QComboBox* Combo(QDialog* d, int id) { return d->findChild<QComboBox*>(QString::number(id)); }
QCheckBox* Check(QDialog* d, int id) { return d->findChild<QCheckBox*>(QString::number(id)); }

// A choice made by the operator (the dialog reacts to those only).
void Choose(QComboBox* c, int index) {
    c->setCurrentIndex(index);
    // setCurrentIndex alone does not emit activated. Emitting it by hand runs the dialog's
    // handlers for operator choices, which is how the receiver combo comes to drive the format
    // combo in the tests below.
    emit c->activated(index);
}

// Answers the station dialog with `fill` and OK; message boxes with `button`.
std::function<seam::Reply(const seam::Request&)> FillAndOk(
    std::function<void(CDlgStationOption&)> fill, QMessageBox::StandardButton button = QMessageBox::Ok) {
    // The lambda captures fill and button by value because it is stored in seam.answer and called
    // after FillAndOk has returned. Every request gets `button` as its reply, but only a Modal
    // request is treated as the station dialog to fill.
    return [fill, button](const seam::Request& r) {
        seam::Reply reply;
        reply.button = button;
        if (r.kind == seam::Kind::Modal) {
            auto* dlg = qobject_cast<CDlgStationOption*>(r.dialog);
            // When the modal is some other dialog, qobject_cast yields nullptr. The failure is
            // recorded, nothing is clicked, and the reply is still returned so the command can run
            // to its end.
            EXPECT_NE(dlg, nullptr);
            if (dlg) {
                if (fill) fill(*dlg);
                // OK is enabled by force because the dialog leaves it disabled until the
                // mountpoint changes, and QAbstractButton::click does nothing on a disabled
                // button. Without this, a fill that leaves the mountpoint alone would never
                // accept.
                dlg->m_btnOk->setEnabled(true);
                dlg->m_btnOk->click();
            }
        }
        return reply;
    };
}

// A reply that carries only a message-box button, for commands whose only seam requests are
// questions or notices.
seam::Reply Answer(QMessageBox::StandardButton b) {
    seam::Reply r;
    r.button = b;
    return r;
}

// Writes Antenna.ini in the working directory, ending each line with CRLF and converting the whole
// text from UTF-8 to GBK. The tests that write it remove it at their end.
void WriteAntennaList(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\r\n";
    testsupport::WriteAll("Antenna.ini", codec::Utf8ToGbk(text));
}

// Mountpoint and password follow the pattern "MP"+id and "pw"+id, so station A logs in to the
// service as "pwA MPA" in the connection test. dSaveInterval 1 is the smallest value the dialog
// takes: 0.99 is refused in the table below and " 1 " is accepted.
RefStation Ref(const std::string& id, const std::vector<std::string>& rovers = {}) {
    RefStation r;
    r.strId = id;
    r.strMountpoint = "MP" + id;
    r.strPassword = "pw" + id;
    r.dSaveInterval = 1;
    for (const std::string& rid : rovers) {
        RovStation rov;
        rov.strId = rid;
        rov.strMountpoint = "MP" + rid;
        rov.strPassword = "pw" + rid;
        rov.dSaveInterval = 1;
        r.vecRovers.push_back(rov);
    }
    return r;
}

// Opens project "demo" in `folder` with these stations, as the project reader would.
void OpenDemo(CVeltmoorDlg& dlg, const std::string& folder, std::vector<RefStation> refs = {}) {
    {
        // The project fields are set under the same core lock that Locked and every other project
        // access in these tests takes.
        std::lock_guard<std::mutex> g(dlg.m_core.m_lock);
        dlg.m_core.m_bProjectOpen = true;
        dlg.m_core.m_project.strName = "demo";
        dlg.m_core.m_project.iPort = 2101;
        dlg.m_core.m_project.strFolder = folder;
        for (RefStation& r : refs) {
            // Data folders are folder + ID + "/", so `folder` must end in a slash. For example,
            // folder "/t/demo/" and ID "A1" give "/t/demo/A1/", the path the list and edit checks
            // expect.
            r.strDataDir = folder + r.strId + "/";
            for (RovStation& rov : r.vecRovers) rov.strDataDir = folder + rov.strId + "/";
        }
        // refs was taken by value, so moving it into the project leaves the caller's vector
        // untouched. The demo tests rely on that when they reuse their own vector.
        dlg.m_core.m_project.vecRefStations = std::move(refs);
    }
    // The refresh runs after the block, with the lock no longer held. The tests select list rows
    // straight after OpenDemo, so the lists have to be filled from the new project here.
    dlg.m_core.RefreshStatus();
}

template <typename F>
auto Locked(CVeltmoorDlg& dlg, F f) {
    std::lock_guard<std::mutex> g(dlg.m_core.m_lock);
    return f(dlg.m_core.m_project);
}

std::vector<std::string> Ids(CVeltmoorDlg& dlg) {
    // Renders the station tree compactly. Each reference ID is followed by "(", then each rover ID
    // plus a space, then ")". For example, A with A1 and A3 gives "A(A1 A3 )", and a station with
    // no rovers gives "A()".
    return Locked(dlg, [](const ProjectInfo& p) {
        std::vector<std::string> out;
        for (const RefStation& r : p.vecRefStations) {
            std::string s = r.strId + "(";
            for (const RovStation& rov : r.vecRovers) s += rov.strId + " ";
            out.push_back(s + ")");
        }
        return out;
    });
}

void SelectRow(QTableWidget* list, int row) {
    // Adds the whole row to the selection without clearing earlier selections. That is why the
    // placeholder test calls clearSelection between rows, and why the delete test can have two
    // rows selected at once.
    list->setRangeSelected(QTableWidgetSelectionRange(row, 0, row, list->columnCount() - 1), true);
}

std::string Cell(QTableWidget* list, int row, int col) {
    QTableWidgetItem* item = list->item(row, col);
    return item ? item->text().toStdString() : std::string("<none>");
}

}  // namespace

// ---------------------------------------------------------------- the dialog

TEST(StationDialog, NewStationOpensWithDefaultsAndTheFirstTenUsableAntennas) {
    // Lines that do not split into exactly two pieces at commas are skipped, and an empty trailing
    // piece is ignored. Of these seven lines, three are usable: 天线A, TRAIL and the empty model.
    std::vector<std::string> lines = {
        "天线A,0.1 0.2 0.3",    // used
        "NOCOMMA 1 2 3",        // one piece
        "ENDCOMMA,",            // one piece
        "A,B,C",                // three pieces
        "TRAIL,1 1 1,",         // used: an empty last piece does not count
        ",0 0 0",               // used, with an empty model
        "",
    };
    // Adds ANT3 to ANT11, giving 12 usable lines in all. The combo takes only the first ten, so
    // ANT10 and ANT11 drop out, as the expected list shows.
    for (int i = 3; i < 12; ++i) lines.push_back("ANT" + std::to_string(i) + "," + std::to_string(i) + " 0 0");
    WriteAntennaList(lines);

    CDlgStationOption dlg;
    // With m_bEdit not set, the dialog opens as a new reference station: the coordinate field
    // shows and the reference chooser stays hidden.
    dlg.m_bReference = true;
    const QSize full = dlg.size();
    Seam seam;
    // The seam answer runs while DoModal's dialog is up, so every check inside sees the dialog as
    // first shown, before anything is typed.
    seam.answer = [&](const seam::Request& r) {
        EXPECT_EQ(r.caption, "新建参考站");
        EXPECT_EQ(Edit(&dlg, 1017)->text(), "请输入测站名");
        // Controls 1009 and 1010 start checked and 1011 to 1013 unchecked. After OK these come
        // back as m_bGps and m_bBds set and the other three flags clear.
        for (int id : {1009, 1010}) EXPECT_TRUE(Check(&dlg, id)->isChecked()) << id;
        for (int id : {1011, 1012, 1013}) EXPECT_FALSE(Check(&dlg, id)->isChecked()) << id;
        EXPECT_EQ(Combo(&dlg, 1022)->currentText(), "Bynav");
        EXPECT_EQ(Combo(&dlg, 1023)->currentText(), "RTCM 3");
        QStringList antennas;
        for (int i = 0; i < Combo(&dlg, 1024)->count(); ++i) antennas << Combo(&dlg, 1024)->itemText(i);
        EXPECT_EQ(antennas, (QStringList{"天线A", "TRAIL", "", "ANT3", "ANT4", "ANT5", "ANT6", "ANT7",
                                         "ANT8", "ANT9"}));
        EXPECT_EQ(Combo(&dlg, 1024)->currentIndex(), 0);
        // Selecting antenna index 0 copied that line's offset text into field 1025.
        EXPECT_EQ(Edit(&dlg, 1025)->text(), "0.1 0.2 0.3");
        const std::pair<int, const char*> texts[] = {{1018, "2"}, {1019, "2"}, {1020, "10"},
                                                     {1026, "66002062"}, {1028, "2"},
                                                     {1014, "0"}};
        for (auto [id, text] : texts) EXPECT_EQ(Edit(&dlg, id)->text(), text) << id;
        EXPECT_EQ(Edit(&dlg, 1027)->echoMode(), QLineEdit::Password);
        EXPECT_FALSE(dlg.m_btnOk->isEnabled());
        // Collapsed, coordinates shown, the reference chooser hidden.
        EXPECT_EQ(dlg.height(), full.height() - 200);
        EXPECT_FALSE(Edit(&dlg, 1026)->isVisibleTo(&dlg));
        EXPECT_TRUE(Edit(&dlg, 1014)->isVisibleTo(&dlg));
        EXPECT_FALSE(Combo(&dlg, 1047)->isVisibleTo(&dlg));
        dlg.m_btnOk->setEnabled(true);
        dlg.m_btnOk->click();
        return seam::Reply{};
    };
    ASSERT_EQ(dlg.DoModal(), QDialog::Accepted);
    EXPECT_TRUE(seam.Messages().empty());
    // The ID field's initial text is handed back unchanged; this dialog was given no project
    // folder or other IDs to check against.
    EXPECT_EQ(dlg.m_strId, "请输入测站名");  // handed back as it stands
    EXPECT_TRUE(dlg.m_bGps && dlg.m_bBds);
    EXPECT_FALSE(dlg.m_bGlonass || dlg.m_bGalileo || dlg.m_bSbas);
    // Both the index and the text are handed back: receiver index 1 with its text, and format
    // index 1 with its text.
    EXPECT_EQ(dlg.m_iReceiverIndex, 1);
    EXPECT_EQ(dlg.m_strReceiver, "Bynav");
    EXPECT_EQ(dlg.m_iFormat, 1);
    EXPECT_EQ(dlg.m_strFormat, "RTCM 3");
    EXPECT_EQ(dlg.m_iAntennaIndex, 0);
    EXPECT_EQ(dlg.m_strAntenna, "天线A");
    EXPECT_EQ(dlg.m_strPassword, "virezerize");
    // A reference station's chooser is empty, so no index is selected and -1 comes back.
    EXPECT_EQ(dlg.m_iRefIndex, -1);  // a reference station's chooser is empty
    fsutil::RemoveFile("Antenna.ini");
}

TEST(StationDialog, OkEnablingFormatFollowingOffsetAndExpansion) {
    WriteAntennaList({"A1,1 2 3", "A2,4 5 6"});
    CDlgStationOption dlg;
    dlg.m_bReference = false;
    // m_iRefCount tells the dialog how many entries of m_strRefNames to offer, here two.
    dlg.m_strRefNames[0] = "R0";
    dlg.m_strRefNames[1] = "R1";
    dlg.m_iRefCount = 2;
    Seam seam;
    seam.answer = [&](const seam::Request& r) {
        EXPECT_EQ(r.caption, "新建监测站");
        EXPECT_FALSE(Edit(&dlg, 1014)->isVisibleTo(&dlg));
        EXPECT_EQ(dlg.m_comboRefStation->count(), 2);
        // A new monitoring station starts with the first reference station chosen.
        EXPECT_EQ(dlg.m_comboRefStation->currentIndex(), 0);

        // The ID, the password, a box or a combo leave OK as it is; the mountpoint does not.
        Edit(&dlg, 1017)->setText("NEW");
        Edit(&dlg, 1027)->setText("secret");
        Check(&dlg, 1013)->setChecked(true);
        Choose(Combo(&dlg, 1024), 1);
        EXPECT_EQ(Edit(&dlg, 1025)->text(), "4 5 6");
        // Of all these changes, only the mountpoint enables OK. Setting the mountpoint back to its
        // first value leaves OK enabled, so enabling works one way only.
        EXPECT_FALSE(dlg.m_btnOk->isEnabled());
        Edit(&dlg, 1026)->setText("660020621");
        EXPECT_TRUE(dlg.m_btnOk->isEnabled());
        Edit(&dlg, 1026)->setText("66002062");
        EXPECT_TRUE(dlg.m_btnOk->isEnabled());

        // Choosing receiver index i sets the format combo to index i, for i from 0 to 3.
        const int table[][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
        for (auto [receiver, format] : table) {
            Choose(Combo(&dlg, 1022), receiver);
            EXPECT_EQ(Combo(&dlg, 1023)->currentIndex(), format) << receiver;
        }
        // Index -1 clears the receiver combo and still emits activated(-1). The format then falls
        // back to index 1.
        Choose(Combo(&dlg, 1022), -1);
        EXPECT_EQ(Combo(&dlg, 1023)->currentIndex(), 1);
        Choose(Combo(&dlg, 1022), 2);
        // Choosing the format does not change the receiver, so the link runs from receiver to
        // format only.
        Choose(Combo(&dlg, 1023), 4);
        EXPECT_EQ(Combo(&dlg, 1022)->currentIndex(), 2);

        const int collapsed = dlg.height();
        // The button expands the dialog by 210 pixels and shows the lower fields. Its text reads
        // ">>>" while the dialog is expanded, and a second click takes the dialog back to the
        // collapsed height.
        dlg.m_btnMore->click();
        EXPECT_TRUE(Edit(&dlg, 1026)->isVisibleTo(&dlg));
        EXPECT_EQ(dlg.height(), collapsed + 210);
        EXPECT_EQ(dlg.m_btnMore->text(), ">>>");
        dlg.m_btnMore->click();
        EXPECT_EQ(dlg.height(), collapsed);
        EXPECT_FALSE(Edit(&dlg, 1026)->isVisibleTo(&dlg));
        Choose(dlg.m_comboRefStation, 1);
        // No forced enable is needed here, because the mountpoint edit above has already enabled
        // OK.
        dlg.m_btnOk->click();
        return seam::Reply{};
    };
    ASSERT_EQ(dlg.DoModal(), QDialog::Accepted);
    EXPECT_EQ(dlg.m_strId, "NEW");
    EXPECT_EQ(dlg.m_strPassword, "secret");
    EXPECT_TRUE(dlg.m_bSbas);
    // Receiver 2 and format 4 come back with their texts, and the offset is the one copied from
    // antenna A2.
    EXPECT_EQ(dlg.m_strReceiver, "South");
    EXPECT_EQ(dlg.m_iFormat, 4);
    EXPECT_EQ(dlg.m_strFormat, "u-blox");
    EXPECT_EQ(dlg.m_strAntenna, "A2");
    EXPECT_EQ(dlg.m_strPhaseOffset, "4 5 6");
    EXPECT_EQ(dlg.m_iRefIndex, 1);
    fsutil::RemoveFile("Antenna.ini");
}

TEST(StationDialog, EditModesShowTheStoredValuesAndPositionsBeyondTheListSelectNothing) {
    WriteAntennaList({"A1,1 2 3"});
    CDlgStationOption dlg;
    dlg.m_bReference = true;
    dlg.m_bEdit = true;
    dlg.m_strId = "A";
    dlg.m_bGlonass = true;
    dlg.m_iReceiverIndex = 3;
    dlg.m_iFormat = 0;
    // Index 5 is outside the antenna list, and m_iRefIndex 3 points past a chooser that has no
    // entries.
    dlg.m_iAntennaIndex = 5;  // beyond the one antenna of the list
    dlg.m_strPhaseOffset = "9 9 9";
    dlg.m_dXyz[0] = -2148744.1234;
    dlg.m_dSampleInterval = 0.5;
    dlg.m_iRefIndex = 3;
    Seam seam;
    seam.answer = FillAndOk([](CDlgStationOption& d) {
        EXPECT_EQ(d.windowTitle(), "编辑参考站");
        EXPECT_EQ(Edit(&d, 1017)->text(), "A");
        EXPECT_TRUE(Check(&d, 1011)->isChecked());
        EXPECT_FALSE(Check(&d, 1009)->isChecked());
        EXPECT_EQ(Combo(&d, 1022)->currentText(), "HiTarget");
        EXPECT_EQ(Combo(&d, 1023)->currentText(), "RTCM 2");
        // An index outside the list selects nothing. The offset field then keeps the stored "9 9
        // 9" instead of taking an antenna's offset.
        EXPECT_EQ(Combo(&d, 1024)->currentIndex(), -1);
        EXPECT_EQ(Edit(&d, 1025)->text(), "9 9 9");
        // Stored numbers are shown as written, with no rounding to a fixed count of decimals:
        // -2148744.1234 and 0.5.
        EXPECT_EQ(Edit(&d, 1014)->text(), "-2148744.1234");
        EXPECT_EQ(Edit(&d, 1018)->text(), "0.5");
        // In edit mode OK also starts disabled; FillAndOk enables it before clicking.
        EXPECT_FALSE(d.m_btnOk->isEnabled());
    });
    ASSERT_EQ(dlg.DoModal(), QDialog::Accepted);
    // On accept, the unselected antenna comes back as -1 with empty text, and the reference index
    // comes back as -1.
    EXPECT_EQ(dlg.m_iAntennaIndex, -1);
    EXPECT_EQ(dlg.m_strAntenna, "");
    EXPECT_EQ(dlg.m_iRefIndex, -1);
    // The coordinate goes from text to number and back without losing any digits.
    EXPECT_EQ(dlg.m_dXyz[0], -2148744.1234);

    // A monitoring station whose reference station lies beyond the chooser's ten.
    CDlgStationOption rov;
    rov.m_bReference = false;
    rov.m_bEdit = true;
    for (int i = 0; i < 10; ++i) rov.m_strRefNames[i] = "R" + std::to_string(i);
    rov.m_iRefCount = 10;
    // The ten names fill indexes 0 to 9, so index 10 is one past the chooser's last entry.
    rov.m_iRefIndex = 10;
    seam.answer = FillAndOk([](CDlgStationOption& d) {
        EXPECT_EQ(d.windowTitle(), "编辑监测站");
        EXPECT_EQ(d.m_comboRefStation->count(), 10);
        EXPECT_EQ(d.m_comboRefStation->currentIndex(), -1);
    });
    ASSERT_EQ(rov.DoModal(), QDialog::Accepted);
    EXPECT_EQ(rov.m_iRefIndex, -1);
    fsutil::RemoveFile("Antenna.ini");
}

TEST(StationDialog, RefusesNumbersItCannotTakeAndTextsTheProjectCannotStore) {
    const char* const number = "请输入一个数字。";
    const char* const integer = "请输入一个整数。";
    // A refusal names the field at fault as its label reads.
    const std::map<int, const char*> labels = {
        {1017, "测站ID"}, {1025, "相位偏差"}, {1026, "挂载点"}, {1027, "密码"}, {1029, "手机号"}};
    const char* const storable = "%1不能包含逗号或换行";
    const char* const id = "测站ID不能包含“/”，也不能是“..”";
    const char* const save = "保存间隔不能小于1小时";
    const char* const gbk = "%1不能包含GBK编码以外的字符";
    const char* const percent = "测站ID不能包含“%”";
    const char* const wildcard = "测站ID不能包含“*”或“?”";
    // The limit and the ID's own length, in the bytes of the file name (3 per Chinese character).
    const char* const longId = "测站ID太长，无法作为文件名：最多247个字节（一个汉字占3个字节），现有%2个字节";
    const char* const file = "工程文件夹中已有同名文件，无法建立测站文件夹";
    const char* const taken = "测站ID已被其他测站使用";
    const char* const mount = "挂载点不能包含空格，也不能超过63个字节";
    const char* const pass = "密码不能包含空格，也不能超过63个字节";
    // These IDs sit on either side of the 247-byte limit: 247 'I' characters pass, 248 fail, and
    // 300 fail.
    const std::string id247(247, 'I'), id248(248, 'I'), id300(300, 'I');
    const std::string chinese82 = [] { std::string s; for (int i = 0; i < 82; ++i) s += "站"; return s; }();
    const std::string chinese83 = chinese82 + "站";
    const std::string at63(63, 'm'), at64(64, 'm');
    // The mountpoint limit counts GBK bytes, where each of these characters takes 2. So cn31 plus
    // "m" is 63 bytes and accepted, while cn31 plus one more character is 64 bytes and refused,
    // even though the UTF-8 form is longer in both cases.
    const std::string cn31 = [] { std::string s; for (int i = 0; i < 31; ++i) s += "挂"; return s; }();
    TempDir tmp;
    // F is a plain file in the project folder and D is a directory. ID "F" is refused because a
    // file sits where the station folder would go. ID "D" is accepted because the directory can be
    // used as it is.
    testsupport::WriteAll(tmp / "F", "");
    ASSERT_TRUE(fsutil::CreateDir(tmp / "D"));
    const struct {
        int field;
        std::string text;
        // For each case, the text is typed into field `field`. The expected result is either
        // acceptance or exactly one message.
        const char* message;  // nullptr: accepted
    } cases[] = {
        // Characters GBK cannot hold, in every text the project file stores.
        {1017, "站😀1", gbk}, {1017, "Straße", gbk}, {1026, "MP😀", gbk}, {1027, "pässwort", gbk},
        {1029, "139😀", gbk}, {1025, "0 0 ñ", gbk}, {1017, "北京站·1", nullptr}, {1026, "MP€", nullptr},
        // Group separators and words are no decimal numbers.
        {1018, "1,000", number}, {1014, "1,000.5", number}, {1028, "2,5", number},
        {1015, "1 000", number}, {1016, "0x10", number},
        // The ID is part of paths: no "%", "*" or "?", no name longer than a file name
        // allows, no existing file in its place, no ID of another station.
        {1017, "A%B", percent}, {1017, "A*B", wildcard}, {1017, "A?", wildcard}, {1017, id300, longId}, {1017, id248, longId},
        {1017, id247, nullptr}, {1017, chinese83, longId}, {1017, chinese82, nullptr},
        {1017, "F", file}, {1017, "D", nullptr}, {1017, "TAKEN", taken}, {1017, "taken", nullptr},
        // Login fields: one token of at most 63 bytes.
        {1026, at63, nullptr}, {1026, at64, mount}, {1026, "MP 1", mount}, {1026, "MP\t1", mount},
        {1026, cn31 + "m", nullptr}, {1026, cn31 + "挂", mount},
        {1027, at63, nullptr}, {1027, at64, pass}, {1027, "p w", pass}, {1027, "p@s!#;:'\"", nullptr},
        {1029, "+86 138 0000", nullptr},
        {1018, "2x", number},     {1018, "", number},         {1018, "inf", number},
        {1018, "nan", number},    {1019, "3.5", integer},     {1020, "ten", integer},
        {1016, "1e", number},     {1028, "0.5", save},        {1028, "0.99", save},
        {1028, "-3", save},       {1028, " 1 ", nullptr},     {1017, "A,B", storable},
        {1017, "A\nB", storable}, {1026, "MP,1", storable},   {1027, "p\rw", storable},
        {1029, "139,0", storable}, {1025, "1,2 3", storable}, {1017, "a/b", id},
        {1017, "..", id},         {1017, "../up", id},        {1017, "a..b", nullptr},
        {1018, " 1e1 ", nullptr},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh dialog, so one refusal leaves nothing behind for the next. The
        // other IDs are "A" and "TAKEN"; "taken" is accepted, so the comparison is case-sensitive.
        CDlgStationOption dlg;
        dlg.m_bReference = true;
        dlg.m_strProjectFolder = tmp.path() + "/";
        dlg.m_strOtherIds = {"A", "TAKEN"};
        Seam seam;
        seam.answer = [&](const seam::Request& r) {
            if (r.kind == seam::Kind::Modal) {
                // Only the field under test is typed into; every other field keeps its default,
                // and the defaults on their own are accepted, as the first test shows.
                Edit(&dlg, c.field)->setText(QString::fromStdString(c.text));
                dlg.m_btnOk->setEnabled(true);
                dlg.m_btnOk->click();
            }
            return seam::Reply{};
        };
        // When OK is refused, the answer does not close the dialog, so the result is Rejected.
        const int result = dlg.DoModal();
        // The trace labels only failures reported after it in this iteration. Expectations inside
        // the seam answer run before it and are not labelled.
        SCOPED_TRACE(std::to_string(c.field) + " " + c.text);
        if (!c.message) {
            EXPECT_EQ(result, QDialog::Accepted);
            EXPECT_TRUE(seam.Messages().empty());
            continue;
        }
        EXPECT_EQ(result, QDialog::Rejected);  // still open
        QString message = QString::fromUtf8(c.message);
        // QString::arg fills the lowest-numbered placeholder, so the field's label goes into %1
        // and the byte count into %2. labels.at throws if a %1 message is expected for a field
        // that is not in the map.
        if (message.contains("%1")) message = message.arg(QString::fromUtf8(labels.at(c.field)));
        if (message.contains("%2")) message = message.arg(c.text.size());
        EXPECT_EQ(seam.Messages(), std::vector<QString>{message});
        EXPECT_EQ(Edit(&dlg, c.field)->text(), QString::fromStdString(c.text));  // as typed
        // After a refusal, the text stays as typed and focus moves to the refused field.
        EXPECT_EQ(dlg.focusWidget(), Edit(&dlg, c.field));
        // A refused field of the lower groups is brought into view.
        if (c.field >= 1025) {
            EXPECT_TRUE(Edit(&dlg, c.field)->isVisibleTo(&dlg));
        }
    }
}

TEST(StationDialog, PhaseOffsetFieldShowsItsWholeText) {
    // Offsets as the antenna lists hold them, the longest with signs on every number.
    const char* const offsets[] = {"0.0910 0.0000 0.0000", "0.1 0.2 0.3", "-0.0910 -0.0000 -0.0000"};
    for (const char* offset : offsets) {
        CDlgStationOption dlg;
        dlg.m_bReference = true;
        dlg.m_bEdit = true;
        dlg.m_strPhaseOffset = offset;
        Seam seam;
        seam.answer = [&](const seam::Request& r) {
            if (r.kind != seam::Kind::Modal) return seam::Reply{};
            // The dialog is expanded first so field 1025 is visible and laid out at its real width
            // before it is measured.
            dlg.m_btnMore->click();
            QLineEdit* field = Edit(&dlg, 1025);
            EXPECT_EQ(field->text(), offset);
            // The text's width fits the field's room for text, whichever end the caret is at.
            QStyleOptionFrame option;
            // Builds the content rectangle the way the style computes it for a line edit: the
            // frame is taken off, then the text margins.
            option.initFrom(field);
            option.rect = field->rect();
            option.lineWidth = field->hasFrame() ? field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, field) : 0;
            const QRect contents = field->style()->subElementRect(QStyle::SE_LineEditContents, &option, field)
                                       .marginsRemoved(field->textMargins());
            const int room = contents.width() - 2 * 2;  // the line edit's own margin on each side
            EXPECT_LE(field->fontMetrics().horizontalAdvance(field->text()), room)
                << offset << " in a field of " << field->width() << " pixels, room " << room << ", "
                << field->font().family().toStdString();
            // reject closes the dialog, so DoModal returns; its result does not matter in this
            // test.
            r.dialog->reject();
            return seam::Reply{};
        };
        dlg.DoModal();
    }
}

// ---------------------------------------------------------------- the commands

TEST(StationCommands, AddReferenceAndMonitoringStations) {
    TempDir tmp;
    const std::string folder = tmp.path() + "/demo/";
    CVeltmoorDlg dlg;
    OpenDemo(dlg, folder);
    // An open project with no stations allows adding a reference station but not a monitoring
    // station.
    EXPECT_TRUE(dlg.IsMenuItemEnabled(ID_ADD_REF));
    EXPECT_FALSE(dlg.IsMenuItemEnabled(ID_ADD_ROV));
    Seam seam;

    // Cancel: nothing changes and nothing is refreshed.
    dlg.setWindowTitle("marker");
    dlg.RunCommand(ID_ADD_REF);
    // With no answer set, the dialog is cancelled. Exactly one dialog was shown, and the unchanged
    // "marker" title shows there was no refresh.
    EXPECT_EQ(seam.Dialogs(), 1);
    EXPECT_EQ(dlg.windowTitle(), "marker");
    EXPECT_TRUE(Ids(dlg).empty());

    // A monitoring station needs a reference station first.
    dlg.OnAddRovStation();
    EXPECT_EQ(seam.Messages(), std::vector<QString>{"还没有设置参考站!"});
    EXPECT_EQ(seam.Dialogs(), 1);
    EXPECT_EQ(dlg.windowTitle(), "marker");

    // The password a new station is given comes from the settings.
    {
        std::lock_guard<std::mutex> g(dlg.m_core.m_lock);
        // Set under the lock; the add command reads it when it fills in the new dialog's password
        // field.
        dlg.m_core.m_settings.strStationPassword = "fromSettings";
    }
    seam.answer = FillAndOk([](CDlgStationOption& d) {
        EXPECT_EQ(d.windowTitle(), "新建参考站");
        EXPECT_EQ(Edit(&d, 1027)->text(), "fromSettings");
        Edit(&d, 1017)->setText("A");
        Edit(&d, 1025)->setText("0.1 0.2 0.3");
        Edit(&d, 1014)->setText("12.5");
    });
    dlg.RunCommand(ID_ADD_REF);
    seam.answer = FillAndOk([](CDlgStationOption& d) { Edit(&d, 1017)->setText("B"); });
    dlg.RunCommand(ID_ADD_REF);
    // After the two adds, the refresh has put the project title back and enabled the edit, delete
    // and add-monitoring commands.
    EXPECT_EQ(dlg.windowTitle(), kTitle);
    for (int id : {ID_EDIT_REF, ID_DELETE_REF, ID_ADD_ROV, ID_EDIT_ROV, ID_DELETE_ROV})
        EXPECT_TRUE(dlg.IsMenuItemEnabled(id)) << id;
    Locked(dlg, [&](const ProjectInfo& p) {
        ASSERT_EQ(p.vecRefStations.size(), 2u);
        EXPECT_EQ(p.iRefStationCount, 2);
        const RefStation& a = p.vecRefStations[0];
        EXPECT_EQ(a.strId, "A");
        EXPECT_EQ(a.strDataDir, folder + "A/");
        // A new reference station starts with iNoDataTicks 3 and iReportState 9999. That is why it
        // shows as offline once it is in the list.
        EXPECT_EQ(a.iNoDataTicks, 3);
        EXPECT_EQ(a.iReportState, 9999);
        // The three numbers of the offset text fill dAntennaDelta, so "0.1 0.2 0.3" gives 0.2 at
        // index 1.
        EXPECT_DOUBLE_EQ(a.dAntennaDelta[1], 0.2);
        EXPECT_EQ(a.dXyz[0], 12.5);
        // The mountpoint, save interval and receiver are the dialog defaults, since the fill left
        // them untouched.
        EXPECT_EQ(a.strMountpoint, "66002062");
        EXPECT_EQ(a.dSaveInterval, 2.0);
        EXPECT_EQ(a.strReceiver, "Bynav");
    });
    // Adding a station does not create its folder.
    EXPECT_FALSE(fsutil::FileExists(folder + "A"));  // the service start makes it

    // Monitoring station under the second reference station; cancelling still refreshes.
    seam.answer = FillAndOk([](CDlgStationOption& d) {
        EXPECT_EQ(d.windowTitle(), "新建监测站");
        ASSERT_EQ(d.m_comboRefStation->count(), 2);
        Choose(d.m_comboRefStation, 1);
        Edit(&d, 1017)->setText("B1");
        // An offset with two numbers does not fill dAntennaDelta, so the new station's first delta
        // stays 0.0.
        Edit(&d, 1025)->setText("1 2");
    });
    dlg.RunCommand(ID_ADD_ROV);
    seam.answer = nullptr;
    dlg.setWindowTitle("marker");
    // This time the dialog is cancelled, yet the title comes back: adding a monitoring station
    // refreshes even on Cancel, unlike adding a reference station above.
    dlg.RunCommand(ID_ADD_ROV);
    EXPECT_EQ(dlg.windowTitle(), kTitle);
    EXPECT_EQ(Ids(dlg), (std::vector<std::string>{"A()", "B(B1 )"}));
    Locked(dlg, [&](const ProjectInfo& p) {
        const RovStation& b1 = p.vecRefStations[1].vecRovers[0];
        EXPECT_EQ(p.vecRefStations[1].iRoverCount, 1);
        EXPECT_EQ(b1.iNoDataTicks, 1);
        EXPECT_EQ(b1.strDataDir, folder + "B1/");
        EXPECT_EQ(b1.dAntennaDelta[0], 0.0);
    });
    // With OFF0 at 3 the new reference station shows offline, the monitoring station online.
    EXPECT_EQ(Cell(dlg.m_pageRef->m_listRef, 0, 3), "离线");
    EXPECT_EQ(Cell(dlg.m_pageRef->m_listRef, 0, 6), "12.500");
    EXPECT_EQ(Cell(dlg.m_pageBaseline->m_listBaseline, 0, 4), "在线 ");
    EXPECT_EQ(Cell(dlg.m_pageBaseline->m_listBaseline, 0, 8), folder + "B1/");

    // With twelve reference stations the chooser offers the first ten.
    Locked(dlg, [](ProjectInfo& p) {
        // This gives A, B and R2 to R11, twelve in all. Chooser index 9 is R9, which is also
        // vecRefStations[9], so the new rover lands under it.
        for (int i = 2; i < 12; ++i) p.vecRefStations.push_back(Ref("R" + std::to_string(i)));
    });
    dlg.m_core.RefreshStatus();
    seam.answer = FillAndOk([](CDlgStationOption& d) {
        ASSERT_EQ(d.m_comboRefStation->count(), 10);
        EXPECT_EQ(d.m_comboRefStation->itemText(9), "R9");
        Choose(d.m_comboRefStation, 9);
        Edit(&d, 1017)->setText("R9a");
    });
    dlg.RunCommand(ID_ADD_ROV);
    EXPECT_EQ(Ids(dlg)[9], "R9(R9a )");
}

TEST(StationCommands, DeleteStationsAsksFirstAndRemovesTheFirstMatch) {
    TempDir tmp;
    CVeltmoorDlg dlg;
    // Two reference stations share the ID "A": the first has three rovers, the second has X1.
    OpenDemo(dlg, tmp.path() + "/", {Ref("A", {"A1", "A2", "A3"}), Ref("B"), Ref("A", {"X1"})});
    QTableWidget* refs = dlg.m_pageRef->m_listRef;
    QTableWidget* baselines = dlg.m_pageBaseline->m_listBaseline;
    Seam seam;

    // No row selected: nothing at all.
    dlg.setWindowTitle("marker");
    dlg.RunCommand(ID_DELETE_REF);
    dlg.RunCommand(ID_DELETE_ROV);
    // With no row selected, neither delete command sends any request to the seam.
    EXPECT_TRUE(seam.seen.empty());

    // Rows 3 and 1 selected: the lower one counts; Cancel keeps everything.
    SelectRow(refs, 2);
    SelectRow(refs, 0);
    seam.answer = [](const seam::Request&) { return Answer(QMessageBox::Cancel); };
    dlg.RunCommand(ID_DELETE_REF);
    // Both selected rows read "A", and the question counts 3 monitoring stations, which belong to
    // the first "A".
    EXPECT_EQ(seam.Messages(), std::vector<QString>{"确认要删除参考站:A及3个监测站?"});
    EXPECT_EQ(dlg.windowTitle(), "marker");
    EXPECT_EQ(Ids(dlg).size(), 3u);

    // A baseline: its question, then the second of three goes.
    SelectRow(baselines, 1);
    seam.answer = [](const seam::Request&) { return Answer(QMessageBox::Ok); };
    dlg.RunCommand(ID_DELETE_ROV);
    // Row 1 of the baseline list is A-A2. Once confirmed, A2 is removed and the first A's rover
    // count drops to 2.
    EXPECT_EQ(seam.Messages().back(), "确定要删除基线：A-A2?");
    EXPECT_EQ(Ids(dlg), (std::vector<std::string>{"A(A1 A3 )", "B()", "A(X1 )"}));
    EXPECT_EQ(Locked(dlg, [](const ProjectInfo& p) { return p.vecRefStations[0].iRoverCount; }), 2);
    EXPECT_EQ(dlg.windowTitle(), kTitle);

    // X1 lies under the second "A": the search stops at the first, nothing goes.
    ASSERT_EQ(Cell(baselines, 2, 3), "X1");
    SelectRow(baselines, 2);
    // Deletion looks the reference ID up and stops at the first "A", which has no X1, so the
    // second A keeps X1.
    dlg.RunCommand(ID_DELETE_ROV);
    EXPECT_EQ(Ids(dlg).back(), "A(X1 )");
    // A row without a reference ID is asked about and only refreshes.
    baselines->item(0, 2)->setText("");
    SelectRow(baselines, 0);
    dlg.setWindowTitle("marker");
    // With the reference cell blank, the question shows "-A1", then the command only refreshes;
    // the first A keeps A1.
    dlg.RunCommand(ID_DELETE_ROV);
    EXPECT_EQ(seam.Messages().back(), "确定要删除基线：-A1?");
    EXPECT_EQ(dlg.windowTitle(), kTitle);
    EXPECT_EQ(Ids(dlg).front(), "A(A1 A3 )");

    // The reference station: the first "A" goes with its baselines.
    SelectRow(refs, 2);
    // After the refresh, row 2 is the second "A", but the first "A" is deleted. The question
    // counts its 2 remaining rovers, and X1's row is the only baseline left.
    dlg.RunCommand(ID_DELETE_REF);
    EXPECT_EQ(seam.Messages().back(), "确认要删除参考站:A及2个监测站?");
    EXPECT_EQ(Ids(dlg), (std::vector<std::string>{"B()", "A(X1 )"}));
    EXPECT_EQ(Locked(dlg, [](const ProjectInfo& p) { return p.iRefStationCount; }), 2);
    ASSERT_EQ(baselines->rowCount(), 1);
    EXPECT_EQ(Cell(baselines, 0, 3), "X1");

    // A row the project no longer has.
    refs->item(0, 2)->setText("Z");
    SelectRow(refs, 0);
    dlg.setWindowTitle("marker");
    const size_t asked = seam.Messages().size();
    // A reference ID the project lacks produces one message and no refresh.
    dlg.RunCommand(ID_DELETE_REF);
    ASSERT_EQ(seam.Messages().size(), asked + 1);
    EXPECT_EQ(seam.Messages().back(), "没有找到对应的参考站");
    EXPECT_EQ(dlg.windowTitle(), "marker");
    EXPECT_EQ(Ids(dlg).size(), 2u);
}

// IDs a project file may bring that look like placeholders: the question shows the ID as
// it is and the count after it.
TEST(StationCommands, DeleteQuestionShowsAnIdHoldingPlaceholdersAsItIs) {
    TempDir tmp;
    CVeltmoorDlg dlg;
    OpenDemo(dlg, tmp.path() + "/", {Ref("A%1", {"A1", "A2", "A3"}), Ref("B%2%1%s", {"B1"}), Ref("%%1")});
    Seam seam;
    seam.answer = [](const seam::Request&) { return Answer(QMessageBox::Cancel); };
    // SelectRow adds to the selection, so each row is cleared first to make each question name
    // exactly one station.
    for (int row = 0; row < 3; ++row) {
        dlg.m_pageRef->m_listRef->clearSelection();
        SelectRow(dlg.m_pageRef->m_listRef, row);
        dlg.RunCommand(ID_DELETE_REF);
    }
    // The IDs appear literally, with the counts 3, 1 and 0 after them. Any "%" sequences in an ID
    // are not filled as placeholders.
    EXPECT_EQ(seam.Messages(), (std::vector<QString>{"确认要删除参考站:A%1及3个监测站?",
                                                     "确认要删除参考站:B%2%1%s及1个监测站?",
                                                     "确认要删除参考站:%%1及0个监测站?"}));
    EXPECT_EQ(Ids(dlg).size(), 3u);
}

TEST(StationCommands, EditReferenceStationWritesBackAndFollowsTheId) {
    TempDir tmp;
    const std::string folder = tmp.path() + "/demo/";
    CVeltmoorDlg dlg;
    OpenDemo(dlg, folder, {Ref("A", {"A1"}), Ref("B")});
    Locked(dlg, [](ProjectInfo& p) {
        RefStation& a = p.vecRefStations[0];
        a.strDataDir = "/old/place/A/";
        a.dXyz[2] = 4321.5;
        a.strPhaseOffset = "0.1 0.2 0.3";
        a.dAntennaDelta[0] = 0.1;
        // These run-time values (satellite count, data size, ticks) and the stored ones are set so
        // the edit can be checked for what it keeps and what it resets.
        a.iSatCount[0] = 8;
        a.dDataKB = 3.5;
        a.iNoDataTicks = 0;
        a.iComPort = 7;
        a.iReceiverIndex = 2;
        a.iFormat = 4;
        a.bGalileo = true;
        p.vecRefStations[1].strDataDir = "/old/place/B/";
    });
    dlg.m_core.RefreshStatus();
    QTableWidget* refs = dlg.m_pageRef->m_listRef;
    Seam seam;

    SelectRow(refs, 0);
    dlg.setWindowTitle("marker");
    // No answer is set, so the dialog is cancelled: no change and no refresh.
    dlg.RunCommand(ID_EDIT_REF);  // Cancel
    EXPECT_EQ(seam.Dialogs(), 1);
    EXPECT_EQ(dlg.windowTitle(), "marker");

    SelectRow(refs, 0);
    seam.answer = FillAndOk([](CDlgStationOption& d) {
        EXPECT_EQ(Edit(&d, 1017)->text(), "A");
        EXPECT_EQ(Edit(&d, 1016)->text(), "4321.5");
        EXPECT_EQ(Edit(&d, 1019)->text(), "7");
        EXPECT_EQ(Edit(&d, 1025)->text(), "0.1 0.2 0.3");
        EXPECT_EQ(Combo(&d, 1022)->currentIndex(), 2);
        EXPECT_EQ(Combo(&d, 1023)->currentIndex(), 4);
        EXPECT_TRUE(Check(&d, 1012)->isChecked());
        Edit(&d, 1017)->setText("C");
        // A new ID, and an offset of only two numbers.
        Edit(&d, 1025)->setText("5 6");
    });
    dlg.RunCommand(ID_EDIT_REF);
    EXPECT_EQ(dlg.windowTitle(), kTitle);
    Locked(dlg, [&](const ProjectInfo& p) {
        const RefStation& c = p.vecRefStations[0];
        EXPECT_EQ(c.strId, "C");
        // The data folder is rebuilt as project folder + new ID, ignoring the old path. The
        // rover's folder is rebuilt too, while the unedited B keeps its old path.
        EXPECT_EQ(c.strDataDir, folder + "C/");
        EXPECT_EQ(c.dXyz[2], 4321.5);
        EXPECT_EQ(c.strPhaseOffset, "5 6");
        // The two-number offset text is stored as typed, but the delta keeps 0.1 from before.
        EXPECT_DOUBLE_EQ(c.dAntennaDelta[0], 0.1);  // two pieces: kept
        // Satellite count and data size are reset to zero on edit.
        EXPECT_EQ(c.iSatCount[0], 0);
        EXPECT_EQ(c.dDataKB, 0.0);
        EXPECT_EQ(c.iNoDataTicks, 0);
        // The receiver and format texts follow the stored indexes 2 and 4, and the Galileo flag is
        // kept.
        EXPECT_EQ(c.strFormat, "u-blox");
        EXPECT_EQ(c.strReceiver, "South");
        EXPECT_TRUE(c.bGalileo);
        EXPECT_EQ(c.vecRovers[0].strDataDir, folder + "A1/");
        EXPECT_EQ(p.vecRefStations[1].strDataDir, "/old/place/B/");  // not edited
    });
    EXPECT_FALSE(fsutil::FileExists(folder + "C"));
    // After the refresh, the rover's baseline row shows C as its reference station.
    EXPECT_EQ(Cell(dlg.m_pageBaseline->m_listBaseline, 0, 2), "C");

    // A list out of step with the project.
    refs->item(1, 2)->setText("Z");
    SelectRow(refs, 1);
    dlg.setWindowTitle("marker");
    dlg.RunCommand(ID_EDIT_REF);
    // With the cell changed to Z, there is one message and no dialog (the count stays at 2), and
    // no refresh.
    EXPECT_EQ(seam.Messages(), std::vector<QString>{"没有找到对应的参考站"});
    EXPECT_EQ(seam.Dialogs(), 2);
    EXPECT_EQ(dlg.windowTitle(), "marker");
}

TEST(StationCommands, EditMonitoringStationInPlaceOrMovesIt) {
    TempDir tmp;
    const std::string folder = tmp.path() + "/";
    std::vector<RefStation> refs = {Ref("R", {"M1", "M2", "M3"}), Ref("N", {"N1"}), Ref("R", {"H"})};
    for (int i = 3; i < 10; ++i) refs.push_back(Ref("F" + std::to_string(i)));
    // The references are R, N, the second R holding H, F3 to F9 and L, eleven in all. L is at
    // index 10, beyond the chooser's ten entries.
    refs.push_back(Ref("L", {"L1"}));  // the eleventh: beyond the chooser
    CVeltmoorDlg dlg;
    OpenDemo(dlg, folder, refs);
    Locked(dlg, [](ProjectInfo& p) {
        for (RovStation& rov : p.vecRefStations[0].vecRovers) {
            // Run-time state is zeroed first, so "kept" can be told apart from the values a new
            // station starts with.
            rov.iNoDataTicks = 0;
            rov.iReportState = 0;
        }
    });
    dlg.m_core.RefreshStatus();
    QTableWidget* baselines = dlg.m_pageBaseline->m_listBaseline;
    // Returns -1 when no row holds that rover. SelectRow(-1) would then select nothing.
    auto rowOf = [&](const std::string& rov) {
        for (int r = 0; r < baselines->rowCount(); ++r)
            if (Cell(baselines, r, 3) == rov) return r;
        return -1;
    };
    Seam seam;

    // Own reference station chosen: changed in place, run-time state kept.
    SelectRow(baselines, rowOf("M2"));
    seam.answer = FillAndOk([](CDlgStationOption& d) {
        EXPECT_EQ(d.m_comboRefStation->count(), 10);
        // Index 0 is the rover's own reference R, so accepting with it edits M2 in place and keeps
        // its run-time state.
        EXPECT_EQ(d.m_comboRefStation->currentIndex(), 0);
        EXPECT_FALSE(Edit(&d, 1014)->isVisibleTo(&d));
        Edit(&d, 1026)->setText("MPNEW");
    });
    dlg.RunCommand(ID_EDIT_ROV);
    Locked(dlg, [&](const ProjectInfo& p) {
        const RovStation& m2 = p.vecRefStations[0].vecRovers[1];
        EXPECT_EQ(m2.strId, "M2");
        EXPECT_EQ(m2.strMountpoint, "MPNEW");
        EXPECT_EQ(m2.iNoDataTicks, 0);
        EXPECT_EQ(m2.iReportState, 0);
    });

    // The first of three moves to N, at N's end, with its run-time state.
    SelectRow(baselines, rowOf("M1"));
    seam.answer = FillAndOk([](CDlgStationOption& d) {
        // Choosing N moves M1 to the end of N's rover list, keeping its run-time state. Both
        // stations' rover counts are updated to 2.
        Choose(d.m_comboRefStation, 1);
        Edit(&d, 1025)->setText("1 2 3");
    });
    dlg.RunCommand(ID_EDIT_ROV);
    EXPECT_EQ(Ids(dlg)[0], "R(M2 M3 )");
    EXPECT_EQ(Ids(dlg)[1], "N(N1 M1 )");
    Locked(dlg, [&](const ProjectInfo& p) {
        EXPECT_EQ(p.vecRefStations[0].iRoverCount, 2);
        EXPECT_EQ(p.vecRefStations[1].iRoverCount, 2);
        const RovStation& m1 = p.vecRefStations[1].vecRovers[1];
        EXPECT_EQ(m1.iNoDataTicks, 0);
        EXPECT_EQ(m1.iReportState, 0);
        // The offset "1 2 3" has three numbers, so the delta is filled and index 2 reads 3.0.
        EXPECT_DOUBLE_EQ(m1.dAntennaDelta[2], 3.0);
        EXPECT_EQ(m1.strDataDir, folder + "M1/");
    });
    const int moved = rowOf("M1");
    EXPECT_EQ(Cell(baselines, moved, 2), "N");
    EXPECT_NE(Cell(baselines, moved, 4), "离线");

    // Under the eleventh reference station: no station chosen, it stays where it is.
    SelectRow(baselines, rowOf("L1"));
    seam.answer = FillAndOk([](CDlgStationOption& d) {
        // L lies beyond the chooser, so nothing is selected. Accepting keeps the rover under L and
        // applies the new ID there, and all 11 references remain.
        EXPECT_EQ(d.m_comboRefStation->currentIndex(), -1);
        Edit(&d, 1017)->setText("L2");
    });
    dlg.RunCommand(ID_EDIT_ROV);
    EXPECT_EQ(Ids(dlg).back(), "L(L2 )");
    EXPECT_EQ(Ids(dlg).size(), 11u);

    // Hidden behind the first "R", or a row without reference ID: no dialog.
    const int dialogs = seam.Dialogs();
    SelectRow(baselines, rowOf("H"));
    seam.answer = [](const seam::Request&) { return Answer(QMessageBox::Ok); };
    // H's reference ID leads to the first R, which has no H, so the command shows the not-found
    // message and opens no dialog.
    dlg.RunCommand(ID_EDIT_ROV);
    EXPECT_EQ(seam.Messages(), std::vector<QString>{"没有找到对应的流动站"});
    baselines->item(0, 2)->setText("");
    SelectRow(baselines, 0);
    dlg.setWindowTitle("marker");
    // With a blank reference cell, the command only refreshes, with no dialog and no change.
    dlg.RunCommand(ID_EDIT_ROV);
    EXPECT_EQ(dlg.windowTitle(), kTitle);
    EXPECT_EQ(seam.Dialogs(), dialogs);
    EXPECT_EQ(Ids(dlg)[2], "R(H )");

    // Cancel refreshes and changes nothing.
    SelectRow(baselines, rowOf("M3"));
    seam.answer = nullptr;
    dlg.setWindowTitle("marker");
    // Cancelling an edit of a monitoring station still refreshes the title.
    dlg.RunCommand(ID_EDIT_ROV);
    EXPECT_EQ(dlg.windowTitle(), kTitle);
    EXPECT_EQ(Ids(dlg)[0], "R(M2 M3 )");
}

// ---------------------------------------------------------------- with a running service

namespace {
// Reads what is waiting; true when the peer has closed the connection.
bool PeerClosed(int fd) {
    char buf[256];
    for (;;) {
        // Reads without blocking until nothing is waiting. A read of 0 means the peer shut down. A
        // negative return, whether EAGAIN or another error, counts as still open.
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return false;
    }
}
}  // namespace

TEST(StationCommands, LoggedInStationsKeepTheirConnectionsThroughEditsAndDeletes) {
    TempDir tmp;
    CVeltmoorDlg dlg;
    OpenDemo(dlg, tmp.path() + "/", {Ref("A", {"A1"}), Ref("B")});
    // A free port is chosen so the service can listen without clashing with other tests.
    Locked(dlg, [](ProjectInfo& p) { p.iPort = testsupport::FreePort(); });
    Seam seam;
    seam.answer = [](const seam::Request&) { return Answer(QMessageBox::Ok); };
    // This starts the service; the same command stops it again at the end.
    dlg.RunCommand(ID_START_SERVICE);
    const int port = dlg.m_core.m_server.port();
    ASSERT_GT(port, 0);

    const int a = testsupport::ConnectRaw(port), a1 = testsupport::ConnectRaw(port);
    ASSERT_GE(a, 0);
    ASSERT_GE(a1, 0);
    // Both connections log in as sources with the password and mountpoint that Ref gave A and A1.
    for (auto [fd, login] : {std::pair{a, "SOURCE pwA MPA\r\nSource-Agent: NTRIP test\r\n\r\n"},
                              {a1, "SOURCE pwA1 MPA1\r\nSource-Agent: NTRIP test\r\n\r\n"}})
        ASSERT_EQ(send(fd, login, std::strlen(login), 0), static_cast<ssize_t>(std::strlen(login)));
    auto bound = [&](int rov) {
        return Locked(dlg, [rov](const ProjectInfo& p) {
            const RefStation& r = p.vecRefStations[0];
            // With rov below 0, checks whether reference A has a channel; otherwise checks A's
            // first rover. Both are read under the lock.
            if (rov < 0) return r.channel != nullptr;
            return !r.vecRovers.empty() && r.vecRovers[0].channel != nullptr;
        });
    };
    // Waits up to 5 seconds for the service to bind both logins to their stations.
    ASSERT_TRUE(uitest::WaitUi([&] { return bound(-1) && bound(0); }, 5000));

    // Edited in place or moved, the monitoring station stays bound.
    QTableWidget* baselines = dlg.m_pageBaseline->m_listBaseline;
    SelectRow(baselines, 0);
    seam.answer = FillAndOk([](CDlgStationOption& d) { Edit(&d, 1029)->setText("138"); });
    dlg.RunCommand(ID_EDIT_ROV);
    // Editing only the phone keeps the station in place and keeps its channel.
    EXPECT_TRUE(bound(0));
    SelectRow(baselines, 0);
    seam.answer = FillAndOk([](CDlgStationOption& d) { Choose(d.m_comboRefStation, 1); });
    dlg.RunCommand(ID_EDIT_ROV);
    // The move to B takes the channel along: A no longer has the rover, and B's first rover is
    // bound.
    EXPECT_FALSE(bound(0));  // no longer under A
    EXPECT_NE(Locked(dlg, [](const ProjectInfo& p) { return p.vecRefStations[1].vecRovers[0].channel; }),
              nullptr);

    // Deleting A leaves its receiver's connection open.
    SelectRow(dlg.m_pageRef->m_listRef, 0);
    seam.answer = [](const seam::Request&) { return Answer(QMessageBox::Ok); };
    dlg.RunCommand(ID_DELETE_REF);
    EXPECT_EQ(Ids(dlg), std::vector<std::string>{"B(A1 )"});
    // Gives the service 200 ms to close sockets before checking that neither connection was
    // closed.
    usleep(200 * 1000);
    EXPECT_FALSE(PeerClosed(a));
    EXPECT_FALSE(PeerClosed(a1));
    EXPECT_EQ(dlg.m_core.m_server.connectionNum(), 2u);

    dlg.RunCommand(ID_START_SERVICE);  // stop
    close(a);
    close(a1);
}

// Defined before the last two tests; gtest registers tests during static initialisation, so those
// tests run as well.
int main(int argc, char** argv) { return uitest::RunUiTests(argc, argv); }

TEST(StationCommands, IdsOfOtherStationsAndTheStationLimitAreRefusedWhereTyped) {
    TempDir tmp;
    const std::string folder = tmp.path() + "/demo/";
    // The folder must exist, because this test starts the service and the station folders go
    // inside it.
    ASSERT_TRUE(fsutil::CreateDir(folder));  // it holds the project file
    CVeltmoorDlg dlg;
    // A project file may already hold two stations named "A": it opens, and each keeps
    // its ID through an edit.
    OpenDemo(dlg, folder, {Ref("A", {"A1"}), Ref("A"), Ref("B")});
    QTableWidget* refs = dlg.m_pageRef->m_listRef;
    QTableWidget* baselines = dlg.m_pageBaseline->m_listBaseline;
    Seam seam;
    const QString taken = QStringLiteral("测站ID已被其他测站使用");

    // Typed ID -> the dialog's answer, for each command (new and edit, both kinds).
    auto tryId = [&](int command, const std::string& id, QTableWidget* list = nullptr) {
        // Selects the first row when a list is given, so the edit commands act on row 0. Clearing
        // seen makes Messages cover only this call.
        if (list) SelectRow(list, 0);
        seam.seen.clear();
        bool accepted = false;
        seam.answer = [&](const seam::Request& r) {
            if (r.kind == seam::Kind::Modal) {
                auto* d = qobject_cast<CDlgStationOption*>(r.dialog);
                Edit(d, 1017)->setText(QString::fromStdString(id));
                d->m_btnOk->setEnabled(true);
                d->m_btnOk->click();
                // After a refused OK the dialog is still open, so it is rejected here to let the
                // command return. Every other request gets OK.
                accepted = d->result() == QDialog::Accepted;
                if (!accepted) d->reject();
            }
            return Button(QMessageBox::Ok);
        };
        dlg.RunCommand(command);
        return accepted;
    };
    EXPECT_FALSE(tryId(ID_ADD_REF, "B"));
    EXPECT_EQ(seam.Messages(), std::vector<QString>{taken});
    // A monitoring station's ID is refused for a new reference station too, so IDs are unique
    // across both kinds.
    EXPECT_FALSE(tryId(ID_ADD_REF, "A1"));  // a monitoring station's ID too
    EXPECT_FALSE(tryId(ID_ADD_ROV, "A"));
    EXPECT_FALSE(tryId(ID_EDIT_REF, "B", refs));
    EXPECT_FALSE(tryId(ID_EDIT_ROV, "B", baselines));
    // Only the last call's messages remain: one refusal, with nothing changed.
    EXPECT_EQ(seam.Messages(), std::vector<QString>{taken});
    EXPECT_EQ(Ids(dlg), (std::vector<std::string>{"A(A1 )", "A()", "B()"}));
    // Editing row 0 with "A" is accepted although row 1 is also "A". The station's own ID is left
    // out of the check.
    EXPECT_TRUE(tryId(ID_EDIT_REF, "A", refs));    // kept, though another "A" exists
    EXPECT_TRUE(tryId(ID_EDIT_ROV, "A1", baselines));  // its own ID
    EXPECT_TRUE(tryId(ID_ADD_ROV, "C1"));
    EXPECT_TRUE(seam.Messages().empty());
    EXPECT_EQ(Ids(dlg), (std::vector<std::string>{"A(A1 C1 )", "A()", "B()"}));

    // The service serves at most 15 stations: the add that would pass that is refused
    // before the dialog opens.
    Locked(dlg, [](ProjectInfo& p) {
        for (int i = 0; i < 9; ++i) p.vecRefStations.push_back(Ref("R" + std::to_string(i)));
    });
    // 3 references and 2 rovers (A1 and C1) plus the 9 added make 14. Adding "last" makes 15, the
    // limit.
    dlg.m_core.RefreshStatus();  // 14 stations
    EXPECT_TRUE(tryId(ID_ADD_ROV, "last"));
    for (int command : {ID_ADD_REF, ID_ADD_ROV}) {
        seam.seen.clear();
        seam.answer = nullptr;
        // At 15 stations, both adds stop before any dialog, showing the limit message with the
        // count 15.
        dlg.RunCommand(command);
        EXPECT_EQ(seam.Dialogs(), 0);
        EXPECT_EQ(seam.Messages(),
                  std::vector<QString>{"超过测站最大数目限制：服务最多支持15个测站（参考站和监测站合计），现有15个"});
    }
    EXPECT_EQ(Locked(dlg, [](const ProjectInfo& p) { return StationCount(p); }), kMaxStations);
    // The service does not start while two stations share an ID (they would write into
    // one raw file) or a station lacks a data folder in the project folder; once they are
    // mended as the dialog makes them, it starts with all 15.
    Locked(dlg, [](ProjectInfo& p) { p.iPort = testsupport::FreePort(); });
    dlg.m_core.OnStartService();
    // The start fails because of the two "A" IDs and because R0 to R8 have no data folder.
    EXPECT_FALSE(Locked(dlg, [](const ProjectInfo& p) { return p.bServiceRunning != 0; }));
    Locked(dlg, [&](ProjectInfo& p) {
        p.vecRefStations[1].strId = "A2";
        for (RefStation& r : p.vecRefStations) {
            // StationDataDir builds each folder from the project folder and the ID. Together with
            // the renamed second station, this is what the dialog would produce.
            r.strDataDir = StationDataDir(folder, r.strId);
            for (RovStation& v : r.vecRovers) v.strDataDir = StationDataDir(folder, v.strId);
        }
    });
    dlg.m_core.OnStartService();
    EXPECT_TRUE(Locked(dlg, [](const ProjectInfo& p) { return p.bServiceRunning != 0; }));
    // The third call stops the service started above.
    dlg.m_core.OnStartService();
}

TEST(StationCommands, TextsTheDialogTakesSurviveSaveAndReopen) {
    TempDir tmp;
    const std::string folder = tmp.path() + "/北区/";
    ASSERT_TRUE(fsutil::CreateDir(folder));
    CVeltmoorDlg dlg;
    OpenDemo(dlg, folder);
    {
        std::lock_guard<std::mutex> g(dlg.m_core.m_lock);
        // Gives the project a file path so the save command can write it.
        dlg.m_core.SetProjectPathLocked(folder + "北区.vmr");
    }
    WriteAntennaList({"天线·A,0.1 0.2 0.3"});
    Seam seam;
    // The edges of what each field takes.
    const std::string longId = std::string(240, 'I') + "站";  // 243 bytes
    const std::string mount63 = std::string(61, 'M') + "北";  // 63 GBK bytes
    // Punctuation the password field accepts. It contains the only "?" in the project, inside
    // "?|".
    const std::string pass = "p@s!#;:'\"<>&*?|\\~`^$()[]{}=+-_.";
    const struct {
        int field;
        std::string text;
    } typed[] = {{1017, "北京站·1"}, {1026, mount63}, {1027, pass}, {1029, "+86 138-0000 0000"},
                 {1025, " 1.5  -2 3e1"}, {1018, " 1e1 "}, {1028, "2.5"}, {1014, "-2148744.1234"}};
    seam.answer = FillAndOk([&](CDlgStationOption& d) {
        // Antenna 0 is chosen before the fields are typed, so the typed offset replaces the one
        // the antenna supplied.
        Choose(Combo(&d, 1024), 0);
        for (const auto& t : typed) Edit(&d, t.field)->setText(QString::fromStdString(t.text));
    });
    dlg.RunCommand(ID_ADD_REF);
    seam.answer = FillAndOk([&](CDlgStationOption& d) {
        Edit(&d, 1017)->setText(QString::fromStdString(longId));
        Edit(&d, 1026)->setText(QStringLiteral("监测€"));
        // € and é have GBK codes, so both are accepted, unlike ä in "pässwort" above.
        Edit(&d, 1027)->setText(QStringLiteral("密码é"));
    });
    dlg.RunCommand(ID_ADD_ROV);
    ASSERT_TRUE(seam.Messages().empty());
    const std::vector<std::string> before = Ids(dlg);
    const ProjectInfo typedProject = Locked(dlg, [](const ProjectInfo& p) { return p; });
    dlg.RunCommand(ID_SAVE_PROJECT);
    const std::string bytes = testsupport::ReadAll(folder + "北区.vmr");
    EXPECT_NE(bytes.find(codec::Utf8ToGbk("北京站·1")), std::string::npos);
    // The first "?" in the saved bytes is the password's "?|". If saving had replaced any
    // character with "?", that "?" would come earlier.
    EXPECT_EQ(bytes.find('?'), bytes.find("?|"));  // no character was replaced on the way

    // Loading replaces the project in the core. Everything checked afterwards comes from the file.
    ASSERT_TRUE(dlg.m_core.LoadProject(folder + "北区.vmr"));
    EXPECT_EQ(Ids(dlg), before);
    const ProjectInfo read = Locked(dlg, [](const ProjectInfo& p) { return p; });
    ASSERT_EQ(read.vecRefStations.size(), 1u);
    ASSERT_EQ(read.vecRefStations[0].vecRovers.size(), 1u);
    // Every text comes back byte for byte, and so every data folder.
    auto same = [](const auto& a, const auto& b) {
        EXPECT_EQ(a.strId, b.strId);
        EXPECT_EQ(a.strMountpoint, b.strMountpoint);
        EXPECT_EQ(a.strPassword, b.strPassword);
        EXPECT_EQ(a.strPhone, b.strPhone);
        EXPECT_EQ(a.strPhaseOffset, b.strPhaseOffset);
        EXPECT_EQ(a.strAntenna, b.strAntenna);
        EXPECT_EQ(a.strDataDir, b.strDataDir);
        EXPECT_EQ(a.dSampleInterval, b.dSampleInterval);
        EXPECT_EQ(a.dSaveInterval, b.dSaveInterval);
    };
    same(read.vecRefStations[0], typedProject.vecRefStations[0]);
    same(read.vecRefStations[0].vecRovers[0], typedProject.vecRefStations[0].vecRovers[0]);
    EXPECT_EQ(read.vecRefStations[0].strId, "北京站·1");
    EXPECT_EQ(read.vecRefStations[0].strMountpoint, mount63);
    EXPECT_EQ(read.vecRefStations[0].strPassword, pass);
    EXPECT_EQ(read.vecRefStations[0].strAntenna, "天线·A");
    EXPECT_EQ(read.vecRefStations[0].strDataDir, folder + "北京站·1/");
    EXPECT_EQ(read.vecRefStations[0].dXyz[0], -2148744.1234);
    EXPECT_EQ(read.vecRefStations[0].vecRovers[0].strId, longId);
    EXPECT_EQ(read.vecRefStations[0].vecRovers[0].strPassword, "密码é");
    // The data folders the service makes from them exist afterwards.
    Locked(dlg, [](ProjectInfo& p) { p.iPort = testsupport::FreePort(); });
    // Starting the service creates the station folders, including those with Chinese and 243-byte
    // names. The second call stops it.
    dlg.m_core.OnStartService();
    EXPECT_TRUE(fsutil::IsDir(folder + "北京站·1"));
    EXPECT_TRUE(fsutil::IsDir(folder + longId));
    dlg.m_core.OnStartService();
}
