// A real station logs in to the service the window runs, and the window shows it.
#include <sys/socket.h>
#include <unistd.h>

#include <QComboBox>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <ctime>
#include <filesystem>
#include <string>

#include "model/project_file.h"
#include "platform/clock.h"
#include "platform/fsutil.h"
#include "ui/dialog_seam.h"
#include "ui/list_pages.h"
#include "ui/other_pages.h"
#include "ui/tab_ctrl.h"
#include "ui/veltmoor_dlg.h"
#include "ui_test_main.h"

using testsupport::ConnectRaw;
using testsupport::ReadAll;
using testsupport::RecordingPath;
using testsupport::TempDir;

namespace {

// The first RTCM 3 frame of the given message type in a recording, from `from` on; `end`
// gets the offset after it.
std::string FirstFrame(const std::string& bytes, int type, size_t from = 0, size_t* end = nullptr) {
    for (size_t i = from; i + 6 <= bytes.size(); ++i) {
        if (static_cast<unsigned char>(bytes[i]) != 0xD3) continue;
        size_t len = ((static_cast<unsigned char>(bytes[i + 1]) & 3u) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        int t = (static_cast<unsigned char>(bytes[i + 3]) << 4) | (static_cast<unsigned char>(bytes[i + 4]) >> 4);
        if (t == type && i + len + 6 <= bytes.size()) {
            if (end) *end = i + len + 6;
            return bytes.substr(i, len + 6);
        }
    }
    return {};
}

std::string Cell(QTableWidget* list, int row, int col) {
    QTableWidgetItem* item = list->item(row, col);
    return item ? item->text().toStdString() : std::string("<none>");
}

// Writes the project as folder/s.vmr, opens it through the seam, which also answers the
// service's message boxes from then on, and starts the service; returns the port it
// listens on, 0 when a step failed.
int OpenAndStart(CVeltmoorDlg& dlg, const ProjectInfo& project, const std::string& folder) {
    const std::string projectFile = folder + "/s.vmr";
    if (!fsutil::CreateDir(folder) || !WriteProjectFile(projectFile, project)) return 0;
    seam::SetHook([projectFile](const seam::Request&) {
        seam::Reply r;
        r.path = QString::fromStdString(projectFile);
        r.button = QMessageBox::Ok;
        return r;
    });
    dlg.RunCommand(ID_OPEN_PROJECT);
    dlg.RunCommand(ID_START_SERVICE);
    return dlg.m_core.m_server.port();
}

// Tab 3 showing the first of the project's stations, once its list holds all of them.
bool ShowFirstOnSendPage(CVeltmoorDlg& dlg, int stations) {
    dlg.m_tab->Bar()->setCurrentIndex(3);
    if (!uitest::WaitUi([&] { return dlg.m_pageSendCmd->m_comboReceiver->count() == stations; }))
        return false;
    dlg.m_pageSendCmd->m_comboReceiver->setCurrentIndex(0);
    return true;
}

}  // namespace

TEST(StationWindow, BoundStationShowsOnlineWithItsCountsAndColours) {
    // The recording is of 2011-03-01 05:56 GPS time; the centre's clock is set near it so
    // the decoder resolves its week.
    setenv("TZ", "UTC", 1);
    tzset();
    const std::time_t when = testsupport::UtcTime(2011, 3, 1, 5, 57, 0);
    vclock::SetNowForTest([when] { return when; });

    TempDir tmp;
    ProjectInfo p;
    p.iPort = testsupport::FreePort();
    RefStation ref = testsupport::MakeRefStation("A", "MPA", "pwA", tmp.path() + "/s/A/");
    ref.bGps = ref.bGlonass = true;
    RovStation rov;
    rov.strId = "A1";
    rov.strMountpoint = "MPA1";
    rov.strPassword = "pwA1";
    rov.dSaveInterval = 1;
    rov.bGps = true;  // GLONASS not selected: its count shows as 0
    rov.strDataDir = tmp.path() + "/s/A1/";
    ref.vecRovers.push_back(rov);
    p.vecRefStations.push_back(ref);

    CVeltmoorDlg dlg;
    dlg.show();
    const int port = OpenAndStart(dlg, p, tmp.path() + "/s");
    ASSERT_GT(port, 0);
    ASSERT_TRUE(ShowFirstOnSendPage(dlg, 2));  // station A

    const std::string rec = ReadAll(RecordingPath("rtcm3-2.rtcm3"));
    // One epoch: a GPS frame and the GLONASS frame that follows it.
    size_t after = 0;
    const std::string gps = FirstFrame(rec, 1004, 0, &after);
    const std::string epoch = gps + FirstFrame(rec, 1012, after);
    ASSERT_GT(epoch.size(), 20u);
    int a = ConnectRaw(port), a1 = ConnectRaw(port);
    ASSERT_GE(a, 0);
    ASSERT_GE(a1, 0);
    const std::string loginA = "SOURCE pwA MPA\r\nSource-Agent: NTRIP test\r\n\r\n";
    const std::string loginA1 = "SOURCE pwA1 MPA1\r\nSource-Agent: NTRIP test\r\n\r\n";
    // Station A answers a command after its epoch: frames show as nothing, the answer shows.
    const std::string blockA = loginA + epoch + "$PASHR,ACK*3D\r\n";
    ASSERT_EQ(send(a, blockA.data(), blockA.size(), 0), static_cast<ssize_t>(blockA.size()));
    ASSERT_EQ(send(a1, (loginA1 + epoch).data(), loginA1.size() + epoch.size(), 0),
              static_cast<ssize_t>(loginA1.size() + epoch.size()));

    auto counts = [&](bool rover) {
        std::lock_guard<std::mutex> g(dlg.m_core.m_lock);
        const RefStation& r = dlg.m_core.m_project.vecRefStations[0];
        const int* c = rover ? r.vecRovers[0].iSatCount : r.iSatCount;
        return std::vector<int>(c, c + 4);
    };
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return counts(false)[0] > 0 && counts(true)[0] > 0; }, std::chrono::seconds(5)))
        << counts(false)[0] << " " << counts(false)[2];
    // The echo of station A's block reached the send-command page.
    ASSERT_TRUE(uitest::WaitUi([&] { return !dlg.m_pageSendCmd->m_editReceive->toPlainText().isEmpty(); }));
    EXPECT_EQ(dlg.m_pageSendCmd->m_editReceive->toPlainText().toStdString(), "$PASHR,ACK*3D\n\n");

    // One status tick, as timer 1 would run it.
    dlg.m_core.ReportStationStatus();
    QTableWidget* refList = dlg.m_pageRef->m_listRef;
    QTableWidget* baseList = dlg.m_pageBaseline->m_listBaseline;
    ASSERT_TRUE(uitest::WaitUi([&] { return Cell(refList, 0, 3) == "在线 信号中"; }));
    std::vector<int> c = counts(false);
    char expected[64];
    std::snprintf(expected, sizeof expected, "G:%d C:%d R:%d E:%d", c[0], 0, c[2], 0);
    EXPECT_EQ(Cell(refList, 0, 5), expected);
    EXPECT_EQ(Cell(refList, 0, 2), "A");
    EXPECT_EQ(refList->item(0, 0)->background().color(), QColor(175, 224, 230));  // row 1: light blue

    ASSERT_TRUE(uitest::WaitUi([&] { return baseList->rowCount() == 1; }));
    std::vector<int> rc = counts(true);
    std::snprintf(expected, sizeof expected, "G:%d C%d R:%d E:%d", rc[0], 0, 0, 0);
    EXPECT_EQ(Cell(baseList, 0, 3), "A1");
    EXPECT_EQ(Cell(baseList, 0, 4), "在线 ");  // signal 99: no signal text
    EXPECT_EQ(Cell(baseList, 0, 6), expected);

    // Online events reach the log and the monthly file.
    auto logText = [&] {
        std::string all;
        for (int i = 0; i < dlg.m_listLog->rowCount(); ++i)
            all += dlg.m_listLog->item(i, 2)->text().toStdString() + "\n";
        return all;
    };
    ASSERT_TRUE(uitest::WaitUi([&] { return logText().find("A上线\nA1上线\n") != std::string::npos; }));

    close(a);
    close(a1);
    dlg.RunCommand(ID_START_SERVICE);  // stop
    // A silent station goes offline and red once its ticks reach OFF0.
    for (int i = 0; i < 4; ++i) dlg.m_core.ReportStationStatus();
    ASSERT_TRUE(uitest::WaitUi([&] { return Cell(refList, 0, 3) == "离线"; }));
    EXPECT_EQ(refList->item(0, 3)->background().color(), QColor(226, 17, 0));
    EXPECT_EQ(refList->item(0, 3)->foreground().color(), QColor(Qt::white));
    seam::SetHook(nullptr);
    vclock::SetNowForTest(nullptr);
}

