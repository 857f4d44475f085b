// The main window driven as a user would, with the message boxes and dialogs answered
// through the seam.
#include <sys/stat.h>

#include <QAbstractButton>
#include <QAction>
#include <QFileDialog>
#include <QComboBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QTreeView>
#include <QTabBar>
#include <QTableWidget>
#include <QTimer>
#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "model/project_file.h"
#include "platform/codec.h"
#include "platform/fsutil.h"
#include "ui/about_dlg.h"
#include "ui/dialog_seam.h"
#include "ui/dlg_prjnew.h"
#include "ui/list_pages.h"
#include "ui/other_pages.h"
#include "ui/tab_ctrl.h"
#include "ui/veltmoor_dlg.h"
#include "seam_recorder.h"
#include "ui_test_main.h"

using testsupport::TempDir;

namespace {

using Seam = uitest::SeamRecorder;
using uitest::Button;

// Fills the new-project dialog and presses OK.
void FillNewProject(const seam::Request& r, const QString& name, const QString& path,
                    const QString& port) {
    // Fails the calling test when the request's dialog is not a new-project dialog; in a void
    // helper ASSERT_NE only returns from here, so the caller carries on after the failure. The
    // name, path and port go into the line edits named "1006", "1007" and "1056", and clicking the
    // button named "1" runs the dialog's own checks, so any refusal reaches the test as a seam
    // message.
    auto* dlg = qobject_cast<CDlgPrjMew*>(r.dialog);
    ASSERT_NE(dlg, nullptr);
    dlg->findChild<QLineEdit*>("1006")->setText(name);
    dlg->findChild<QLineEdit*>("1007")->setText(path);
    dlg->findChild<QLineEdit*>("1056")->setText(port);
    dlg->findChild<QPushButton*>("1")->click();
}

// The menu commands every test walks; a command left out of this list is never checked for
// existence or enabled state.
const std::vector<int> kAllCommands = {
    ID_NEW_PROJECT,  ID_OPEN_PROJECT, ID_SAVE_PROJECT,  ID_CLOSE_PROJECT, ID_EXIT,
    ID_ADD_REF,      ID_EDIT_REF,     ID_DELETE_REF,    ID_SET_REF_DTU,   ID_ADD_ROV,
    ID_EDIT_ROV,     ID_DELETE_ROV,   ID_SET_ROV_DTU,   ID_ADD_TEMP,      ID_EDIT_TEMP,
    ID_DELETE_TEMP,  ID_SET_TEMP_DTU, ID_ADD_SOIL,      ID_EDIT_SOIL,     ID_DELETE_SOIL,
    ID_SET_SOIL_DTU, ID_ADD_RAIN,     ID_EDIT_RAIN,     ID_DELETE_RAIN,   ID_SET_RAIN_DTU,
    ID_START_SERVICE, ID_INIT_RECEIVER, ID_SEND_COMMAND, ID_ABOUT};

// Keeps kAllCommands order; callers sort before comparing, so only the set of enabled ids matters.
std::vector<int> EnabledCommands(const CVeltmoorDlg& dlg) {
    std::vector<int> out;
    for (int id : kAllCommands)
        if (dlg.IsMenuItemEnabled(id)) out.push_back(id);
    return out;
}

// Sets the tab bar's current index, as a click would, so the window's own tab-change handling runs
// rather than a direct page swap.
void ClickTab(CVeltmoorDlg& dlg, int tab) { dlg.m_tab->Bar()->setCurrentIndex(tab); }

// Builds one ListRow for a StatusView; colour is the code the page turns into a background and
// text colour, traced in the colour checks of the status-view test.
ListRow Row(std::vector<std::string> cells, int colour) {
    ListRow r;
    r.cells = std::move(cells);
    r.colour = colour;
    return r;
}

}  // namespace

// A freshly built window with no project open: only new, open, exit, start and about may be
// enabled.
TEST(MainWindow, StartsWithMenuTabsAndLogAsBuilt) {
    CVeltmoorDlg dlg;
    for (int id : kAllCommands) ASSERT_NE(dlg.MenuAction(id), nullptr) << id;
    std::vector<int> expected = {ID_NEW_PROJECT, ID_OPEN_PROJECT, ID_EXIT, ID_START_SERVICE,
                                 ID_ABOUT};
    std::vector<int> enabled = EnabledCommands(dlg);
    // Both lists are sorted so the comparison ignores the order in which kAllCommands lists the
    // ids.
    std::sort(expected.begin(), expected.end());
    std::sort(enabled.begin(), enabled.end());
    EXPECT_EQ(enabled, expected);

    // Separators carry no text, so they are skipped and only the titled entries of the menu bar
    // are compared, in order.
    QStringList bar;
    for (QAction* a : dlg.m_menu->actions())
        if (!a->isSeparator()) bar << a->text();
    EXPECT_EQ(bar, (QStringList{"项目管理", "参考站", "流动站", "温湿度", "土壤湿度", "雨量计",
                                "启动", "初始化", "发送命令", "  关于  "}));
    EXPECT_EQ(dlg.MenuItemText(ID_SET_TEMP_DTU), "远程配置DTU");

    QStringList tabs;
    for (int i = 0; i < dlg.m_tab->GetItemCount(); ++i) tabs << dlg.m_tab->GetItemText(i);
    EXPECT_EQ(tabs, (QStringList{"基准站", "基线列表", "传感器", "发送命令", "SIM卡状态",
                                 "初始化接收机"}));
    EXPECT_EQ(dlg.m_tab->GetCurSel(), 0);
    EXPECT_EQ(dlg.windowTitle(), "Veltmoor");

    // Column 0 is left unchecked for a heading; the time and message headings sit in columns 1 and
    // 2.
    ASSERT_EQ(dlg.m_listLog->columnCount(), 3);
    EXPECT_EQ(dlg.m_listLog->horizontalHeaderItem(1)->text(), "时间");
    EXPECT_EQ(dlg.m_listLog->horizontalHeaderItem(2)->text(), "消息");
    EXPECT_EQ(dlg.m_listLog->columnWidth(1), 200);
    EXPECT_EQ(dlg.m_listLog->columnWidth(2), 600);
    // Building the window makes its core the global g_pMainDlg, which the server's callbacks
    // reach.
    EXPECT_EQ(g_pMainDlg, &dlg.m_core);
    // The settings file is created in the working directory while the window is being built.
    EXPECT_TRUE(fsutil::FileExists("Veltmoor.ini"));  // created by the settings reader

    // The event log's font: a character cell of 16 pixels, not a 16-pixel em.
    EXPECT_TRUE(uitest::CellHeightIs(dlg.m_listLog->font(), 16));
    // The icon must also yield a 32-pixel pixmap, not just be a non-null icon object.
    EXPECT_FALSE(dlg.windowIcon().isNull());
    EXPECT_FALSE(dlg.windowIcon().pixmap(32).isNull());
}

