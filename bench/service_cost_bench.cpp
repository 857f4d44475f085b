// What the station service costs an operator, measured on loopback with a real recording.
// Not a test: run it by hand (build target service_cost_bench). CPU is the process's own
// time from getrusage (user + system), so a busy machine does not inflate it.
//
//   service_cost_bench idle  [connections=48] [seconds=5]
//       CPU per open connection: accepted only, logged in (15 stations), relay pairs.
//   service_cost_bench rate  [seconds=30]
//       15 stations at about 1 kB/s each, blocks of 200 to 1000 bytes sent one by one
//       (TCP_NODELAY, paced): CPU percent of one core and resident memory.
//   service_cost_bench block [megabytes=8] [block bytes=1024]
//       Intake throughput at a true block size (each block handed to the intake as one
//       block), beside the bare RTKLIB decoder on the same blocks (init_rtcm, decode,
//       free_rtcm per block), and their ratio.
//   service_cost_bench relay [megabytes=200]
//       MB/s through one relay pair beside a direct loopback copy.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/fsutil.h"
#include "service/data_centre.h"
#include "tests/test_support.h"
// Last: rtklib.h defines macros that clash with the standard headers.
#include "platform/rtk.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string Stream(size_t bytes) {
    const std::string recording = ReadAll(RecordingPath("sept.rtcm"));
    if (recording.empty()) {
        std::fprintf(stderr, "recording not found: %s\n", RecordingPath("sept.rtcm").c_str());
        std::exit(2);
    }
    std::string s;
    while (s.size() < bytes) s += recording;
    s.resize(bytes);
    return s;
}

// A listening socket on 127.0.0.1 that never accepts: connections to it stand (in its
// backlog) and cost this process nothing.
int SilentListener(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4096);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// A running data centre with up to 15 stations "S0".."S14", relaying to relayPort.
struct Centre {
    TempDir dir;
    FakeUi ui;
    DataCentre dc{&ui};
    int port = 0;
    std::vector<std::string> ids;

