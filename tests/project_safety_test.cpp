// Project files that hold stations the station dialog would refuse: they still open, the
// service start refuses them naming the station, nothing streams, and a conversion run
// neither crashes nor touches a file outside the project folder.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/project_file.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/fsutil.h"
#include "service/data_centre.h"
#include "service/station_rules.h"
#include "tests/test_support.h"

using testsupport::FakeUi;
using testsupport::FreePort;
using testsupport::ReadAll;
using testsupport::RecordingPath;
using testsupport::TempDir;
using testsupport::WriteAll;

namespace {

// A reference station's line as the Windows program and this one write it; rovers is the
// count of monitoring-station lines that follow.
std::string RefLine(const std::string& id, const std::string& mountpoint, const std::string& dataDir,
                    int rovers = 0, const std::string& password = "pw") {
    return std::to_string(rovers) + "," + id + ",1.0,2,10," + mountpoint + "," + password +
           ",ANT,0,RTCM 3,1,Bynav,1,0 0 0,2.0," + dataDir + ",138,1,1,1,1,0,0.0,0.0,0.0\r\n";
}

std::string RovLine(const std::string& id, const std::string& mountpoint, const std::string& dataDir) {
    return id + ",1.0,2,10," + mountpoint + ",pw,ANT,0,RTCM 3,1,Bynav,1,0 0 0,2.0," + dataDir +
           ",138,1,1,1,1,0\r\n";
}

// Every file and folder below root, as paths relative to it.
void Walk(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
    DIR* d = opendir((root + rel).c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        out.push_back(rel + name);
        struct stat st {};
        if (lstat((root + rel + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            Walk(root, rel + name + "/", out);
    }
    closedir(d);
}

std::vector<std::string> Tree(const std::string& root) {
    std::vector<std::string> out;
    Walk(root, "", out);
    std::sort(out.begin(), out.end());
    return out;
}

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

// The service start refuses, naming the station, every project whose stations the
// dialogs would not have let in, and the conversion leaves everything outside the project
// folder alone. Each project also holds a sound station that would stream.
TEST(ProjectSafety, UnsafeStationsAreRefusedAndNothingLeavesTheProjectFolder) {
    // 2024-03-05 06:22:10 UTC; a raw file of yesterday (day 064, 02:00) is long finished.
    const std::time_t now = testsupport::UtcTime(2024, 3, 5, 6, 22, 10);
    vclock::SetNowForTest([now] { return now; });
    const std::string recording = ReadAll(RecordingPath("dropped-packets-STR24.rtcm3"));
    ASSERT_FALSE(recording.empty());
    const std::string percents = Repeat(Repeat("%r", 120) + "/", 3);  // a 757-byte folder

    // dataDir: "W" a data folder written by the Windows program (rebuilt from the ID), "@"
    // the project folder, "^" the folder that holds everything of the case.
    const struct Case {
        const char* name;
        std::string id;
        std::string dataDir;
        std::string why;
    } cases[] = {
        {"percent ID", Repeat("%r", 60), "W", "测站ID不能包含“%”"},
        {"percent folder", "P1", "@" + percents, "数据文件夹不能包含“%”"},
        {"star ID", "A*", "W", "测站ID不能包含“*”或“?”"},
        {"question ID", "A?", "W", "测站ID不能包含“*”或“?”"},
        {"star folder", "P2", "@x*/", "数据文件夹不能包含“*”或“?”"},
        // A zero byte would end the path early: "x/.." of "x/..\0y/".
        {"zero byte in folder", "P0", std::string("@x/..\0y/", 8), "数据文件夹不能包含控制字符"},
        {"zero byte in ID", std::string("..\0", 3), "W", "测站ID不能包含控制字符"},
        {"escaping ID", "../../escaped", "W", "测站ID不能包含“/”，也不能是“..”"},
        {"parent ID", "..", "W", "测站ID不能包含“/”，也不能是“..”"},
        {"escaping folder", "P3", "@../../escaped/", "数据文件夹不在工程文件夹内"},
        {"absolute folder outside", "P4", "^outside/", "数据文件夹不在工程文件夹内"},
        {"system folder", "P5", "/tmp/", "数据文件夹不在工程文件夹内"},
        {"over-long folder", "P6", "@" + Repeat(std::string(200, 'd') + "/", 5), "数据文件夹路径太长"},
        {"over-long ID", std::string(250, 'I'), "W",
         "测站ID太长，无法作为文件名：最多247个字节（一个汉字占3个字节），现有250个字节"},
        {"blank in mountpoint", "P7", "W", "挂载点不能包含空格，也不能超过63个字节"},
        {"same ID twice", "GOOD", "W", "测站ID已被其他测站使用"},
        {"one folder for two IDs", "P8", "@GOOD/", "数据文件夹与测站“GOOD”相同"},
        {"one folder spelt twice", "P9", "@./GOOD//", "数据文件夹与测站“GOOD”相同"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const std::string top = root.path() + "/";
        const std::string folder = top + "a/b/proj/";
        ASSERT_EQ(mkdir((top + "a").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((top + "a/b").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((top + "outside").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((top + "a/escaped").c_str(), 0700), 0);

        std::string dataDir = c.dataDir;
        if (dataDir == "W") dataDir = "D:\\sites\\proj\\" + c.id + "\\";
        else if (dataDir[0] == '@') dataDir = folder + dataDir.substr(1);
        else if (dataDir[0] == '^') dataDir = top + dataDir.substr(1);
        const std::string mountpoint = c.name == std::string("blank in mountpoint") ? "MP 7" : "MPX";
        const int port = FreePort();
        const std::string file = std::to_string(port) + ",2," + std::to_string(FreePort()) + "\r\n" +
                                 RefLine("GOOD", "MPG", folder + "GOOD/") +
                                 RefLine(c.id, mountpoint, dataDir);
        WriteAll(folder + "proj.vmr", codec::Utf8ToGbk(file));

        // Raw files of yesterday wherever a data folder of the file points (inside the
        // case's own folder), as an earlier run or another program could have left them.
        std::map<std::string, std::string> seeded;  // path -> bytes
        FakeUi ui;
        auto dc = std::make_unique<DataCentre>(&ui);
        ASSERT_TRUE(dc->LoadProject(folder + "proj.vmr"));  // the file still opens
        std::vector<std::string> dirs;
        {
            std::lock_guard<std::mutex> g(dc->m_lock);
            ASSERT_EQ(dc->m_project.vecRefStations.size(), 2u);
            for (const RefStation& ref : dc->m_project.vecRefStations)
                dirs.push_back(ref.strDataDir + "\n" + ref.strId);
        }
        for (const std::string& d : dirs) {
            const std::string dir = d.substr(0, d.find('\n'));
            const std::string id = d.substr(d.find('\n') + 1);
            if (dir.compare(0, top.size(), top) != 0 || dir.size() > 3000) continue;
            if (d.find('\0') != std::string::npos) continue;  // not a path the system can name
            // The folders a station of this ID would use: made one level at a time.
            for (size_t p = top.size(); (p = dir.find('/', p)) != std::string::npos; ++p)
                mkdir(dir.substr(0, p).c_str(), 0700);
            // Where an ID holds a separator, the name a listing of the folder finds.
            const std::string name = id.substr(id.rfind('/') + 1) + "064c.24R";
            if (name.size() > 255) continue;
            WriteAll(dir + name, recording);
            seeded[dir + name] = recording;
        }
        const std::vector<std::string> before = Tree(top);

        // The start refuses, naming the station; nothing listens, so nothing streams.
        dc->OnStartService();
        {
            std::lock_guard<std::mutex> g(dc->m_lock);
            EXPECT_EQ(dc->m_project.bServiceRunning, 0);
        }
        const std::vector<std::string> logs = ui.Messages();
        ASSERT_FALSE(logs.empty());
        EXPECT_EQ(logs.back(), "测站“" + c.id + "”设置有误：" + c.why);
        testsupport::LoopbackClient station;
        EXPECT_FALSE(station.Connect(port));

        // A conversion run (as the about command starts one, service or not).
        dc->StartRinexConvertThread();
        dc->JoinWorkers();

        // Outside the project folder nothing changed; the seeded files there are whole.
        std::vector<std::string> outside, outsideBefore;
        for (const std::string& p : Tree(top)) {
            if (p.compare(0, 9, "a/b/proj/") != 0) outside.push_back(p);
        }
        for (const std::string& p : before) {
            if (p.compare(0, 9, "a/b/proj/") != 0) outsideBefore.push_back(p);
        }
        EXPECT_EQ(outside, outsideBefore);
        for (const auto& [path, bytes] : seeded) {
            if (path.compare(0, folder.size(), folder) == 0) continue;
            EXPECT_EQ(ReadAll(path), bytes) << path;
        }
        // No RINEX file was written for a station the start refuses, unless its paths are
        // sound and inside the project folder.
        for (const std::string& p : Tree(folder)) {
            if (p.find('%') == std::string::npos && p.find('*') == std::string::npos) continue;
            EXPECT_EQ(p.find(".24O"), std::string::npos) << p;
        }
        dc->Shutdown();
    }
    vclock::SetNowForTest({});
}

// The same stations as monitoring stations, and a sound project that starts.
TEST(ProjectSafety, MonitoringStationsObeyTheSameRulesAndASoundProjectStarts) {
    TempDir root;
    const std::string folder = root.path() + "/";
    const std::string good = "12345,1,5\r\n" + RefLine("R", "MPR", folder + "R/", 2) +
                             RovLine("M1", "MP1", folder + "M1/") + RovLine("M2", "MP2", folder + "M2/");
    const struct {
        std::string rovId, rovDir, log;
    } cases[] = {
        {"M2", folder + "M2/", ""},
        {"M%2", folder + "M2/", "测站“M%2”设置有误：测站ID不能包含“%”"},
        {"M2", folder + "../M2/", "测站“M2”设置有误：数据文件夹不在工程文件夹内"},
        {"M1", folder + "M9/", "测站“M1”设置有误：测站ID已被其他测站使用"},
        {"R", folder + "R2/", "测站“R”设置有误：测站ID已被其他测站使用"},
        {"M2", folder + "R/", "测站“M2”设置有误：数据文件夹与测站“R”相同"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rovId + " " + c.rovDir);
        ProjectInfo p;
        ASSERT_EQ(ReadProjectBytes(good.substr(0, good.rfind("M2,")) + RovLine(c.rovId, "MP2", c.rovDir),
                                   folder, p),
                  ProjectReadResult::Ok);
        ASSERT_EQ(p.vecRefStations.at(0).vecRovers.size(), 2u);
        EXPECT_EQ(ProjectStationFault(p), c.log);
    }

    // A sound project read from its file starts and takes a station's stream.
    const int port = FreePort();
    WriteAll(folder + "p.vmr", std::to_string(port) + good.substr(good.find(',')));
    FakeUi ui;
    DataCentre dc(&ui);
    ASSERT_TRUE(dc.LoadProject(folder + "p.vmr"));
    dc.OnStartService();
    {
        std::lock_guard<std::mutex> g(dc.m_lock);
        EXPECT_EQ(dc.m_project.bServiceRunning, 1);
    }
    EXPECT_TRUE(fsutil::IsDir(folder + "M2"));
    dc.OnStartService();
    dc.Shutdown();
}
