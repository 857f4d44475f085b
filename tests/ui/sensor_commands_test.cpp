// The sensor menus driven through the dialog seam: add, edit and delete for each kind,
// the sensor rows that follow, the dialog's checks and the lookup of the selected row.
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/codec.h"
#include "platform/fsutil.h"
#include "ui/dialog_seam.h"
#include "ui/dlg_sensor.h"
#include "ui/list_pages.h"
#include "ui/veltmoor_dlg.h"
#include "seam_recorder.h"
#include "ui_test_main.h"

namespace {

using Seam = uitest::SeamRecorder;
using uitest::Button;

// Finds a line edit of the dialog by object name; findChild gives null when no child has that
// name, so every caller here uses only names the sensor dialog is expected to carry.
QLineEdit* Edit(QDialog* d, const char* id) { return d->findChild<QLineEdit*>(id); }

// Texts a test types into the sensor dialog, given in aggregate order: ID, DTU ID, password,
// address, then an optional data folder; a case such as {"A", "d", "p", "0"} leaves the folder as
// the dialog proposed it.
struct Fields {
    QString id, dtu, password, address;
    // Null by default, and Fill then leaves the folder field alone, so the folder the dialog
    // derived from the ID is what gets accepted.
    const char* dataDir = nullptr;  // typed after the ID when set
};

// Fills the sensor dialog as a user would (the ID typed key by key) and presses OK.
void Fill(QDialog* d, const Fields& f) {
    // The ID field is cleared and then set to each prefix in turn, so the dialog's per-keystroke
    // folder rewrite runs as it would for a user: "S1" arrives as "S", then "S1"; an empty ID gets
    // no setText at all and stays cleared.
    Edit(d, "1067")->clear();
    for (int i = 1; i <= f.id.size(); ++i) Edit(d, "1067")->setText(f.id.left(i));
    // The DTU ID, password and address are set after the ID; none of them is touched by the ID's
    // folder rewrite.
    Edit(d, "1070")->setText(f.dtu);
    Edit(d, "1068")->setText(f.password);
    Edit(d, "1056")->setText(f.address);
    // The folder is typed only after the whole ID; typed earlier, the next ID keystroke would
    // overwrite it with the derived folder.
    if (f.dataDir) Edit(d, "1069")->setText(QString::fromUtf8(f.dataDir));
    // Presses the button named "1", used throughout as the dialog's accept; when a check fails,
    // the dialog's message box goes through the seam and the dialog does not accept.
    d->findChild<QPushButton*>("1")->click();
}

// An answer that fills the sensor dialog and presses OK; message boxes get OK.
std::function<seam::Reply(const seam::Request&)> FillWith(Fields f) {
    // Captures the fields by value, so the returned function stays valid after the caller's Fields
    // is gone; only a Modal request is filled, and every request, message boxes included, is
    // answered with Ok.
    return [f](const seam::Request& r) {
        if (r.kind == seam::Kind::Modal) Fill(r.dialog, f);
        return Button(QMessageBox::Ok);
    };
}

// Only the ID and DTU ID are set and every other field keeps its default; the DTU ID ("first",
// "second") is what tells sensors with the same ID apart in the lookup tests.
SensorInfo Sensor(const std::string& id, const std::string& dtu = "") {
    SensorInfo s;
    s.strId = id;
    s.strDtuId = dtu;
    return s;
}

// Marks a project named "demo" in "/p/demo/" open under the core lock; the add dialog builds data
// folders from that folder, e.g. "/p/demo/" + "S1" + "/" gives "/p/demo/S1/". RefreshStatus is
// called after the guard's scope ends, outside the lock.
void OpenDemo(CVeltmoorDlg& dlg) {
    {
        std::lock_guard<std::mutex> g(dlg.m_core.m_lock);
        dlg.m_core.m_bProjectOpen = true;
        dlg.m_core.m_project.strName = "demo";
        dlg.m_core.m_project.strFolder = "/p/demo/";
    }
    dlg.m_core.RefreshStatus();
}

// Copies the list chosen by the pointer to member while holding the core lock, so the assertions
// work on a snapshot rather than on the vector the window edits.
std::vector<SensorInfo> Sensors(CVeltmoorDlg& dlg, std::vector<SensorInfo> ProjectInfo::*list) {
    std::lock_guard<std::mutex> g(dlg.m_core.m_lock);
    return dlg.m_core.m_project.*list;
}

QTableWidget* SensorList(CVeltmoorDlg& dlg) { return dlg.m_pageSensor->m_listSensor; }

QString Cell(CVeltmoorDlg& dlg, int row, int col) {
    QTableWidgetItem* item = SensorList(dlg)->item(row, col);
    return item ? item->text() : QStringLiteral("<none>");
}

// Matches on column 2, the ID column; with duplicate IDs only the first matching row is returned,
// and -1 means no row shows that ID.
int RowOf(CVeltmoorDlg& dlg, const QString& id) {
    for (int r = 0; r < SensorList(dlg)->rowCount(); ++r)
        if (Cell(dlg, r, 2) == id) return r;
    return -1;
}

// Text of column 2 of the last log row, or an empty string when the log has no rows.
QString LastLog(CVeltmoorDlg& dlg) {
    const int n = dlg.m_listLog->rowCount();
    return n ? dlg.m_listLog->item(n - 1, 2)->text() : QString();
}

// One entry per sensor kind: its project list, its add, edit, delete and remote-DTU command IDs,
// and the texts those commands are expected to show, so each test can run the same steps for every
// kind.
struct Kind {
    std::vector<SensorInfo> ProjectInfo::*list;
    int add, edit, del, dtu;
    const char* caption;  // after "新建" / "编辑"
    const char* kindText;
    const char* deleteQuestion;  // for the ID S2
    const char* notFound;
    const char* wrongKind;
};

// Order is temperature-humidity, soil, rain, the same order in which the sensor page lists the
// kinds; the lookup test relies on that when it picks rows by index.
const Kind kKinds[] = {
    {&ProjectInfo::vecTempSensors, ID_ADD_TEMP, ID_EDIT_TEMP, ID_DELETE_TEMP, ID_SET_TEMP_DTU,
     "温湿度传感器", "温湿度", "确认要删除温湿度传感器:S2?", "没有找到对应的温湿度传感器",
     "当前选择不是的温湿度传感器"},
    {&ProjectInfo::vecSoilSensors, ID_ADD_SOIL, ID_EDIT_SOIL, ID_DELETE_SOIL, ID_SET_SOIL_DTU,
     "土壤湿度传感器", "土壤湿度", "确认要删除土壤湿度传感器:S2?", "没有找到对应的土壤湿度传感器",
     "当前选择不是的土壤湿度传感器"},
    {&ProjectInfo::vecRainSensors, ID_ADD_RAIN, ID_EDIT_RAIN, ID_DELETE_RAIN, ID_SET_RAIN_DTU,
     "降雨量传感器", "降雨量", "确认要删除降雨量传感器:S2?", "没有找到对应的降雨量传感器",
     "当前选择不是的降雨量传感器"},
};

// The text the remote-DTU commands show once they find the sensor; it is compared after
// QString::fromUtf8, so it must match character for character.
const char* const kCaution =
    "请 谨 慎 操 作 !\r\r如果列表没文字先文件导入。\r更改设置后点复位设备重启生效果。";

}  // namespace