// Checks the page layout the window's initialisation sets up once it is shown, before any resize.
TEST(MainWindow, PagesStayWhereTheInitialisationPutThemUntilAResize) {
    CVeltmoorDlg dlg;
    // Taken before show(), so the check below proves showing the window leaves this page where it
    // was put.
    const QRect iniRec = dlg.m_pageIniRec->geometry();
    dlg.show();
    // The first page's list at (2, 2) is the sign that the initial layout has run; the
    // processEvents afterwards lets any queued layout work finish.
    ASSERT_TRUE(uitest::WaitUi([&] { return dlg.m_pageRef->m_listRef->geometry().topLeft() == QPoint(2, 2); }));
    QCoreApplication::processEvents();
    // One pixel in from each side of the tab control and 20 pixels down, under the strip; for
    // example a 700 by 400 tab control gives a page of (1, 20, 698, 379).
    const QRect page(1, 20, dlg.m_tab->width() - 2, dlg.m_tab->height() - 21);
    for (QWidget* p : std::initializer_list<QWidget*>{dlg.m_pageRef, dlg.m_pageBaseline,
                                                      dlg.m_pageSensor, dlg.m_pageSendCmd, dlg.m_pageSim})
        EXPECT_EQ(p->geometry(), page) << p->objectName().toStdString();
    // Of the six pages, only the receiver-initialisation page is not moved to the common page
    // rectangle.
    EXPECT_EQ(dlg.m_pageIniRec->geometry(), iniRec);
    // The page lies inside the tab control's frame, under the tab strip.
    EXPECT_LE(page.bottom(), dlg.m_tab->rect().bottom());
    EXPECT_LE(page.right(), dlg.m_tab->rect().right());
    // The first page's list fills it, its last column reaching the list's right edge.
    QTableWidget* list = dlg.m_pageRef->m_listRef;
    // Inset 2 pixels from the page's top-left corner; the width and height shrink by the same 2
    // pixels.
    EXPECT_EQ(list->geometry(), QRect(2, 2, page.width() - 2, page.height() - 2));
    // The header length equal to the viewport width means the columns together span the visible
    // width, with no gap and no sideways scroll.
    EXPECT_EQ(list->horizontalHeader()->length(), list->maximumViewportSize().width());
}

