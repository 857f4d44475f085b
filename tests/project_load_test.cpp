// Opening and saving a project through the data centre: the log lines, the project
// strings, and a failed open that changes nothing.
#include <gtest/gtest.h>

#include "model/project_file.h"
#include "platform/fsutil.h"
#include "service/data_centre.h"
#include "tests/test_support.h"

using testsupport::FakeUi;
using testsupport::MakeStationGroup;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

TEST(ProjectLoad, OpenSetsTheProjectAndLogsFailuresWithoutChangingIt) {
    TempDir dir;
    FakeUi ui;
    DataCentre centre(&ui);
    const std::string folder = dir.path() + "/";
    {
        ProjectInfo p;
        p.iPort = 2101;
        p.vecRefStations.push_back(MakeStationGroup(folder, "A", {"A1", "A2"}));
        ASSERT_TRUE(WriteProjectFile(folder + "site.vmr", p));
    }
    // Another project with stations is open first.
    {
        std::lock_guard<std::mutex> g(centre.m_lock);
        centre.m_project.vecRefStations.push_back(MakeStationGroup(folder, "OLD", {}));
        centre.m_project.vecTempSensors.emplace_back();
    }
    ASSERT_TRUE(centre.LoadProject(folder + "site.vmr"));
    {
        std::lock_guard<std::mutex> g(centre.m_lock);
        EXPECT_EQ(centre.m_strProjectPath, folder + "site.vmr");
        EXPECT_EQ(centre.m_strProjectFolder, folder);
        EXPECT_EQ(centre.m_strProjectFile, "site.vmr");
        EXPECT_EQ(centre.m_strProjectName, "site");
        EXPECT_EQ(centre.m_project.strName, "site");
        EXPECT_EQ(centre.m_project.strFolder, folder);
        EXPECT_TRUE(centre.m_bProjectOpen);
        ASSERT_EQ(centre.m_project.vecRefStations.size(), 1u);
        EXPECT_EQ(centre.m_project.vecRefStations[0].strId, "A");
        EXPECT_EQ(centre.m_project.vecRefStations[0].iRoverCount, 2);  // renewed by the refresh
        EXPECT_TRUE(centre.m_project.vecTempSensors.empty());
    }
    EXPECT_EQ(ui.Messages().back(), "打开工程: site.vmr");
    EXPECT_EQ(ui.LastView().title, "site : 2101");

    // Failures log their line and leave everything as it was.
    WriteAll(folder + "bad.vmr", "12345\r\n");
    ASSERT_TRUE(fsutil::CreateDir(folder + "x.vmr"));
    // Good project files in folders whose names the project file cannot carry unchanged:
    // the folder becomes part of every data folder it stores.
    for (const char* sub : {"d8,copy", "Straße", "站😀", "50%", "a*b"}) {
        ASSERT_TRUE(fsutil::CreateDir(folder + sub));
        ASSERT_TRUE(WriteProjectFile(folder + sub + "/North.vmr", ProjectInfo{}));
    }
    const struct {
        std::string path;
        const char* log;
    } failures[] = {
        {"site.vmr", "打开工程文件失败!"},             // no folder separator in the path
        {folder + "missing.vmr", "打开工程文件失败!"},  // cannot be opened
        {folder + "x.vmr", "打开工程文件失败!"},        // a folder
        {folder + "bad.vmr", "工程文件格式错误!"},      // header of one field
        {folder + "d8,copy/North.vmr", "打开工程文件失败! 工程路径不能包含逗号或换行"},
        {folder + "Straße/North.vmr", "打开工程文件失败! 工程路径不能包含GBK编码以外的字符"},
        {folder + "站😀/North.vmr", "打开工程文件失败! 工程路径不能包含GBK编码以外的字符"},
        {folder + "50%/North.vmr", "打开工程文件失败! 工程路径不能包含“%”"},
        {folder + "a*b/North.vmr", "打开工程文件失败! 工程路径不能包含“*”或“?”"},
    };
    for (const auto& f : failures) {
        EXPECT_FALSE(centre.LoadProject(f.path)) << f.path;
        EXPECT_EQ(ui.Messages().back(), f.log) << f.path;
        std::lock_guard<std::mutex> g(centre.m_lock);
        EXPECT_EQ(centre.m_strProjectFile, "site.vmr");
        EXPECT_EQ(centre.m_project.vecRefStations.size(), 1u);
        EXPECT_EQ(centre.m_project.iPort, 2101);
    }
}