// Each kind gets a fresh window, so a failure in one kind cannot leave sensors behind for the
// next.
TEST(SensorCommands, AddEditDeleteForEachKind) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.kindText);
        CVeltmoorDlg dlg;
        OpenDemo(dlg);
        // One sensor in each of the other lists, which must keep it throughout.
        {
            std::lock_guard<std::mutex> g(dlg.m_core.m_lock);
            // Puts one "X" into each of the other two lists; at the end each must still hold one
            // sensor and the page must list exactly those two rows.
            for (const Kind& other : kKinds)
                if (other.list != k.list) (dlg.m_core.m_project.*other.list).push_back(Sensor("X"));
        }
        Seam seam;

        // Add: the ID proposes the data folder; the sensor is appended and listed offline.
        seam.answer = [&](const seam::Request& r) {
            EXPECT_EQ(r.caption, QStringLiteral("新建") + QString::fromUtf8(k.caption));
            // Setting only the ID already rewrites the folder field from the project folder:
            // "/p/demo/" + "S1" + "/".
            Edit(r.dialog, "1067")->setText("S1");
            EXPECT_EQ(Edit(r.dialog, "1069")->text(), "/p/demo/S1/");
            // A new sensor's dialog starts with address "1"; "128" typed next is the top of the
            // accepted range 1 to 128.
            EXPECT_EQ(Edit(r.dialog, "1056")->text(), "1");
            EXPECT_EQ(Edit(r.dialog, "1068")->echoMode(), QLineEdit::Password);
            Fill(r.dialog, {"S1", "D1", "pw", "128"});
            // A default reply: the dialog's own accept, triggered inside Fill, decides the
            // outcome.
            return seam::Reply{};
        };
        dlg.RunCommand(k.add);
        std::vector<SensorInfo> list = Sensors(dlg, k.list);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].strId, "S1");
        EXPECT_EQ(list[0].strDtuId, "D1");
        EXPECT_EQ(list[0].strPassword, "pw");
        EXPECT_EQ(list[0].strFile, "/p/demo/S1/");
        EXPECT_EQ(list[0].iAddress, 128);
        EXPECT_EQ(list[0].iNoDataTicks, 9999);
        int row = RowOf(dlg, "S1");
        ASSERT_GE(row, 0);
        EXPECT_EQ(Cell(dlg, row, 3), k.kindText);
        // A just-added sensor has no data yet, so its status column reads "离线".
        EXPECT_EQ(Cell(dlg, row, 4), "离线");
        EXPECT_EQ(Cell(dlg, row, 7), "/p/demo/S1/");
        EXPECT_EQ(dlg.m_pageSensor->RowColour(row), 2);

        // Edit: the dialog shows the folder rebuilt from the project folder, not the stored
        // one; a folder typed after the ID is kept; fields outside the dialog stay.
        {
            std::lock_guard<std::mutex> g(dlg.m_core.m_lock);
            // The stored folder is changed to "/elsewhere/" and iSignal to 7, neither of which the
            // edit dialog writes, to prove the dialog shows a rebuilt folder and leaves other
            // fields alone.
            SensorInfo& s = (dlg.m_core.m_project.*k.list)[0];
            s.strFile = "/elsewhere/";
            s.iSignal = 7;
        }
        SensorList(dlg)->selectRow(row);
        seam.answer = [&](const seam::Request& r) {
            EXPECT_EQ(r.caption, QStringLiteral("编辑") + QString::fromUtf8(k.caption));
            EXPECT_EQ(Edit(r.dialog, "1067")->text(), "S1");
            // "/p/demo/S1/" rather than the stored "/elsewhere/": the folder field follows the
            // project folder and the ID.
            EXPECT_EQ(Edit(r.dialog, "1069")->text(), "/p/demo/S1/");
            EXPECT_EQ(Edit(r.dialog, "1070")->text(), "D1");
            EXPECT_EQ(Edit(r.dialog, "1068")->text(), "pw");
            EXPECT_EQ(Edit(r.dialog, "1056")->text(), "128");
            // "/data/s2/" is typed after the ID, so it survives the rewrite and becomes strFile.
            Fields f{"S2", "D2", "pw2", "1", "/data/s2/"};
            Fill(r.dialog, f);
            return seam::Reply{};
        };
        dlg.RunCommand(k.edit);
        list = Sensors(dlg, k.list);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].strId, "S2");
        EXPECT_EQ(list[0].strDtuId, "D2");
        EXPECT_EQ(list[0].strPassword, "pw2");
        EXPECT_EQ(list[0].strFile, "/data/s2/");
        EXPECT_EQ(list[0].iAddress, 1);
        EXPECT_EQ(list[0].iSignal, 7);
        row = RowOf(dlg, "S2");
        ASSERT_GE(row, 0);
        EXPECT_EQ(RowOf(dlg, "S1"), -1);

        // Delete: Cancel keeps the sensor, OK removes it; the other lists are untouched.
        for (auto answer : {QMessageBox::Cancel, QMessageBox::Ok}) {
            SensorList(dlg)->selectRow(RowOf(dlg, "S2"));
            // Clearing the record makes Messages() hold only this pass's question.
            seam.seen.clear();
            seam.answer = [answer](const seam::Request&) { return Button(answer); };
            dlg.RunCommand(k.del);
            // The question names the selected sensor's ID, which is why each deleteQuestion is
            // written for S2.
            ASSERT_EQ(seam.Messages(), std::vector<QString>{QString::fromUtf8(k.deleteQuestion)});
            EXPECT_EQ(seam.seen[0].buttons, QMessageBox::Ok | QMessageBox::Cancel);
            EXPECT_EQ(Sensors(dlg, k.list).size(), answer == QMessageBox::Ok ? 0u : 1u);
        }
        EXPECT_EQ(RowOf(dlg, "S2"), -1);
        // The two rows left are the "X" sensors of the other kinds.
        EXPECT_EQ(SensorList(dlg)->rowCount(), 2);
        for (const Kind& other : kKinds) {
            if (other.list == k.list) continue;
            EXPECT_EQ(Sensors(dlg, other.list).size(), 1u);
        }
    }
}

