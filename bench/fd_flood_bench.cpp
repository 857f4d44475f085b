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
// Three more cases run a flood of silent connections from one address (127.0.0.1) that
// keeps COUNT open, each replaced once the service ends it, from a traffic process whose
// relay service reads and counts every byte (testsupport::RunTraffic):
//   relayed    near the limit, two stations log in again (their old connections are relayed
//              from then on) and two strangers connect; the four send 1000 bytes every
//              0.5 s: bytes that reached the local service against bytes sent, relayed
//              connections ended, the row of connections that could not be relayed;
//   burst      30 relayed connections send 1000 bytes every 1 to 3 s, then the flood
//              begins: relayed connections ended, bytes relayed against sent;
//   slowlogin  during the flood a station from 127.0.0.2 connects again and again and sends
//              its login 0.3, 1 or 2 s after connecting: logins answered of those tried,
//              the slowest answer, data stored whole.
// Four more run the floods that once cost stations their logins and relayed connections
// their bytes, each reporting stations answered and relayed bytes kept:
//   onebyte    the one-address flood (COUNT kept open, each replaced once ended) sends one
//              byte on each connection, relayed; nine stations from other addresses (three
//              behind 127.0.0.2, one on 127.0.9.9) log in 0.3 to 2 s after connecting,
//              round after round;
//   manyburst  a silent burst of COUNT connections from 200 addresses, opened once; then ten
//              stations behind 127.0.0.5 (six with old connections open) and two alone, on
//              127.0.0.3 and 127.0.9.9, log in 0 to 2 s after connecting;
//   steady     a flood kept going at 50 new connections a second from 200 addresses, each
//              sending one byte ("steadyS": "S", the first letter of a login); five relayed
//              connections send 1000 bytes every 0.2 s, and a station from 127.0.0.2 logs
//              in 1 s after connecting, again and again.
// Each also gives CPU time per second of the service process during the flood.
//
//   fd_flood_bench flood COUNT [STATION]   (stdin: from the service, stdout: to it)
//   fd_flood_bench service SECONDS TO_FLOOD FROM_FLOOD [STATION]
//   fd_flood_bench traffic                 (stdin: from the service, stdout: to it)
//   fd_flood_bench relaycase CASE COUNT SECONDS TO_TRAFFIC FROM_TRAFFIC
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

// The service's side of the pipes to the other process, opened in the order that side opens
// them so neither waits for ever, and the relay service's port it sends first; the receive
// trace silenced and the limit the service runs under shown. False when any of it fails.
bool OpenServiceSide(const char* toPath, const char* fromPath, int* to, int* from, int* relayPort) {
    *to = ::open(toPath, O_WRONLY | O_CLOEXEC);
    *from = ::open(fromPath, O_RDONLY | O_CLOEXEC);
    if (*to < 0 || *from < 0) return false;
    if (!ReadValue(*from, relayPort, sizeof *relayPort, 10000)) return false;
    if (!std::freopen("/dev/null", "w", stdout)) return false;  // the receive trace
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    std::fprintf(stderr, "service: descriptor limit soft %llu, hard %llu\n",
                 static_cast<unsigned long long>(r.rlim_cur), static_cast<unsigned long long>(r.rlim_max));
    return true;
}

int Service(double seconds, const char* toFloodPath, const char* fromFloodPath,
            const std::string& floodStation) {
    int toFlood = -1, fromFlood = -1, relayPort = 0;
    if (!OpenServiceSide(toFloodPath, fromFloodPath, &toFlood, &fromFlood, &relayPort)) return 2;
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);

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

