// Descriptors under a flood. Fifteen stations stream a recording at about 5 kB/s each while
// a flood of connections that never log in (at least twice the service's descriptor limit)
// comes from a process of its own, whose limit is higher, and a local relay service in that
// process accepts and holds every relay connection without reading. Or the flood is one of
// logins: as many connections log in with the right password to the mountpoint of the last
// station and hold on, silent (a receiver that reconnects for ever while its old
// connections never close), while the other 14 stations stream. Measures, for the service
// process: every station's stored bytes against what it sent, its open descriptors (and
// the count it keeps of its own, and how often the table was seen full), a station logging
// in again during the flood and how long its answer took, the online rows of the status
// ticks against the month's event-log file, resident memory, and CPU time per second
// before the flood and during it, side by side. Not a test: run it with bench/fd_flood.sh,
// which gives the service the usual limit of 1024 (ulimit -n) and the flood a higher one.
//
//   fd_flood_bench flood COUNT [STATION]   (stdin: from the service, stdout: to it)
//   fd_flood_bench service SECONDS TO_FLOOD FROM_FLOOD [STATION]
// With STATION (S14), the flood logs in as that station.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/fdlimit.h"
#include "platform/fsutil.h"
#include "service/data_centre.h"
#include "tests/test_support.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kStations = 15;
constexpr size_t kBlock = 500;  // every 100 ms: 5 kB/s a station

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string FloodLogin(const std::string& station) { return LoginHeader("pw" + station, "MP" + station); }