// Adds arrive as rain, temp, soil, temp, yet the rows come out temp, temp, soil, rain: grouped by
// kind, each group in the order added, numbered 1 to 4 across all kinds.
TEST(SensorCommands, RowsNumberAllKindsInOneSequenceTempSoilRain) {
    CVeltmoorDlg dlg;
    OpenDemo(dlg);
    Seam seam;
    const struct {
        int cmd;
        const char* id;
    } adds[] = {{ID_ADD_RAIN, "R1"}, {ID_ADD_TEMP, "T1"}, {ID_ADD_SOIL, "M1"}, {ID_ADD_TEMP, "T2"}};
    for (const auto& a : adds) {
        // Each add gets address "3" and no typed folder, so every folder is "/p/demo/" + ID + "/".
        seam.answer = FillWith({a.id, "d", "p", "3"});
        dlg.RunCommand(a.cmd);
    }
    EXPECT_TRUE(seam.Messages().empty());
    const char* const expected[][3] = {
        {"T1", "温湿度", "/p/demo/T1/"}, {"T2", "温湿度", "/p/demo/T2/"},
        {"M1", "土壤湿度", "/p/demo/M1/"}, {"R1", "降雨量", "/p/demo/R1/"}};
    ASSERT_EQ(SensorList(dlg)->rowCount(), 4);
    for (int r = 0; r < 4; ++r) {
        EXPECT_EQ(Cell(dlg, r, 0), QString::number(r + 1));
        EXPECT_EQ(Cell(dlg, r, 1), "demo");
        EXPECT_EQ(Cell(dlg, r, 2), expected[r][0]);
        EXPECT_EQ(Cell(dlg, r, 3), expected[r][1]);
        EXPECT_EQ(Cell(dlg, r, 4), "离线");
        // Columns 5 and 6 stay empty for these freshly added sensors.
        EXPECT_EQ(Cell(dlg, r, 5), "");
        EXPECT_EQ(Cell(dlg, r, 6), "");
        EXPECT_EQ(Cell(dlg, r, 7), expected[r][2]);
        EXPECT_EQ(dlg.m_pageSensor->RowColour(r), 2) << r;
        // The status cell's own background is checked as well as the page's RowColour value.
        EXPECT_EQ(SensorList(dlg)->item(r, 4)->background().color(), QColor(226, 17, 0));
    }
}