// One of the cases relayed, burst, slowlogin, onebyte, manyburst, steady and steadyS (see the
// top).
int RelayCase(const std::string& which, int count, double seconds, const char* toPath,
              const char* fromPath) {
    int toTraffic = -1, fromTraffic = -1, relayPort = 0;
    if (!OpenServiceSide(toPath, fromPath, &toTraffic, &fromTraffic, &relayPort)) return 2;

    TempDir dir;
    FakeUi ui;
    DataCentre dc(&ui);
    g_pMainDlg = &dc;
    g_pfnRecvHook = DispatchRecv;
    g_pfnCloseHook = DispatchClose;
    {
        std::lock_guard<std::mutex> g(dc.m_lock);
        dc.m_project.strFolder = dir.path() + "/";
        dc.SetProjectPathLocked(dir / "bench.vmr");
        dc.m_project.iPort = testsupport::FreePort();
        dc.m_project.iRelayPort = relayPort;
        for (int i = 0; i < 12; ++i)
            dc.m_project.vecRefStations.push_back(
                MakeStationGroup(dir.path() + "/", "S" + std::to_string(i), {}));
    }
    dc.OnStartService();
    const int port = dc.m_server.port();
    if (port <= 0) return 2;
    auto logIn = [&](LoopbackClient& c, const std::string& id) {
        return c.Connect(port) && c.Send(FloodLogin(id)) && c.Recv(12, 10000) == "ICY 200 OK\r\n";
    };
    auto storedOf = [&](const std::string& id) {
        const std::string folder = dir.path() + "/" + id + "/";
        std::string stored;
        for (const std::string& name : fsutil::ListMatching(folder, "*R")) stored += ReadAll(folder + name);
        return stored;
    };
    auto rowCount = [&](const std::string& head) {
        int n = 0;
        for (const std::string& m : ui.Messages())
            if (m.rfind(head, 0) == 0) n += std::atoi(m.c_str() + head.size());
        return n;
    };

    TrafficPlan plan;
    plan.servicePort = port;
    plan.flood = count;
    if (which == "burst") {
        plan.senders = 30;
        plan.floodAfterMs = 5000;
    }
    if (which == "onebyte") plan.sends[0] = 'x';
    if (which == "manyburst") {
        plan.once = true;
        plan.addresses = 200;
    }
    if (which == "steady" || which == "steadyS") {
        plan.flood = static_cast<int>(50 * (seconds + 10));
        plan.once = true;
        plan.perSecond = 50;
        plan.addresses = 200;
        plan.sends[0] = which == "steady" ? 'x' : 'S';
        plan.senders = 5;
        plan.senderEveryMs = 200;
    }
    LoopbackClient old0, old1, new0, new1, stranger0, stranger1;
    if (which == "relayed" && !(logIn(old0, "S0") && logIn(old1, "S1"))) return 2;
    const char* nat = "127.0.0.5";
    std::vector<int> oldNat;  // manyburst: six stations' old connections, left open
    for (int i = 0; which == "manyburst" && i < 6; ++i) {
        const std::string id = "S" + std::to_string(i);
        oldNat.push_back(LogInFrom(nat, port, id));
        const int again = LogInFrom(nat, port, id);
        if (again >= 0) ::close(again);
        if (oldNat.back() < 0 || again < 0) return 2;
    }
    if (::write(toTraffic, &plan, sizeof plan) != sizeof plan) return 2;
    const auto t0 = Clock::now();
    const double cpu0 = CpuSeconds();
    if (plan.perSecond > 0)
        std::fprintf(stderr, "    0 s: flood of 50 connections a second from 200 addresses, each sending "
                             "\"%s\", starts beside 5 relayed connections\n", plan.sends);
    else
        std::fprintf(stderr, "    0 s: flood of %d %s connections from %s starts%s\n", count,
                     plan.sends[0] ? "one-byte" : "silent",
                     plan.addresses ? "200 addresses, opened once," : "127.0.0.1",
                     which == "burst" ? " in 5 s, beside 30 relayed connections" : "");
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the flood fills the table

    std::vector<LoopbackClient*> relayed = {&old0, &old1, &stranger0, &stranger1};
    long long relayedSent = 0;
    int relayedEnded = 0, tried = 0, answered = 0, storedWhole = 0;
    double slowestMs = 0;
    std::string slowSent;
    if (which == "relayed") {
        const bool again = logIn(new0, "S0") && logIn(new1, "S1");
        const bool strangers = stranger0.Connect(port) && stranger1.Connect(port);
        std::fprintf(stderr, "%5.0f s: S0 and S1 logged in again: %s; two strangers connected: %s\n",
                     Since(t0), again ? "yes" : "NO", strangers ? "yes" : "NO");
        std::vector<bool> up(relayed.size(), true);
        while (Since(t0) < seconds) {
            for (size_t i = 0; i < relayed.size(); ++i) {
                if (!up[i]) continue;
                if (relayed[i]->Send(std::string(1000, static_cast<char>('a' + i)))) relayedSent += 1000;
                else up[i] = false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        for (LoopbackClient* c : relayed) relayedEnded += c->ClosedWithin(100);
    } else if (which == "slowlogin") {
        const int delays[] = {300, 1000, 2000};
        while (Since(t0) < seconds) {
            const int delay = delays[tried % 3];
            ++tried;
            const int fd = ConnectFrom("127.0.0.2", port);
            if (fd < 0) continue;
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            const auto l0 = Clock::now();
            std::string reply;
            if (SendAll(fd, FloodLogin("S0"))) reply = ReadFor(fd, std::chrono::seconds(10), nullptr, 12);
            if (reply == "ICY 200 OK\r\n") {
                ++answered;
                slowestMs = std::max(slowestMs, Since(l0) * 1000);
                const std::string block = "slow link block " + std::to_string(tried) + ";";
                if (SendAll(fd, block)) slowSent += block;
                storedWhole += WaitFor([&] { return storedOf("S0") == slowSent; }, std::chrono::seconds(10));
            }
            ::close(fd);
        }
    } else if (which == "onebyte" || which == "manyburst" || which == "steady" || which == "steadyS") {
        std::vector<LateLogin> round;
        if (which == "onebyte")
            round = {{"127.0.0.2", 300, "S0"},  {"127.0.0.2", 1000, "S1"}, {"127.0.0.2", 2000, "S2"},
                     {"127.0.0.3", 300, "S3"},  {"127.0.0.4", 700, "S4"},  {"127.0.0.5", 1000, "S5"},
                     {"127.0.0.6", 1500, "S6"}, {"127.0.0.7", 2000, "S7"}, {"127.0.9.9", 2000, "S8"}};
        else if (which == "manyburst") {
            round = {{"127.0.9.9", 1000, "S10"}, {"127.0.0.3", 1000, "S11"}};
            for (int i = 0; i < 10; ++i) round.push_back({nat, i * 2000 / 9, "S" + std::to_string(i)});
        } else {
            round = {{"127.0.0.2", 1000, "S0"}};
        }
        // The burst comes once: one round after it. The others go on until the time is up.
        do {
            std::vector<LateLogin> logins = round;
            RunLateLogins(port, logins, storedOf);
            for (const LateLogin& l : logins) {
                ++tried;
                answered += l.reply == "ICY 200 OK\r\n";
                storedWhole += l.stored;
                if (l.reply != "ICY 200 OK\r\n")
                    std::fprintf(stderr, "%5.0f s: %s from %s, login %d ms after its connect, NOT answered\n",
                                 Since(t0), l.id.c_str(), l.from.c_str(), l.delayMs);
            }
        } while (which != "manyburst" && Since(t0) < seconds);
        std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, seconds - Since(t0))));
    } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, seconds - Since(t0))));
    }
    for (int fd : oldNat) ::close(fd);
    const double cpu = (CpuSeconds() - cpu0) / Since(t0);
    dc.OnTimer(TIMER_STATUS_REPORT);
    dc.JoinWorkers();
    long long othersRelayed = relayedSent;
    if (::write(toTraffic, &othersRelayed, sizeof othersRelayed) != sizeof othersRelayed) return 2;
    ::close(toTraffic);
    TrafficTally t;
    const bool tallied = ReadValue(fromTraffic, &t, sizeof t, 60000);
    std::fprintf(stderr, "flood: %s%d connections opened, %d ended by the service\n",
                 tallied ? "" : "(no tally) ", t.floodOpened, t.floodEnded);
    int status = 1;
    const int notRelayed = rowCount("描述符不足，未能转发连接 ");
    if (which == "relayed") {
        std::fprintf(stderr, "relayed: %lld of %lld bytes reached the local service; %d of 4 relayed "
                             "connections ended; %d counted as not relayed\n",
                     t.relayed, relayedSent, relayedEnded, notRelayed);
        status = t.relayed == relayedSent && relayedEnded == 0 ? 0 : 1;
    } else if (which == "burst") {
        std::fprintf(stderr, "burst: %d of 30 relayed connections ended; %lld of %lld bytes they sent "
                             "reached the local service; %d counted as not relayed\n",
                     t.sendersEnded, t.relayed, t.sent, notRelayed);
        status = t.sendersEnded == 0 && t.relayed == t.sent ? 0 : 1;
    } else if (which == "slowlogin") {
        std::fprintf(stderr, "slowlogin: %d of %d logins from 127.0.0.2 answered (slowest answer %.0f ms "
                             "after the login was sent), %d with their data stored whole\n",
                     answered, tried, slowestMs, storedWhole);
        status = answered == tried && storedWhole == answered ? 0 : 1;
    } else {
        std::fprintf(stderr, "%s: stations answered %d of %d (%d with their data stored whole); relayed "
                             "bytes kept %lld of %lld, %d of %d relayed connections ended; %d counted as "
                             "not relayed\n",
                     which.c_str(), answered, tried, storedWhole, t.relayedOfSenders, t.sent, t.sendersEnded,
                     plan.senders, notRelayed);
        status = answered == tried && storedWhole == answered && t.relayedOfSenders == t.sent &&
                         t.sendersEnded == 0
                     ? 0
                     : 1;
    }
    std::fprintf(stderr, "CPU (this process: service and its own clients): %.3f s/s\n", cpu);
    dc.OnStartService();  // stop
    dc.Shutdown();
    g_pMainDlg = nullptr;
    return status;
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
    if (mode == "traffic") return RunTraffic(STDIN_FILENO, STDOUT_FILENO);
    if (mode == "relaycase" && argc > 6)
        return RelayCase(argv[2], std::atoi(argv[3]), std::atof(argv[4]), argv[5], argv[6]);
    if (mode == "service" && argc > 4)
        return Service(std::atof(argv[2]), argv[3], argv[4], argc > 5 ? argv[5] : "");
    std::fprintf(stderr, "usage: fd_flood_bench flood COUNT [STATION] | "
                         "service SECONDS TO_FLOOD FROM_FLOOD [STATION] | traffic | "
                         "relaycase relayed|burst|slowlogin|onebyte|manyburst|steady|steadyS COUNT SECONDS "
                         "TO_TRAFFIC FROM_TRAFFIC\n");
    return 2;
}