TEST(ProjectLoad, NameWithoutTheExtensionIsCutAsGbkCountsIt) {
    TempDir dir;
    FakeUi ui;
    DataCentre centre(&ui);
    const std::string folder = dir.path() + "/";
    // Four GBK bytes are two Chinese characters: the name keeps the first one.
    WriteAll(folder + "北区站", "2101,0,5\r\n");
    ASSERT_TRUE(centre.LoadProject(folder + "北区站"));
    {
        std::lock_guard<std::mutex> g(centre.m_lock);
        EXPECT_EQ(centre.m_strProjectName, "北");
        EXPECT_EQ(centre.m_project.strName, "北");
    }
    centre.AddLog("A上线");
    const std::vector<std::string> logs = fsutil::ListMatching(folder, "*.csv");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].substr(0, 4), "北_");
}

TEST(ProjectLoad, SaveWritesTheOpenProjectAndNothingWithoutOne) {
    TempDir dir;
    FakeUi ui;
    DataCentre centre(&ui);
    const std::string path = dir / "p.vmr";
    WriteAll(path, "");
    centre.SaveProject();  // no project held: nothing written
    EXPECT_EQ(ReadAll(path), "");

    ASSERT_TRUE(centre.LoadProject(path));  // an empty file opens as a project without stations
    {
        std::lock_guard<std::mutex> g(centre.m_lock);
        EXPECT_EQ(centre.m_project.iPort, 12345);
        centre.m_project.vecRefStations.push_back(MakeStationGroup(dir.path() + "/", "S", {}));
    }
    centre.SaveProject();
    ProjectInfo read;
    ASSERT_EQ(ReadProjectFile(path, read), ProjectReadResult::Ok);
    ASSERT_EQ(read.vecRefStations.size(), 1u);
    EXPECT_EQ(read.vecRefStations[0].strId, "S");

    // After a close the save writes nothing: the folder is empty.
    centre.CloseProject();
    WriteAll(path, "kept");
    centre.SaveProject();
    EXPECT_EQ(ReadAll(path), "kept");
}

// A text GBK cannot hold would be saved as '?' and never read back as it was: the file
// keeps what it held, and the row says it is not saved.
TEST(ProjectLoad, SaveLeavesTheFileAsItWasForATextGbkCannotHold) {
    TempDir dir;
    FakeUi ui;
    DataCentre centre(&ui);
    const std::string path = dir / "p.vmr";
    ProjectInfo p;
    p.vecRefStations.push_back(MakeStationGroup(dir.path() + "/", "S", {"R"}));
    ASSERT_TRUE(WriteProjectFile(path, p));
    const std::string before = ReadAll(path);
    ASSERT_TRUE(centre.LoadProject(path));
    for (const char* receiver : {"接收机😀", "Straße"}) {
        {
            std::lock_guard<std::mutex> g(centre.m_lock);
            centre.m_project.vecRefStations[0].vecRovers[0].strReceiver = receiver;
        }
        const size_t rows = ui.Messages().size();
        centre.SaveProject();
        EXPECT_EQ(ReadAll(path), before) << receiver;
        const std::vector<std::string> log = ui.Messages();
        EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<long>(rows), log.end()),
                  std::vector<std::string>{"文字无法转为GBK编码，工程文件未保存"});
    }
    // The model's writer refuses it too, and leaves no file.
    EXPECT_FALSE(WriteProjectFile(dir / "q.vmr", centre.m_project));
    EXPECT_FALSE(fsutil::PathExists(dir / "q.vmr"));
}