TEST(SensorCommands, DialogChecksAddressAndTextsTheProjectFileCannotHold) {
    const QString noInt = QStringLiteral("请输入一个整数。");
    // The address check accepts integers from 1 to 128 only, after trimming; "0", "129" and "-1"
    // give this text, while "12x" and "" give the not-an-integer text.
    const QString range = QStringLiteral("请输入一个介于 1 和 128 之间的整数。");
    const QString none;
    struct Case {
        Fields f;
        QString message;  // empty: accepted
    } cases[] = {
        {{"A", "d", "p", "0"}, range},
        {{"A", "d", "p", "129"}, range},
        {{"A", "d", "p", "-1"}, range},
        {{"A", "d", "p", "12x"}, noInt},
        {{"A", "d", "p", ""}, noInt},
        {{"A", "d", "p", "1"}, none},
        {{"A", "d", "p", " 128 "}, none},
        {{"a,b", "d", "p", "1"}, QStringLiteral("ID不能包含逗号或换行")},
        {{"A", "d,1", "p", "1"}, QStringLiteral("DTU ID不能包含逗号或换行")},
        {{"A", "d\n1", "p", "1"}, QStringLiteral("DTU ID不能包含逗号或换行")},
        {{"A", "d", "p,w", "1"}, QStringLiteral("密码不能包含逗号或换行")},
        {{"A", "d", "p\rw", "1"}, QStringLiteral("密码不能包含逗号或换行")},
        {{"A", "d", "p", "1", "/x,y/"}, QStringLiteral("文件不能包含逗号或换行")},
        // Characters the GBK project file cannot hold.
        {{"站😀1", "d", "p", "1"}, QStringLiteral("ID不能包含GBK编码以外的字符")},
        {{"A", "Straße", "p", "1"}, QStringLiteral("DTU ID不能包含GBK编码以外的字符")},
        {{"A", "d", "pässwort", "1"}, QStringLiteral("密码不能包含GBK编码以外的字符")},
        {{"A", "d", "p", "1", "/p/Straße/"}, QStringLiteral("文件不能包含GBK编码以外的字符")},
    };
    // Every case uses a fresh dialog and a fresh recorder, so messages from one case cannot count
    // for another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.f.id.toStdString() + "|" + c.f.dtu.toStdString() + "|" +
                     c.f.password.toStdString() + "|" + c.f.address.toStdString());
        DlgSensor dlg;
        dlg.m_iType = 1;
        dlg.m_strProjectFolder = "/p/";
        // A preset of 5 lets a rejected case show that the address member was not overwritten.
        dlg.m_iAddress = 5;
        Seam seam;
        seam.answer = FillWith(c.f);
        // DoModal sends the Modal request through the seam, where FillWith fills and accepts; a
        // failed check shows a message box through the same answer.
        const int result = dlg.DoModal();
        if (c.message.isEmpty()) {
            EXPECT_TRUE(seam.Messages().empty());
            EXPECT_EQ(result, QDialog::Accepted);
            EXPECT_EQ(dlg.m_strId, "A");
            // No folder was typed, so it is the project folder plus the ID and a separator: "/p/"
            // + "A" + "/".
            EXPECT_EQ(dlg.m_strDataDir, "/p/A/");
            EXPECT_EQ(dlg.m_strDtuId, "d");
            // Trimming is why " 128 " is stored as 128.
            EXPECT_EQ(dlg.m_iAddress, c.f.address.trimmed().toInt());
        } else {
            EXPECT_EQ(seam.Messages(), std::vector<QString>{c.message});
            EXPECT_EQ(seam.seen.back().caption, "Veltmoor");
            EXPECT_EQ(result, QDialog::Rejected);  // still open: nothing taken
            EXPECT_EQ(dlg.m_iAddress, 5);
            // The DTU ID member staying empty shows that a rejected dialog takes none of its
            // fields.
            EXPECT_EQ(dlg.m_strDtuId, "");
        }
    }

    // Every keystroke of the ID rewrites the folder; without a project folder it is the ID
    // and a separator.
    DlgSensor dlg;
    // With no project folder set, the derived folder is the ID followed by a separator alone; with
    // this type the caption is only "新建".
    dlg.m_iType = 7;
    Seam seam;
    seam.answer = [](const seam::Request& r) {
        EXPECT_EQ(r.caption, "新建");
        QLineEdit* id = Edit(r.dialog, "1067");
        QLineEdit* dir = Edit(r.dialog, "1069");
        EXPECT_EQ(dir->text(), "");
        id->setText("A");
        // "A" gives "A/", "AB" gives "AB/", and clearing the ID leaves just "/".
        EXPECT_EQ(dir->text(), "A/");
        id->setText("AB");
        EXPECT_EQ(dir->text(), "AB/");
        id->setText("");
        EXPECT_EQ(dir->text(), "/");
        // Presses the button named "2", closing without accepting, so DoModal returns Rejected.
        r.dialog->findChild<QPushButton*>("2")->click();
        return seam::Reply{};
    };
    EXPECT_EQ(dlg.DoModal(), QDialog::Rejected);
}