TEST(MainWindow, StandardButtonsAndChoosersSpeakChinese) {
    // One box with four standard buttons, so each button's text can be read from the same box.
    auto box = seam::MakeMessageBox(nullptr, "t", "c",
                                    QMessageBox::Ok | QMessageBox::Cancel | QMessageBox::Yes |
                                        QMessageBox::No,
                                    QMessageBox::Question);
    const struct {
        QMessageBox::StandardButton button;
        const char* text;
    } buttons[] = {{QMessageBox::Ok, "确定"}, {QMessageBox::Cancel, "取消"},
                   {QMessageBox::Yes, "是(&Y)"}, {QMessageBox::No, "否(&N)"}};
    // fromUtf8 is needed because the expected texts are UTF-8 literals in this source.
    for (const auto& b : buttons) EXPECT_EQ(box->button(b.button)->text(), QString::fromUtf8(b.text));

    // The open chooser gets the project filter; the folder chooser below gets none and a start
    // folder of "/".
    auto open = seam::MakeFileDialog(nullptr, seam::Kind::OpenFile, "打开已有工程", {},
                                     "工程文件(*.vmr)");
    // Qt's own chooser, whatever the desktop, so that the texts below are what shows.
    EXPECT_TRUE(open->testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(open->fileMode(), QFileDialog::ExistingFile);
    EXPECT_EQ(open->labelText(QFileDialog::LookIn), "查找范围：");
    EXPECT_EQ(open->labelText(QFileDialog::FileName), "文件名称(&N)：");
    EXPECT_EQ(open->labelText(QFileDialog::FileType), "文件类型：");
    EXPECT_EQ(open->labelText(QFileDialog::Accept), "打开(&O)");
    EXPECT_EQ(open->labelText(QFileDialog::Reject), "取消");
    auto folder = seam::MakeFileDialog(nullptr, seam::Kind::ChooseFolder, "选择工程存储文件夹", "/");
    EXPECT_TRUE(folder->testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(folder->fileMode(), QFileDialog::Directory);
    EXPECT_EQ(folder->labelText(QFileDialog::LookIn), "查找范围：");
    EXPECT_EQ(folder->labelText(QFileDialog::Reject), "取消");
}

// Walks the tabs in a mixed order, forward and back, and checks which commands, pages and
// refreshes each one brings.
TEST(MainWindow, TabChangeShowsItsPageSetsMenuAndRefreshesFromTabTwo) {
    CVeltmoorDlg dlg;
    dlg.show();
    QTableWidget* refList = dlg.m_pageRef->m_listRef;
    // The shared list font is set only once the window has shown, so the test waits for it.
    ASSERT_TRUE(uitest::WaitUi([&] { return CDlgRef::ListFont() != nullptr; }));
    EXPECT_EQ(refList->font(), *CDlgRef::ListFont());
    EXPECT_EQ(refList->horizontalHeader()->font(), refList->font());
    QWidget* const pages[] = {dlg.m_pageRef, dlg.m_pageBaseline, dlg.m_pageSensor,
                              dlg.m_pageSendCmd, dlg.m_pageSim, dlg.m_pageIniRec};
    // The SIM page's browser is made when that page first shows, not at start-up.
    EXPECT_EQ(dlg.m_pageSim->m_browser, nullptr);
    EXPECT_EQ(dlg.findChild<QWidget*>("1061"), nullptr);
    // Per tab: whether send-command and init-receiver are enabled, and whether switching to it
    // refreshes; tabs 2 to 5 refresh, tabs 0 and 1 do not.
    const struct {
        int tab;
        bool send, init, refresh;
    } cases[] = {{2, true, false, true},  {0, false, false, false}, {3, true, false, true},
                 {1, false, false, false}, {4, false, false, true}, {5, false, true, true}};
    for (const auto& c : cases) {
        // A marker title before each switch: if it is still "marker" afterwards, no refresh ran,
        // because a refresh without a project sets the title to "Veltmoor".
        dlg.setWindowTitle("marker");
        ClickTab(dlg, c.tab);
        EXPECT_EQ(dlg.m_core.CurrentTab(), c.tab);
        EXPECT_EQ(dlg.IsMenuItemEnabled(ID_SEND_COMMAND), c.send) << c.tab;
        EXPECT_EQ(dlg.IsMenuItemEnabled(ID_INIT_RECEIVER), c.init) << c.tab;
        // The refresh sets the title of a window without a project.
        EXPECT_EQ(dlg.windowTitle(), c.refresh ? "Veltmoor" : "marker") << c.tab;
        // Exactly one of the six pages is visible, the one for the current tab.
        for (int i = 0; i < 6; ++i) EXPECT_EQ(pages[i]->isVisible(), i == c.tab) << c.tab;
        // After a tab switch the page sits 25 pixels down, with its height 26 less than the tab
        // control's, unlike the 20 of the first layout.
        EXPECT_EQ(pages[c.tab]->geometry(),
                  QRect(1, 25, dlg.m_tab->width() - 2, dlg.m_tab->height() - 26));
    }
    // The browser exists now, because tab 4 was visited in the loop.
    ASSERT_NE(dlg.m_pageSim->m_browser, nullptr);
    // Inset 2 pixels at the top and left, leaving 100 pixels of the SIM page free at its right.
    EXPECT_EQ(dlg.m_pageSim->m_browser->geometry(),
              QRect(2, 2, dlg.m_pageSim->width() - 102, dlg.m_pageSim->height() - 2));
    // A resize puts the send-command page 20 pixels above the others.
    dlg.resize(1000, 700);
    // The client area is checked rather than the window, because the layout below is computed from
    // the client size.
    ASSERT_TRUE(uitest::WaitUi([&] { return dlg.m_client->width() == 1000; }));
    const int w = dlg.m_client->width(), h = dlg.m_client->height();
    // Tab control 5 pixels from each edge; with a 1000 by 700 client it is (5, 5, 990, 545), and
    // the log below it is (5, 560, 990, 135).
    EXPECT_EQ(dlg.m_tab->geometry(), QRect(5, 5, w - 10, h - 155));
    EXPECT_EQ(dlg.m_pageSendCmd->geometry(), QRect(6, 25, w - 12, h - 176));
    // The reference page lies 20 pixels below the send-command page and is 21 pixels shorter.
    EXPECT_EQ(dlg.m_pageRef->geometry(), QRect(7, 45, w - 14, h - 197));
    EXPECT_EQ(dlg.m_listLog->geometry(), QRect(5, h - 140, w - 10, 135));
}

TEST(MainWindow, NewProjectMakesFolderAndEmptyFileThenCloseAndOpen) {
    TempDir tmp;
    CVeltmoorDlg dlg;
    Seam seam;
    seam.answer = [&](const seam::Request& r) {
        // Only the modal new-project dialog is filled, with the temp folder as parent (trailing
        // slash) and port 2101; every other request gets an empty reply.
        if (r.kind == seam::Kind::Modal) FillNewProject(r, "demo", QString::fromStdString(tmp.path() + "/"), "2101");
        return seam::Reply{};
    };
    dlg.RunCommand(ID_NEW_PROJECT);
    // The project gets its own folder named after it, holding name.vmr.
    const std::string file = tmp.path() + "/demo/demo.vmr";
    ASSERT_TRUE(fsutil::FileExists(file));
    // The new project file starts out empty; only a save writes anything into it.
    EXPECT_EQ(testsupport::ReadAll(file), "");
    EXPECT_TRUE(seam.Messages().empty());
    EXPECT_EQ(dlg.windowTitle(), "demo");
    {
        // The core's project fields are read under its lock, which guards them.
        std::lock_guard<std::mutex> g(dlg.m_core.m_lock);
        EXPECT_TRUE(dlg.m_core.m_bProjectOpen);
        EXPECT_EQ(dlg.m_core.m_project.iPort, 2101);
        EXPECT_EQ(dlg.m_core.m_project.strName, "demo");
        EXPECT_EQ(dlg.m_core.m_project.strFolder, tmp.path() + "/demo/");
        EXPECT_EQ(dlg.m_core.m_strProjectPath, file);
        EXPECT_EQ(dlg.m_core.m_strProjectFile, "demo.vmr");
    }
    EXPECT_FALSE(dlg.IsMenuItemEnabled(ID_NEW_PROJECT));
    for (int id : {ID_CLOSE_PROJECT, ID_SAVE_PROJECT, ID_ADD_REF})
        EXPECT_TRUE(dlg.IsMenuItemEnabled(id)) << id;

    // Saving writes the project, so the file is no longer empty.
    dlg.RunCommand(ID_SAVE_PROJECT);
    EXPECT_FALSE(testsupport::ReadAll(file).empty());

    // Close: Cancel keeps the project, OK drops it.
    seam.answer = [](const seam::Request&) { return Button(QMessageBox::Cancel); };
    dlg.RunCommand(ID_CLOSE_PROJECT);
    ASSERT_EQ(seam.Messages().size(), 1u);
    EXPECT_EQ(seam.Messages()[0], "确定要关闭工程:\ndemo?");
    EXPECT_TRUE(dlg.IsMenuItemEnabled(ID_CLOSE_PROJECT));
    seam.answer = [](const seam::Request&) { return Button(QMessageBox::Ok); };
    dlg.RunCommand(ID_CLOSE_PROJECT);
    {
        std::lock_guard<std::mutex> g(dlg.m_core.m_lock);
        EXPECT_FALSE(dlg.m_core.m_bProjectOpen);
        // After a real close the project is reset: the port returns to 12345 and the folder is
        // empty.
        EXPECT_EQ(dlg.m_core.m_project.iPort, 12345);
        EXPECT_EQ(dlg.m_core.m_project.strFolder, "");
    }
    EXPECT_EQ(dlg.windowTitle(), "Veltmoor");
    EXPECT_TRUE(dlg.IsMenuItemEnabled(ID_NEW_PROJECT));
    EXPECT_FALSE(dlg.IsMenuItemEnabled(ID_CLOSE_PROJECT));
    EXPECT_FALSE(dlg.IsMenuItemEnabled(ID_SAVE_PROJECT));
    // Closing with no project open asks nothing.
    const size_t asked = seam.seen.size();
    dlg.RunCommand(ID_CLOSE_PROJECT);
    EXPECT_EQ(seam.seen.size(), asked);

    // Open: a cancelled chooser changes nothing; a chosen file is loaded.
    seam.answer = [](const seam::Request&) { return seam::Reply{}; };
    dlg.RunCommand(ID_OPEN_PROJECT);
    EXPECT_EQ(seam.seen.back().kind, seam::Kind::OpenFile);
    EXPECT_EQ(seam.seen.back().caption, "打开已有工程");
    EXPECT_TRUE(dlg.IsMenuItemEnabled(ID_NEW_PROJECT));
    seam.answer = [&](const seam::Request&) {
        seam::Reply r;
        r.path = QString::fromStdString(file);
        return r;
    };
    dlg.RunCommand(ID_OPEN_PROJECT);
    // Opening the project from its file puts the port in the title, unlike the plain name shown
    // right after creating it.
    EXPECT_EQ(dlg.windowTitle(), "demo : 2101");
    EXPECT_FALSE(dlg.IsMenuItemEnabled(ID_NEW_PROJECT));
    EXPECT_TRUE(dlg.IsMenuItemEnabled(ID_CLOSE_PROJECT));
    EXPECT_TRUE(dlg.IsMenuItemEnabled(ID_OPEN_PROJECT));
}

// Each bad entry must give exactly one message, leave the dialog rejected and put the focus on the
// field at fault.
TEST(MainWindow, NewProjectDialogRefusesBadInputAndAsksBeforeEmptyingAFile) {
    TempDir tmp;
    const QString parent = QString::fromStdString(tmp.path() + "/");
    // The message for names that are not one folder's name: containing "/", or being "." or "..".
    const char* const slash = "工程名称不能包含“/”，也不能是“.”或“..”";
    struct Case {
        const char* name;
        const char* path;  // "*" is the temp folder
        const char* port;
        const char* message;
        const char* field;  // the field that has the focus after the refusal
    } cases[] = {
        // The port as the dialog opens (0) comes after the path and the name.
        {"", "", "0", "工程路径不能为空", "1007"},
        {"", "*", "0", "工程名称不能为空", "1006"},
        {"a,b", "*", "0", "工程名称不能包含逗号或换行", "1006"},
        {"a\nb", "*", "0", "工程名称不能包含逗号或换行", "1006"},
        {"p", "/tmp/a,b/", "0", "工程路径不能包含逗号或换行", "1007"},
        {"站😀", "*", "0", "工程名称不能包含GBK编码以外的字符", "1006"},
        {"p", "/tmp/Straße/", "0", "工程路径不能包含GBK编码以外的字符", "1007"},
        {"50%", "*", "0", "工程名称不能包含“%”", "1006"},
        {"p", "/tmp/50%/", "0", "工程路径不能包含“%”", "1007"},
        // The name is one folder's name: a rule about the name, not a failed file.
        {"a/b", "*", "0", slash, "1006"},
        {"/abs", "*", "0", slash, "1006"},
        {".", "*", "0", slash, "1006"},
        {"..", "*", "0", slash, "1006"},
        {"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", "*", "0",
         "工程名称太长，无法作为文件名：最多244个字节（一个汉字占3个字节），现有245个字节", "1006"},
        {"p", "*", "12x", "请输入一个整数。", "1056"},
        {"p", "*", "", "请输入一个整数。", "1056"},
        // Low 16 bits 0: the system would pick the port, and the start refuses the project.
        {"p", "*", "0", "端口号0的低16位为0，无法监听", "1056"},
        {"p", "*", "65536", "端口号65536的低16位为0，无法监听", "1056"},
        {"p", "*", "-65536", "端口号-65536的低16位为0，无法监听", "1056"},
        // A parent folder that does not exist: no folder, no file, and the user is told.
        {"p", "/nonexistent-veltmoor-parent/", "2101",
         "工程文件创建失败：\n/nonexistent-veltmoor-parent/p/p.vmr", "1007"},
    };
    // A fresh dialog for each case, shown so that it can take the focus the refusal gives a field.
    for (const Case& c : cases) {
        CDlgPrjMew dlg;
        dlg.show();
        Seam seam;
        // The request is built by hand, pointing at this dialog, so the checks run without the
        // main window; the seam still records the messages.
        FillNewProject(seam::Request{seam::Kind::Modal, {}, {}, {}, {}, {}, {}, &dlg}, c.name,
                       QString(c.path) == "*" ? parent : QString(c.path), c.port);
        // One message exactly, so the checks stop at the first fault found.
        EXPECT_EQ(seam.Messages(), std::vector<QString>{QString::fromUtf8(c.message)}) << c.name;
        EXPECT_EQ(dlg.result(), QDialog::Rejected) << c.name;
        // The field at fault takes the focus with its text selected, ready to be corrected.
        auto* field = dlg.findChild<QLineEdit*>(c.field);
        EXPECT_EQ(dlg.focusWidget(), field) << c.name;
        EXPECT_EQ(field->selectedText(), field->text()) << c.name;
    }
    // No refused case left a folder or file in the temp folder, not even the case whose name is
    // too long.
    EXPECT_TRUE(fsutil::ListMatching(tmp.path(), "*").empty());

    // A file already at the new path: No keeps it, Yes empties it.
    ASSERT_TRUE(fsutil::CreateDir(tmp.path() + "/old"));
    const std::string file = tmp.path() + "/old/old.vmr";
    testsupport::WriteAll(file, "12345,0,123456\r\n");
    for (auto answer : {QMessageBox::No, QMessageBox::Yes}) {
        CDlgPrjMew dlg;
        Seam seam;
        seam.answer = [&](const seam::Request&) { return Button(answer); };
        // The port -7 passes the port check, since its low 16 bits are not 0, unlike 0, 65536 and
        // -65536.
        FillNewProject(seam::Request{seam::Kind::Modal, {}, {}, {}, {}, {}, {}, &dlg}, "old",
                       parent, "-7");
        ASSERT_EQ(seam.Messages().size(), 1u);
        EXPECT_TRUE(seam.Messages()[0].contains(QString::fromStdString(file)));
        // No leaves the dialog rejected and the old file untouched; Yes accepts and empties it.
        if (answer == QMessageBox::No) {
            EXPECT_EQ(dlg.result(), QDialog::Rejected);
            EXPECT_EQ(testsupport::ReadAll(file), "12345,0,123456\r\n");
        } else {
            EXPECT_EQ(dlg.result(), QDialog::Accepted);
            EXPECT_EQ(testsupport::ReadAll(file), "");
            EXPECT_EQ(dlg.m_iPort, -7);  // served on 65535
            EXPECT_EQ(dlg.m_strFolder, tmp.path() + "/old/");
        }
    }
}

// The proposed parent folder follows HOME: the home folder itself, or its Desktop folder once that
// exists.
TEST(MainWindow, NewProjectProposesTheDesktopOrElseTheHomeFolder) {
    TempDir home;
    // HOME is saved first so it can be put back after the test.
    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    setenv("HOME", home.path().c_str(), 1);
    // Unset so that no configured user folders move the Desktop away from HOME.
    unsetenv("XDG_CONFIG_HOME");
    const QString h = QString::fromStdString(home.path());
    {
        CDlgPrjMew dlg;
        // No Desktop folder exists yet, so the proposal falls back to the home folder with a
        // trailing slash.
        EXPECT_EQ(dlg.m_editPath->text(), h + "/");
    }
    ASSERT_TRUE(fsutil::CreateDir(home.path() + "/Desktop"));
    {
        CDlgPrjMew dlg;
        EXPECT_EQ(dlg.m_editPath->text(), h + "/Desktop/");
    }
    // HOME is restored only when it was set before the test.
    if (oldHome) setenv("HOME", savedHome.c_str(), 1);
}

TEST(MainWindow, NewProjectTextsSurviveSaveAndReopenAndItsFileIsTheOwners) {
    TempDir tmp;
    // A parent folder whose name holds a space and non-ASCII characters, to check the texts
    // survive saving and reopening.
    const std::string parent = tmp.path() + "/站点 数据·€/";
    ASSERT_TRUE(fsutil::CreateDir(parent));
    const std::string name = std::string(236, 'n') + "北区";  // 240 bytes: the longest taken
    CVeltmoorDlg dlg;
    Seam seam;
    seam.answer = [&](const seam::Request& r) {
        if (r.kind == seam::Kind::Modal)
            FillNewProject(r, QString::fromStdString(name), QString::fromStdString(parent), "2101");
        return seam::Reply{};
    };
    // With a umask of 022 a plain create would give 0644, so the 0600 found below comes from the
    // program choosing the mode itself; the old mask is put back right away.
    const mode_t oldMask = umask(022);
    dlg.RunCommand(ID_NEW_PROJECT);
    umask(oldMask);
    ASSERT_TRUE(seam.Messages().empty());
    const std::string folder = parent + name + "/";
    const std::string file = folder + name + ".vmr";
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);  // it will hold the stations' passwords

    dlg.RunCommand(ID_SAVE_PROJECT);
    // Reloading the saved file must give back the same name, folder and path.
    ASSERT_TRUE(dlg.m_core.LoadProject(file));
    std::lock_guard<std::mutex> g(dlg.m_core.m_lock);
    EXPECT_EQ(dlg.m_core.m_strProjectName, name);
    EXPECT_EQ(dlg.m_core.m_project.strFolder, folder);
    EXPECT_EQ(dlg.m_core.m_strProjectPath, file);
}

// Exit and the close box both ask first; Enter neither closes nor asks, and Esc closes at once
// without asking.
TEST(MainWindow, CloseAsksEscEndsAtOnceEnterDoesNothing) {
    CVeltmoorDlg dlg;
    Seam seam;
    dlg.show();
    seam.answer = [](const seam::Request&) { return Button(QMessageBox::Cancel); };
    // Cancel answers the exit question, so the window must stay shown.
    dlg.RunCommand(ID_EXIT);
    ASSERT_EQ(seam.Messages(), std::vector<QString>{"您正在关闭Veltmoor , 确定要关闭吗 ?"});
    EXPECT_TRUE(dlg.isVisible());
    dlg.close();  // the close box comes the same way
    EXPECT_EQ(seam.Messages().size(), 2u);
    EXPECT_TRUE(dlg.isVisible());

    // Enter on the window must not close it the way it would trigger a dialog's default button.
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(&dlg, &enter);
    EXPECT_TRUE(dlg.isVisible());

    seam.answer = [](const seam::Request&) { return Button(QMessageBox::Ok); };
    // OK closes the window, and its result is Rejected.
    dlg.RunCommand(ID_EXIT);
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), QDialog::Rejected);

    // A second window with its own recorder: Esc hides it, and the recorder proves no question was
    // put first.
    CVeltmoorDlg other;
    Seam quiet;
    other.show();
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(&other, &esc);
    EXPECT_FALSE(other.isVisible());
    EXPECT_TRUE(quiet.seen.empty());
}

