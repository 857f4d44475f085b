// Descriptors for the stations: under a low descriptor limit, a flood of connections that
// never log in, relayed to a local service that accepts and holds every connection, does
// not cost a station a byte, nor a station its login. The flood comes from a process whose
// own limit is higher, so it can open more than the service may hold. Each test lowers its
// process's limit for good (all to the same value, so they may also run in one process).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/data_centre.h"
#include "tests/test_support.h"

using namespace std::chrono_literals;
using testsupport::WaitFor;

namespace {

constexpr int kLimit = 256;

// Standard output goes nowhere while alive: the receive trace of the flood's bytes would be
// most of what the test writes (gtest's own reports come after).
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }

private:
    int saved_ = -1;
};

// Open descriptors of this process; the limit itself when not even one more can be had.
int OpenDescriptors() {
    const int n = testsupport::OpenDescriptorCount();
    return n < 0 ? kLimit : n;
}

std::string Stored(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        files.push_back(it->path().string());
    std::sort(files.begin(), files.end());
    std::string stored;
    for (auto& f : files) stored += testsupport::ReadAll(f);
    return stored;
}

TEST(Descriptors, StationsKeepEveryByteAndLogInWhileAFloodWouldTakeEveryDescriptor) {
    int toChild = -1, fromChild = -1;
    const pid_t flood = testsupport::StartFlood(3 * kLimit, toChild, fromChild);
    ASSERT_GT(flood, 0);
    int relayPort = 0;
    ASSERT_TRUE(testsupport::ReadValue(fromChild, &relayPort, sizeof relayPort, 10000));
    rlimit low{kLimit, kLimit};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    testsupport::TempDir dir;
    testsupport::FakeUi ui;
    auto dc = std::make_unique<DataCentre>(&ui);
    testsupport::HookUp(dc.get());
    const int kStations = 6;  // the last logs in for the first time during the flood
    {
        std::lock_guard<std::mutex> g(dc->m_lock);
        for (int i = 0; i < kStations; ++i) {
            const std::string id = "S" + std::to_string(i);
            dc->m_project.vecRefStations.push_back(testsupport::MakeRefStation(
                id, "MP" + id, "pw" + id, dir.path() + "/" + id + "/"));
        }
        dc->m_project.iPort = testsupport::FreePort();
        dc->m_project.iRelayPort = relayPort;
    }
    dc->OnStartService();
    const int port = dc->m_server.port();
    ASSERT_GT(port, 0);

    auto login = [&](testsupport::LoopbackClient& c, int i) {
        const std::string id = "S" + std::to_string(i);
        return c.Connect(port) &&
               c.Send("SOURCE pw" + id + " MP" + id + "\r\nSource-Agent: NTRIP t\r\n\r\n") &&
               c.Recv(12, 10000) == "ICY 200 OK\r\n";
    };
    std::vector<testsupport::LoopbackClient> stations(kStations);
    std::vector<bool> online(kStations, false);
    for (int i = 0; i + 1 < kStations; ++i) {
        ASSERT_TRUE(login(stations[i], i)) << i;
        online[i] = true;
    }

    std::vector<std::string> sent(kStations);
    std::vector<int> lostInRound(kStations, -1);
    int peak = 0;
    bool relogged = false;
    ASSERT_EQ(::write(toChild, &port, sizeof port), static_cast<ssize_t>(sizeof port));
    auto quiet = std::make_unique<QuietStdout>();
    for (int round = 0; round < 100; ++round) {
        for (int i = 0; i < kStations; ++i) {
            if (!online[i]) continue;
            std::string block = "S" + std::to_string(i) + " block " + std::to_string(round) + ";";
            if (!stations[i].Send(block)) {
                lostInRound[i] = round;
                online[i] = false;
                continue;
            }
            sent[i] += block;
        }
        if (round == 20) online[kStations - 1] = login(stations[kStations - 1], kStations - 1);
        if (round == 50) {  // a station comes back on a new connection
            stations[0].Close();
            testsupport::LoopbackClient again;
            relogged = login(again, 0);
            stations[0].Swap(again);
        }
        peak = std::max(peak, OpenDescriptors());
        std::this_thread::sleep_for(50ms);
    }
    quiet.reset();
    for (int i = 0; i < kStations; ++i)
        EXPECT_EQ(lostInRound[i], -1) << "station " << i << " lost its connection in that round";
    EXPECT_TRUE(online[kStations - 1]) << "a station logging in for the first time";
    EXPECT_TRUE(relogged) << "a station logging in again";
    for (int i = 0; i < kStations; ++i) {
        const std::string folder = dir.path() + "/S" + std::to_string(i) + "/";
        EXPECT_TRUE(WaitFor([&] { return Stored(folder) == sent[i]; }, 10s))
            << "station " << i << ": " << Stored(folder).size() << " of " << sent[i].size()
            << " bytes stored";
    }
    for (const std::string& m : ui.Messages()) EXPECT_EQ(m.find("数据保存失败"), std::string::npos) << m;
    // The reserve stayed free: a quarter of the table at least, whatever the flood did.
    EXPECT_LE(peak, kLimit - kLimit / 4) << "descriptors reached into the reserve";

    ::close(toChild);
    testsupport::FloodTally tally;
    EXPECT_TRUE(testsupport::ReadValue(fromChild, &tally, sizeof tally, 30000));
    ::close(fromChild);
    int status = 0;
    ::waitpid(flood, &status, 0);
    std::fprintf(stderr, "flood: %d connections opened, %d up at once at most, %d relayed and held; "
                         "peak %d descriptors of %d\n",
                 tally.floodOpened, tally.floodPeakOpen, tally.relayAccepted, peak, kLimit);
    // The flood was real: it opened more than the service may hold, and was relayed.
    EXPECT_GE(tally.floodOpened, 2 * kLimit);
    EXPECT_GT(tally.relayAccepted, 0);

    dc->OnStartService();  // stops it
    dc.reset();
    testsupport::HookUp(nullptr);
}

