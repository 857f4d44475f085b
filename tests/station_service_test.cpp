// The station service end to end on loopback: service start and stop, NTRIP source
// logins from raw sockets and from RTKLIB's str2str, raw data files, satellite counts and
// the status tick with its HTTP reports to a small server run by the test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/fsutil.h"
#include "service/data_centre.h"
#include "service/ntrip_login.h"
#include "service/raw_file.h"
#include "service/station_edit.h"
#include "tests/test_support.h"
// Last: rtklib.h defines macros that clash with the standard headers.
#include "platform/rtk.h"

using namespace std::chrono_literals;
using testsupport::FakeUi;
using testsupport::FreePort;
using testsupport::LocalTime;
using testsupport::OutputCapture;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WaitFor;
using Client = testsupport::LoopbackClient;

extern char** environ;

namespace {

// ------------------------------------------------------------------ sockets

int Listen(int* port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0) {
        close(s);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

int AcceptWithin(int listener, int ms) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return -1;
    return accept(listener, nullptr, nullptr);
}

bool CanConnect(int port) {
    Client c;
    return c.Connect(port);
}

std::string LoginText(const std::string& password, const std::string& mountpoint) {
    return "SOURCE " + password + " " + mountpoint +
           "\r\nSource-Agent: NTRIP RTKLIB/2.4.3\r\nSTR: \r\n\r\n";
}

// ------------------------------------------------------------------ HTTP report server

// Answers every GET with a fixed body and keeps the request targets.
class HttpServer {
public:
    explicit HttpServer(std::string body) : m_body(std::move(body)) {
        m_listener = Listen(&m_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~HttpServer() {
        m_stop = true;
        m_thread.join();
        close(m_listener);
    }
    int port() const { return m_port; }
    std::vector<std::string> Targets() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_targets;
    }

private:
    void Run() {
        while (!m_stop) {
            int fd = AcceptWithin(m_listener, 50);
            if (fd < 0) continue;
            std::string req;
            auto end = std::chrono::steady_clock::now() + 2s;
            while (req.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 100) != 1) continue;
                char buf[2048];
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
            size_t sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
            if (sp1 != std::string::npos && sp2 != std::string::npos) {
                std::lock_guard<std::mutex> g(m_mutex);
                m_targets.push_back(req.substr(sp1 + 1, sp2 - sp1 - 1));
            }
            std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(m_body.size()) +
                               "\r\nConnection: close\r\n\r\n" + m_body;
            send(fd, resp.data(), resp.size(), MSG_NOSIGNAL);
            close(fd);
        }
    }
    std::string m_body;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::string> m_targets;
    std::thread m_thread;
};

// ------------------------------------------------------------------ RTCM helpers

uint32_t Crc24q(const unsigned char* p, size_t n) {
    uint32_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint32_t>(p[i]) << 16;
        for (int b = 0; b < 8; ++b) {
            crc <<= 1;
            if (crc & 0x1000000) crc ^= 0x1864CFB;
        }
    }
    return crc & 0xFFFFFF;
}

uint32_t Bits(const unsigned char* p, int pos, int n) {
    uint32_t v = 0;
    for (int k = pos; k < pos + n; ++k) v = (v << 1) | ((p[k / 8] >> (7 - k % 8)) & 1);
    return v;
}

// Offset of the first frame of the last complete observation epoch: the frame after the
// observation message that ended the epoch before it (synchronous message bit 0).
size_t LastCompleteEpochStart(const std::string& data) {
    const auto* d = reinterpret_cast<const unsigned char*>(data.data());
    struct Obs { size_t pos; bool last; };
    std::vector<Obs> obs;
    size_t i = 0;
    while (i + 6 <= data.size()) {
        size_t len = ((d[i + 1] & 3u) << 8) | d[i + 2];
        if (d[i] != 0xD3 || i + len + 6 > data.size() ||
            Crc24q(d + i, len + 3) != Bits(d + i + len + 3, 0, 24)) {
            ++i;
            continue;
        }
        const unsigned char* p = d + i + 3;
        uint32_t type = Bits(p, 0, 12);
        bool legacyGlo = type >= 1009 && type <= 1012;
        bool observation = (type >= 1001 && type <= 1004) || legacyGlo || (type >= 1071 && type <= 1127);
        if (observation) obs.push_back({i, Bits(p, legacyGlo ? 51 : 54, 1) == 0});
        i += len + 6;
    }
    std::vector<size_t> ends;
    for (size_t k = 0; k < obs.size(); ++k)
        if (obs[k].last) ends.push_back(k);
    if (ends.size() < 2) return 0;
    return obs[ends[ends.size() - 2] + 1].pos;
}

struct Counts {
    int g = 0, c = 0, r = 0, e = 0;
    bool operator==(const Counts& o) const { return g == o.g && c == o.c && r == o.r && e == o.e; }
};
std::ostream& operator<<(std::ostream& os, const Counts& c) {
    return os << "G" << c.g << " C" << c.c << " R" << c.r << " E" << c.e;
}

// The satellites a fresh RTKLIB decoder holds after the whole chunk.
Counts DecodeChunk(const std::string& chunk, const double ep[6]) {
    Counts out;
    auto* rtcm = static_cast<rtcm_t*>(std::calloc(1, sizeof(rtcm_t)));
    if (!rtcm || !init_rtcm(rtcm)) return out;
    rtcm->time = epoch2time(ep);
    for (unsigned char b : chunk) input_rtcm3(rtcm, b);
    for (int i = 0; i < rtcm->obs.n; ++i) {
        switch (satsys(rtcm->obs.data[i].sat, nullptr)) {
        case SYS_GPS: ++out.g; break;
        case SYS_CMP: ++out.c; break;
        case SYS_GLO: ++out.r; break;
        case SYS_GAL: ++out.e; break;
        default: break;
        }
    }
    free_rtcm(rtcm);
    std::free(rtcm);
    return out;
}

// The satellites of the last epoch that RTKLIB's convbin writes for the recording.
Counts ConvbinLastEpoch(const std::string& recording, const std::string& approxTime,
                        const TempDir& dir) {
    std::string obs = dir / "convbin.obs";
    std::string cmd = "convbin -r rtcm3 -tr " + approxTime + " -v 3.02 -od -os -o '" + obs + "' '" +
                      recording + "' >/dev/null 2>&1";
    Counts out;
    if (std::system(cmd.c_str()) != 0) return out;
    std::string text = ReadAll(obs);
    size_t last = text.rfind("\n>");
    if (last == std::string::npos) return out;
    size_t pos = text.find('\n', last + 1);
    while (pos != std::string::npos && pos + 1 < text.size()) {
        switch (text[pos + 1]) {
        case 'G': ++out.g; break;
        case 'C': ++out.c; break;
        case 'R': ++out.r; break;
        case 'E': ++out.e; break;
        default: break;
        }
        pos = text.find('\n', pos + 1);
    }
    return out;
}

// ------------------------------------------------------------------ str2str

// RTKLIB's str2str reading from a loopback port of the test and serving the stream to
// the centre as an NTRIP source. Ended by its pid when the object goes.
class Str2Str {
public:
    Str2Str(int inputPort, const std::string& password, int centrePort, const std::string& mount) {
        std::vector<std::string> args = {
            "str2str", "-in", "tcpcli://127.0.0.1:" + std::to_string(inputPort), "-out",
            "ntrips://:" + password + "@127.0.0.1:" + std::to_string(centrePort) + "/" + mount};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&m_pid, "str2str", &fa, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Str2Str() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) return;
            std::this_thread::sleep_for(10ms);
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    bool started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

// ------------------------------------------------------------------ the fixture

class StationService : public ::testing::Test {
protected:
    void SetUp() override {
        // The suite runs under several time zones (TZ from the test command).
        // 2024-03-05 06:22:10 UTC: file clock 06:22:28, day 065, period "g" with 2 h.
        m_now = testsupport::UtcTime(2024, 3, 5, 6, 22, 10);
        vclock::SetNowForTest([this] { return m_now.load(); });
        m_port = FreePort();
        m_dc = std::make_unique<DataCentre>(&m_ui);
        testsupport::HookUp(m_dc.get());
        std::lock_guard<std::mutex> g(m_dc->m_lock);
        m_dc->m_project.strName = "North";
        m_dc->m_project.strFolder = m_dir.path() + "/";
        m_dc->m_project.iPort = m_port;
        m_dc->m_project.iRelayPort = FreePort();  // nothing listens: relayed bytes are lost
        m_dc->m_bProjectOpen = true;
        m_dc->SetProjectPathLocked(m_dir / "North.vmr");
    }
    void TearDown() override {
        if (Running()) m_dc->OnStartService();
        m_dc->Shutdown();
        testsupport::HookUp(nullptr);
        m_dc.reset();
        vclock::SetNowForTest({});
    }

    bool Running() {
        std::lock_guard<std::mutex> g(m_dc->m_lock);
        return m_dc->m_project.bServiceRunning != 0;
    }

    // Adds a reference station ID with mountpoint "MP"+ID and password "pw"+ID, and its
    // monitoring stations.
    void AddRef(const std::string& id, const std::vector<std::string>& rovers = {}) {
        RefStation ref = testsupport::MakeStationGroup(m_dir.path() + "/", id, rovers);
        ref.bGps = ref.bBds = ref.bGlonass = ref.bGalileo = true;
        for (auto& rov : ref.vecRovers) rov.bGps = rov.bBds = rov.bGlonass = rov.bGalileo = true;
        std::lock_guard<std::mutex> g(m_dc->m_lock);
        m_dc->m_project.vecRefStations.push_back(ref);
    }