TEST(SensorCommands, TextsTheDialogTakesAreSavedUnchanged) {
    testsupport::TempDir tmp;
    CVeltmoorDlg dlg;
    OpenDemo(dlg);
    // Joins the temporary folder and the file name into the path the save writes to.
    const std::string path = tmp / "demo.vmr";
    {
        std::lock_guard<std::mutex> g(dlg.m_core.m_lock);
        dlg.m_core.m_project.strFolder = tmp.path() + "/";
        // Sets the file ID_SAVE_PROJECT writes to, done while the core lock is held.
        dlg.m_core.SetProjectPathLocked(path);
    }
    Seam seam;
    const Fields typed[] = {
        {QStringLiteral("温度·1"), QStringLiteral("DTU€é"), QStringLiteral("p@s!#;:'\" ?"), "128"},
        {QStringLiteral("土壤 2"), QString(), QString(), "1", "/任意/文件夹 名/"},
        {QStringLiteral("雨量%3"), QStringLiteral("-"), QStringLiteral("口令"), "64"},
    };
    seam.answer = FillWith(typed[0]);
    dlg.RunCommand(ID_ADD_TEMP);
    seam.answer = FillWith(typed[1]);
    dlg.RunCommand(ID_ADD_SOIL);
    seam.answer = FillWith(typed[2]);
    dlg.RunCommand(ID_ADD_RAIN);
    ASSERT_TRUE(seam.Messages().empty());
    dlg.RunCommand(ID_SAVE_PROJECT);
    // The file itself holds the texts as typed.
    const std::string text = codec::GbkToUtf8(testsupport::ReadAll(path));
    // Converting back must give the same bytes, so the file holds nothing the codec cannot map
    // both ways.
    EXPECT_EQ(codec::Utf8ToGbk(text), testsupport::ReadAll(path));
    const std::string folder = tmp.path() + "/";
    // A sensor line is kind:ID,DTU ID,password,folder,address with CRLF; the folder here is the
    // project folder + ID + "/" because none was typed.
    EXPECT_NE(text.find("temp:温度·1,DTU€é,p@s!#;:'\" ?," + folder + "温度·1/,128\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("soil:土壤 2,,,/任意/文件夹 名/,1\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("rain:雨量%3,-,口令," + folder + "雨量%3/,64\r\n"), std::string::npos) << text;
}

TEST(SensorCommands, SelectedRowLookupWrongKindNotFoundAndDuplicates) {
    CVeltmoorDlg dlg;
    OpenDemo(dlg);
    {
        std::lock_guard<std::mutex> g(dlg.m_core.m_lock);
        ProjectInfo& p = dlg.m_core.m_project;
        // Two temperature-humidity sensors share the ID "A" and differ only in DTU ID.
        p.vecTempSensors = {Sensor("A", "first"), Sensor("A", "second")};
        p.vecSoilSensors = {Sensor("M")};
        p.vecRainSensors = {Sensor("R")};
    }
    dlg.m_core.RefreshStatus();
    // Rows follow kind order: the two temp "A"s, soil "M", rain "R".
    ASSERT_EQ(SensorList(dlg)->rowCount(), 4);  // A, A, M, R
    Seam seam;
    seam.answer = [](const seam::Request&) { return Button(QMessageBox::Ok); };

    // Nothing selected: every command but add ends silently.
    const int logRows = dlg.m_listLog->rowCount();
    // With no row selected, edit, delete and remote-DTU of every kind return without a request or
    // a log row.
    for (const Kind& k : kKinds)
        for (int cmd : {k.edit, k.del, k.dtu}) dlg.RunCommand(cmd);
    EXPECT_TRUE(seam.seen.empty());
    EXPECT_EQ(dlg.m_listLog->rowCount(), logRows);

    // A row of another kind: edit and delete log the wrong-kind line of their own kind.
    for (const Kind& k : kKinds) {
        // Row 2 (soil "M") for the temp kind, row 0 (temp "A") for soil and rain: always a row of
        // another kind.
        const int row = k.list == &ProjectInfo::vecTempSensors ? 2 : 0;
        for (int cmd : {k.edit, k.del}) {
            SensorList(dlg)->selectRow(row);
            dlg.RunCommand(cmd);
            // The wrong-kind line is that of the command's kind, not of the selected row's.
            EXPECT_EQ(LastLog(dlg), k.wrongKind);
        }
    }
    EXPECT_TRUE(seam.seen.empty());

    // The remote-DTU item looks the row's ID up in its own list, whatever the row's kind.
    SensorList(dlg)->selectRow(0);  // temperature-humidity "A"
    // The soil remote-DTU item searches the soil list for "A"; it holds only "M", so the not-found
    // line is logged.
    dlg.RunCommand(ID_SET_SOIL_DTU);
    EXPECT_EQ(LastLog(dlg), "没有找到对应的土壤湿度传感器");
    EXPECT_TRUE(seam.seen.empty());
    {
        std::lock_guard<std::mutex> g(dlg.m_core.m_lock);
        // A soil sensor "A" now exists, so the same row is found by the soil item, and the temp
        // item finds the temp "A" as before.
        dlg.m_core.m_project.vecSoilSensors.push_back(Sensor("A"));
    }
    for (int cmd : {ID_SET_SOIL_DTU, ID_SET_TEMP_DTU}) {
        seam.seen.clear();
        dlg.RunCommand(cmd);
        // Each found sensor shows only the caution box; the sizes checked afterwards show neither
        // command added or removed a sensor.
        ASSERT_EQ(seam.Messages(), std::vector<QString>{QString::fromUtf8(kCaution)});
        EXPECT_EQ(seam.seen[0].caption, "Veltmoor");
        EXPECT_EQ(seam.seen[0].buttons, QMessageBox::Ok);
        EXPECT_EQ(seam.seen[0].icon, QMessageBox::NoIcon);
    }
    {
        std::lock_guard<std::mutex> g(dlg.m_core.m_lock);
        EXPECT_EQ(dlg.m_core.m_project.vecSoilSensors.size(), 2u);
        EXPECT_EQ(dlg.m_core.m_project.vecTempSensors.size(), 2u);
    }

    // A listed sensor that is no longer in its list: the not-found line of each kind.
    {
        std::lock_guard<std::mutex> g(dlg.m_core.m_lock);
        ProjectInfo& p = dlg.m_core.m_project;
        // The lists are emptied without RefreshStatus, so the table still lists the old rows.
        p.vecTempSensors.clear();
        p.vecSoilSensors.clear();
        p.vecRainSensors.clear();
    }
    seam.seen.clear();
    // One row of each kind (temp "A", soil "M", rain "R"), so the kind check passes and only the
    // ID lookup fails.
    const int rowOf[] = {0, 2, 3};
    for (int i = 0; i < 3; ++i)
        for (int cmd : {kKinds[i].edit, kKinds[i].del}) {
            SensorList(dlg)->selectRow(rowOf[i]);
            dlg.RunCommand(cmd);
            EXPECT_EQ(LastLog(dlg), kKinds[i].notFound);
        }
    EXPECT_TRUE(seam.seen.empty());
    // Still four rows: these failed commands do not refresh the page.
    EXPECT_EQ(SensorList(dlg)->rowCount(), 4);  // nothing refreshed
}

TEST(SensorCommands, SameIdActsOnTheFirstSensorOfTheFirstSelectedRow) {
    CVeltmoorDlg dlg;
    OpenDemo(dlg);
    {
        std::lock_guard<std::mutex> g(dlg.m_core.m_lock);
        dlg.m_core.m_project.vecTempSensors = {Sensor("B"), Sensor("A", "first"),
                                               Sensor("A", "second")};
    }
    dlg.m_core.RefreshStatus();
    Seam seam;

    // Adds each row to the selection model in the order given, so the selection order differs from
    // row order.
    auto selectRows = [&](std::initializer_list<int> rows) {
        QTableWidget* list = SensorList(dlg);
        list->clearSelection();
        for (int r : rows)
            list->selectionModel()->select(list->model()->index(r, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
    };
    // Checks the DTU ID the edit dialog shows, replaces it with the typed text and accepts.
    auto editDtu = [&](const char* shown, const char* typed) {
        seam.answer = [=](const seam::Request& r) {
            if (r.kind == seam::Kind::Modal) {
                EXPECT_EQ(Edit(r.dialog, "1070")->text(), shown);
                Edit(r.dialog, "1070")->setText(typed);
                r.dialog->findChild<QPushButton*>("1")->click();
            }
            return seam::Reply{};
        };
        dlg.RunCommand(ID_EDIT_TEMP);
    };
    // Rows 3 and 1 selected: row 1 ("B") is the one acted on.
    selectRows({2, 0});
    editDtu("", "b");
    // Row 3 ("A"): the first "A" of the list is edited.
    selectRows({2});
    // Row 2 lists the second "A", but the dialog shows "first": the ID is looked up and the first
    // "A" of the list is taken.
    editDtu("first", "edited");
    std::vector<SensorInfo> list = Sensors(dlg, &ProjectInfo::vecTempSensors);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].strDtuId, "b");
    EXPECT_EQ(list[1].strDtuId, "edited");
    EXPECT_EQ(list[2].strDtuId, "second");

    selectRows({2});
    seam.answer = [](const seam::Request&) { return Button(QMessageBox::Ok); };
    // Delete follows the same rule, removing the first "A" and keeping the one with DTU ID
    // "second".
    dlg.RunCommand(ID_DELETE_TEMP);
    list = Sensors(dlg, &ProjectInfo::vecTempSensors);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].strId, "B");
    EXPECT_EQ(list[1].strDtuId, "second");
}