// Runs the service from a project on disk and checks that closing the window stops it again.
TEST(MainWindow, ServiceRunsFromTheMenuAndClosingTheWindowStopsIt) {
    TempDir tmp;
    ProjectInfo p;
    // A port nothing listens on yet, so the service can bind it.
    p.iPort = testsupport::FreePort();
    p.vecRefStations.push_back(testsupport::MakeRefStation("A", "A", "pw", tmp.path() + "/s/A/"));
    p.iRefStationCount = 1;
    ASSERT_TRUE(fsutil::CreateDir(tmp.path() + "/s"));
    ASSERT_TRUE(WriteProjectFile(tmp.path() + "/s/s.vmr", p));

    CVeltmoorDlg dlg;
    dlg.show();
    Seam seam;
    // One answer serves every request: the chooser gets the project path, message boxes get OK and
    // other requests no button.
    seam.answer = [&](const seam::Request& r) {
        seam::Reply reply;
        reply.path = QString::fromStdString(tmp.path() + "/s/s.vmr");
        reply.button = r.kind == seam::Kind::Message ? QMessageBox::Ok : QMessageBox::NoButton;
        return reply;
    };
    dlg.RunCommand(ID_OPEN_PROJECT);
    // Editing the reference station is enabled only once the project and its station are loaded.
    ASSERT_TRUE(dlg.IsMenuItemEnabled(ID_EDIT_REF));
    dlg.RunCommand(ID_START_SERVICE);
    // The running flag lives in the core's project, read under its lock.
    auto running = [&] {
        std::lock_guard<std::mutex> g(dlg.m_core.m_lock);
        return dlg.m_core.m_project.bServiceRunning != 0;
    };
    ASSERT_TRUE(running());
    // While the service runs, the start command's menu text reads "关闭".
    EXPECT_EQ(dlg.MenuItemText(ID_START_SERVICE), "关闭");
    // The window names each timer "timer" plus its id, so the service's timer 1 can be found.
    auto* timer1 = dlg.findChild<QTimer*>("timer1");
    ASSERT_NE(timer1, nullptr);
    EXPECT_TRUE(timer1->isActive());
    ASSERT_NE(dlg.m_listLog->rowCount(), 0);
    // The newest log row's message column reports the successful start.
    EXPECT_EQ(dlg.m_listLog->item(dlg.m_listLog->rowCount() - 1, 2)->text(), "服务启动成功");

    // Exiting with the service running must stop it, stop timer 1 and put the start text back.
    dlg.RunCommand(ID_EXIT);
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_FALSE(running());
    EXPECT_FALSE(timer1->isActive());
    EXPECT_EQ(dlg.MenuItemText(ID_START_SERVICE), "启动");
}

