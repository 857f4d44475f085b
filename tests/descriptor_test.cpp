// Descriptors for the stations: under a low descriptor limit, a flood of connections that
// never log in does not cost a station a byte, nor a station its login. This file holds one
// test, since it lowers its process's limit for good.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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

// Open descriptors of this process; the limit itself when not even one more can be had.
int OpenDescriptors(int limit) {
    const int n = testsupport::OpenDescriptorCount();
    return n < 0 ? limit : n;
}

TEST(Descriptors, StationsKeepStoringAndLoggingInWhileAFloodHoldsOn) {
    int toChild = -1;
    const pid_t flood = testsupport::StartNonLoginFlood(toChild, 600);
    ASSERT_GT(flood, 0);
    rlimit low{256, 256};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    testsupport::TempDir dir;
    testsupport::FakeUi ui;
    auto dc = std::make_unique<DataCentre>(&ui);
    g_pMainDlg = dc.get();
    g_pfnRecvHook = DispatchRecv;
    g_pfnCloseHook = DispatchClose;
    const int kStations = 3;
    {
        std::lock_guard<std::mutex> g(dc->m_lock);
        for (int i = 0; i < kStations; ++i) {
            const std::string id = "S" + std::to_string(i);
            dc->m_project.vecRefStations.push_back(testsupport::MakeRefStation(
                id, "MP" + id, "pw" + id, dir.path() + "/" + id + "/"));
        }
        dc->m_project.iPort = 0;
        dc->m_project.iRelayPort = testsupport::FreePort();  // nothing listens there
    }
    dc->OnStartService();
    int port = dc->m_server.port();
    ASSERT_GT(port, 0);

    auto login = [&](testsupport::LoopbackClient& c, int i) {
        const std::string id = "S" + std::to_string(i);
        return c.Connect(port) &&
               c.Send("SOURCE pw" + id + " MP" + id + "\r\nSource-Agent: NTRIP t\r\n\r\n") &&
               c.Recv(12, 10000) == "ICY 200 OK\r\n";
    };
    std::vector<testsupport::LoopbackClient> stations(kStations);
    for (int i = 0; i < kStations; ++i) ASSERT_TRUE(login(stations[i], i)) << i;

    ASSERT_EQ(::write(toChild, &port, sizeof port), static_cast<ssize_t>(sizeof port));
    std::vector<std::string> sent(kStations);
    int peak = 0;
    bool relogged = false;
    for (int round = 0; round < 60; ++round) {
        for (int i = 0; i < kStations; ++i) {
            std::string block = "S" + std::to_string(i) + " block " + std::to_string(round) + ";";
            ASSERT_TRUE(stations[i].Send(block)) << i;
            sent[i] += block;
        }
        if (round == 40) {  // one station comes back on a new connection
            stations[0].Close();
            testsupport::LoopbackClient again;
            relogged = login(again, 0);
            stations[0].Swap(again);
        }
        peak = std::max(peak, OpenDescriptors(256));
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(relogged);
    EXPECT_LT(peak, 256);
    for (int i = 0; i < kStations; ++i) {
        const std::string folder = dir.path() + "/S" + std::to_string(i) + "/";
        EXPECT_TRUE(WaitFor([&] {
            std::vector<std::string> files;
            std::error_code ec;
            for (auto it = std::filesystem::directory_iterator(folder, ec);
                 !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
                files.push_back(it->path().string());
            std::sort(files.begin(), files.end());
            std::string stored;
            for (auto& f : files) stored += testsupport::ReadAll(f);
            return stored == sent[i];
        }, 10s)) << "station " << i;
    }

    ::close(toChild);
    int status = 0;
    ::waitpid(flood, &status, 0);
    dc->OnStartService();  // stops it
    dc.reset();
    g_pMainDlg = nullptr;
    g_pfnRecvHook = nullptr;
    g_pfnCloseHook = nullptr;
}

}  // namespace