    // Starts the service and waits until it accepts.
    void Start() {
        m_dc->OnStartService();
        ASSERT_TRUE(Running());
        ASSERT_TRUE(WaitFor([&] { return CanConnect(m_port); }, 5s));
        // The probe connection closes unseen by any station.
        ASSERT_TRUE(WaitFor([&] { return m_dc->m_server.connectionNum() == 0; }, 5s));
    }

    // The raw data file of station id (2 h periods) for the test clock's current reading.
    std::string RawPath(const std::string& id) const {
        return m_dir.path() + "/" + id + "/" + id +
               raw_file::Suffix(raw_file::FileClock(m_now.load()), 2.0);
    }

    // Logs a raw socket in as station id and waits for the answer.
    std::unique_ptr<Client> LoginAs(const std::string& id, std::string* reply = nullptr) {
        auto c = std::make_unique<Client>();
        if (!c->Connect(m_port)) return nullptr;
        c->Send(LoginText("pw" + id, "MP" + id));
        std::string r = c->Recv(12, 3000);
        if (reply) *reply = r;
        return c;
    }

    bool Bound(const std::string& id) {
        std::lock_guard<std::mutex> g(m_dc->m_lock);
        for (const auto& ref : m_dc->m_project.vecRefStations) {
            if (ref.strId == id) return ref.channel != nullptr;
            for (const auto& rov : ref.vecRovers)
                if (rov.strId == id) return rov.channel != nullptr;
        }
        return false;
    }

    Counts StationCounts(const std::string& id) {
        std::lock_guard<std::mutex> g(m_dc->m_lock);
        for (const auto& ref : m_dc->m_project.vecRefStations)
            if (ref.strId == id)
                return {ref.iSatCount[0], ref.iSatCount[1], ref.iSatCount[2], ref.iSatCount[3]};
        return {};
    }

    size_t FileSize(const std::string& path) { return ReadAll(path).size(); }
    size_t HeldLogins() const { return m_dc->CountConnectionRecords().heldLogins; }

    TempDir m_dir;
    FakeUi m_ui;
    std::unique_ptr<DataCentre> m_dc;
    int m_port = 0;
    std::atomic<std::time_t> m_now{0};
};

bool Contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// ------------------------------------------------------------------ helpers of the raw data files

// Every raw data file of a station folder, archived ones included, by name: archived
// first where a name is in both places.
std::vector<std::pair<std::string, std::string>> StationFiles(const std::string& dir) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const std::string& n : fsutil::ListMatching(dir + "RAW/", "*.??R"))
        files.emplace_back(n + " (archived)", ReadAll(dir + "RAW/" + n));
    for (const std::string& n : fsutil::ListMatching(dir, "*.??R")) files.emplace_back(n, ReadAll(dir + n));
    std::sort(files.begin(), files.end());
    return files;
}

size_t StoredBytes(const std::string& dir) {
    size_t n = 0;
    for (const auto& f : StationFiles(dir)) n += f.second.size();
    return n;
}

// ------------------------------------------------------------------ tests

TEST_F(StationService, StartArmsTimersAndStopCountsConnections) {
    AddRef("A", {"A1"});
    AddRef("B");
    Start();
    EXPECT_TRUE(Contains(m_ui.Messages(), "服务启动成功"));
    {
        std::lock_guard<std::mutex> g(m_ui.mutex);
        ASSERT_EQ(m_ui.timersSet.size(), 2u);
        EXPECT_EQ(m_ui.timersSet[0], std::make_pair(1, 10000));  // 1 s sampling: 10 s tick
        EXPECT_EQ(m_ui.timersSet[1].first, 2);
        // 06:22:10 UTC with 2 h periods: 08:02:00 UTC.
        EXPECT_EQ(m_ui.timersSet[1].second, (3600 + 37 * 60 + 50 + 2 * 60) * 1000);
        EXPECT_EQ(m_ui.menuTexts.back(), std::make_pair(static_cast<int>(ID_START_SERVICE),
                                                        std::string("关闭")));
    }
    EXPECT_EQ(m_ui.LastView().title, "North : " + std::to_string(m_port));
    {
        std::lock_guard<std::mutex> g(m_dc->m_lock);
        const RefStation& a = m_dc->m_project.vecRefStations[0];
        EXPECT_EQ(a.iNoDataTicks, 9999);
        EXPECT_EQ(a.iReportState, 9999);
        EXPECT_EQ(a.vecRovers[0].iNoDataTicks, 9999);
    }
    EXPECT_EQ(access((m_dir / "A1").c_str(), F_OK), 0);  // station data folders made

    auto a = LoginAs("A");
    auto a1 = LoginAs("A1");
    auto b = LoginAs("B");
    ASSERT_TRUE(a && a1 && b);
    ASSERT_TRUE(WaitFor([&] { return Bound("A") && Bound("A1") && Bound("B"); }, 3s));
    m_dc->OnStartService();  // stops
    EXPECT_FALSE(Running());
    EXPECT_TRUE(Contains(m_ui.Messages(), "服务关闭 3 连接"));
    EXPECT_FALSE(Bound("A") || Bound("A1") || Bound("B"));
    {
        std::lock_guard<std::mutex> g(m_ui.mutex);
        EXPECT_EQ(m_ui.timersKilled, (std::vector<int>{1, 2}));
        EXPECT_EQ(m_ui.menuTexts.back().second, "启动");
    }
    EXPECT_TRUE(WaitFor([&] { return !CanConnect(m_port); }, 3s));
}

TEST_F(StationService, TimersStartTheirWorkAndTheOneSecondTick) {
    AddRef("A");
    {
        std::lock_guard<std::mutex> g(m_dc->m_lock);
        m_dc->m_project.vecRefStations[0].dSampleInterval = 30.0;
        m_dc->m_project.vecRefStations[0].dSaveInterval = 24.0;
        m_dc->m_settings.iOfflineTicksAtStart = 1;  // OFF0 read as 1
        m_dc->m_settings.iOfflineTicks = 1;
    }
    Start();
    {
        std::lock_guard<std::mutex> g(m_ui.mutex);
        EXPECT_EQ(m_ui.timersSet[0], std::make_pair(1, 1000));
        // 06:22:10 UTC with daily periods: 00:02:00 UTC next day.
        EXPECT_EQ(m_ui.timersSet[1], std::make_pair(2, (17 * 3600 + 37 * 60 + 50 + 120) * 1000));
    }
    {
        std::lock_guard<std::mutex> g(m_dc->m_lock);
        EXPECT_EQ(m_dc->m_settings.iOfflineTicks, 2);
    }
    int views = m_ui.ViewCount();
    m_dc->OnTimer(TIMER_STATUS_REPORT);  // one status report thread: it ends with a refresh
    m_dc->JoinWorkers();
    EXPECT_EQ(m_ui.ViewCount(), views + 1);

    m_now = m_now + 17 * 3600 + 37 * 60 + 50 + 120;  // the firing, at 00:02:00 UTC
    m_dc->OnTimer(TIMER_RINEX);
    m_dc->JoinWorkers();
    std::lock_guard<std::mutex> g(m_ui.mutex);
    EXPECT_EQ(m_ui.timersKilled, (std::vector<int>{2}));
    EXPECT_EQ(m_ui.timersSet.back(), std::make_pair(2, 86400 * 1000));
}

TEST_F(StationService, StopRightAfterStartLeavesNothingListening) {
    AddRef("A");
    for (int i = 0; i < 20; ++i) {
        m_dc->OnStartService();
        m_dc->OnStartService();
        ASSERT_FALSE(Running());
        ASSERT_FALSE(CanConnect(m_port)) << "round " << i;
    }
    Start();  // and the port serves again
    EXPECT_TRUE(LoginAs("A") != nullptr);
    EXPECT_TRUE(WaitFor([&] { return Bound("A"); }, 3s));
}

TEST_F(StationService, FifteenStationsStartSixteenDoNot) {
    for (int i = 0; i < 5; ++i) {
        std::string id = "S" + std::to_string(i);
        AddRef(id, {id + "a", id + "b"});
    }
    Start();  // exactly 15
    m_dc->OnStartService();
    EXPECT_FALSE(Running());

    AddRef("S5");  // the 16th
    m_dc->OnStartService();
    EXPECT_FALSE(Running());
    EXPECT_EQ(m_ui.Messages().back(), "超过测站最大数目限制");
    EXPECT_FALSE(CanConnect(m_port));
}

TEST_F(StationService, NoReferenceStationShowsTheMessageAndFreesThePort) {
    m_dc->OnStartService();
    EXPECT_FALSE(Running());
    {
        std::lock_guard<std::mutex> g(m_ui.mutex);
        EXPECT_EQ(m_ui.messageBoxes, (std::vector<std::string>{"还没有打开测站数据！"}));
    }
    EXPECT_FALSE(CanConnect(m_port));
    AddRef("A");
    Start();  // the port is free again
}

TEST_F(StationService, PortInUseFailsTheStart) {
    int taken = 0;
    int listener = Listen(&taken);
    {
        std::lock_guard<std::mutex> g(m_dc->m_lock);
        m_dc->m_project.iPort = taken;
    }
    AddRef("A");
    m_dc->OnStartService();
    close(listener);
    EXPECT_FALSE(Running());
    EXPECT_EQ(m_ui.Messages().back(), "服务启动失败");
}