// A status view sent from another thread is applied on the UI thread, setting the title, menu
// states, list rows, row colours and choosers.
TEST(MainWindow, StatusViewFromAnyThreadSetsRowsColoursAndChoosers) {
    CVeltmoorDlg dlg;
    // Tab 3 is current, so the view's chooser for tab 3 fills the send-command page's receiver
    // chooser.
    ClickTab(dlg, 3);
    StatusView v;
    v.title = "t1";
    v.menuStates = {{ID_EDIT_REF, true}};
    v.refRows = {Row({"1", "p", "A"}, 1), Row({"2", "p", "B"}, 2), Row({"3", "p", "C"}, 0),
                 Row({"4", "p", "D"}, 7)};
    v.chooserTab = 3;
    v.chooserIds = {"A", "A1", "B"};
    // The view is handed over from a worker thread and applied later, so the test waits for its
    // title to appear.
    std::thread([&] { dlg.OnStatusView(v); }).join();
    ASSERT_TRUE(uitest::WaitUi([&] { return dlg.windowTitle() == "t1"; }));
    EXPECT_TRUE(dlg.IsMenuItemEnabled(ID_EDIT_REF));

    QTableWidget* list = dlg.m_pageRef->m_listRef;
    ASSERT_EQ(list->rowCount(), 4);
    EXPECT_EQ(list->item(1, 2)->text(), "B");
    // Colour 1 gives light blue with black text, colour 2 red with white text and colour 0 white
    // with black text, across every column.
    const struct {
        int row;
        QColor back, text;
    } colours[] = {{0, QColor(175, 224, 230), Qt::black},
                   {1, QColor(226, 17, 0), Qt::white},
                   {2, Qt::white, Qt::black}};
    for (const auto& c : colours)
        for (int col = 0; col < list->columnCount(); ++col) {
            ASSERT_NE(list->item(c.row, col), nullptr);
            EXPECT_EQ(list->item(c.row, col)->background().color(), c.back) << c.row;
            EXPECT_EQ(list->item(c.row, col)->foreground().color(), c.text) << c.row;
        }
    // An unknown colour code such as 7 sets neither role, though the page still remembers the
    // code.
    EXPECT_EQ(list->item(3, 0)->data(Qt::BackgroundRole), QVariant());
    EXPECT_EQ(list->item(3, 0)->data(Qt::ForegroundRole), QVariant());
    EXPECT_EQ(dlg.m_pageRef->RowColour(3), 7);

    // The selection survives by its index; the mirror follows the chosen station.
    QComboBox* combo = dlg.m_pageSendCmd->m_comboReceiver;
    ASSERT_EQ(combo->count(), 3);
    // Index 2 is "B", so the core's chosen station becomes "B".
    combo->setCurrentIndex(2);
    EXPECT_EQ(dlg.m_core.SendCmdStation(), "B");
    // With "A2" inserted at index 2 the selection stays at index 2, so "A2" becomes current and
    // the core follows it.
    v.chooserIds = {"A", "A1", "A2", "B"};
    dlg.OnStatusView(v);
    EXPECT_EQ(combo->count(), 4);
    EXPECT_EQ(combo->currentText(), "A2");
    EXPECT_EQ(dlg.m_core.SendCmdStation(), "A2");
    // With one item, index 2 no longer exists, so nothing is selected and the core's station is
    // empty.
    v.chooserIds = {"A"};
    dlg.OnStatusView(v);
    EXPECT_EQ(combo->currentIndex(), -1);
    EXPECT_EQ(dlg.m_core.SendCmdStation(), "");

    // The SIM page's phones go with its stations; other choosers are emptied.
    ClickTab(dlg, 4);
    v.chooserTab = 4;
    v.chooserIds = {"A", "B"};
    v.chooserPhones = {"138 0000", "139"};
    dlg.OnStatusView(v);
    EXPECT_EQ(combo->count(), 0);
    ASSERT_EQ(dlg.m_pageSim->m_comboReceiver->count(), 2);
    ASSERT_EQ(dlg.m_pageSim->m_comboPhone->count(), 2);
    EXPECT_EQ(dlg.m_pageSim->m_comboPhone->itemText(0), "138 0000");
    // The phone chooser is filled but hidden within the SIM page.
    EXPECT_FALSE(dlg.m_pageSim->m_comboPhone->isVisibleTo(dlg.m_pageSim));
}