int Service(double seconds, const char* toFloodPath, const char* fromFloodPath,
            const std::string& floodStation) {
    // Opened in the order the flood's side opens them, so neither waits for ever.
    const int toFlood = ::open(toFloodPath, O_WRONLY | O_CLOEXEC);
    const int fromFlood = ::open(fromFloodPath, O_RDONLY | O_CLOEXEC);
    if (toFlood < 0 || fromFlood < 0) return 2;
    int relayPort = 0;
    if (!ReadValue(fromFlood, &relayPort, sizeof relayPort, 10000)) return 2;
    if (!std::freopen("/dev/null", "w", stdout)) return 2;  // the receive trace

    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    std::fprintf(stderr, "service: descriptor limit soft %llu, hard %llu\n",
                 static_cast<unsigned long long>(r.rlim_cur), static_cast<unsigned long long>(r.rlim_max));

    TempDir dir;
    FakeUi ui;
    DataCentre dc(&ui);
    g_pMainDlg = &dc;
    g_pfnRecvHook = DispatchRecv;
    g_pfnCloseHook = DispatchClose;
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> g(dc.m_lock);
        dc.m_project.strFolder = dir.path() + "/";
        dc.SetProjectPathLocked(dir / "bench.vmr");
        dc.m_project.iPort = testsupport::FreePort();
        dc.m_project.iRelayPort = relayPort;
        for (int i = 0; i < kStations; ++i) {
            ids.push_back("S" + std::to_string(i));
            dc.m_project.vecRefStations.push_back(MakeStationGroup(dir.path() + "/", ids.back(), {}));
        }
    }
    dc.OnStartService();
    const int port = dc.m_server.port();
    if (port <= 0) return 2;
    auto login = [&](LoopbackClient& c, int i) {
        const std::string& id = ids[i];
        return c.Connect(port) &&
               c.Send("SOURCE pw" + id + " MP" + id + "\r\nSource-Agent: NTRIP bench\r\n\r\n") &&
               c.Recv(12, 10000) == "ICY 200 OK\r\n";
    };
    std::vector<LoopbackClient> stations(kStations);
    // The flood's station is the flood's alone.
    std::vector<bool> streams(kStations, true);
    for (int i = 0; i < kStations; ++i) {
        streams[i] = ids[i] != floodStation;
        if (streams[i] && !login(stations[i], i))
            std::fprintf(stderr, "login of %s failed before the flood\n", ids[i].c_str());
    }

    auto storedOf = [&](int i) {
        const std::string folder = dir.path() + "/" + ids[i] + "/";
        std::string stored;
        for (const std::string& name : fsutil::ListMatching(folder, "*R")) stored += ReadAll(folder + name);
        return stored;
    };
    const std::string recording = ReadAll(RecordingPath("sept.rtcm"));
    if (recording.size() < kBlock) return 2;
    std::vector<std::string> sent(kStations);
    std::vector<size_t> off(kStations);
    const double calm = std::min(10.0, seconds / 4);
    bool floodOn = false, relogTried = false, relogged = false;
    double relogMs = -1, cpuAtFlood = 0, tFlood = 0;
    int peakFds = 0, peakHeld = 0, fullSeen = 0;
    long peakRss = 0;
    const auto t0 = Clock::now();
    const double cpu0 = CpuSeconds();
    double nextReport = 0, nextTick = 10;
    while (Since(t0) < seconds) {
        for (int i = 0; i < kStations; ++i) {
            if (!streams[i]) continue;
            std::string block = recording.substr(off[i] % (recording.size() - kBlock), kBlock);
            off[i] += kBlock;
            if (stations[i].Send(block)) sent[i] += block;
        }
        if (!floodOn && Since(t0) >= calm) {
            floodOn = true;
            tFlood = Since(t0);
            cpuAtFlood = CpuSeconds();
            if (::write(toFlood, &port, sizeof port) != sizeof port) return 2;
            std::fprintf(stderr, "%5.0f s: flood starts\n", tFlood);
        }
        if (floodOn && !relogTried && Since(t0) >= (tFlood + seconds) / 2) {
            relogTried = true;
            // What the old connection sent is stored before the station moves on: blocks
            // still arriving on it afterwards are no longer the station's.
            WaitFor([&] { return storedOf(0) == sent[0]; }, std::chrono::seconds(10));
            stations[0].Close();
            LoopbackClient again;
            const auto l0 = Clock::now();
            relogged = login(again, 0);
            relogMs = Since(l0) * 1000;
            stations[0].Swap(again);
            std::fprintf(stderr, "%5.0f s: S0 logs in again during the flood: %s after %.0f ms\n",
                         Since(t0), relogged ? "answered" : "NOT answered", relogMs);
        }
        if (Since(t0) >= nextTick) {  // the status tick, every 10 s as in the window
            dc.OnTimer(TIMER_STATUS_REPORT);
            nextTick += 10;
        }
        const int fds = OpenDescriptorCount();
        if (fds < 0) ++fullSeen;
        peakFds = std::max(peakFds, fds < 0 ? static_cast<int>(r.rlim_cur) : fds);
        peakHeld = std::max(peakHeld, fdlimit::Held());
        peakRss = std::max(peakRss, RssKb());
        if (Since(t0) >= nextReport) {
            std::fprintf(stderr, "%5.0f s: %d descriptors open (%d counted as the service's own), "
                                 "%zu accepted connections, RSS %ld kB\n",
                         Since(t0), fds, fdlimit::Held(), dc.m_server.connectionNum(), RssKb());
            nextReport += 5;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double cpuEnd = CpuSeconds();
    ::close(toFlood);
    FloodTally tally;
    const bool tallied = ReadValue(fromFlood, &tally, sizeof tally, 30000);
    std::this_thread::sleep_for(std::chrono::seconds(1));

    dc.JoinWorkers();
    dc.OnTimer(TIMER_STATUS_REPORT);  // a last tick: the count of connections ended lately
    dc.JoinWorkers();

    int intact = 0, streaming = 0;
    for (int i = 0; i < kStations; ++i) {
        if (!streams[i]) continue;
        ++streaming;
        WaitFor([&] { return storedOf(i) == sent[i]; }, std::chrono::seconds(10));
        const std::string stored = storedOf(i);
        const bool same = stored == sent[i];
        intact += same;
        std::fprintf(stderr, "%-4s stored %8zu of %8zu bytes sent%s\n", ids[i].c_str(), stored.size(),
                     sent[i].size(), same ? "" : "  (NOT the bytes sent)");
    }
    int saveFailures = 0, endedUnbound = 0, endedOld = 0;
    const std::string unboundHead = "描述符不足，已关闭未登录连接 ", oldHead = "描述符不足，已关闭测站旧连接 ";
    for (const std::string& m : ui.Messages()) {
        saveFailures += m.find("数据保存失败") != std::string::npos;
        if (m.rfind(unboundHead, 0) == 0) endedUnbound += std::atoi(m.c_str() + unboundHead.size());
        if (m.rfind(oldHead, 0) == 0) endedOld += std::atoi(m.c_str() + oldHead.size());
    }
    // Every station went online, and each online row is a line of the event-log file, in GBK.
    std::vector<std::string> online;
    const std::string rowsWant = EventLogLines(ui, &online);
    std::sort(online.begin(), online.end());
    online.erase(std::unique(online.begin(), online.end()), online.end());
    const bool eventLogWhole = EventLogText(dir / "bench.vmr") == rowsWant;
    std::fprintf(stderr,
                 "flood: %s%d connections made, %d up at once at most, %d relay connections "
                 "accepted and held by the relay service, %d logins answered\n",
                 tallied ? "" : "(no tally) ", tally.floodOpened, tally.floodPeakOpen, tally.relayAccepted,
                 tally.loginsAnswered);
    std::fprintf(stderr,
                 "service: %d of %d streaming stations stored every byte; %d store failures logged; S0 "
                 "logged in again during the flood: %s (%.0f ms); peak %d descriptors open of %llu "
                 "(table seen full %d times), peak %d counted as its own; peak RSS %ld kB\n",
                 intact, streaming, saveFailures, relogged ? "yes" : "NO", relogMs, peakFds,
                 static_cast<unsigned long long>(r.rlim_cur), fullSeen, peakHeld, peakRss);
    std::fprintf(stderr,
                 "ended to make room: %d connections that never logged in, %d old station "
                 "connections; %zu of %d stations went online, %zu online rows, event-log file %s\n",
                 endedUnbound, endedOld, online.size(), kStations,
                 static_cast<size_t>(std::count(rowsWant.begin(), rowsWant.end(), '\n')),
                 eventLogWhole ? "holds every row, in GBK" : "does NOT hold the rows");
    std::fprintf(stderr, "CPU (this process: service and 15 station senders): %.3f s/s before the flood, "
                         "%.3f s/s during it\n",
                 (cpuAtFlood - cpu0) / tFlood, (cpuEnd - cpuAtFlood) / (seconds - tFlood));
    dc.OnStartService();  // stop
    dc.Shutdown();
    g_pMainDlg = nullptr;
    const bool answeredSoon = relogged && relogMs < 10000;
    return intact == streaming && answeredSoon && fullSeen == 0 && eventLogWhole &&
                   online.size() == static_cast<size_t>(kStations)
               ? 0
               : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "flood" && argc > 2) {
        rlimit r{};
        ::getrlimit(RLIMIT_NOFILE, &r);
        std::fprintf(stderr, "flood: descriptor limit hard %llu (raised to it)\n",
                     static_cast<unsigned long long>(r.rlim_max));
        return RunFlood(STDIN_FILENO, STDOUT_FILENO, std::atoi(argv[2]),
                        argc > 3 ? FloodLogin(argv[3]) : std::string());
    }
    if (mode == "service" && argc > 4)
        return Service(std::atof(argv[2]), argv[3], argv[4], argc > 5 ? argv[5] : "");
    std::fprintf(stderr, "usage: fd_flood_bench flood COUNT [STATION] | "
                         "service SECONDS TO_FLOOD FROM_FLOOD [STATION]\n");
    return 2;
}
