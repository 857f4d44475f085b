// Commands that address a station's receiver, driven through the window against a running
// service with real stations logged in on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QComboBox>
#include <QLineEdit>
#include <QTableWidget>
#include <QUrl>
#include <QUrlQuery>
#include <chrono>
#include <string>
#include <vector>

#include "model/project_file.h"
#include "platform/fsutil.h"
#include "ui/dialog_seam.h"
#include "ui/list_pages.h"
#include "ui/other_pages.h"
#include "ui/tab_ctrl.h"
#include "ui/veltmoor_dlg.h"
#include "ui_test_main.h"

using testsupport::TempDir;

namespace {

struct Seam {
    std::vector<seam::Request> seen;
    std::string projectFile;
    Seam() {
        seam::SetHook([this](const seam::Request& r) {
            seen.push_back(r);
            seam::Reply reply;
            reply.path = QString::fromStdString(projectFile);
            return reply;
        });
    }
    ~Seam() { seam::SetHook(nullptr); }
};

// What arrives within the time, stopping early once `want` bytes came.
std::string Read(int fd, int ms, size_t want = SIZE_MAX) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[512];
        const ssize_t n = recv(fd, buf, std::min(sizeof buf, want - got.size()), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

std::vector<std::string> LogTexts(const CVeltmoorDlg& dlg) {
    std::vector<std::string> out;
    for (int r = 0; r < dlg.m_listLog->rowCount(); ++r)
        out.push_back(dlg.m_listLog->item(r, 2)->text().toStdString());
    return out;
}

RefStation Ref(const std::string& id, const std::string& mount, const std::string& dir) {
    RefStation r;
    r.strId = id;
    r.strMountpoint = mount;
    r.strPassword = "pw" + mount;
    r.dSampleInterval = 1;
    r.dSaveInterval = 1;
    r.strDataDir = dir + "/" + mount + "/";
    return r;
}

RovStation Rov(const std::string& id, const std::string& mount, const std::string& dir) {
    RovStation r;
    r.strId = id;
    r.strMountpoint = mount;
    r.strPassword = "pw" + mount;
    r.dSaveInterval = 1;
    r.strDataDir = dir + "/" + mount + "/";
    return r;
}

const char* const kCaution =
    "请 谨 慎 操 作 !\r\r如果列表没文字先文件导入。\r更改设置后点复位设备重启生效果。";

}  // namespace

// Stations in list order: A (ref), A (its monitoring station), D (monitoring station of A),
// D (ref), N (monitoring station of D, never logs in).
TEST(ReceiverCommands, SendCommandWritesOneGbkLineToTheFirstStationOfTheChosenId) {
    TempDir tmp;
    ProjectInfo p;
    p.iPort = testsupport::FreePort();
    p.strName = "p";
    RefStation a = Ref("A", "MPA", tmp.path());
    a.vecRovers = {Rov("A-", "MPAR", tmp.path()), Rov("D-", "MPDR", tmp.path())};
    RefStation d = Ref("D", "MPD", tmp.path());
    d.vecRovers = {Rov("N", "MPN", tmp.path())};
    p.vecRefStations = {a, d};
    ASSERT_TRUE(WriteProjectFile(tmp.path() + "/p.vmr", p));

    CVeltmoorDlg dlg;
    dlg.show();
    Seam seam;
    seam.projectFile = tmp.path() + "/p.vmr";
    dlg.RunCommand(ID_OPEN_PROJECT);
    dlg.RunCommand(ID_START_SERVICE);
    const int port = dlg.m_core.m_server.port();
    ASSERT_GT(port, 0);

    const std::vector<std::string> mounts = {"MPA", "MPAR", "MPDR", "MPD"};
    std::vector<int> fds;
    for (const std::string& m : mounts) {
        const int fd = testsupport::ConnectRaw(port);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        const std::string login = "SOURCE pw" + m + " " + m + "\r\nSource-Agent: NTRIP test\r\n\r\n";
        ASSERT_EQ(send(fd, login.data(), login.size(), 0), static_cast<ssize_t>(login.size()));
        ASSERT_EQ(Read(fd, 3000, 12), "ICY 200 OK\r\n") << m;  // bound once answered
    }
    const int aRef = fds[0], dRov = fds[2];
    // The service starts with no two stations of one ID; a project opened while it runs
    // can bring them, and they keep the connections they hold.
    {
        std::lock_guard<std::mutex> g(dlg.m_core.m_lock);
        dlg.m_core.m_project.vecRefStations[0].vecRovers[0].strId = "A";
        dlg.m_core.m_project.vecRefStations[0].vecRovers[1].strId = "D";
    }

    dlg.m_tab->Bar()->setCurrentIndex(3);
    QComboBox* combo = dlg.m_pageSendCmd->m_comboReceiver;
    ASSERT_TRUE(uitest::WaitUi([&] { return combo->count() == 5; }));
    auto send = [&](int index, const QString& command) {
        combo->setCurrentIndex(index);
        dlg.m_pageSendCmd->m_editCommand->setText(command);
        const size_t before = LogTexts(dlg).size();
        dlg.RunCommand(ID_SEND_COMMAND);
        std::vector<std::string> log = LogTexts(dlg);
        return std::vector<std::string>(log.begin() + static_cast<long>(before), log.end());
    };

    // Sent as typed (not trimmed), in GBK, one line only.
    const struct {
        QString command;
        std::string line;
    } lines[] = {{"RTCM 1", "RTCM 1\r\n"},
                 {" log com1 ", " log com1 \r\n"},
                 {"测试 a", "\xB2\xE2\xCA\xD4 a\r\n"},
                 {"a\r\nreset", "a\r\n"},
                 {"x\ny", "x\r\n"}};
    for (const auto& c : lines) {
        EXPECT_EQ(send(0, c.command), std::vector<std::string>{"A发送成功"}) << c.line;
        EXPECT_EQ(Read(aRef, 3000, c.line.size()), c.line);
    }
    // The command edit keeps its text.
    EXPECT_EQ(dlg.m_pageSendCmd->m_editCommand->text(), "x\ny");
    // A character GBK cannot hold is not sent as '?', which a receiver would read as a
    // command of its own: nothing goes out, and the row says so.
    EXPECT_EQ(send(0, QStringLiteral("set 😀")), std::vector<std::string>{"文字无法转为GBK编码，命令未发送"});
    EXPECT_EQ(Read(aRef, 300), "");

    // Nothing to send: no write, no log line.
    EXPECT_TRUE(send(0, "").empty());
    EXPECT_TRUE(send(0, "\r\nreset").empty());

    // Duplicate IDs: a reference station before its own monitoring station, an earlier
    // reference station's monitoring station before a later reference station.
    EXPECT_EQ(send(1, "to A"), std::vector<std::string>{"A发送成功"});
    EXPECT_EQ(Read(aRef, 3000, 6), "to A\r\n");
    EXPECT_EQ(send(3, "to D"), std::vector<std::string>{"D发送成功"});
    EXPECT_EQ(Read(dRov, 3000, 6), "to D\r\n");

    // A station that reads nothing: once its connection holds its bound unsent, a command
    // is not taken and nothing is logged; every command logged as sent arrives whole.
    const QString longCommand(30000, QChar('L'));
    int logged = 0;
    for (int i = 0; i < 400; ++i) {
        const std::vector<std::string> rows = send(0, longCommand);
        if (rows == std::vector<std::string>{"A发送成功"}) ++logged;
        else EXPECT_TRUE(rows.empty()) << rows.front();
    }
    EXPECT_GT(logged, 0);
    EXPECT_LT(logged, 400);
    const size_t lineBytes = 30002;
    std::string got = Read(aRef, 20000, size_t(logged) * lineBytes);
    got += Read(aRef, 300);
    EXPECT_EQ(got.size(), size_t(logged) * lineBytes);
    EXPECT_EQ(got.find_first_not_of("L\r\n"), std::string::npos);

    // Never logged in, or nothing chosen.
    EXPECT_EQ(send(4, "x"), std::vector<std::string>{"设备可能不在线"});
    EXPECT_EQ(send(-1, "x"), std::vector<std::string>{"设备可能不在线"});

    // The initialise command reaches no receiver and changes nothing.
    dlg.m_tab->Bar()->setCurrentIndex(5);
    ASSERT_TRUE(uitest::WaitUi([&] { return dlg.m_pageIniRec->m_comboReceiver->count() == 5; }));
    dlg.m_pageIniRec->m_comboReceiver->setCurrentIndex(0);
    const std::vector<std::string> logBefore = LogTexts(dlg);
    const size_t asked = seam.seen.size();
    ASSERT_TRUE(dlg.IsMenuItemEnabled(ID_INIT_RECEIVER));
    dlg.RunCommand(ID_INIT_RECEIVER);
    EXPECT_EQ(LogTexts(dlg), logBefore);
    EXPECT_EQ(seam.seen.size(), asked);
    EXPECT_EQ(dlg.m_pageIniRec->m_comboReceiver->currentIndex(), 0);
    {
        std::lock_guard<std::mutex> g(dlg.m_core.m_lock);
        ASSERT_EQ(dlg.m_core.m_project.vecRefStations.size(), 2u);
        EXPECT_EQ(dlg.m_core.m_project.vecRefStations[0].strId, "A");
        EXPECT_TRUE(dlg.m_core.m_project.vecRefStations[0].channel);
    }

    // No other station received anything: the wrong one, the init, the empty commands.
    for (size_t i = 0; i < fds.size(); ++i) EXPECT_EQ(Read(fds[i], 300), "") << mounts[i];

    // Station A's connection closes while its binding is held: the write takes nothing
    // and nothing is reported as sent.
    ChannelPtr channel;
    {
        std::lock_guard<std::mutex> g(dlg.m_core.m_lock);
        channel = dlg.m_core.m_project.vecRefStations[0].channel;
    }
    ASSERT_TRUE(channel);
    close(aRef);
    ASSERT_TRUE(uitest::WaitUi([&] { return channel->status() == hv::SocketChannel::CLOSED; }));
    {
        std::lock_guard<std::mutex> g(dlg.m_core.m_lock);
        ASSERT_TRUE(dlg.m_core.m_project.vecRefStations[0].channel);
    }
    dlg.m_tab->Bar()->setCurrentIndex(3);
    ASSERT_TRUE(uitest::WaitUi([&] { return combo->count() == 5; }));
    EXPECT_TRUE(send(0, "late").empty());

    for (size_t i = 1; i < fds.size(); ++i) close(fds[i]);
    dlg.RunCommand(ID_START_SERVICE);  // stop
}

TEST(ReceiverCommands, RemoteDtuItemsFindTheStationOfTheSelectedRowThenShowTheCaution) {
    CVeltmoorDlg dlg;
    TempDir tmp;
    {
        std::lock_guard<std::mutex> g(dlg.m_core.m_lock);
        RefStation r1 = Ref("R", "M1", tmp.path());
        r1.vecRovers = {Rov("X", "M2", tmp.path())};
        RefStation r2 = Ref("R", "M3", tmp.path());
        r2.vecRovers = {Rov("Y", "M4", tmp.path())};
        RefStation s = Ref("S", "M5", tmp.path());
        s.vecRovers = {Rov("Z", "M6", tmp.path())};
        dlg.m_core.m_project.vecRefStations = {r1, r2, s};
        dlg.m_core.m_project.iRefStationCount = 3;
        dlg.m_core.m_bProjectOpen = true;
    }
    dlg.m_core.RefreshStatus();
    QTableWidget* refs = dlg.m_pageRef->m_listRef;
    QTableWidget* baselines = dlg.m_pageBaseline->m_listBaseline;
    ASSERT_EQ(refs->rowCount(), 3);
    ASSERT_EQ(baselines->rowCount(), 3);
    // A row that names no station of the project, and one differing only in case.
    refs->item(1, 2)->setText("Q");
    baselines->setRowCount(5);
    baselines->setItem(3, 2, new QTableWidgetItem("S"));
    baselines->setItem(3, 3, new QTableWidgetItem("z"));
    baselines->setItem(4, 2, new QTableWidgetItem("Q"));
    baselines->setItem(4, 3, new QTableWidgetItem("Z"));

    const std::string caution = kCaution;
    const struct {
        int cmd;
        std::vector<int> rows;  // selected in this order
        std::string log;        // empty: none
        bool box;
    } cases[] = {
        {ID_SET_REF_DTU, {}, "", false},
        {ID_SET_REF_DTU, {0}, "", true},
        {ID_SET_REF_DTU, {2}, "", true},
        {ID_SET_REF_DTU, {1}, "没有找到对应的参考站", false},
        {ID_SET_REF_DTU, {2, 1}, "没有找到对应的参考站", false},  // the lowest row counts
        {ID_SET_ROV_DTU, {}, "", false},
        {ID_SET_ROV_DTU, {0}, "", true},
        {ID_SET_ROV_DTU, {1}, "没有找到对应的监测站", false},  // Y is under the second R
        {ID_SET_ROV_DTU, {2}, "", true},
        {ID_SET_ROV_DTU, {3}, "没有找到对应的监测站", false},
        {ID_SET_ROV_DTU, {4}, "没有找到对应的监测站", false},
    };
    for (const auto& c : cases) {
        QTableWidget* list = c.cmd == ID_SET_REF_DTU ? refs : baselines;
        list->clearSelection();
        for (int row : c.rows)
            list->selectionModel()->select(list->model()->index(row, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
        Seam seam;
        const size_t before = LogTexts(dlg).size();
        // Called directly: their menu items' states belong to the status refresh.
        if (c.cmd == ID_SET_REF_DTU) dlg.OnSetRefDtu();
        else dlg.OnSetRovDtu();
        const std::vector<std::string> log = LogTexts(dlg);
        const std::string where = std::to_string(c.cmd) + " row " +
                                  (c.rows.empty() ? "-" : std::to_string(c.rows[0]));
        if (c.log.empty()) {
            EXPECT_EQ(log.size(), before) << where;
        } else {
            ASSERT_EQ(log.size(), before + 1) << where;
            EXPECT_EQ(log.back(), c.log) << where;
        }
        ASSERT_EQ(seam.seen.size(), c.box ? 1u : 0u) << where;
        if (c.box) {
            const seam::Request& r = seam.seen[0];
            EXPECT_EQ(r.kind, seam::Kind::Message);
            EXPECT_EQ(r.text.toStdString(), caution);
            EXPECT_EQ(r.caption, "Veltmoor");
            EXPECT_EQ(r.buttons, QMessageBox::Ok);
            EXPECT_EQ(r.icon, QMessageBox::NoIcon);
        }
    }
    std::lock_guard<std::mutex> g(dlg.m_core.m_lock);
    EXPECT_EQ(dlg.m_core.m_project.vecRefStations.size(), 3u);
}

// The phone number is the value of cn, whatever it holds: blanks go, everything else
// stays in the value and cannot reach the host, the path or another parameter.
TEST(ReceiverCommands, SimQueryKeepsThePhoneNumberInsideTheQueryValue) {
    CCheckPhone page;
    page.SetSimHost("127.0.0.1:9");
    const struct {
        QString phone, number;
    } cases[] = {{" 138 0013 8000 ", "13800138000"},
                 {"+86 138", "+86138"},
                 {"", ""},
                 {"1&cn=2", "1&cn=2"},
                 {"1#top", "1#top"},
                 {"1/../../x?y=1", "1/../../x?y=1"},
                 {"1@evil.test:80/a", "1@evil.test:80/a"},
                 {"1\\\\evil.test", "1\\\\evil.test"},
                 {"1%2F", "1%2F"},
                 {"号码", "号码"}};
    for (const auto& c : cases) {
        page.m_comboReceiver->clear();
        page.m_comboPhone->clear();
        page.m_comboReceiver->addItems({"A", "B"});
        page.m_comboPhone->addItems({"0", c.phone});
        page.m_comboReceiver->setCurrentIndex(1);
        page.m_btnQuery->click();
        const QUrl url = QUrl::fromUserInput(page.LastAddress());
        ASSERT_TRUE(url.isValid()) << c.phone.toStdString();
        EXPECT_EQ(url.host(), "127.0.0.1") << c.phone.toStdString();
        EXPECT_EQ(url.port(), 9) << c.phone.toStdString();
        EXPECT_EQ(url.path(), "/iot/iotCesdetailsyekgj.html") << c.phone.toStdString();
        EXPECT_FALSE(url.hasFragment()) << c.phone.toStdString();
        const QUrlQuery query(url);
        ASSERT_EQ(query.queryItems().size(), 1) << c.phone.toStdString();
        EXPECT_EQ(query.queryItemValue("cn", QUrl::FullyDecoded), c.number) << c.phone.toStdString();
    }
    // Digits and a leading + go as they are.
    page.m_comboPhone->setItemText(1, "+86 138");
    page.OnQuery();
    EXPECT_EQ(page.LastAddress(), "127.0.0.1:9/iot/iotCesdetailsyekgj.html?cn=+86138");
}

int main(int argc, char** argv) { return uitest::RunUiTests(argc, argv); }