// 200 rows queued from a worker; row 50 clears the log first, so rows 50 to 199 remain, 150 of
// them, plus "last" makes 151.
TEST(MainWindow, LogRowsAndReceivedTextArriveInOrderFromOtherThreads) {
    CVeltmoorDlg dlg;
    std::thread([&] {
        for (int i = 0; i < 200; ++i) dlg.OnLogRow(i == 50, "t", std::to_string(i));
    }).join();
    // Called on the UI thread it is added directly; the queued rows already went in, so it comes
    // last.
    dlg.OnLogRow(false, "t", "last");  // on the UI thread: after the queued ones
    QTableWidget* log = dlg.m_listLog;
    ASSERT_EQ(log->rowCount(), 151);
    for (int r = 0; r < 150; ++r) ASSERT_EQ(log->item(r, 2)->text(), QString::number(r + 50));
    // The time appears in column 0 as well as column 1.
    EXPECT_EQ(log->item(0, 0)->text(), "t");  // the time is the row's item text too
    EXPECT_EQ(log->item(0, 1)->text(), "t");
    EXPECT_EQ(log->item(150, 2)->text(), "last");

    // Text appended from a worker arrives later, so the test waits for the second piece to show.
    std::thread([&] {
        dlg.AppendReceive("abc\r\n");
        dlg.AppendReceive("def\r\n");
    }).join();
    QPlainTextEdit* box = dlg.m_pageSendCmd->m_editReceive;
    ASSERT_TRUE(uitest::WaitUi([&] { return box->toPlainText().contains("def"); }));
    EXPECT_EQ(box->toPlainText(), "abc\ndef\n");
    // Only CR LF breaks a line; the box never shows a horizontal scroll bar.
    dlg.m_pageSendCmd->AppendReceive("x\ry\nz" + QString(500, 'w') + "\r\n");
    EXPECT_EQ(box->document()->blockCount(), 4);
    EXPECT_TRUE(box->toPlainText().startsWith(QString::fromUtf8("abc\ndef\nx\u240Dy\u240Az")));
    EXPECT_EQ(box->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    dlg.m_pageSendCmd->m_btnClear->click();
    EXPECT_EQ(box->toPlainText(), "");
}

// SetTimer and KillTimer drive a QTimer named "timer" plus the id; About opens a dialog whose
// button named "1065" shows the change log in a message.
TEST(MainWindow, TimersRunByIdAndAboutShowsTheChangeLog) {
    CVeltmoorDlg dlg;
    dlg.SetTimer(7, 60000);
    auto* timer = dlg.findChild<QTimer*>("timer7");
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 60000);
    dlg.KillTimer(7);
    EXPECT_FALSE(timer->isActive());

    Seam seam;
    // The about dialog must have its caption and a 20-pixel character cell; clicking "1065" then
    // brings up the change-log message.
    seam.answer = [](const seam::Request& r) {
        if (r.kind == seam::Kind::Modal) {
            EXPECT_EQ(r.caption, "关于 Veltmoor");
            EXPECT_TRUE(uitest::CellHeightIs(qobject_cast<CAboutDlg*>(r.dialog)->AboutFont(), 20));
            r.dialog->findChild<QPushButton*>("1065")->click();
        }
        return seam::Reply{};
    };
    dlg.RunCommand(ID_ABOUT);
    ASSERT_EQ(seam.Messages().size(), 1u);
    EXPECT_EQ(seam.Messages()[0],
              QString::fromUtf8(
                  "2020/11/18 新增多传感器接入\r\r2020/11/20 支持选择GNSS数据是否二次播发\t\t\r\r"
                  "2020/11/25 修复远程指令BUG和监测站状态显示BUG\r\r2020/12/16 兼容新老型号接收机\r\r"
                  "2020/12/17 直接控制接收输出系统的数据\r\r2020/12/18 对老设备发送新指令导致数据不完整的"
                  "临时解决办法\r\r2020/12/17 直接控制接收输出系统的数据\r\r2021/3/19 使用TCP直接解析RTCM\r"));
    // The change-log message carries the plain program caption, not the about dialog's.
    EXPECT_EQ(seam.seen.back().caption, "Veltmoor");
}