TEST(SensorCommands, CancelledAddStillRefreshesCancelledEditChangesNothing) {
    CVeltmoorDlg dlg;
    OpenDemo(dlg);
    {
        std::lock_guard<std::mutex> g(dlg.m_core.m_lock);
        dlg.m_core.m_project.vecRainSensors = {Sensor("R", "d")};
    }
    Seam seam;
    seam.answer = [](const seam::Request& r) {
        if (r.kind == seam::Kind::Modal) {
            // The ID and DTU ID are changed before pressing "2", so a cancel that still took the
            // fields would show in the list.
            Edit(r.dialog, "1067")->setText("changed");
            Edit(r.dialog, "1070")->setText("changed");
            r.dialog->findChild<QPushButton*>("2")->click();
        }
        return seam::Reply{};
    };
    // The title is set to a marker so that a status refresh shows itself by rewriting it.
    dlg.setWindowTitle("marker");
    dlg.RunCommand(ID_ADD_RAIN);
    // The title was rewritten, so the refresh ran even though the add was cancelled.
    EXPECT_EQ(dlg.windowTitle(), "demo : 12345");  // the refresh ran
    // Still one row: the cancelled add added no sensor.
    ASSERT_EQ(SensorList(dlg)->rowCount(), 1);

    dlg.setWindowTitle("marker");
    SensorList(dlg)->selectRow(0);
    dlg.RunCommand(ID_EDIT_RAIN);
    EXPECT_EQ(dlg.windowTitle(), "marker");  // no refresh
    const std::vector<SensorInfo> list = Sensors(dlg, &ProjectInfo::vecRainSensors);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].strId, "R");
    EXPECT_EQ(list[0].strDtuId, "d");
    // strFile is still the empty value Sensor left, so the cancelled edit wrote nothing.
    EXPECT_EQ(list[0].strFile, "");
}