TEST_F(StationService, LoginRepliesAndLogLines) {
    AddRef("A", {"A1"});
    AddRef("B");
    Start();
    struct Case {
        const char* what;
        std::string login;
        std::string reply;
        bool closed;
        const char* log;  // the log line it adds, or none
        const char* bound;
    } cases[] = {
        {"reference station", LoginText("pwA", "MPA"), "ICY 200 OK\r\n", false, nullptr, "A"},
        {"monitoring station", LoginText("pwA1", "MPA1"), "ICY 200 OK\r\n", false, nullptr, "A1"},
        {"bad password", LoginText("wrong", "MPB"), "ERROR - Bad Password\r\n", true, "挂载点密码错误",
         nullptr},
        {"bad password, monitoring station", LoginText("pwA", "MPA1"), "ERROR - Bad Password\r\n",
         true, "挂载点密码错误", nullptr},
        {"unknown mountpoint", LoginText("pwB", "XYZ"), "ERROR - Bad Mountpoint\r\n", true,
         "未知测站:XYZ", nullptr},
        {"mountpoint with a slash", LoginText("pwB", "/MPB"), "ERROR - Bad Mountpoint\r\n", true,
         "未知测站:/MPB", nullptr},
        {"other letter case", LoginText("pwB", "mpb"), "ERROR - Bad Mountpoint\r\n", true,
         "未知测站:mpb", nullptr},
        {"one token only", "SOURCE\r\nSource-Agent:\r\n", "", true, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        size_t logs = m_ui.Messages().size();
        Client cl;
        ASSERT_TRUE(cl.Connect(m_port)) << c.what;
        cl.Send(c.login);
        std::string reply = cl.Recv(c.reply.empty() ? 1 : c.reply.size(), c.reply.empty() ? 300 : 3000);
        EXPECT_EQ(reply, c.reply) << c.what;
        if (c.closed) {
            EXPECT_TRUE(cl.ClosedWithin(3000)) << c.what;
        } else {
            EXPECT_FALSE(cl.ClosedWithin(200)) << c.what;
        }
        auto msgs = m_ui.Messages();
        std::vector<std::string> added(msgs.begin() + static_cast<long>(logs), msgs.end());
        if (c.log) {
            EXPECT_EQ(added, std::vector<std::string>{c.log}) << c.what;
        } else {
            EXPECT_TRUE(added.empty()) << c.what;
        }
        if (c.bound) {
            EXPECT_TRUE(Bound(c.bound)) << c.what;
        }
    }
    EXPECT_FALSE(Bound("B"));
}

TEST_F(StationService, UnknownMountpointCannotForgeAnEventLogLine) {
    AddRef("A");
    Start();
    Client cl;
    ASSERT_TRUE(cl.Connect(m_port));
    cl.Send(LoginText("pw", codec::Utf8ToGbk("A上线")));  // login fields are GBK on the wire
    EXPECT_EQ(cl.Recv(24, 3000), "ERROR - Bad Mountpoint\r\n");
    EXPECT_EQ(m_ui.Messages().back(), "未知测站:A上线");
    // The row is there, but no monthly file line claims that station A came online.
    EXPECT_TRUE(fsutil::ListMatching(m_dir.path() + "/", "*.csv").empty());
}

TEST_F(StationService, SharedMountpointRefusesOnePasswordAndBindsTheOther) {
    AddRef("X");
    AddRef("Y");
    {
        std::lock_guard<std::mutex> g(m_dc->m_lock);
        for (auto& ref : m_dc->m_project.vecRefStations) ref.strMountpoint = "DUP";
    }
    Start();
    Client c;
    ASSERT_TRUE(c.Connect(m_port));
    c.Send(LoginText("pwY", "DUP") + "data");
    // Both replies reach the station before the close.
    EXPECT_EQ(c.Recv(64, 3000), "ERROR - Bad Password\r\nICY 200 OK\r\n");
    EXPECT_TRUE(c.ClosedWithin(3000));
    EXPECT_TRUE(Bound("Y"));
    EXPECT_FALSE(Bound("X"));
    EXPECT_EQ(m_ui.Messages().back(), "挂载点密码错误");
    EXPECT_TRUE(WaitFor([&] { return ReadAll(RawPath("Y")) == "data"; }, 3s));
}

TEST_F(StationService, LoginBlockIsDataWithoutItsHeader) {
    AddRef("A");
    Start();
    m_dc->SetCurrentTab(3);
    m_dc->SetSendCmdStation("A");
    Client c;
    const std::string data = "$GPGGA,first data\r\n";

    // The receive trace goes to standard output: catch it for the login.
    std::string trace;
    {
        OutputCapture capture(m_dir / "trace.txt");
        Client c0;
        ASSERT_TRUE(c0.Connect(m_port));
        c0.Send(LoginText("pwA", "MPA") + data);
        EXPECT_EQ(c0.Recv(12, 3000), "ICY 200 OK\r\n");
        ASSERT_TRUE(WaitFor([&] { return FileSize(RawPath("A")) == data.size(); }, 3s));
        trace = capture.Text();
        c.Swap(c0);
    }

    // A second block, and a bound station sending a login again: data, no reply.
    const std::string more(std::string("\xd3\x00\x00\x00", 4) + "tail");
    c.Send(more);
    ASSERT_TRUE(WaitFor([&] { return FileSize(RawPath("A")) == data.size() + more.size(); }, 3s));
    c.Send(LoginText("pwA", "MPA") + "again");
    ASSERT_TRUE(WaitFor([&] { return FileSize(RawPath("A")) == data.size() + more.size() + 5; }, 3s));
    EXPECT_EQ(c.Recv(1, 200), "");

    EXPECT_EQ(RawPath("A"), m_dir / "A/A065g.24R");  // file clock 2024-03-05 06:22:28
    EXPECT_EQ(ReadAll(RawPath("A")), data + more + "again");
    EXPECT_EQ(trace.find("pwA"), std::string::npos) << trace;
    EXPECT_NE(trace.find("< [login header, "), std::string::npos) << trace;
    EXPECT_NE(trace.find("$GPGGA,first data"), std::string::npos);
    {
        std::lock_guard<std::mutex> g(m_ui.mutex);
        EXPECT_EQ(m_ui.received.find("pwA"), std::string::npos);
        // The echo shows each block up to its first zero byte.
        EXPECT_EQ(m_ui.received, data + "\r\n" + codec::GbkToUtf8("\xd3") + "\r\n" + "again\r\n");
    }
    std::lock_guard<std::mutex> g(m_dc->m_lock);
    const RefStation& a = m_dc->m_project.vecRefStations[0];
    vclock::DateTime local = vclock::ToLocal(m_now.load());
    char lastTime[32];
    std::snprintf(lastTime, sizeof lastTime, "%02d/%02d %02d:%02d:%02d", local.month, local.day,
                  local.hour, local.minute, local.second);
    EXPECT_EQ(a.strLastTime, lastTime);  // the last data time is local
    EXPECT_EQ(a.iNoDataTicks, 0);
    EXPECT_DOUBLE_EQ(a.dDataKB, (data.size() + more.size() + 5) / 1024.0);
    EXPECT_EQ(a.iFileStartHour, 6);
}

// A receiver answers a command between its RTCM 3 frames. Whole frames whose check holds
// are no text and show as nothing, wherever they lie and whatever zero bytes they hold; the
// text around them shows as text. Bytes that are no whole checked frame show as they
// always did: up to the first zero byte, as GBK.
TEST_F(StationService, EchoLeavesOutWholeRtcmFramesAndShowsTheTextAround) {
    const std::string rec = ReadAll(testsupport::RecordingPath("uscl-mixed.rtcm3"));
    const std::vector<std::string> frames = testsupport::RtcmFrames(rec);
    ASSERT_GE(frames.size(), 10u);
    // One frame whose second byte is zero (a message under 256 bytes), one longer: its
    // length bytes are no zero, so as GBK it reads as a run of characters.
    auto frameWhere = [&](bool zeroSecond) {
        for (const std::string& f : frames)
            if ((f[1] == 0) == zeroSecond) return f;
        return std::string();
    };
    const std::string small = frameWhere(true), big = frameWhere(false);
    ASSERT_FALSE(small.empty());
    ASSERT_FALSE(big.empty());
    std::string badCrc = small;
    badCrc.back() = static_cast<char>(badCrc.back() ^ 0x01);
    const std::string cutBig = big.substr(0, big.size() - 1);
    const std::string answer = "$PASHR,ACK*3D\r\n";
    std::string recording, mixed;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (i == frames.size() / 2) mixed += answer;
        recording += frames[i];
        mixed += frames[i];
    }
    // As every block showed before frames were known.
    auto asText = [](const std::string& b) {
        return codec::GbkToUtf8(b.substr(0, strnlen(b.data(), b.size()))) + "\r\n";
    };
    const struct {
        const char* what;
        std::string block;
        std::string shown;
    } cases[] = {
        {"text, frame, text", answer + small + "OK\r\n", answer + "OK\r\n\r\n"},
        {"text, long frame, text", "$PASHR,ACK*3D" + big + "\r\n", answer + "\r\n"},
        {"frames back to back, then text", small + big + small + answer, answer + "\r\n"},
        {"a recording, frames only: no line at all", recording, ""},
        {"a recording with the answer between its frames", mixed, answer + "\r\n"},
        // 有 is 0xD3 0xD0 in GBK: a preamble whose length reaches into the frames after it.
        {"Chinese answer right before frames", codec::Utf8ToGbk("有效") + small + big + "OK",
         "有效OK\r\n"},
        {"a zero byte before a frame ends the text", std::string("OK\0rest", 7) + small + "more",
         "OK\r\n"},
        {"a zero byte after a frame ends the text", "A" + small + std::string("B\0C", 3), "AB\r\n"},
        {"a frame whose check fails shows as before", answer + badCrc + "OK",
         asText(answer + badCrc + "OK")},
        {"a frame cut at the block's end shows as before", answer + small + cutBig,
         asText(answer + cutBig)},
        {"a frame cut at the block's start shows as before", big.substr(1) + answer,
         asText(big.substr(1) + answer)},
    };

    AddRef("A");
    Start();
    m_dc->SetCurrentTab(3);
    m_dc->SetSendCmdStation("A");
    std::unique_ptr<Client> c = LoginAs("A");
    ASSERT_NE(c, nullptr);
    size_t stored = 0;
    for (const auto& k : cases) {
        {
            std::lock_guard<std::mutex> g(m_ui.mutex);
            m_ui.received.clear();
        }
        // One block each: the next is sent once this one is stored and echoed.
        ASSERT_TRUE(c->Send(k.block)) << k.what;
        stored += k.block.size();
        ASSERT_TRUE(WaitFor([&] { return FileSize(RawPath("A")) == stored; }, 5s)) << k.what;
        // A block that shows nothing: the echo of a text block after it comes alone.
        const std::string marker = k.shown.empty() ? "END" : "";
        if (!marker.empty()) {
            ASSERT_TRUE(c->Send(marker));
            stored += marker.size();
        }
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard<std::mutex> g(m_ui.mutex);
            return !m_ui.received.empty();
        }, 5s)) << k.what;
        std::lock_guard<std::mutex> g(m_ui.mutex);
        EXPECT_EQ(m_ui.received, marker.empty() ? k.shown : marker + "\r\n") << k.what;
    }
    // The raw file holds every byte of every block.
    std::string all;
    for (const auto& k : cases) all += k.block + (k.shown.empty() ? "END" : "");
    EXPECT_EQ(ReadAll(RawPath("A")), all);
}