// A receiver streams its RTCM 3 frames and answers a command between two of them: the
// receive box shows the answer and nothing of the frames, not even a line for a block of
// frames only.
TEST(StationWindow, ReceiveBoxShowsTheAnswerAmongRtcmFramesAndNothingOfThem) {
    TempDir tmp;
    ProjectInfo p;
    p.iPort = testsupport::FreePort();
    p.vecRefStations.push_back(testsupport::MakeRefStation("A", "MPA", "pwA", tmp.path() + "/s/A/"));
    CVeltmoorDlg dlg;
    dlg.show();
    const int port = OpenAndStart(dlg, p, tmp.path() + "/s");
    ASSERT_GT(port, 0);
    ASSERT_TRUE(ShowFirstOnSendPage(dlg, 1));

    // MSM7 of five systems: most frames are over 256 bytes long, so no zero byte ends their
    // text early, and as GBK their bytes read as Chinese.
    const std::vector<std::string> frames = testsupport::RtcmFrames(ReadAll(RecordingPath("sept.rtcm")));
    ASSERT_GE(frames.size(), 100u);
    const std::string answer = "$PASHR,ACK*3D\r\n";
    // Blocks of about 4 KB as a receiver sends them, the answer after the 50th frame.
    std::vector<std::string> blocks(1);
    for (size_t i = 0; i < 100; ++i) {
        blocks.back() += frames[i];
        if (i == 49) blocks.back() += answer;
        if (blocks.back().size() >= 4096) blocks.emplace_back();
    }
    if (blocks.back().empty()) blocks.pop_back();

    const int fd = ConnectRaw(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testsupport::SendAll(fd, "SOURCE pwA MPA\r\nSource-Agent: NTRIP test\r\n\r\n"));
    EXPECT_EQ(testsupport::ReadFor(fd, std::chrono::seconds(5), nullptr, 12), "ICY 200 OK\r\n");
    QPlainTextEdit* box = dlg.m_pageSendCmd->m_editReceive;
    // One block at a time: the next goes once this one is stored.
    const std::string raw = tmp.path() + "/s/A/";
    auto storedBytes = [&] {
        std::error_code ec;
        uintmax_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(raw, ec))
            if (e.is_regular_file()) n += e.file_size();
        return n;
    };
    uintmax_t sent = 0;
    blocks.push_back("END\r\n");  // text after the frames: the box is complete once it shows
    for (const std::string& block : blocks) {
        ASSERT_TRUE(testsupport::SendAll(fd, block));
        sent += block.size();
        ASSERT_TRUE(testsupport::WaitFor([&] { return storedBytes() == sent; }, std::chrono::seconds(10)));
    }
    ASSERT_TRUE(uitest::WaitUi([&] { return box->toPlainText().endsWith("END\n\n"); }, 10000))
        << box->toPlainText().toStdString();
    EXPECT_EQ(box->toPlainText().toStdString(), "$PASHR,ACK*3D\n\nEND\n\n");
    close(fd);
    dlg.RunCommand(ID_START_SERVICE);  // stop
    seam::SetHook(nullptr);
}

int main(int argc, char** argv) { return uitest::RunUiTests(argc, argv); }