    Centre(int stations, int relayPort) {
        g_pMainDlg = &dc;
        g_pfnRecvHook = DispatchRecv;
        g_pfnCloseHook = DispatchClose;
        port = FreePort();
        std::lock_guard<std::mutex> g(dc.m_lock);
        dc.m_project.strFolder = dir.path() + "/";
        dc.m_project.iPort = port;
        dc.m_project.iRelayPort = relayPort;
        for (int i = 0; i < stations; ++i) {
            ids.push_back("S" + std::to_string(i));
            dc.m_project.vecRefStations.push_back(MakeStationGroup(dir.path() + "/", ids.back(), {}));
        }
    }
    void Start() {
        dc.OnStartService();
        // The loops start on a thread of their own: wait until a connection is served.
        WaitFor([&] {
            int fd = ConnectRaw(port);
            if (fd < 0) return false;
            ::close(fd);
            return true;
        }, std::chrono::seconds(5));
    }
    ~Centre() {
        if (dc.m_project.bServiceRunning) dc.OnStartService();  // stop
        dc.Shutdown();
        g_pMainDlg = nullptr;
    }
    // A logged-in connection of station i, or -1.
    int Login(int i) {
        int fd = ConnectRaw(port);
        const std::string& id = ids.at(i);
        if (fd < 0 || !SendAll(fd, "SOURCE pw" + id + " MP" + id + "\r\nSource-Agent: NTRIP bench\r\n\r\n") ||
            ReadFor(fd, std::chrono::seconds(5), nullptr, 12) != "ICY 200 OK\r\n") {
            std::fprintf(stderr, "login of %s failed\n", id.c_str());
            std::exit(1);
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }
    size_t Stored() {
        size_t total = 0;
        for (const std::string& id : ids)
            for (const std::string& name : fsutil::ListMatching(dir.path() + "/" + id + "/", "*R"))
                total += ReadAll(dir.path() + "/" + id + "/" + name).size();
        return total;
    }
};

// CPU seconds the process uses per wall second over a quiet interval.
double CpuPerSecond(double seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the set-up settle
    const double c0 = CpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return (CpuSeconds() - c0) / Seconds(t0);
}

int Idle(int n, double seconds) {
    if (!std::freopen("/dev/null", "w", stdout)) return 2;  // the receive trace
    int sinkPort = 0;
    int sink = SilentListener(sinkPort);
    Centre c(15, sinkPort);
    c.Start();
    const double base = CpuPerSecond(seconds);
    std::fprintf(stderr, "service running, no connection:  %.4f CPU s/s\n", base);

    std::vector<int> fds;
    for (int i = 0; i < n; ++i) fds.push_back(ConnectRaw(c.port));
    double cpu = CpuPerSecond(seconds);
    std::fprintf(stderr, "%3d accepted, idle:              %.4f CPU s/s  (%.5f per connection)\n", n, cpu,
                (cpu - base) / n);
    for (int fd : fds) ::close(fd);
    fds.clear();

    for (int i = 0; i < 15; ++i) fds.push_back(c.Login(i));
    cpu = CpuPerSecond(seconds);
    std::fprintf(stderr, " 15 logged in, idle:             %.4f CPU s/s  (%.5f per connection)\n", cpu,
                (cpu - base) / 15);
    for (int fd : fds) ::close(fd);
    fds.clear();

    for (int i = 0; i < n; ++i) {
        fds.push_back(ConnectRaw(c.port));
        SendAll(fds.back(), "relayed once");
    }
    cpu = CpuPerSecond(seconds);
    std::fprintf(stderr, "%3d relay pairs, idle:           %.4f CPU s/s  (%.5f per pair)\n", n, cpu,
                (cpu - base) / n);
    for (int fd : fds) ::close(fd);
    ::close(sink);
    return 0;
}

// The stations' side runs in a child process, so that the service's CPU time is its own.
// The child allocates nothing (the loops of the parent run while it forks).
size_t PacedSends(const std::vector<int>& fds, const std::string& stream, double seconds) {
    std::mt19937 rng(1);
    // Each station sends a block of 200..1000 bytes every 0.6 s on average: about 1 kB/s.
    double due[15];
    size_t off[15] = {};
    for (int i = 0; i < 15; ++i) due[i] = (rng() % 600) / 1000.0;
    size_t sent = 0;
    const auto t0 = Clock::now();
    while (Seconds(t0) < seconds) {
        for (int i = 0; i < 15; ++i) {
            if (Seconds(t0) < due[i]) continue;
            const size_t len = 200 + rng() % 801;
            if (off[i] + len > stream.size()) off[i] = 0;
            if (::send(fds[i], stream.data() + off[i], len, MSG_NOSIGNAL) == static_cast<ssize_t>(len))
                sent += len;
            off[i] += len;
            due[i] += len / 1000.0;
        }
        timespec pause{0, 5000000};
        ::nanosleep(&pause, nullptr);
    }
    return sent;
}

int Rate(double seconds) {
    if (!std::freopen("/dev/null", "w", stdout)) return 2;  // the receive trace
    Centre c(15, 1);
    c.Start();
    std::vector<int> fds;
    for (int i = 0; i < 15; ++i) fds.push_back(c.Login(i));
    const std::string stream = Stream(4 << 20);
    int p[2];
    if (::pipe(p) != 0) return 2;
    const double c0 = CpuSeconds();
    const auto t0 = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        size_t sent = PacedSends(fds, stream, seconds);
        (void)!::write(p[1], &sent, sizeof sent);
        ::_exit(0);
    }
    size_t sent = 0;
    if (::read(p[0], &sent, sizeof sent) != sizeof sent) return 2;
    const double wall = Seconds(t0);
    const double cpu = CpuSeconds() - c0;
    ::waitpid(child, nullptr, 0);
    WaitFor([&] { return c.Stored() >= sent; }, std::chrono::seconds(10));
    std::fprintf(stderr,
                 "15 stations, %.2f kB/s each, %.0f s: CPU %.2f%% of one core, RSS %ld kB, "
                 "stored %zu of %zu bytes\n",
                 sent / 15.0 / wall / 1000.0, wall, 100.0 * cpu / wall, RssKb(), c.Stored(), sent);
    for (int fd : fds) ::close(fd);
    return c.Stored() == sent ? 0 : 1;
}

