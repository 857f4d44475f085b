// Opening and saving a project through the data centre: the log lines, the project
// strings, and a failed open that changes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "model/project_file.h"
#include "platform/codec.h"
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

// A save that cannot write leaves whatever stands at the file's path as it was and says so
// in one row naming the file: the operator's changes are in no file, and neither a close
// nor the end of the program saves. A save that writes says nothing. The failures are ones
// the file system gives root too.
TEST(ProjectLoad, ASaveThatCannotWriteSaysSoInOneRowNamingTheFile) {
    namespace fs = std::filesystem;
    // Every path under root with its kind and, for a file, its bytes.
    auto snapshot = [](const std::string& root) {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            const std::string p = e.path().string();
            out.push_back(e.is_directory() ? p + "/" : p + " = " + ReadAll(p));
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    const struct {
        const char* name;
        std::string project;  // the project's name
        std::function<void(const std::string& folder, const std::string& file)> spoil;
    } cases[] = {
        {"the file is a folder now", "p",
         [](const std::string&, const std::string& file) {
             ASSERT_EQ(unlink(file.c_str()), 0);
             ASSERT_TRUE(fsutil::CreateDir(file));
             WriteAll(file + "/inside", "kept");
         }},
        {"the folder is gone", "p",
         [](const std::string& folder, const std::string& file) {
             ASSERT_EQ(unlink(file.c_str()), 0);
             ASSERT_EQ(rmdir(folder.c_str()), 0);
         }},
        {"the folder is a file now", "p",
         [](const std::string& folder, const std::string& file) {
             ASSERT_EQ(unlink(file.c_str()), 0);
             ASSERT_EQ(rmdir(folder.c_str()), 0);
             WriteAll(folder.substr(0, folder.size() - 1), "a file");
         }},
        {"a sound folder", "p", nullptr},
        {"a name of 244 bytes, the longest the new-project dialog takes", std::string(244, 'n'), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FakeUi ui;
        DataCentre centre(&ui);
        const std::string folder = dir / "proj/";
        const std::string file = folder + c.project + ".vmr";
        ASSERT_TRUE(fsutil::CreateDir(folder));
        WriteAll(file, "12345,0,123456\r\n");
        ASSERT_TRUE(centre.LoadProject(file));
        ProjectInfo saved;
        {
            std::lock_guard<std::mutex> g(centre.m_lock);
            centre.m_project.vecRefStations.push_back(MakeStationGroup(folder, "S", {"R"}));
            saved = centre.m_project;
        }
        if (c.spoil) c.spoil(folder, file);
        const std::vector<std::string> before = snapshot(dir.path());
        const size_t rows = ui.Messages().size();
        centre.SaveProject();
        const std::vector<std::string> log = ui.Messages();
        const std::vector<std::string> added(log.begin() + static_cast<long>(rows), log.end());
        if (c.spoil) {
            EXPECT_EQ(added, std::vector<std::string>{"保存工程文件失败：" + file});
            EXPECT_EQ(snapshot(dir.path()), before);
        } else {
            EXPECT_TRUE(added.empty()) << added.front();
            EXPECT_EQ(ReadAll(file), codec::Utf8ToGbk(FormatProjectFile(saved)));
            EXPECT_TRUE(fsutil::ListMatching(folder, "*.tmp-*").empty());
        }
    }
}

// The sensors come back with the project: listed offline, saved as the file held them,
// every line that gave no sensor named in one row without its texts, gone at a close.
TEST(ProjectLoad, SensorsOpenAndSaveAsTheFileHeldThemAndUnreadLinesAreNamed) {
    TempDir dir;
    FakeUi ui;
    DataCentre centre(&ui);
    const std::string folder = dir.path() + "/";
    const std::string good = "2101,1,5\r\n" + std::string("0,A,1.0,2,0,MP,pw,ANT,0,F,1,R,0,0 0 0,2.0,") + folder +
                             "A/,,1,0,0,0,0,1.0000,2.0000,3.0000\r\n"
                             "temp:T1,D1,口令1," + folder + "T1/,5\r\n"
                             "temp:T2,D2,口令2," + folder + "T2/,6\r\n"
                             "soil:S1,D3,pw3,/data/S1/,128\r\n"
                             "rain:R1,D4,,,1\r\n";
    const std::string bad = "temp:TX,D,secret9,F,x\r\n"                              // line 7
                            "soil:SX,D,secret8,F,1,9\r\n";                            // line 8
    WriteAll(folder + "site.vmr", codec::Utf8ToGbk(good + bad));
    {
        std::lock_guard<std::mutex> g(centre.m_lock);
        centre.m_project.vecRainSensors.emplace_back();  // the open project's, replaced
    }
    ASSERT_TRUE(centre.LoadProject(folder + "site.vmr"));
    EXPECT_EQ(ui.Messages(), (std::vector<std::string>{
                                 "打开工程: site.vmr",
                                 "传感器行无法读取：第7行，设备地址不是整数或超出范围，保存时不写入",
                                 "传感器行无法读取：第8行，字段数不是5，保存时不写入",
                             }));
    std::vector<std::vector<std::string>> rows;
    for (const ListRow& r : ui.LastView().sensorRows) rows.push_back({r.cells[2], r.cells[3], r.cells[4], r.cells[7]});
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"T1", "温湿度", "离线", folder + "T1/"},
                                                           {"T2", "温湿度", "离线", folder + "T2/"},
                                                           {"S1", "土壤湿度", "离线", "/data/S1/"},
                                                           {"R1", "降雨量", "离线", ""}}));
    centre.SaveProject();
    EXPECT_EQ(ReadAll(folder + "site.vmr"), codec::Utf8ToGbk(good));

    centre.CloseProject();
    std::lock_guard<std::mutex> g(centre.m_lock);
    EXPECT_TRUE(centre.m_project.vecTempSensors.empty());
    EXPECT_TRUE(centre.m_project.vecSoilSensors.empty());
    EXPECT_TRUE(centre.m_project.vecRainSensors.empty());
}

// A file full of lines the reader cannot take names the first hundred and counts the rest
// in one row, so the rows of the opening stay on the list.
TEST(ProjectLoad, ManyUnreadSensorLinesAreCountedPastAHundred) {
    TempDir dir;
    FakeUi ui;
    DataCentre centre(&ui);
    std::string text = "1,0,3\r\n";
    for (int i = 0; i < 250; ++i) text += "temp:T,D,P,F,\r\n";
    WriteAll(dir / "p.vmr", text);
    ASSERT_TRUE(centre.LoadProject(dir / "p.vmr"));
    const std::vector<std::string> log = ui.Messages();
    ASSERT_EQ(log.size(), 102u);
    EXPECT_EQ(log[0], "打开工程: p.vmr");
    EXPECT_EQ(log[1], "传感器行无法读取：第2行，设备地址不是整数或超出范围，保存时不写入");
    EXPECT_EQ(log[100], "传感器行无法读取：第101行，设备地址不是整数或超出范围，保存时不写入");
    EXPECT_EQ(log[101], "另有150行传感器行无法读取，保存时不写入");
}
