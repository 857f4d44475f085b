// Descriptors under a flood: 15 stations stream while many connections that never log in
// (each sends "SOURCE" without a Source-Agent line) hold on. Prints the process's open
// descriptors and resident memory as it goes, whether one station could reconnect and log
// in, and compares every station's stored bytes with what it sent. Run it under the usual
// descriptor limit with bench/fd_flood.sh. Not a test.
//
//   fd_flood_bench [peers=1000] [seconds=60]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fsutil.h"
#include "service/data_centre.h"
#include "tests/test_support.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const int peers = argc > 1 ? std::atoi(argv[1]) : 1000;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 60;
    int toChild = -1;
    const pid_t flood = StartNonLoginFlood(toChild, peers);
    if (flood <= 0) return 2;
    if (!std::freopen("/dev/null", "w", stdout)) return 2;  // the receive trace
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    std::fprintf(stderr, "descriptor limit at start: soft %llu, hard %llu\n",
                 static_cast<unsigned long long>(r.rlim_cur), static_cast<unsigned long long>(r.rlim_max));

    TempDir dir;
    FakeUi ui;
    DataCentre dc(&ui);
    g_pMainDlg = &dc;
    g_pfnRecvHook = DispatchRecv;
    g_pfnCloseHook = DispatchClose;
    const int port = FreePort();
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> g(dc.m_lock);
        dc.m_project.strFolder = dir.path() + "/";
        dc.m_project.iPort = port;
        dc.m_project.iRelayPort = FreePort();  // no local service: relay connections fail
        for (int i = 0; i < 15; ++i) {
            ids.push_back("S" + std::to_string(i));
            dc.m_project.vecRefStations.push_back(MakeStationGroup(dir.path() + "/", ids.back(), {}));
        }
    }
    dc.OnStartService();
    auto login = [&](LoopbackClient& c, int i) {
        const std::string& id = ids[i];
        return c.Connect(port) &&
               c.Send("SOURCE pw" + id + " MP" + id + "\r\nSource-Agent: NTRIP bench\r\n\r\n") &&
               c.Recv(12, 10000) == "ICY 200 OK\r\n";
    };
    std::vector<LoopbackClient> stations(15);
    WaitFor([&] { return login(stations[0], 0); }, std::chrono::seconds(5));
    for (int i = 1; i < 15; ++i)
        if (!login(stations[i], i)) std::fprintf(stderr, "login of %s failed\n", ids[i].c_str());
    ::getrlimit(RLIMIT_NOFILE, &r);
    std::fprintf(stderr, "service started: soft limit %llu, %d descriptors, RSS %ld kB\n",
                 static_cast<unsigned long long>(r.rlim_cur), OpenDescriptorCount(), RssKb());

    if (::write(toChild, &port, sizeof port) != sizeof port) return 2;
    const std::string recording = ReadAll(RecordingPath("sept.rtcm"));
    std::vector<std::string> sent(15);
    std::vector<size_t> off(15);
    bool relogged = false, reconnectTried = false;
    int peakFds = 0;
    long peakRss = 0;
    const auto t0 = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    double nextReport = 0;
    while (elapsed() < seconds) {
        for (int i = 0; i < 15; ++i) {  // about 1 kB/s each
            std::string block = recording.substr(off[i] % recording.size(), 100);
            off[i] += 100;
            if (stations[i].Send(block)) sent[i] += block;
        }
        if (!reconnectTried && elapsed() > seconds / 2) {
            reconnectTried = true;
            stations[0].Close();
            LoopbackClient again;
            relogged = login(again, 0);
            stations[0].Swap(again);
        }
        peakFds = std::max(peakFds, OpenDescriptorCount());
        peakRss = std::max(peakRss, RssKb());
        if (elapsed() >= nextReport) {
            std::fprintf(stderr, "%5.0f s: %d descriptors, %zu connections, RSS %ld kB\n", elapsed(),
                         OpenDescriptorCount(), dc.m_server.connectionNum(), RssKb());
            nextReport += 5;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    int intact = 0;
    size_t lost = 0;
    for (int i = 0; i < 15; ++i) {
        std::string stored;
        for (const std::string& name : fsutil::ListMatching(dir.path() + "/" + ids[i] + "/", "*R"))
            stored += ReadAll(dir.path() + "/" + ids[i] + "/" + name);
        if (stored == sent[i]) ++intact;
        else lost += sent[i].size() > stored.size() ? sent[i].size() - stored.size() : 0;
    }
    std::fprintf(stderr,
                 "%d of 15 stations stored every byte (%zu bytes missing); station S0 %s; "
                 "peak %d descriptors, peak RSS %ld kB\n",
                 intact, lost, relogged ? "reconnected and logged in" : "could NOT log in again",
                 peakFds, peakRss);
    ::close(toChild);
    ::waitpid(flood, nullptr, 0);
    dc.OnStartService();  // stop
    dc.Shutdown();
    return intact == 15 && relogged ? 0 : 1;
}