TEST(SensorCommands, SensorAddedWhileTheServiceRunsIsListedOffline) {
    testsupport::TempDir tmp;
    CVeltmoorDlg dlg;
    OpenDemo(dlg);
    {
        std::lock_guard<std::mutex> g(dlg.m_core.m_lock);
        ProjectInfo& p = dlg.m_core.m_project;
        p.iPort = testsupport::FreePort();
        p.strFolder = tmp.path() + "/";  // the service serves stations inside it only
        RefStation ref;
        ref.strId = "A";
        ref.strMountpoint = "A";
        ref.dSampleInterval = 1;
        ref.dSaveInterval = 1;
        ref.strDataDir = p.strFolder + "A/";
        p.vecRefStations.push_back(ref);
    }
    // ID_START_SERVICE toggles the service: this call starts it and the second call stops it.
    dlg.RunCommand(ID_START_SERVICE);
    auto running = [&] {
        std::lock_guard<std::mutex> g(dlg.m_core.m_lock);
        return dlg.m_core.m_project.bServiceRunning != 0;
    };
    ASSERT_TRUE(running());
    Seam seam;
    seam.answer = FillWith({"T", "d", "p", "2"});
    // A sensor added while the service runs is listed at once.
    dlg.RunCommand(ID_ADD_TEMP);
    ASSERT_EQ(SensorList(dlg)->rowCount(), 1);
    EXPECT_EQ(Cell(dlg, 0, 2), "T");
    EXPECT_EQ(Cell(dlg, 0, 4), "离线");
    // Stopping the service leaves the added sensor in its list.
    dlg.RunCommand(ID_START_SERVICE);
    EXPECT_FALSE(running());
    EXPECT_EQ(Sensors(dlg, &ProjectInfo::vecTempSensors).size(), 1u);
}