// After each batch of rows the newest one must lie wholly inside the log's viewport, whatever the
// window size and whether the rows come queued or direct.
TEST(MainWindow, NewestLogRowIsWhollyInViewAtEverySize) {
    // As the service logs: stations coming online in one status tick (queued from its
    // thread), and single rows on the UI thread, in windows from small to full screen.
    const struct {
        int w, h;
        bool fromThread;
    } cases[] = {{640, 480, false}, {640, 480, true},   {1400, 900, false},
                 {1400, 900, true}, {1920, 1080, false}, {1920, 1080, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.fromThread ? " batch" : " single"));
        CVeltmoorDlg dlg;
        dlg.resize(c.w, c.h);
        dlg.show();
        QTableWidget* log = dlg.m_listLog;
        // Waits until the window has its size and the log is shown, so the row positions checked
        // below are real.
        ASSERT_TRUE(uitest::WaitUi([&] { return dlg.width() == c.w && log->isVisible(); }));
        int added = 0;
        // Four ticks of 10 rows each, so the log fills and has to scroll at every size.
        for (int tick = 0; tick < 4; ++tick) {
            auto addRows = [&] {
                for (int i = 0; i < 10; ++i)
                    dlg.OnLogRow(false, "2026/12/14 13:57:19",
                                 "北山" + std::to_string(added + i) + "上线");
            };
            if (c.fromThread)
                std::thread(addRows).join();
            else
                addRows();
            added += 10;
            // Queued rows arrive later, so each tick waits until all of them are in the log.
            ASSERT_TRUE(uitest::WaitUi([&] { return log->rowCount() == added; }));
            QCoreApplication::processEvents();
            const int last = log->rowCount() - 1;
            EXPECT_EQ(log->item(last, 2)->text(),
                      QString::fromStdString("北山" + std::to_string(added - 1) + "上线"));
            // The row's rectangle in column 1 must lie between the viewport's top and bottom.
            const QRect row = log->visualRect(log->model()->index(last, 1));
            const QRect view = log->viewport()->rect();
            EXPECT_GE(row.top(), view.top()) << "after " << added << " rows";
            EXPECT_LE(row.bottom(), view.bottom()) << "after " << added << " rows";
        }
    }
}

// Each run of bytes that is not text shows as one neutral mark; printable text, GBK text and tabs
// show as they are.
TEST(MainWindow, ReceiveBoxShowsTextAndOneMarkForBytesThatAreNoText) {
    CVeltmoorDlg dlg;
    QPlainTextEdit* box = dlg.m_pageSendCmd->m_editReceive;
    // U+00B7, the middle dot.
    const QString mark(QChar(0x00B7));  // the neutral mark
    const struct {
        std::string bytes;  // a block up to its first zero byte, as the intake passes it
        QString shown;
    } cases[] = {
        {"\xD3", mark + "\n"},  // an RTCM 3 block
        {"\xFF", mark + "\n"},  // a byte that begins no GBK character
        {"$PTNL,OK*4F\r\n", "$PTNL,OK*4F\n\n"},
        {codec::Utf8ToGbk("设置成功"), QStringLiteral("设置成功\n")},
        {"\x01\x02OK\x7F\xFF", mark + "OK" + mark + "\n"},
        {"\xFE\x01OK", mark + "OK\n"},  // one mark for the run
        {"a\tb", "a\tb\n"},
    };
    for (const auto& c : cases) {
        dlg.m_pageSendCmd->OnClear();
        // Each case goes through the GBK decoder with CR LF appended, so every expected text ends
        // with a newline; "\x01\x02" gives one mark and "\x7F\xFF" another.
        dlg.m_pageSendCmd->AppendReceive(QString::fromStdString(codec::GbkToUtf8(c.bytes) + "\r\n"));
        EXPECT_EQ(box->toPlainText(), c.shown) << c.bytes;
    }

    // A real station's stream, block by block: nothing but text and the mark shows.
    dlg.m_pageSendCmd->OnClear();
    const std::string stream = testsupport::ReadAll(testsupport::RecordingPath("ublox-zed-f9t-rtcm3.rtcm3"));
    ASSERT_FALSE(stream.empty());
    // The first 64 KiB of a recorded stream, 1024 bytes at a time, each block cut at its first
    // zero byte with strnlen as the intake passes it.
    for (size_t at = 0; at < stream.size() && at < 64 * 1024; at += 1024) {
        const std::string block = stream.substr(at, 1024);
        dlg.m_pageSendCmd->AppendReceive(
            QString::fromStdString(codec::GbkToUtf8(block.substr(0, strnlen(block.data(), block.size()))) + "\r\n"));
    }
    for (QChar ch : box->toPlainText()) {
        const char16_t u = ch.unicode();
        // A character from U+EF80 to U+EFFF counts as a byte kept from the input; none may show,
        // nor any control character other than newline and tab.
        EXPECT_FALSE(u >= 0xEF80 && u <= 0xEFFF) << "kept byte " << std::hex << u;
        EXPECT_FALSE((u < 0x20 && u != '\n' && u != '\t') || u == 0x7F) << "control " << std::hex << u;
    }
}

// Each context-menu string must translate to something else, holding at least one character from
// U+4E00 to U+9FFF.
TEST(MainWindow, BrowserMenuSpeaksChinese) {
    // The SIM page's context menu takes its texts from these (the engine's own strings).
    for (const char* english : {"Back", "Forward", "Reload", "Save page", "View page source"}) {
        const QString shown = QCoreApplication::translate("RenderViewContextMenuQt", english);
        EXPECT_NE(shown, QString::fromLatin1(english));
        EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](QChar c) { return c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF; }))
            << shown.toStdString();
    }
}