TEST(FileClock, IsUtcPlus18sInEveryZone) {
    using testsupport::UtcTime;
    struct Case {
        std::time_t utc;
        double saveHours;
        const char* suffix;
    } cases[] = {
        // The names a machine at UTC+8 has always given (its local time less 8 h plus 18 s).
        {UtcTime(2021, 3, 19, 2, 30, 0), 2.0, "078c.21R"},
        {UtcTime(2020, 12, 31, 21, 0, 0), 2.0, "366u.20R"},  // leap year
        {UtcTime(2021, 2, 28, 19, 0, 0), 2.0, "059s.21R"},
        {UtcTime(2020, 2, 29, 23, 59, 41), 2.0, "060w.20R"},  // file clock 23:59:59
        {UtcTime(2020, 2, 29, 23, 59, 42), 2.0, "061a.20R"},  // file clock 00:00:00
        {UtcTime(2024, 3, 4, 23, 10, 0), 5.0, "064u.24R"},
        {UtcTime(2024, 3, 4, 3, 10, 0), 2.9, "064c.24R"},     // 2.9 h counts as 2 h
        {UtcTime(2024, 3, 4, 23, 10, 0), 24.0, "064a.24R"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(raw_file::Suffix(raw_file::FileClock(c.utc), c.saveHours), c.suffix) << c.suffix;
}

// A recording streamed by a reference and a monitoring station from 17:30 to 20:50 UTC
// (2 h files), the conversion timer firing when the service asks for it: every byte ends
// up in the archive or in the raw file still being written, in order, whatever the zone.
TEST_F(StationService, StreamAcrossTwoPeriodBoundariesLosesNothingToTheConversion) {
    AddRef("A", {"A1"});
    m_now = testsupport::UtcTime(2018, 1, 9, 17, 30, 0);
    Start();
    auto timer2 = [&] {
        std::lock_guard<std::mutex> g(m_ui.mutex);
        for (auto it = m_ui.timersSet.rbegin(); it != m_ui.timersSet.rend(); ++it)
            if (it->first == TIMER_RINEX) return static_cast<std::time_t>(it->second / 1000);
        return static_cast<std::time_t>(0);
    };
    std::time_t nextRun = m_now + timer2();
    EXPECT_EQ(nextRun, testsupport::UtcTime(2018, 1, 9, 18, 2, 0));

    const std::vector<std::string> ids = {"A", "A1"};
    std::vector<std::unique_ptr<Client>> clients;
    for (const auto& id : ids) {
        clients.push_back(LoginAs(id));
        ASSERT_TRUE(clients.back());
    }
    const std::string data = ReadAll(testsupport::RecordingPath("sept.rtcm"));
    ASSERT_GT(data.size(), 20000u);
    const int steps = 21;  // one block every 10 minutes
    size_t sent = 0;
    int runs = 0;
    bool stored = true;
    for (int i = 0; i < steps && stored; ++i) {
        std::time_t t = testsupport::UtcTime(2018, 1, 9, 17, 30, 0) + i * 600;
        while (nextRun <= t) {  // the timer fires at its time, before this block
            m_now = nextRun;
            m_dc->OnTimer(TIMER_RINEX);
            m_dc->JoinWorkers();
            ++runs;
            nextRun = m_now + timer2();
        }
        m_now = t;
        size_t end = data.size() * static_cast<size_t>(i + 1) / steps;
        for (auto& c : clients) ASSERT_TRUE(c->Send(data.substr(sent, end - sent)));
        sent = end;
        for (const auto& id : ids) {
            std::string dir = m_dir / id + "/";
            if (!WaitFor([&] { return StoredBytes(dir) == sent; }, 5s)) {
                ADD_FAILURE() << id << " at step " << i << ": " << StoredBytes(dir) << " of " << sent;
                stored = false;
            }
        }
    }
    EXPECT_EQ(runs, 2);  // 18:02 and 20:02
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        const std::string dir = m_dir / id + "/";
        auto files = StationFiles(dir);
        std::vector<std::string> names;
        std::string joined;
        for (const auto& f : files) {
            names.push_back(f.first);
            joined += f.second;
        }
        EXPECT_EQ(names, (std::vector<std::string>{id + "009q.18R (archived)",
                                                   id + "009s.18R (archived)", id + "009u.18R"}));
        EXPECT_TRUE(joined == data) << "stored " << joined.size() << " of " << data.size();
    }
}

TEST_F(StationService, Str2StrStreamsRecordingsByteExactWithTheirCounts) {
    struct Recording {
        std::string id, file, approx;
        double ep[6];            // the recording's time (UTC): the centre's clock is set to it
        bool completeLastEpoch;  // the file ends with a whole epoch: convbin shows it too
    } recs[] = {
        {"MSM4", "dropped-packets-STR24.rtcm3", "2018/06/28 23:50:00", {2018, 6, 28, 23, 50, 0}, true},
        {"MSM7", "sept.rtcm", "2018/01/09 19:50:00", {2018, 1, 9, 19, 50, 0}, false},
        {"LEG", "rtcm3-2.rtcm3", "2011/03/01 05:50:00", {2011, 3, 1, 5, 50, 0}, true},
    };
    for (auto& r : recs) AddRef(r.id);
    Start();

    for (const Recording& r : recs) {
        SCOPED_TRACE(r.id);
        // The decoder resolves week and day numbers around the centre's clock.
        m_now = testsupport::UtcTime(static_cast<int>(r.ep[0]), static_cast<int>(r.ep[1]),
                                     static_cast<int>(r.ep[2]), static_cast<int>(r.ep[3]),
                                     static_cast<int>(r.ep[4]), 0);

        const std::string data = ReadAll(testsupport::RecordingPath(r.file));
        ASSERT_FALSE(data.empty()) << r.file;
        const size_t split = LastCompleteEpochStart(data);
        ASSERT_GT(split, 0u);
        int inputPort = 0;
        int listener = Listen(&inputPort);
        ASSERT_GE(listener, 0);
        Str2Str proc(inputPort, "pw" + r.id, m_port, "MP" + r.id);
        ASSERT_TRUE(proc.started());
        int input = AcceptWithin(listener, 10000);
        close(listener);
        ASSERT_GE(input, 0);
        ASSERT_TRUE(WaitFor([&] { return Bound(r.id); }, 10s));
        // str2str drops what it reads before the centre's answer has reached it.
        std::this_thread::sleep_for(500ms);

        // Sent in steps the centre confirms, so str2str, which drops what it cannot send at
        // once, never meets a full socket; the last epoch goes alone, as the last block.
        auto sendUpTo = [&](size_t from, size_t to) {
            for (size_t off = from; off < to;) {
                size_t n = std::min<size_t>(16384, to - off);
                ASSERT_EQ(send(input, data.data() + off, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
                off += n;
                ASSERT_TRUE(WaitFor([&] { return FileSize(RawPath(r.id)) == off; }, 10s)) << off;
            }
        };
        sendUpTo(0, split);
        std::this_thread::sleep_for(300ms);
        sendUpTo(split, data.size());
        close(input);

        EXPECT_TRUE(ReadAll(RawPath(r.id)) == data) << "raw file differs";
        Counts got = StationCounts(r.id);
        EXPECT_EQ(got, DecodeChunk(data.substr(split), r.ep));
        EXPECT_GT(got.g, 0);
        if (r.completeLastEpoch) {
            EXPECT_EQ(got, ConvbinLastEpoch(testsupport::RecordingPath(r.file), r.approx, m_dir));
        }
    }
}

TEST_F(StationService, FifteenStationsStreamTogetherWithoutLossOrMixing) {
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
        std::string id = "S" + std::to_string(i);
        AddRef(id, {id + "a", id + "b"});
        ids.insert(ids.end(), {id, id + "a", id + "b"});
    }
    Start();
    const std::string source = ReadAll(testsupport::RecordingPath("dropped-packets-STR24.rtcm3"));
    ASSERT_GT(source.size(), 15u * 40000);

    std::vector<std::string> sent(ids.size());
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (size_t i = 0; i < ids.size(); ++i) {
        threads.emplace_back([&, i] {
            std::string reply;
            auto c = LoginAs(ids[i], &reply);
            if (!c || reply != "ICY 200 OK\r\n") {
                ++failures;
                return;
            }
            std::mt19937 rng(static_cast<unsigned>(i));
            std::string mine = source.substr(i * 40000, 40000);
            for (size_t off = 0; off < mine.size();) {
                size_t n = std::min<size_t>(1 + rng() % 3000, mine.size() - off);
                if (!c->Send(mine.substr(off, n))) {
                    ++failures;
                    return;
                }
                off += n;
                if (rng() % 4 == 0) std::this_thread::sleep_for(1ms);
            }
            sent[i] = mine;
            // Stays connected until its bytes are in.
            WaitFor([&] { return FileSize(RawPath(ids[i])) >= mine.size(); }, 20s);
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(failures.load(), 0);
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_TRUE(ReadAll(RawPath(ids[i])) == sent[i]) << ids[i] << ": raw file differs";
}

TEST_F(StationService, StatusTimelineWithReports) {
    HttpServer http("{\"code\":1,\"msg\":\"ok\"}");  // index 8 is '1'
    HttpServer refusing("{\"code\":0}");             // index 8 is '0'
    AddRef("A");
    {
        std::lock_guard<std::mutex> g(m_dc->m_lock);
        m_dc->m_settings.iOfflineTicks = 3;
        m_dc->m_settings.iReportOfflineTicks = 10;
        m_dc->m_settings.bReportStatus = true;
        m_dc->m_settings.strReportUrl =
            "http://127.0.0.1:" + std::to_string(http.port()) + "/m/update_status?project=";
    }
    // The recording's day (2011-03-01 05:56 UTC), so its GLONASS epochs decode with its GPS ones.
    m_now = LocalTime(2011, 3, 1, 13, 56, 0);
    Start();
    const std::string prefix = "/m/update_status?project=North&datum_station=A&monitoring_station=A"
                               "&type=GNSS&status=";

    // A station silent since the start reports nothing.
    m_dc->ReportStationStatus();
    m_dc->ReportStationStatus();
    {
        std::lock_guard<std::mutex> g(m_dc->m_lock);
        EXPECT_EQ(m_dc->m_project.vecRefStations[0].iNoDataTicks, 12);  // OFF1 + 2
    }
    EXPECT_TRUE(http.Targets().empty());
    size_t logsBefore = m_ui.Messages().size();

    auto c = LoginAs("A");
    ASSERT_TRUE(c);
    const std::string epoch = ReadAll(testsupport::RecordingPath("rtcm3-2.rtcm3"));
    const std::string lastEpoch = epoch.substr(LastCompleteEpochStart(epoch));
    c->Send(lastEpoch);
    ASSERT_TRUE(WaitFor([&] { return FileSize(RawPath("A")) == lastEpoch.size(); }, 3s));

    m_dc->ReportStationStatus();  // online
    ASSERT_EQ(http.Targets().size(), 1u);
    EXPECT_EQ(http.Targets()[0], prefix + "Online&time=2011-03-01%2013:56:00&gnss_status=gnss:G12,C00");
    auto msgs = m_ui.Messages();
    EXPECT_EQ(std::vector<std::string>(msgs.begin() + static_cast<long>(logsBefore), msgs.end()),
              (std::vector<std::string>{"A状态提交成功", "A上线"}));
    StatusView view = m_ui.LastView();
    ASSERT_EQ(view.refRows.size(), 1u);
    EXPECT_EQ(view.refRows[0].cells[3], "在线 信号中");
    EXPECT_EQ(view.refRows[0].cells[5], "G:12 C:0 R:8 E:0");

    // Silence: "掉线" at the tick that finds OFF0, the offline report at OFF1.
    m_now = m_now + 60;
    for (int tick = 2; tick <= 3; ++tick) m_dc->ReportStationStatus();
    EXPECT_EQ(m_ui.Messages().back(), "A上线");
    m_dc->ReportStationStatus();  // tick 4 finds t = 3
    EXPECT_EQ(m_ui.Messages().back(), "A掉线");
    EXPECT_EQ(m_ui.LastView().refRows[0].cells[3], "离线");
    EXPECT_EQ(m_ui.LastView().refRows[0].colour, 2);
    {
        std::lock_guard<std::mutex> g(m_dc->m_lock);
        m_dc->m_settings.strReportUrl =
            "http://127.0.0.1:" + std::to_string(refusing.port()) + "/m/update_status?project=";
    }
    for (int tick = 5; tick <= 10; ++tick) m_dc->ReportStationStatus();
    EXPECT_TRUE(refusing.Targets().empty());
    m_dc->ReportStationStatus();  // tick 11 finds t = 10
    ASSERT_EQ(refusing.Targets().size(), 1u);
    EXPECT_EQ(refusing.Targets()[0],
              prefix + "Offline&time=2011-03-01%2013:57:00&gnss_status=gnss:G12,C00");
    EXPECT_EQ(m_ui.Messages().back(), "A状态提交失败");

    // Data again: online again, reported against a port where nothing listens: no line.
    {
        std::lock_guard<std::mutex> g(m_dc->m_lock);
        m_dc->m_settings.strReportUrl =
            "http://127.0.0.1:" + std::to_string(FreePort()) + "/m/update_status?project=";
    }
    c->Send(lastEpoch);
    ASSERT_TRUE(WaitFor([&] { return FileSize(RawPath("A")) == 2 * lastEpoch.size(); }, 3s));
    size_t before = m_ui.Messages().size();
    m_dc->ReportStationStatus();
    msgs = m_ui.Messages();
    EXPECT_EQ(std::vector<std::string>(msgs.begin() + static_cast<long>(before), msgs.end()),
              (std::vector<std::string>{"A上线"}));

    // The monthly event file holds exactly the online and offline lines.
    std::string csv = codec::GbkToUtf8(ReadAll(m_dir / "North_201103.csv"));
    EXPECT_EQ(csv, "2011/03/01 13:56:00,A,上线\r\n"
                   "2011/03/01 13:57:00,A,掉线\r\n"
                   "2011/03/01 13:57:00,A,上线\r\n");
}

// A station added or renamed while the service runs has no data folder yet: the intake
// makes it. Where no folder can be made, the event log says so once per station until
// storing works again, and the kilobytes count only what was stored.
TEST_F(StationService, StationFoldersAreMadeWhenNeededAndFailuresAreLoggedOnce) {
    AddRef("A");
    Start();
    {
        std::lock_guard<std::mutex> g(m_dc->m_lock);
        StationSettings added = SettingsOf(m_dc->m_project.vecRefStations[0]);
        added.strId = "NEW";
        added.strMountpoint = "MPNEW";
        added.strPassword = "pwNEW";
        AddRefStation(m_dc->m_project, added);
        StationSettings renamed = SettingsOf(m_dc->m_project.vecRefStations[0]);
        renamed.strId = "RENAMED";
        ApplySettings(m_dc->m_project.vecRefStations[0], renamed, m_dc->m_project.strFolder);
    }
    auto a = LoginAs("A");  // still logs in by its mountpoint
    auto added = LoginAs("NEW");
    ASSERT_TRUE(a && added);
    a->Send("renamed data");
    added->Send("new data");
    EXPECT_TRUE(WaitFor([&] { return ReadAll(RawPath("RENAMED")) == "renamed data"; }, 3s));
    EXPECT_TRUE(WaitFor([&] { return ReadAll(RawPath("NEW")) == "new data"; }, 3s));

    // A folder that cannot be made: its parent is a file.
    testsupport::WriteAll(m_dir / "blocked", "a file");
    {
        std::lock_guard<std::mutex> g(m_dc->m_lock);
        m_dc->m_project.vecRefStations[1].strDataDir = m_dir / "blocked/NEW/";
    }
    auto kb = [&] {
        std::lock_guard<std::mutex> g(m_dc->m_lock);
        return m_dc->m_project.vecRefStations[1].dDataKB;
    };
    auto failures = [&] {
        auto msgs = m_ui.Messages();
        return std::count(msgs.begin(), msgs.end(), std::string("NEW数据保存失败"));
    };
    const double stored = kb();
    for (int i = 0; i < 3; ++i) {
        added->Send("lost");
        ASSERT_TRUE(WaitFor([&] { return failures() >= 1; }, 3s));
    }
    // The last of the three has been taken in once the station counts as just heard.
    added->Send("probe");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(failures(), 1);
    EXPECT_DOUBLE_EQ(kb(), stored);

    // Storing works again, then fails again: a second line.
    std::remove((m_dir / "blocked").c_str());
    ASSERT_TRUE(fsutil::CreateDir(m_dir / "blocked"));
    added->Send("kept");
    ASSERT_TRUE(WaitFor([&] { return ReadAll(m_dir / "blocked/NEW/NEW065g.24R") == "kept"; }, 3s));
    EXPECT_DOUBLE_EQ(kb(), 4 / 1024.0);
    {
        std::lock_guard<std::mutex> g(m_dc->m_lock);
        m_dc->m_project.vecRefStations[1].strDataDir = m_dir / "blocked/NEW/NEW065g.24R/X/";
    }
    added->Send("lost again");
    EXPECT_TRUE(WaitFor([&] { return failures() == 2; }, 3s));
}

// The period's kilobytes start again with every new raw data file, also when the new file
// begins at the same hour of day as the last one (daily files, or a silence of days).
TEST_F(StationService, PeriodKilobytesRestartWithEveryNewFile) {
    AddRef("A");
    Start();
    auto c = LoginAs("A");
    ASSERT_TRUE(c);
    struct Step {
        double saveHours;
        long long advance;  // seconds before the block
        size_t bytes;
        double kb;          // expected after the block
    } steps[] = {
        {24, 0, 1024, 1.0},
        {24, 3600, 512, 1.5},        // same day: same file
        {24, 86400, 2048, 2.0},      // next day, same hour of day: a new file
        {2, 2 * 86400, 1024, 1.0},   // two days of silence with 2 h files
        {2, 60, 1024, 2.0},
    };
    std::string all;
    for (const Step& s : steps) {
        {
            std::lock_guard<std::mutex> g(m_dc->m_lock);
            m_dc->m_project.vecRefStations[0].dSaveInterval = s.saveHours;
        }
        m_now = m_now + s.advance;
        const std::string block(s.bytes, 'x');
        const std::string path = m_dir / "A/A" + raw_file::Suffix(raw_file::FileClock(m_now), s.saveHours);
        const size_t before = FileSize(path);
        ASSERT_TRUE(c->Send(block));
        ASSERT_TRUE(WaitFor([&] { return FileSize(path) == before + s.bytes; }, 3s)) << path;
        std::lock_guard<std::mutex> g(m_dc->m_lock);
        EXPECT_DOUBLE_EQ(m_dc->m_project.vecRefStations[0].dDataKB, s.kb) << path;
    }
}

// Takes every connection the relay opens and keeps what arrives, all connections together.
class RelayCatcher {
public:
    RelayCatcher() {
        m_listener = Listen(&m_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~RelayCatcher() {
        m_stop = true;
        m_thread.join();
        for (int fd : m_fds) close(fd);
        close(m_listener);
    }
    int port() const { return m_port; }
    std::string Text() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_text;
    }

private:
    void Run() {
        while (!m_stop) {
            std::vector<pollfd> p{{m_listener, POLLIN, 0}};
            for (int fd : m_fds) p.push_back({fd, POLLIN, 0});
            if (poll(p.data(), p.size(), 20) <= 0) continue;
            if (p[0].revents & POLLIN) {
                int fd = accept(m_listener, nullptr, nullptr);
                if (fd >= 0) m_fds.push_back(fd);
            }
            for (size_t i = 1; i < p.size(); ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
                char buf[4096];
                ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
                if (n <= 0) continue;
                std::lock_guard<std::mutex> g(m_mutex);
                m_text.append(buf, static_cast<size_t>(n));
            }
        }
    }
    int m_listener = -1, m_port = 0;
    std::vector<int> m_fds;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::string m_text;
    std::thread m_thread;
};

// Two senders of one station take turns logging in on new connections while both stream.
// Blocks of a connection whose station logged in elsewhere are relayed; none is lost: the
// raw file holds each connection's blocks as one unbroken run from its first block on, the
// runs in the order of the logins, and the relay has the rest of each connection's blocks.
TEST_F(StationService, NewLoginOfAStationKeepsItsBlocksInOrder) {
    RelayCatcher relay;
    {
        std::lock_guard<std::mutex> g(m_dc->m_lock);
        m_dc->m_project.iRelayPort = relay.port();
    }
    AddRef("A");
    Start();
    constexpr int kRounds = 12, kBlocks = 60;
    std::vector<std::thread> senders;
    std::mutex connMutex;
    std::vector<std::unique_ptr<Client>> open;  // kept open until every block is in
    std::atomic<int> failures{0};
    auto token = [](int t, int r, int k) {
        char text[32];
        std::snprintf(text, sizeof text, "<%d.%d.%d>", t, r, k);
        return std::string(text);
    };
    for (int t = 0; t < 2; ++t) {
        senders.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                std::string reply;
                auto c = LoginAs("A", &reply);
                if (!c || reply != "ICY 200 OK\r\n") {
                    ++failures;
                    return;
                }
                for (int k = 0; k < kBlocks; ++k) {
                    c->Send(token(t, r, k));
                    if (k % 8 == 0) std::this_thread::sleep_for(1ms);
                }
                std::lock_guard<std::mutex> g(connMutex);
                open.push_back(std::move(c));
            }
        });
    }
    for (auto& s : senders) s.join();
    ASSERT_EQ(failures.load(), 0);
    // Every block is either stored or relayed.
    const size_t total = [&] {
        size_t n = 0;
        for (int t = 0; t < 2; ++t)
            for (int r = 0; r < kRounds; ++r)
                for (int k = 0; k < kBlocks; ++k) n += token(t, r, k).size();
        return n;
    }();
    EXPECT_TRUE(WaitFor([&] { return FileSize(RawPath("A")) + relay.Text().size() >= total; }, 20s))
        << FileSize(RawPath("A")) << " stored and " << relay.Text().size() << " relayed of " << total;

    const std::string text = ReadAll(RawPath("A"));
    const std::string relayed = relay.Text();
    std::string conn;
    int expected = 0;
    size_t pos = 0;
    std::set<std::string> seen;
    auto restRelayed = [&] {  // the blocks of the run that ended, after its last stored one
        if (conn.empty()) return;
        int t = conn[0] - '0', r = std::stoi(conn.substr(2));
        for (int k = expected; k < kBlocks; ++k)
            EXPECT_NE(relayed.find(token(t, r, k)), std::string::npos) << "lost: " << token(t, r, k);
    };
    while (pos < text.size()) {
        size_t end = text.find('>', pos);
        ASSERT_EQ(text[pos], '<');
        ASSERT_NE(end, std::string::npos);
        int t = 0, r = 0, k = 0;
        ASSERT_EQ(std::sscanf(text.c_str() + pos, "<%d.%d.%d>", &t, &r, &k), 3);
        std::string c = std::to_string(t) + "." + std::to_string(r);
        if (c != conn) {
            restRelayed();
            ASSERT_TRUE(seen.insert(c).second) << "connection " << c << " comes back at " << pos;
            EXPECT_EQ(k, 0) << "connection " << c << " starts with block " << k;
            conn = c;
            expected = 0;
        }
        ASSERT_EQ(k, expected) << "connection " << conn << " at " << pos;
        ++expected;
        pos = end + 1;
    }
    EXPECT_GE(seen.size(), 2u);
}

// A monitoring station moved to another reference station while its receiver is connected
// goes on being stored from the same connection.
TEST_F(StationService, MovedMonitoringStationKeepsItsConnection) {
    AddRef("A", {"A1"});
    AddRef("B");
    Start();
    auto c = LoginAs("A1");
    ASSERT_TRUE(c);
    c->Send("before");
    ASSERT_TRUE(WaitFor([&] { return ReadAll(RawPath("A1")) == "before"; }, 3s));
    {
        std::lock_guard<std::mutex> g(m_dc->m_lock);
        ProjectInfo& p = m_dc->m_project;
        ASSERT_TRUE(MoveRovStation(p, 0, 0, 1, SettingsOf(p.vecRefStations[0].vecRovers[0])));
    }
    EXPECT_TRUE(Bound("A1"));
    c->Send("after");
    EXPECT_TRUE(WaitFor([&] { return ReadAll(RawPath("A1")) == "beforeafter"; }, 3s));
}

// A bound station's blocks are stored exactly as received, however much they look like a
// login; only login headers that start a block are left out, of the raw file, the echo
// and the trace.
TEST_F(StationService, LoginHeadersStayOutButDataMentioningALoginIsKept) {
    AddRef("A");
    Start();
    m_dc->SetCurrentTab(3);
    m_dc->SetSendCmdStation("A");
    const std::string mention =
        "$GPTXT,01\r\nSOURCE is mentioned here\r\nSource-Agent: x\r\n$GPGGA,after\r\n";
    const std::string login = LoginText("pwA", "MPA");
    std::string trace;
    {
        OutputCapture capture(m_dir / "trace.txt");
        Client c;
        if (c.Connect(m_port)) {
            c.Send(login + login + "first");  // a receiver that sends its login twice
            c.Recv(12, 3000);
            WaitFor([&] { return FileSize(RawPath("A")) == 5; }, 3s);
            c.Send(mention);
            WaitFor([&] { return FileSize(RawPath("A")) == 5 + mention.size(); }, 3s);
            c.Send(login + login + "second");
            WaitFor([&] { return FileSize(RawPath("A")) == 11 + mention.size(); }, 3s);
        }
        trace = capture.Text();
    }
    EXPECT_EQ(ReadAll(RawPath("A")), "first" + mention + "second");
    EXPECT_EQ(trace.find("pwA"), std::string::npos) << trace;
    EXPECT_NE(trace.find("$GPGGA,after"), std::string::npos) << trace;
    // The echo to the send-command page follows the append: wait for it as well.
    const std::string echoed = "first\r\n" + mention + "\r\nsecond\r\n";
    WaitFor([&] {
        std::lock_guard<std::mutex> g(m_ui.mutex);
        return m_ui.received.size() >= echoed.size();
    }, 3s);
    std::lock_guard<std::mutex> g(m_ui.mutex);
    EXPECT_EQ(m_ui.received, echoed);
}

// A login that arrives in pieces (two segments, or byte by byte) logs in; no piece of it
// reaches the trace or the relay. Pieces that never become a whole header are relayed once
// their time is up; a header that cannot pass the login test is relayed at once.
TEST_F(StationService, LoginInPiecesLogsInAndItsPasswordGoesNowhere) {
    RelayCatcher relay;
    {
        std::lock_guard<std::mutex> g(m_dc->m_lock);
        m_dc->m_project.iRelayPort = relay.port();
    }
    std::atomic<uint32_t> tick{1000};
    vclock::SetTickForTest([&] { return tick.load(); });
    struct TickReset {
        ~TickReset() { vclock::SetTickForTest({}); }
    } tickReset;
    AddRef("A");
    Start();
    const std::string login = LoginText("pwA", "MPA");
    std::string trace, stored;
    {
        OutputCapture capture(m_dir / "trace.txt");
        for (size_t piece : {size_t{16}, size_t{1}}) {  // "SOURCE pwA MPA\r\n", then byte by byte
            Client c;
            if (!c.Connect(m_port)) break;
            for (size_t off = 0; off < login.size(); off += piece) {
                c.Send(login.substr(off, piece) + (off + piece >= login.size() ? "data" : ""));
                std::this_thread::sleep_for(piece == 1 ? 2ms : 100ms);  // separate segments
            }
            if (c.Recv(12, 3000) != "ICY 200 OK\r\n") break;
            stored += "data";
            WaitFor([&] { return ReadAll(RawPath("A")) == stored; }, 3s);
        }
        trace = capture.Text();
    }
    EXPECT_EQ(ReadAll(RawPath("A")), "datadata");
    EXPECT_EQ(trace.find("pwA"), std::string::npos) << trace;
    for (const char* piece : {"< p", "< w", "< M"}) EXPECT_EQ(trace.find(piece), std::string::npos) << trace;

    Client silent;
    ASSERT_TRUE(silent.Connect(m_port));
    silent.Send("SOURCE pwA MP");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(relay.Text(), "");  // still in time: held
    // Relayed when its hold ends, on the connection's own time.
    EXPECT_TRUE(WaitFor([&] { return relay.Text() == "SOURCE pwA MP"; }, 5s)) << relay.Text();

    Client lower;
    ASSERT_TRUE(lower.Connect(m_port));
    const std::string notLogin = "source pwA MPA\r\nSource-Agent: x\r\n\r\n";
    lower.Send(notLogin);
    EXPECT_TRUE(WaitFor([&] { return relay.Text() == "SOURCE pwA MP" + notLogin; }, 5s)) << relay.Text();
    EXPECT_EQ(lower.Recv(1, 200), "");
}

// A login that begins with a blank, a tab or a line end logs in when it comes in one block,
// and so it does in pieces: the white space and the first letters of "SOURCE" are held as
// its first piece. Nothing of it is relayed or traced, and what follows its header is the
// station's data, stored whole, a "SOURCE" in it too.
TEST_F(StationService, LoginInPiecesAfterWhiteSpaceLogsIn) {
    RelayCatcher relay;
    {
        std::lock_guard<std::mutex> g(m_dc->m_lock);
        m_dc->m_project.iRelayPort = relay.port();
    }
    AddRef("A");
    Start();
    const std::string header = "pwA MPA\r\nSource-Agent: NTRIP x\r\n\r\n";
    const struct {
        const char* what;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a blank", {" SOURCE ", header}},
        {"a tab, the word cut", {"\tSOU", "RCE " + header}},
        {"CR LF", {"\r\nSOURCE", " " + header}},
        {"blanks, then the header in two pieces", {" \t SOURCE pwA", " MPA\r\nSource-Ag", "ent: x\r\n\r\n"}},
    };
    std::string trace, stored;
    {
        OutputCapture capture(m_dir / "trace.txt");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const std::string data =
                std::string("\xd3\x00\x13", 3) + c.what + " SOURCE x\r\n" + std::string(1, '\0');
            Client client;
            ASSERT_TRUE(client.Connect(m_port));
            for (size_t i = 0; i < c.pieces.size(); ++i) {
                if (i > 0) std::this_thread::sleep_for(100ms);  // separate segments
                client.Send(c.pieces[i] + (i + 1 == c.pieces.size() ? data : ""));
            }
            EXPECT_EQ(client.Recv(12, 3000), "ICY 200 OK\r\n");
            stored += data;
            EXPECT_TRUE(WaitFor([&] { return ReadAll(RawPath("A")) == stored; }, 3s));
        }
        trace = capture.Text();
    }
    EXPECT_EQ(ReadAll(RawPath("A")), stored);
    EXPECT_EQ(relay.Text(), "");
    EXPECT_EQ(trace.find("pwA"), std::string::npos) << trace;
}

// A connection that closes while it holds the first pieces of a login has them judged at
// once, as the block they make: relayed whole when they are no login. When they are a
// login, what follows its header is the station's data and is stored, but the closed
// connection is bound to no station and the station is not seen online through it.
// Nothing waits for the hold time.
TEST_F(StationService, HeldLoginPiecesOfAClosingConnectionAreJudgedAtOnce) {
    AddRef("A");
    Start();
    enum Outcome { Relayed, Stored, Refused };
    const struct {
        const char* what;
        std::vector<std::string> pieces;
        Outcome outcome;
        std::string stored;  // Stored: what the raw file gains
    } cases[] = {
        {"first line cut short", {"SOURCE pwA MP"}, Relayed, ""},
        {"lower case, in two pieces", {"source pw", "A MPA\r\nSource-Ag"}, Relayed, ""},
        {"agent line cut short", {"SOURCE pwA MPA\r\n", "Source-Agent: NTR"}, Relayed, ""},
        {"a long first line", {"SOURCE " + std::string(1900, 'p'), std::string(100, 'q')}, Relayed, ""},
        {"header without its empty line", {"SOURCE pwA MPA\r\n", "Source-Agent: NTRIP x\r\n"}, Stored, ""},
        {"header and a line of text data",
         {"SOURCE pwA MPA\r\n", "Source-Agent: NTRIP x\r\n", "$GPTXT,01,01,02,last words*00\r\n"},
         Stored, "$GPTXT,01,01,02,last words*00\r\n"},
        {"wrong password", {"SOURCE pwB MPA\r\n", "Source-Agent: NTRIP x\r\n"}, Refused, ""},
    };
    for (const auto& c : cases) {
        RelayCatcher relay;
        {
            std::lock_guard<std::mutex> g(m_dc->m_lock);
            m_dc->m_project.iRelayPort = relay.port();
        }
        const std::string before = ReadAll(RawPath("A"));
        const size_t logRows = m_ui.Messages().size();
        std::string all;
        {
            Client peer;
            ASSERT_TRUE(peer.Connect(m_port)) << c.what;
            for (const std::string& p : c.pieces) {
                peer.Send(p);
                // Held before the rest comes: read with it, a whole header is judged at once.
                if (all.empty()) {
                    EXPECT_TRUE(WaitFor([&] { return HeldLogins() == 1; }, 3s)) << c.what;
                }
                all += p;
                std::this_thread::sleep_for(50ms);  // pieces arrive as blocks of their own
            }
        }  // closed while its pieces are held: well within their hold time
        if (c.outcome == Relayed) {
            EXPECT_TRUE(WaitFor([&] { return relay.Text() == all; }, 1500ms))
                << c.what << ": " << relay.Text().size() << " of " << all.size() << " bytes relayed";
            EXPECT_EQ(ReadAll(RawPath("A")), before) << c.what;
            continue;
        }
        if (c.outcome == Refused) {
            EXPECT_TRUE(WaitFor([&] { return m_ui.Messages().size() > logRows; }, 1500ms)) << c.what;
            EXPECT_TRUE(Contains(m_ui.Messages(), "挂载点密码错误")) << c.what;
        } else {
            EXPECT_TRUE(WaitFor([&] { return m_dc->m_server.connectionNum() == 0 &&
                                             FileSize(RawPath("A")) >= before.size() + c.stored.size(); },
                                1500ms))
                << c.what;
        }
        std::this_thread::sleep_for(100ms);  // nothing more comes of it
        if (c.outcome == Stored) {
            EXPECT_FALSE(Bound("A")) << c.what;
            std::lock_guard<std::mutex> g(m_dc->m_lock);
            EXPECT_TRUE(m_dc->m_project.vecRefStations[0].strLastTime.empty()) << c.what;
            EXPECT_NE(m_dc->m_project.vecRefStations[0].iNoDataTicks, 0) << c.what;
        }
        EXPECT_EQ(ReadAll(RawPath("A")), before + c.stored) << c.what;
        EXPECT_EQ(relay.Text(), "") << c.what;
    }
}

// A station streaming on its connection while another connection sends its login in
// pieces and closes before the hold ends: the closed connection's data is the station's and
// is stored, but the station stays bound to its live connection, whose blocks go on being
// stored in order.
TEST_F(StationService, HeldLoginOfAClosedConnectionLeavesTheStationOnItsLiveConnection) {
    AddRef("A");
    Start();
    std::string reply;
    std::unique_ptr<Client> live = LoginAs("A", &reply);
    ASSERT_TRUE(live);
    ASSERT_EQ(reply, "ICY 200 OK\r\n");
    ASSERT_TRUE(live->Send("live 1;"));
    ASSERT_TRUE(WaitFor([&] { return ReadAll(RawPath("A")) == "live 1;"; }, 3s));
    const std::string last = "$GPTXT,01,01,02,last words*00\r\n";
    {
        Client closing;
        ASSERT_TRUE(closing.Connect(m_port));
        closing.Send("SOURCE pwA MPA\r\n");
        // Held before the rest comes: read with it, the header would log in at once.
        ASSERT_TRUE(WaitFor([&] { return HeldLogins() == 1; }, 3s));
        closing.Send("Source-Agent: NTRIP x\r\n" + last);
    }  // closed while its pieces are held
    ASSERT_TRUE(WaitFor([&] { return ReadAll(RawPath("A")) == "live 1;" + last; }, 3s)) << ReadAll(RawPath("A"));
    ASSERT_TRUE(live->Send("live 2;"));
    EXPECT_TRUE(WaitFor([&] { return ReadAll(RawPath("A")) == "live 1;" + last + "live 2;"; }, 3s))
        << ReadAll(RawPath("A"));
    EXPECT_FALSE(live->ClosedWithin(100));
}

// A login sent in pieces without its closing empty line is answered when its hold ends,
// about 3 s after its first piece, on the connection's own time; what it sent after its
// header and what follows the answer are stored in order.
TEST_F(StationService, LoginWithoutItsEmptyLineIsAnsweredWhenItsHoldEnds) {
    AddRef("A");
    Start();
    const std::string recording = ReadAll(testsupport::RecordingPath("rtcm3.2.rtcm3")).substr(0, 6000);
    ASSERT_EQ(recording.size(), 6000u);
    const std::string line = "$GPTXT,01,01,02,before the answer*00\r\n";
    // On a busy machine the server may read the pieces together, and a first block that
    // holds a whole login is answered at once: such a try shows nothing of the hold.
    bool held = false;
    for (int attempt = 0; attempt < 5 && !held; ++attempt) {
        const std::string before = ReadAll(RawPath("A"));
        Client c;
        ASSERT_TRUE(c.Connect(m_port));
        const auto sent = std::chrono::steady_clock::now();
        c.Send("SOURCE pwA MPA\r\n");
        std::this_thread::sleep_for(100ms);
        c.Send("Source-Agent: NTRIP RTKLIB/2.4.3\r\n");
        std::this_thread::sleep_for(100ms);
        c.Send(line);  // a text line: it could still be a line of the header
        std::string reply = c.Recv(12, 1000);
        if (!reply.empty()) {  // read as one block: its line is stored right after the answer
            WaitFor([&] { return FileSize(RawPath("A")) >= before.size() + line.size(); }, 3s);
            continue;
        }
        held = true;
        reply = c.Recv(12, 7000);
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - sent);
        EXPECT_EQ(reply, "ICY 200 OK\r\n");
        EXPECT_GE(waited.count(), 2900);
        EXPECT_LE(waited.count(), 5000) << "answered after " << waited.count() << " ms";
        c.Send(recording);
        const std::string want = before + line + recording;
        EXPECT_TRUE(WaitFor([&] { return FileSize(RawPath("A")) >= want.size(); }, 3s));
        EXPECT_TRUE(ReadAll(RawPath("A")) == want) << FileSize(RawPath("A")) << " bytes stored of " << want.size();
    }
    EXPECT_TRUE(held) << "every try was answered at once";
}

// A login header that reaches the end of the bytes the login test reads: the station's data
// starts right after the header's empty line, also where that line lies past them. A header
// whose agent line ends past them is no login and is relayed whole.
TEST_F(StationService, LoginHeaderAtTheEndOfTheLoginWindowStoresOnlyTheData) {
    RelayCatcher relay;
    {
        std::lock_guard<std::mutex> g(m_dc->m_lock);
        m_dc->m_project.iRelayPort = relay.port();
    }
    AddRef("A");
    Start();
    const std::string data = ReadAll(testsupport::RecordingPath("rtcm3.2.rtcm3")).substr(0, 1500);
    ASSERT_EQ(data.size(), 1500u);
    // Header lines of n bytes in all, made long by the agent line or by a line after it;
    // the empty line follows them.
    auto header = [](size_t n, bool longAgent) {
        const std::string source = "SOURCE pwA MPA\r\n";
        const std::string agent = "Source-Agent: NTRIP RTKLIB/2.4.3\r\n";
        if (longAgent) {
            const std::string start = "Source-Agent: NTRIP ";
            return source + start + std::string(n - source.size() - start.size() - 2, 'x') + "\r\n";
        }
        return source + agent + "STR: " + std::string(n - source.size() - agent.size() - 7, 'y') + "\r\n";
    };
    const struct {
        size_t lines;
        bool longAgent;
        bool login;
    } cases[] = {
        {2046, false, true}, {2047, false, true}, {2048, false, true}, {2049, false, true},
        {2046, true, true},  {2047, true, true},  {2048, true, true},  {2049, true, false},
    };
    std::string relayed;
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.lines) + (c.longAgent ? " bytes, long agent line" : " bytes, long STR line");
        const std::string block = header(c.lines, c.longAgent) + "\r\n" + data;
        ASSERT_EQ(block.size(), c.lines + 2 + data.size()) << what;
        const std::string before = ReadAll(RawPath("A"));
        Client peer;
        ASSERT_TRUE(peer.Connect(m_port)) << what;
        peer.Send(block);
        if (!c.login) {
            relayed += block;
            EXPECT_TRUE(WaitFor([&] { return relay.Text() == relayed; }, 3s)) << what;
            EXPECT_EQ(peer.Recv(1, 200), "") << what;
            EXPECT_EQ(ReadAll(RawPath("A")), before) << what;
            continue;
        }
        EXPECT_EQ(peer.Recv(12, 3000), "ICY 200 OK\r\n") << what;
        EXPECT_TRUE(WaitFor([&] { return FileSize(RawPath("A")) >= before.size() + data.size(); }, 3s)) << what;
        const std::string after = ReadAll(RawPath("A"));
        EXPECT_TRUE(after.size() == before.size() + data.size() && after.compare(before.size(), data.size(), data) == 0)
            << what << ": stored " << after.size() - before.size() << " bytes for " << data.size();
    }
    EXPECT_EQ(relay.Text(), relayed);
}

