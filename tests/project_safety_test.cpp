// Project files that hold stations the station dialog would refuse: they still open, the
// service start refuses them naming the station, nothing streams, and a conversion run
// neither crashes nor touches a file outside the project folder.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/project_file.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/fsutil.h"
#include "service/data_centre.h"
#include "service/raw_file.h"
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
                    int rovers = 0, const std::string& password = "pw", int format = 1) {
    return std::to_string(rovers) + "," + id + ",1.0,2,10," + mountpoint + "," + password +
           ",ANT,0,RTCM 3," + std::to_string(format) + ",Bynav,1,0 0 0,2.0," + dataDir +
           ",138,1,1,1,1,0,0.0,0.0,0.0\r\n";
}

std::string RovLine(const std::string& id, const std::string& mountpoint, const std::string& dataDir,
                    int format = 1) {
    return id + ",1.0,2,10," + mountpoint + ",pw,ANT,0,RTCM 3," + std::to_string(format) +
           ",Bynav,1,0 0 0,2.0," + dataDir + ",138,1,1,1,1,0\r\n";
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

// Two paths give one folder identity when, once every folder is made, the file system
// takes them to one folder: links are followed whether their target is made yet or not,
// as far as the kernel follows them.
TEST(ProjectSafety, FolderIdentityIsTheFolderOnceMade) {
    TempDir root;
    const std::string top = root.path() + "/";
    const std::string proj = top + "proj/";
    ASSERT_TRUE(fsutil::CreateDir(proj));
    // B/, out/X/, new/ and gone/ are not made yet; LB and UP lead to them, CHAIN to LB, LOOP1 and
    // LOOP2 to each other; L1 to L41 make a chain to B/, each link to the one before.
    ASSERT_EQ(symlink("B", (proj + "LB").c_str()), 0);
    ASSERT_EQ(symlink((proj + "LB").c_str(), (proj + "CHAIN").c_str()), 0);
    ASSERT_EQ(symlink("../out/X", (proj + "UP").c_str()), 0);
    ASSERT_EQ(symlink("gone/../B", (proj + "VIA").c_str()), 0);
    ASSERT_EQ(symlink("LOOP2", (proj + "LOOP1").c_str()), 0);
    ASSERT_EQ(symlink("LOOP1", (proj + "LOOP2").c_str()), 0);
    for (int i = 1; i <= 41; ++i)
        ASSERT_EQ(symlink(i == 1 ? "B" : ("L" + std::to_string(i - 1)).c_str(),
                          (proj + "L" + std::to_string(i)).c_str()),
                  0);
    const struct {
        std::string path, other;
        bool same;
    } cases[] = {
        {proj + "LB/", proj + "B/", true},
        {proj + "LB/RAW/", proj + "B/RAW/", true},
        {proj + ".//LB/./RAW", proj + "B/RAW/", true},
        {proj + "CHAIN/", proj + "B/", true},
        {proj + "VIA/", proj + "B/", true},
        {proj + "new/../LB/", proj + "B/", true},
        {proj + "LB/../LB/", proj + "B/", true},
        {proj + "UP/", top + "out/X/", true},
        {proj + "UP/", proj + "out/X/", false},
        {proj + "L40/", proj + "B/", true},
        {proj + "L41/", proj + "B/", false},  // one link more than the kernel follows
        {proj + "LOOP1/", proj + "LOOP2/", false},
        {proj + "LOOP1/", proj + "B/", false},
        {proj + "LB/", proj + "LOOP1/", false},
    };
    for (bool made : {false, true}) {
        if (made) {
            // The same answers once the folders are made, and the file system agrees.
            ASSERT_TRUE(fsutil::CreateDirs(top, proj + "B/RAW/"));
            ASSERT_TRUE(fsutil::CreateDirs(top, top + "out/X/"));
            ASSERT_TRUE(fsutil::CreateDir(proj + "new"));
            ASSERT_TRUE(fsutil::CreateDir(proj + "gone"));
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path + " " + c.other + (made ? " made" : " not made"));
            EXPECT_EQ(fsutil::FolderIdentity(c.path) == fsutil::FolderIdentity(c.other), c.same);
            if (!made) continue;
            struct stat a {}, b {};
            const bool both = stat(c.path.c_str(), &a) == 0 && stat(c.other.c_str(), &b) == 0;
            if (c.same || both) {
                EXPECT_EQ(both && a.st_dev == b.st_dev && a.st_ino == b.st_ino, c.same);
            }
        }
    }
}

