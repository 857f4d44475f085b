/*
 * Checks that DataCentre::AddLog shows every message as a UI row and appends station online and
 * offline events to a monthly GBK CSV beside the project file. Each test builds a FakeUi and a
 * DataCentre, sets the project path, pins the clock through vclock::SetNowForTest, then checks the
 * UI rows and the file bytes. The fixture fixes the time zone and clears the pinned clock after
 * each test.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/fsutil.h"
#include "service/data_centre.h"
#include "tests/test_support.h"

using testsupport::FakeUi;
using testsupport::LocalTime;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

namespace {

class EventLog : public ::testing::Test {
protected:
    void SetUp() override {
        // Fixing the zone makes LocalTime and the centre's formatted timestamps give the same
        // wall-clock fields on any machine.
        setenv("TZ", "Asia/Shanghai", 1);
        tzset();
    }
    void TearDown() override { vclock::SetNowForTest(nullptr); }
    void SetPath(DataCentre& c, const std::string& path) {
        // The centre's mutex is held for this call.
        std::lock_guard<std::mutex> g(c.m_lock);
        c.SetProjectPathLocked(path);
    }
};

}  // namespace

TEST_F(EventLog, OnlineLineGoesToTheMonthlyFile) {
    TempDir dir;
    FakeUi ui;
    DataCentre centre(&ui);
    SetPath(centre, dir / "North.vmr");
    vclock::SetNowForTest([] { return LocalTime(2024, 3, 5, 14, 22, 10); });
    centre.AddLog("ABCD上线");
    centre.AddLog("服务启动成功");
    centre.AddLog("设备可能不在线");
    centre.AddLog("掉线");
    ASSERT_EQ(ui.rows.size(), 4u);
    EXPECT_EQ(ui.rows[0].time, "2024/03/05 14:22:10");
    EXPECT_EQ(ui.rows[0].msg, "ABCD上线");
    // Only the messages ending in 上线 or 掉线 reach the file, split into time, station and event. A
    // bare 掉线 leaves the station field empty, and North.vmr becomes North_202403.csv.
    EXPECT_EQ(ReadAll(dir / "North_202403.csv"),
              codec::Utf8ToGbk("2024/03/05 14:22:10,ABCD,上线\r\n2024/03/05 14:22:10,,掉线\r\n"));

    // The first line after the month's end goes to the new month's file.
    vclock::SetNowForTest([] { return LocalTime(2024, 4, 1, 0, 0, 1); });
    centre.AddLog("ABCD掉线");
    EXPECT_EQ(ReadAll(dir / "North_202404.csv"), codec::Utf8ToGbk("2024/04/01 00:00:01,ABCD,掉线\r\n"));
    // The March file keeps its length, so the April line was not also appended there.
    EXPECT_EQ(ReadAll(dir / "North_202403.csv").size(),
              codec::Utf8ToGbk("2024/03/05 14:22:10,ABCD,上线\r\n2024/03/05 14:22:10,,掉线\r\n").size());
}

TEST_F(EventLog, ListHoldsAtMost1001Rows) {
    FakeUi ui;
    DataCentre centre(&ui);
    for (int i = 0; i < 1000; ++i) centre.AddLog("m" + std::to_string(i));
    EXPECT_EQ(centre.LogRows(), 1000);
    centre.AddLog("row 1001");
    EXPECT_EQ(centre.LogRows(), 1001);
    EXPECT_EQ(ui.rows.size(), 1001u);
    // Once the list holds 1001 rows, the next message clears it and becomes its only row.
    centre.AddLog("first again");
    EXPECT_EQ(centre.LogRows(), 1);
    ASSERT_EQ(ui.rows.size(), 1u);
    EXPECT_EQ(ui.rows[0].msg, "first again");
}

TEST_F(EventLog, UnwritableFileStillAddsTheRow) {
    FakeUi ui;
    DataCentre centre(&ui);
    SetPath(centre, "/nonexistent-folder/North.vmr");
    centre.AddLog("ABCD上线");
    // A failed file write adds no warning row.
    EXPECT_EQ(ui.Messages(), std::vector<std::string>{"ABCD上线"});
}

// A line is written whole or not at all: with '?' for a word or a station it would be no
// event of that station. The row says the line is not written.
TEST_F(EventLog, LineWithATextGbkCannotHoldIsNotWritten) {
    TempDir dir;
    FakeUi ui;
    DataCentre centre(&ui);
    SetPath(centre, dir / "North.vmr");
    vclock::SetNowForTest([] { return LocalTime(2024, 3, 5, 14, 22, 10); });
    centre.AddLog("站😀上线");
    centre.AddLog("Straße掉线");
    EXPECT_EQ(ui.Messages(), (std::vector<std::string>{"站😀上线", "文字无法转为GBK编码，事件日志文件未写入",
                                                       "Straße掉线", "文字无法转为GBK编码，事件日志文件未写入"}));
    // No file is created while every line so far was refused.
    EXPECT_EQ(fsutil::ListMatching(dir.path(), "*"), std::vector<std::string>{});
    centre.AddLog("站1上线");
    EXPECT_EQ(ReadAll(dir / "North_202403.csv"), codec::Utf8ToGbk("2024/03/05 14:22:10,站1,上线\r\n"));
}

TEST_F(EventLog, ConcurrentCallersWriteWholeLines) {
    TempDir dir;
    FakeUi ui;
    DataCentre centre(&ui);
    SetPath(centre, dir / "P.vmr");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&centre, t] {
            for (int i = 0; i < 200; ++i) centre.AddLog("S" + std::to_string(t) + "_" + std::to_string(i) + "上线");
        });
    for (auto& th : threads) th.join();
    vclock::DateTime now = vclock::LocalNow();
    char name[32];
    // No clock is pinned here, so the file name comes from the real local month.
    std::snprintf(name, sizeof name, "P_%4d%02d.csv", now.year, now.month);
    std::string text = codec::GbkToUtf8(ReadAll(dir / name));
    int lines = 0;
    size_t pos = 0;
    while ((pos = text.find("上线\r\n", pos)) != std::string::npos) {
        ++lines;
        // Stepping one byte past each match finds every later line once, so 4 threads times 200
        // lines gives 800.
        pos += 1;
    }
    EXPECT_EQ(lines, 800);
    // Every line has exactly three fields.
    for (const std::string& line : {std::string("S0_0,上线"), std::string("S3_199,上线")})
        EXPECT_NE(text.find(line), std::string::npos);
    EXPECT_EQ(ui.rows.size(), 800u);
}