// In detail view, the file chooser and folder chooser must show non-English headings, Chinese type
// names and dates, with the type and date columns wide enough and fully in view.
TEST(MainWindow, ProjectChoosersReadChineseAndWhole) {
    TempDir tmp;
    ASSERT_TRUE(fsutil::CreateDir(tmp.path() + "/北区"));
    // One project file beside one folder; the folder chooser must list only the folder.
    testsupport::WriteAll(tmp.path() + "/demo.vmr", "12345,0,123456\r\n");
    // A date shown as year/month/day hours:minutes, e.g. 2024/3/5 9:07.
    const QRegularExpression chineseDate(QStringLiteral("^\\d{4}/\\d{1,2}/\\d{1,2} \\d{1,2}:\\d{2}$"));
    const struct {
        seam::Kind kind;
        std::vector<std::pair<QString, QString>> rows;  // name, type
    } cases[] = {
        {seam::Kind::OpenFile, {{"北区", "文件夹"}, {"demo.vmr", "VMR 文件"}}},
        {seam::Kind::ChooseFolder, {{"北区", "文件夹"}}},
    };
    for (const auto& c : cases) {
        // Only the open chooser gets the project filter; the folder chooser gets none.
        auto dlg = seam::MakeFileDialog(nullptr, c.kind, "打开已有工程", QString::fromStdString(tmp.path()),
                                        c.kind == seam::Kind::OpenFile ? "工程文件(*.vmr)" : QString());
        dlg->setViewMode(QFileDialog::Detail);
        dlg->show();
        auto* view = dlg->findChild<QTreeView*>("treeView");
        ASSERT_NE(view, nullptr);
        QAbstractItemModel* model = view->model();
        // The file model fills its rows asynchronously, so the test waits up to 5000 ms for them.
        ASSERT_TRUE(uitest::WaitUi([&] { return model->rowCount(view->rootIndex()) == int(c.rows.size()); }, 5000));
        QCoreApplication::processEvents();
        for (int col = 0; col < 4; ++col) {
            const QString heading = model->headerData(col, Qt::Horizontal).toString();
            // None of the first four headings may be one of the English defaults.
            EXPECT_FALSE(QStringList({"Name", "Size", "Type", "Date Modified", "Kind"}).contains(heading)) << heading.toStdString();
        }
        // Room the view keeps on both sides of a cell's text.
        const int margins = 2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1);
        for (int r = 0; r < model->rowCount(view->rootIndex()); ++r) {
            const QString name = model->index(r, 0, view->rootIndex()).data().toString();
            const auto expected = std::find_if(c.rows.begin(), c.rows.end(), [&](const auto& e) { return e.first == name; });
            ASSERT_NE(expected, c.rows.end()) << name.toStdString();
            const QString type = model->index(r, 2, view->rootIndex()).data().toString();
            const QString date = model->index(r, 3, view->rootIndex()).data().toString();
            EXPECT_EQ(type, expected->second);
            EXPECT_TRUE(chineseDate.match(date).hasMatch()) << date.toStdString();
            for (const auto& [col, text] : {std::pair{2, type}, std::pair{3, date}}) {
                // Each column must fit its text plus the margins, and end within the viewport.
                EXPECT_GE(view->columnWidth(col), view->fontMetrics().horizontalAdvance(text) + margins)
                    << text.toStdString();
                // And the column shows whole in the list, without scrolling sideways.
                EXPECT_LE(view->header()->sectionViewportPosition(col) + view->columnWidth(col),
                          view->viewport()->width())
                    << text.toStdString();
            }
        }
    }
}

// In each list Down moves the current row, and Tab leaves the list while keeping its current cell.
TEST(MainWindow, TabLeavesEveryListAndArrowsMoveInside) {
    CVeltmoorDlg dlg;
    dlg.show();
    // The window is made active so that setFocus can really give the focus to a list.
    QApplication::setActiveWindow(&dlg);
    ASSERT_TRUE(uitest::WaitUi([&] { return dlg.isActiveWindow(); }));
    StatusView v;
    v.title = "t";
    v.refRows = {Row({"1", "p", "A"}, 0), Row({"2", "p", "B"}, 1), Row({"3", "p", "C"}, 0)};
    v.baselineRows = v.refRows;
    v.sensorRows = v.refRows;
    // Three log rows so the log list also has a row below the first one.
    for (int i = 0; i < 3; ++i) dlg.OnLogRow(false, "t", "m" + std::to_string(i));
    const struct {
        int tab;
        QTableWidget* list;
    } cases[] = {{0, dlg.m_pageRef->m_listRef}, {1, dlg.m_pageBaseline->m_listBaseline},
                 {2, dlg.m_pageSensor->m_listSensor}, {0, dlg.m_listLog}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list->objectName().toStdString());
        // The view is applied after the switch, so the lists are filled again.
        ClickTab(dlg, c.tab);  // from tab 2 on, a refresh empties the lists
        dlg.OnStatusView(v);
        c.list->setFocus();
        // The starting cell is row 0, column 1, so Down must reach row 1 in the same column.
        c.list->setCurrentCell(0, 1);
        ASSERT_TRUE(uitest::WaitUi([&] { return QApplication::focusWidget() == c.list; }));
        QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
        QCoreApplication::sendEvent(c.list, &down);
        EXPECT_EQ(c.list->currentRow(), 1);
        EXPECT_EQ(QApplication::focusWidget(), c.list);
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QCoreApplication::sendEvent(c.list, &tab);
        // Tab moves the focus out of the list instead of to the next cell, and the current cell
        // stays at (1, 1).
        EXPECT_NE(QApplication::focusWidget(), c.list);
        EXPECT_EQ(c.list->currentRow(), 1);
        EXPECT_EQ(c.list->currentColumn(), 1);
    }
}

// Each box must be wide enough for its caption in bold beside the title bar's icon and buttons.
TEST(MainWindow, MessageBoxesAreWideEnoughForTheirCaption) {
    const struct {
        const char* text;
        const char* caption;
        QMessageBox::Icon icon;
    } cases[] = {{"超过测站最大数目限制：服务最多支持15个测站（参考站和监测站合计），现有15个", "Veltmoor", QMessageBox::NoIcon},
                 {"OK", "Veltmoor", QMessageBox::NoIcon},
                 {"工程路径不能为空", "新建工程", QMessageBox::Critical},
                 {"请输入一个整数。", "Veltmoor", QMessageBox::Warning}};
    for (const auto& c : cases) {
        auto box = seam::MakeMessageBox(nullptr, c.text, c.caption, QMessageBox::Ok, c.icon);
        box->show();
        ASSERT_TRUE(uitest::WaitUi([&] { return box->isVisible(); }));
        QCoreApplication::processEvents();
        // A title bar holds the caption (in bold, as window managers draw it) beside the
        // window's icon and its three buttons.
        QFont title = box->font();
        title.setBold(true);
        const QFontMetrics fm(title);
        // Room of four line heights plus 100 pixels beyond the caption's width; a caption 80
        // pixels wide with 20-pixel lines needs a box at least 260 wide.
        EXPECT_GE(box->width(), fm.horizontalAdvance(QString::fromUtf8(c.caption)) + 4 * fm.height() + 100) << c.text;
        box->close();
    }
}

// The UI tests run through the shared runner, as in the other UI test program.
int main(int argc, char** argv) { return uitest::RunUiTests(argc, argv); }