TEST_F(StationService, OverlappingTicksAnnounceAChangeOnce) {
    AddRef("A", {"A1"});
    Start();
    auto c = LoginAs("A");
    ASSERT_TRUE(c);
    c->Send("x");
    ASSERT_TRUE(WaitFor([&] { return FileSize(RawPath("A")) == 1; }, 3s));
    for (int i = 0; i < 8; ++i) m_dc->StartStatusReportThread();
    m_dc->JoinWorkers();
    int online = 0;
    for (const auto& m : m_ui.Messages()) online += m == "A上线";
    EXPECT_EQ(online, 1);
}

}  // namespace

TEST_F(StationService, WindowsProjectFileStoresItsStationsDataBesideTheProjectFile) {
    // Byte for byte as the Windows program writes it: GBK ("北站" is B1 B1 D5 BE), CR LF,
    // data folders as Windows paths.
    const std::string id = "\xB1\xB1\xD5\xBE";
    const std::string bytes =
        std::to_string(m_port) + ",1," + std::to_string(FreePort()) + "\r\n"
        "0," + id + ",1.0,2,10,MPN,pwN,ANT,0,RTCM 3,1,Bynav,1,0 0 0,2.0,D:\\sites\\North\\" + id +
        "\\,13800000000,1,1,1,1,0,-2148744.1234,4426641.2000,4044655.9000\r\n";
    testsupport::WriteAll(m_dir / "North.vmr", bytes);
    ASSERT_TRUE(m_dc->LoadProject(m_dir / "North.vmr"));
    {
        std::lock_guard<std::mutex> g(m_dc->m_lock);
        ASSERT_EQ(m_dc->m_project.vecRefStations.size(), 1u);
        EXPECT_EQ(m_dc->m_project.vecRefStations[0].strDataDir, m_dir.path() + "/北站/");
    }
    Start();
    const std::string data = ReadAll(testsupport::RecordingPath("rtcm3-2.rtcm3"));
    ASSERT_FALSE(data.empty());
    Client c;
    ASSERT_TRUE(c.Connect(m_port));
    c.Send(LoginText("pwN", "MPN"));
    ASSERT_EQ(c.Recv(12, 3000), "ICY 200 OK\r\n");
    c.Send(data);
    const std::string raw = RawPath("北站");
    EXPECT_TRUE(WaitFor([&] { return FileSize(raw) == data.size(); }, 10s)) << FileSize(raw);
    EXPECT_EQ(ReadAll(raw), data);
    // Nothing named after the Windows path is made anywhere.
    EXPECT_EQ(fsutil::ListMatching(m_dir.path() + "/", "D:*"), std::vector<std::string>{});
    EXPECT_FALSE(fsutil::PathExists("D:\\sites\\North\\" + codec::GbkToUtf8(id) + "\\"));
}