// The table filled by descriptors the service knows nothing of: an accept that fails for
// want of one still makes room (connections that never logged in go), so a station logs in
// and its blocks are stored.
TEST(Descriptors, AnAcceptThatFindsTheTableFullMakesRoom) {
    rlimit low{kLimit, kLimit};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    testsupport::TempDir dir;
    testsupport::FakeUi ui;
    auto dc = std::make_unique<DataCentre>(&ui);
    testsupport::HookUp(dc.get());
    {
        std::lock_guard<std::mutex> g(dc->m_lock);
        dc->m_project.vecRefStations.push_back(
            testsupport::MakeRefStation("S0", "MPS0", "pwS0", dir.path() + "/S0/"));
        dc->m_project.iPort = testsupport::FreePort();
        dc->m_project.iRelayPort = testsupport::FreePort();
    }
    dc->OnStartService();
    const int port = dc->m_server.port();
    ASSERT_GT(port, 0);
    std::vector<int> idle;  // accepted, never a byte
    for (int i = 0; i < 20; ++i) idle.push_back(testsupport::ConnectRaw(port));
    ASSERT_TRUE(WaitFor([&] { return dc->m_server.connectionNum() == idle.size(); }, 5s));
    std::vector<int> filler;  // every descriptor left, but one for the station's own socket
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    ASSERT_FALSE(filler.empty());
    ::close(filler.back());
    filler.pop_back();

    testsupport::LoopbackClient station;
    const bool answered = station.Connect(port) &&
                          station.Send("SOURCE pwS0 MPS0\r\nSource-Agent: NTRIP t\r\n\r\n") &&
                          station.Recv(12, 10000) == "ICY 200 OK\r\n";
    const bool sent = answered && station.Send("block after the login");
    const bool stored =
        sent && WaitFor([&] { return Stored(dir.path() + "/S0/") == "block after the login"; }, 10s);
    for (int fd : filler) ::close(fd);
    EXPECT_TRUE(answered) << "the station's login was not answered";
    EXPECT_TRUE(stored) << "the station's block was not stored";
    int ended = 0;
    for (int fd : idle) {
        bool eof = false;
        testsupport::ReadFor(fd, 100ms, &eof);
        ended += eof;
        ::close(fd);
    }
    EXPECT_GT(ended, 0) << "no connection that never logged in made room";
    dc->ReportStationStatus();  // says so once, with the count
    int said = 0;
    for (const std::string& m : ui.Messages())
        said += m.rfind("描述符不足，已关闭未登录连接 ", 0) == 0 &&
                m.compare(m.size() - 4, 4, " 个") == 0;
    EXPECT_EQ(said, 1);

    dc->OnStartService();  // stops it
    dc.reset();
    testsupport::HookUp(nullptr);
}

}  // namespace