// A project chosen in the open chooser and saved with 保存项目: the sensor page lists its
// sensors offline, the log names the line that gave none, the file keeps its sensor lines
// byte for byte, and a close empties the page.
TEST(SensorCommands, OpenedProjectListsItsSensorsAndSavesThemUnchanged) {
    testsupport::TempDir tmp;
    // A folder with a non-ASCII name, created before the project file is written into it.
    const std::string folder = tmp.path() + "/北区/";
    ASSERT_TRUE(fsutil::CreateDir(folder));
    const std::string path = folder + "北区.vmr";
    // The lines the save must reproduce exactly, in GBK: the header, one reference station line
    // and four sensor lines of five fields each.
    const std::string kept = codec::Utf8ToGbk(
        "12345,1,123456\r\n"
        "0,基站1,1.0,2,10,MP1,pw1,ANT,0,RTCM3,1,REC,1,0 0 0,2.0," + folder + "基站1/,,1,0,0,1,0,1.0000,2.0000,3.0000\r\n"
        "temp:温湿1,DTU1,口令1," + folder + "温湿1/,5\r\n"
        "temp:温湿2,DTU2,,/data/t2/,6\r\n"
        "soil:土壤1,DTU3,p3," + folder + "土壤1/,128\r\n"
        "rain:雨量1,DTU4,p4," + folder + "雨量1/,1\r\n");
    // The file on disk has a seventh line with six fields; loading skips and logs it, so the saved
    // file must equal the kept lines alone.
    testsupport::WriteAll(path, kept + "rain:雨量2,DTU5,secret,F,1,2\r\n");

    CVeltmoorDlg dlg;
    dlg.show();
    Seam seam;
    // Only the open chooser gets a path; any other request gets a default reply.
    seam.answer = [&](const seam::Request& r) {
        seam::Reply reply;
        if (r.kind == seam::Kind::OpenFile) reply.path = QString::fromStdString(path);
        return reply;
    };
    dlg.RunCommand(ID_OPEN_PROJECT);
    // Exactly one request: opening asks nothing beyond the chooser.
    ASSERT_EQ(seam.seen.size(), 1u);
    EXPECT_EQ(seam.seen[0].kind, seam::Kind::OpenFile);

    const char* const expected[][3] = {{"温湿1", "温湿度", "温湿1/"},
                                       {"温湿2", "温湿度", "/data/t2/"},
                                       {"土壤1", "土壤湿度", "土壤1/"},
                                       {"雨量1", "降雨量", "雨量1/"}};
    ASSERT_EQ(SensorList(dlg)->rowCount(), 4);
    for (int r = 0; r < 4; ++r) {
        SCOPED_TRACE(r);
        const std::string dir = expected[r][2];
        EXPECT_EQ(Cell(dlg, r, 1), "北区");
        EXPECT_EQ(Cell(dlg, r, 2), QString::fromUtf8(expected[r][0]));
        EXPECT_EQ(Cell(dlg, r, 3), QString::fromUtf8(expected[r][1]));
        EXPECT_EQ(Cell(dlg, r, 4), "离线");
        // Folders not starting with '/' are shown with the project folder in front; "/data/t2/" is
        // shown as stored.
        EXPECT_EQ(Cell(dlg, r, 7), QString::fromStdString(dir[0] == '/' ? dir : folder + dir));
        EXPECT_EQ(dlg.m_pageSensor->RowColour(r), 2);
    }
    std::vector<QString> log;
    for (int r = 0; r < dlg.m_listLog->rowCount(); ++r) log.push_back(dlg.m_listLog->item(r, 2)->text());
    EXPECT_EQ(log, (std::vector<QString>{"打开工程: 北区.vmr",
                                         "传感器行无法读取：第7行，字段数不是5，保存时不写入"}));

    ASSERT_TRUE(dlg.IsMenuItemEnabled(ID_SAVE_PROJECT));
    // The menu text confirms the command run is the 保存项目 item.
    ASSERT_EQ(dlg.MenuItemText(ID_SAVE_PROJECT), "保存项目");
    dlg.RunCommand(ID_SAVE_PROJECT);
    // Byte-for-byte equality: field order, GBK and CRLF are kept, and the six-field line is gone.
    EXPECT_EQ(testsupport::ReadAll(path), kept);

    // Any message box the close shows is answered Ok.
    seam.answer = [](const seam::Request&) { return Button(QMessageBox::Ok); };
    dlg.RunCommand(ID_CLOSE_PROJECT);
    // After closing, the page lists no rows and all three sensor lists are empty.
    EXPECT_EQ(SensorList(dlg)->rowCount(), 0);
    for (auto list : {&ProjectInfo::vecTempSensors, &ProjectInfo::vecSoilSensors, &ProjectInfo::vecRainSensors})
        EXPECT_TRUE(Sensors(dlg, list).empty());
}

// Runs the tests through the shared UI test runner.
int main(int argc, char** argv) { return uitest::RunUiTests(argc, argv); }