// A start serves every station of the project or refuses with one event-log row and
// starts nothing: a data folder that is, by whatever path or link, another station's or
// that station's archive folder, a port whose low 16 bits are 0, a format code the
// station dialog does not offer, a folder that cannot be made. Missing folders above a
// data folder inside the project folder are made, and the station's blocks are stored.
TEST(ProjectSafety, AStartServesEveryStationOrRefusesWithOneRow) {
    using namespace std::chrono_literals;
    const std::time_t now = testsupport::UtcTime(2024, 3, 5, 6, 22, 10);
    vclock::SetNowForTest([now] { return now; });
    const std::string recording = ReadAll(RecordingPath("rtcm3-2.rtcm3"));
    ASSERT_FALSE(recording.empty());

    constexpr int kFree = INT_MIN;  // a port where nothing listens
    const std::string same = "测站“P”设置有误：数据文件夹与测站“A”相同";
    auto ports = [](const char* port) { return "工程设置有误：端口号" + std::string(port) + "的低16位为0，无法监听"; };
    // Folders: "@" is the project folder, which holds A/ with A/RAW/ and an archived file,
    // the link LINK to A/, the link LRAW to A/RAW/, the links LB and CHAIN (by LB) to B/,
    // which is not made yet, the links LOOP1 and LOOP2 to each other and the file
    // "blocked". Station A comes first, P second: a reference station, or A's monitoring
    // station.
    const struct Case {
        const char* name;
        int port;
        std::string aDir, pDir;
        bool rover;
        int format;       // P's output format code
        std::string log;  // the refusal; empty: the start serves P
        int wraps = 0;    // with kFree: the file holds the free port plus wraps times 65536
    } cases[] = {
        {"another station's RAW/", kFree, "@A/", "@A/RAW/", false, 1, same},
        {"its RAW/ spelt with ./ and //", kFree, "@A/", "@.//A/./RAW//", false, 1, same},
        {"a monitoring station in its reference station's RAW/", kFree, "@A/", "@A/RAW/", true, 1, same},
        {"a link to another station's folder", kFree, "@A/", "@LINK/", false, 1, same},
        {"a link spelt with ./ and //", kFree, "@A/", "@.//LINK/./", true, 1, same},
        {"a link to another station's RAW/", kFree, "@A/", "@LRAW/", false, 1, same},
        {"a link above another station's RAW/", kFree, "@A/", "@LINK/RAW/", false, 1, same},
        {"a link to another station's folder, not made yet", kFree, "@B/", "@LB/", false, 1, same},
        {"a chain of links to it", kFree, "@B/", "@CHAIN/", true, 1, same},
        {"a link above another station's RAW/, not made yet", kFree, "@B/", "@LB/RAW/", false, 1, same},
        {"a link to a folder no station makes", kFree, "@A/", "@LB/", false, 1,
         "测站“P”设置有误：数据文件夹无法建立"},
        {"links that lead to each other", kFree, "@A/", "@LOOP1/", false, 1,
         "测站“P”设置有误：数据文件夹无法建立"},
        {"another station's folder is its RAW/, not made yet", kFree, "@P/RAW/", "@P/", false, 1, same},
        {"a folder of its own beside the other's", kFree, "@A/", "@P/", false, 1, ""},
        {"port 0", 0, "@A/", "@P/", false, 1, ports("0")},
        {"port 65536", 65536, "@A/", "@P/", false, 1, ports("65536")},
        {"port -65536", -65536, "@A/", "@P/", false, 1, ports("-65536")},
        // Served on its low 16 bits, as -1 on 65535 and 77881 on 12345.
        {"a port below 0", kFree, "@A/", "@P/", false, 1, "", -1},
        {"a port above 65535", kFree, "@A/", "@P/", false, 1, "", 1},
        {"format 99", kFree, "@A/", "@P/", false, 99,
         "测站“P”设置有误：输出格式只能是RTCM 2、RTCM 3、NovAtel OEM6、NovAtel OEM3或u-blox"},
        {"format -1 of a monitoring station", kFree, "@A/", "@P/", true, -1,
         "测站“P”设置有误：输出格式只能是RTCM 2、RTCM 3、NovAtel OEM6、NovAtel OEM3或u-blox"},
        {"a file where a folder above it should be", kFree, "@A/", "@blocked/P/", false, 1,
         "测站“P”设置有误：数据文件夹无法建立"},
        {"missing folders above it", kFree, "@A/", "@new/er/P/", false, 1, ""},
        {"missing folders spelt with ./ and //", kFree, "@A/", "@new/.//er//P/", true, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const std::string folder = root.path() + "/proj/";
        ASSERT_TRUE(fsutil::CreateDir(folder));
        ASSERT_TRUE(fsutil::CreateDir(folder + "A"));
        ASSERT_TRUE(fsutil::CreateDir(folder + "A/RAW"));
        WriteAll(folder + "A/RAW/A064c.24R", recording);
        ASSERT_EQ(symlink("A", (folder + "LINK").c_str()), 0);
        ASSERT_EQ(symlink("A/RAW", (folder + "LRAW").c_str()), 0);
        ASSERT_EQ(symlink("B", (folder + "LB").c_str()), 0);
        ASSERT_EQ(symlink((folder + "LB").c_str(), (folder + "CHAIN").c_str()), 0);
        ASSERT_EQ(symlink("LOOP2", (folder + "LOOP1").c_str()), 0);
        ASSERT_EQ(symlink("LOOP1", (folder + "LOOP2").c_str()), 0);
        WriteAll(folder + "blocked", "a file");

        auto dir = [&](const std::string& d) { return folder + d.substr(1); };
        const int listen = c.port == kFree ? FreePort() : c.port;
        const int port = c.port == kFree ? listen + c.wraps * 65536 : c.port;  // as stored
        const std::string stations =
            c.rover ? RefLine("A", "MPA", dir(c.aDir), 1) + RovLine("P", "MPP", dir(c.pDir), c.format)
                    : RefLine("A", "MPA", dir(c.aDir)) + RefLine("P", "MPP", dir(c.pDir), 0, "pw", c.format);
        WriteAll(folder + "proj.vmr", std::to_string(port) + (c.rover ? ",1," : ",2,") +
                                          std::to_string(FreePort()) + "\r\n" + stations);

        FakeUi ui;
        auto dc = std::make_unique<DataCentre>(&ui);
        ASSERT_TRUE(dc->LoadProject(folder + "proj.vmr"));  // the file still opens
        const size_t rowsBefore = ui.Messages().size();
        const std::vector<std::string> before = Tree(root.path() + "/");
        testsupport::HookUp(dc.get());
        dc->OnStartService();
        const std::vector<std::string> logs = ui.Messages();
        bool running;
        {
            std::lock_guard<std::mutex> g(dc->m_lock);
            running = dc->m_project.bServiceRunning != 0;
        }

        if (!c.log.empty()) {
            // One row, and nothing started: no socket, no timer, no folder made.
            EXPECT_FALSE(running);
            EXPECT_EQ(std::vector<std::string>(logs.begin() + static_cast<long>(rowsBefore), logs.end()),
                      std::vector<std::string>{c.log});
            const int bound = dc->m_server.port();
            testsupport::LoopbackClient probe, station;
            if (bound != 0) {
                EXPECT_FALSE(probe.Connect(bound));
            }
            if (c.port == kFree) {
                EXPECT_FALSE(station.Connect(listen));
            }
            {
                std::lock_guard<std::mutex> g(ui.mutex);
                EXPECT_TRUE(ui.timersSet.empty());
            }
            EXPECT_EQ(Tree(root.path() + "/"), before);
        } else {
            // Served: P logs in on the loopback and its stream is stored whole.
            EXPECT_TRUE(running);
            EXPECT_EQ(logs.back(), "服务启动成功");
            EXPECT_TRUE(fsutil::IsDir(dir(c.pDir)));
            // The window shows the port as the file holds it.
            EXPECT_EQ(ui.LastView().title, "proj : " + std::to_string(port));
            testsupport::LoopbackClient station;
            ASSERT_TRUE(station.Connect(listen));
            ASSERT_TRUE(station.Send("SOURCE pw MPP\r\nSource-Agent: NTRIP RTKLIB/2.4.3\r\n\r\n"));
            EXPECT_EQ(station.Recv(12, 5000), "ICY 200 OK\r\n");
            ASSERT_TRUE(station.Send(recording));
            const std::string raw =
                dir(c.pDir) + "P" + raw_file::Suffix(raw_file::FileClock(now), 2.0);
            EXPECT_TRUE(testsupport::WaitFor([&] { return ReadAll(raw).size() >= recording.size(); }, 10s))
                << raw;
            EXPECT_EQ(ReadAll(raw), recording);
            for (const std::string& m : ui.Messages()) EXPECT_EQ(m.find("数据保存失败"), std::string::npos) << m;
            dc->OnStartService();  // stops it
            // A save keeps the port as the file held it.
            dc->SaveProject();
            EXPECT_EQ(ReadAll(folder + "proj.vmr").rfind(std::to_string(port) + ",", 0), 0u);
        }
        // A's archived file is where it was, as it was.
        EXPECT_EQ(ReadAll(folder + "A/RAW/A064c.24R"), recording);
        dc->Shutdown();
        testsupport::HookUp(nullptr);
    }
    vclock::SetNowForTest({});
}

// Sensors have no data path: whatever a file holds for them, a start neither refuses it
// nor makes a folder for it, and the stations are served.
TEST(ProjectSafety, SensorsTheDialogWouldRefuseLeaveTheStartAlone) {
    TempDir root;
    const std::string top = root.path() + "/";
    const std::string folder = top + "proj/";
    ASSERT_TRUE(fsutil::CreateDir(folder));
    const int port = FreePort();
    const std::string file =
        std::to_string(port) + ",1," + std::to_string(FreePort()) + "\r\n" + RefLine("R", "MPR", folder + "R/") +
        // IDs and folders no station could have, addresses outside 1 to 128, a station's ID
        // and folder, and folders outside the project folder.
        "temp:../../escaped,D,P,../../escaped/,0\r\n"
        "temp:%r%r,D,P," + folder + "%r%r/,-1\r\n"
        "soil:A*?,D,P," + folder + "A*?/,999\r\n"
        "soil:C\x01,D,P," + folder + "C\x01/,1\r\n"
        "rain:R,D,P," + folder + "R/,1\r\n"
        "rain:T,D,P," + top + "outside/,1\r\n"
        "rain:W,D,P,D:\\old\\W\\,1\r\n";
    WriteAll(folder + "p.vmr", codec::Utf8ToGbk(file));
    FakeUi ui;
    DataCentre dc(&ui);
    ASSERT_TRUE(dc.LoadProject(folder + "p.vmr"));
    {
        std::lock_guard<std::mutex> g(dc.m_lock);
        EXPECT_EQ(dc.m_project.vecTempSensors.size() + dc.m_project.vecSoilSensors.size() +
                      dc.m_project.vecRainSensors.size(),
                  7u);
    }
    testsupport::HookUp(&dc);
    dc.OnStartService();
    {
        std::lock_guard<std::mutex> g(dc.m_lock);
        EXPECT_EQ(dc.m_project.bServiceRunning, 1);
    }
    EXPECT_EQ(ui.Messages().back(), "服务启动成功");
    // Only the station's folder was made.
    EXPECT_EQ(Tree(top), (std::vector<std::string>{"proj", "proj/R", "proj/p.vmr"}));
    testsupport::LoopbackClient station;
    ASSERT_TRUE(station.Connect(port));
    ASSERT_TRUE(station.Send("SOURCE pw MPR\r\nSource-Agent: NTRIP RTKLIB/2.4.3\r\n\r\n"));
    EXPECT_EQ(station.Recv(12, 5000), "ICY 200 OK\r\n");
    dc.OnStartService();
    dc.Shutdown();
    testsupport::HookUp(nullptr);
}