// The bare decoder: what the intake cannot do with less per block.
double BareDecoder(const std::string& stream, size_t block) {
    auto* rtcm = static_cast<rtcm_t*>(std::calloc(1, sizeof(rtcm_t)));
    rtk::CNumericLocale cLocale;
    const auto t0 = Clock::now();
    int sats = 0;
    for (size_t off = 0; off < stream.size(); off += block) {
        init_rtcm(rtcm);
        const size_t n = std::min(block, stream.size() - off);
        for (size_t i = 0; i < n; ++i) input_rtcm3(rtcm, static_cast<uint8_t>(stream[off + i]));
        sats += rtcm->obs.n;
        free_rtcm(rtcm);
    }
    const double s = Seconds(t0);
    std::free(rtcm);
    if (sats < 0) std::printf("%d\n", sats);
    return stream.size() / 1048576.0 / s;
}

int Block(double megabytes, size_t block) {
    if (!std::freopen("/dev/null", "w", stdout)) return 2;  // the receive trace
    const std::string stream = Stream(static_cast<size_t>(megabytes * 1048576));
    Centre c(1, 1);
    c.Start();
    int fd = c.Login(0);
    ChannelPtr channel;
    WaitFor([&] {
        std::lock_guard<std::mutex> g(c.dc.m_lock);
        channel = c.dc.m_project.vecRefStations.at(0).channel;
        return channel != nullptr;
    }, std::chrono::seconds(5));
    // Straight into the intake, one block at a time, as a loop thread hands each block on.
    const auto t0 = Clock::now();
    for (size_t off = 0; off < stream.size(); off += block)
        c.dc.OnChannelData(channel, stream.data() + off,
                           static_cast<int>(std::min(block, stream.size() - off)));
    const double intake = stream.size() / 1048576.0 / Seconds(t0);
    const double bare = BareDecoder(stream, block);
    const bool complete = c.Stored() == stream.size();
    std::fprintf(stderr,
                 "%zu-byte blocks, %.0f MB: intake %.2f MB/s, bare decoder %.2f MB/s, ratio %.2f%s\n",
                 block, megabytes, intake, bare, intake / bare, complete ? "" : " (INCOMPLETE)");
    ::close(fd);
    return complete ? 0 : 1;
}

// Reads everything that arrives on one accepted connection; returns the byte count.
size_t Drain(int lfd, size_t want) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    std::vector<char> buf(1 << 16);
    size_t got = 0;
    while (got < want) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    return got;
}

double Copy(int port, const std::string& chunk, size_t total, int lfd) {
    std::atomic<size_t> got{0};
    std::thread sink([&] { got = Drain(lfd, total); });
    const auto t0 = Clock::now();
    int fd = ConnectRaw(port);
    // Not a login: a block that is one is never relayed.
    SendAll(fd, "relay me;");
    for (size_t sent = chunk.size(); sent < total + chunk.size(); sent += chunk.size())
        SendAll(fd, sent <= total ? chunk : chunk.substr(0, total + chunk.size() - sent));
    ::close(fd);  // the relay pair ends once its bytes are through
    sink.join();
    const double s = Seconds(t0);
    if (got < total) std::fprintf(stderr, "only %zu of %zu bytes arrived\n", got.load(), total);
    return total / 1048576.0 / s;
}

int Relay(double megabytes) {
    if (!std::freopen("/dev/null", "w", stdout)) return 2;  // the receive trace
    const size_t total = static_cast<size_t>(megabytes * 1048576);
    const std::string chunk(1 << 16, 'r');
    int sinkPort = 0;
    int lfd = SilentListener(sinkPort);
    Centre c(1, sinkPort);
    c.Start();
    // Alternated, each the best of two, so that neither gains from a quieter moment.
    double direct = 0, relayed = 0;
    for (int i = 0; i < 2; ++i) {
        direct = std::max(direct, Copy(sinkPort, chunk, total + 9, lfd));
        relayed = std::max(relayed, Copy(c.port, chunk, total + 9, lfd));
    }
    std::fprintf(stderr, "%.0f MB: relay %.1f MB/s, direct loopback copy %.1f MB/s, ratio %.2f\n",
                 megabytes, relayed, direct, relayed / direct);
    ::close(lfd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    auto arg = [&](int i, double dflt) { return argc > i ? std::atof(argv[i]) : dflt; };
    if (mode == "idle") return Idle(static_cast<int>(arg(2, 48)), arg(3, 5));
    if (mode == "rate") return Rate(arg(2, 30));
    if (mode == "block") return Block(arg(2, 8), static_cast<size_t>(arg(3, 1024)));
    if (mode == "relay") return Relay(arg(2, 200));
    std::fprintf(stderr, "usage: service_cost_bench idle|rate|block|relay [args]\n");
    return 2;
}
