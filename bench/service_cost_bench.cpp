// What the station service costs an operator, measured on loopback with a real recording.
// Not a test: run it by hand (build target service_cost_bench, or bench/service_cost.sh).
// Every figure is CPU time, not wall time: this machine is shared, so a busy moment would
// swing a wall-clock figure. The peers (senders and sinks) run in a child process forked at
// start, so the process's CPU time (getrusage) is the service's own; peers measured side by
// side run in the same rounds, alternated, and each ratio is given with its range over them.
//
//   service_cost_bench relay [megabytes=200] [rounds=5]
//       One connection that never logs in streams a recording as fast as it can through the
//       relay, through a plain read/write copy thread, and through socat, all between the
//       same sender and sink: CPU seconds per GB and the relay's speed per CPU second
//       against each (above 1: the relay is cheaper).
//   service_cost_bench pairs [blocks per second=2000] [seconds=3] [rounds=3]
//       CPU per relayed block of 512 bytes while 100, 1,000 and 2,000 relay pairs are open
//       (the service holds at most 2,048 connections that never logged in).
//   service_cost_bench block [megabytes=2] [rounds=3]
//       Intake at 200-byte, 1 KB and 16 KB blocks (each handed to the intake as one block, on
//       this thread) beside the bare RTKLIB decoder on the same blocks (init_rtcm, decode,
//       free_rtcm per block), back to back: thread CPU time, and the intake's speed against
//       the decoder's; the same for the intake's counting alone (its thread's decoder).
//   service_cost_bench rate [seconds=30]
//       15, then 100 stations at about 1 kB/s each, blocks of 200 to 1000 bytes sent one by
//       one (TCP_NODELAY, paced): CPU percent of one core and resident memory.
//   service_cost_bench idle [connections=48] [seconds=5]
//       CPU per open connection: accepted only, logged in (15 stations), relay pairs.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <sstream>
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

double ThreadCpu() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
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

// Median and range of a figure over rounds.
struct Spread {
    std::vector<double> v;
    void Add(double x) { v.push_back(x); }
    std::string Text(const char* fmt = "%.2f") const {
        if (v.empty()) return "-";
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        char a[32], b[32], c[32];
        std::snprintf(a, sizeof a, fmt, s[s.size() / 2]);
        std::snprintf(b, sizeof b, fmt, s.front());
        std::snprintf(c, sizeof c, fmt, s.back());
        return std::string(a) + " (" + b + "-" + c + ")";
    }
};

int Listen(int backlog, int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

void RaiseDescriptorLimit() {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
}

// ------------------------------------------------------------------------ the peer process
// Senders and a sink in a child process forked before any thread: commands are lines on a
// socket pair, each answered by one line.
class Peer {
public:
    void Start() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::exit(2);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(sv[0]);
            ::_exit(Serve(sv[1]));
        }
        ::close(sv[1]);
        m_fd = sv[0];
        m_sinkPort = std::atoi(Ask("SINK").c_str());
    }
    ~Peer() {
        if (m_fd < 0) return;
        Ask("QUIT");
        ::close(m_fd);
        ::waitpid(m_pid, nullptr, 0);
    }
    int SinkPort() const { return m_sinkPort; }
    std::string Ask(const std::string& line) {
        const std::string out = line + "\n";
        if (::write(m_fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) std::exit(2);
        std::string in;
        char c;
        while (::read(m_fd, &c, 1) == 1 && c != '\n') in += c;
        return in;
    }

private:
    // ---- in the child ----
    struct Sink {
        int listenFd = -1;
        int epfd = -1;
        std::atomic<long long> bytes{0};
        std::atomic<int> accepted{0};
        std::atomic<int> ended{0};
        std::atomic<bool> stop{false};
        void Run() {
            std::vector<char> buf(1 << 16);
            epoll_event evs[256];
            while (!stop) {
                const int n = ::epoll_wait(epfd, evs, 256, 50);
                for (int i = 0; i < n; ++i) {
                    const int fd = evs[i].data.fd;
                    if (fd == listenFd) {
                        for (;;) {
                            int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                            if (c < 0) break;
                            epoll_event ev{};
                            ev.events = EPOLLIN;
                            ev.data.fd = c;
                            ::epoll_ctl(epfd, EPOLL_CTL_ADD, c, &ev);
                            ++accepted;
                        }
                        continue;
                    }
                    for (;;) {
                        const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
                        if (r > 0) {
                            bytes += r;
                            continue;
                        }
                        if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                            ::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
                            ::close(fd);
                            ++ended;
                        }
                        break;
                    }
                }
            }
        }
    };

    static int ConnectRetry(int port) {
        const auto t0 = Clock::now();
        while (Seconds(t0) < 5) {
            int fd = ConnectRaw(port);
            if (fd >= 0) return fd;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }

    static bool Until(const std::function<bool()>& cond, double seconds) {
        const auto t0 = Clock::now();
        while (!cond()) {
            if (Seconds(t0) > seconds) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    static int Serve(int cmd) {
        RaiseDescriptorLimit();
        ::signal(SIGPIPE, SIG_IGN);
        Sink sink;
        int sinkPort = 0;
        sink.listenFd = Listen(4096, sinkPort);
        ::fcntl(sink.listenFd, F_SETFL, O_NONBLOCK);
        sink.epfd = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = sink.listenFd;
        ::epoll_ctl(sink.epfd, EPOLL_CTL_ADD, sink.listenFd, &ev);
        std::thread sinkThread([&] { sink.Run(); });
        const std::string payload = Stream(1 << 20);
        std::vector<int> open;
        int hot = -1;
        auto reply = [&](const std::string& s) {
            const std::string out = s + "\n";
            (void)!::write(cmd, out.data(), out.size());
        };
        std::string line;
        char c;
        while (::read(cmd, &c, 1) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            std::istringstream in(line);
            line.clear();
            std::string what;
            in >> what;
            if (what == "SINK") {
                reply(std::to_string(sinkPort));
            } else if (what == "OPEN") {  // port n: n connections, each makes a relay pair
                int port = 0, n = 0;
                in >> port >> n;
                const int before = sink.accepted;
                int made = 0;
                for (int i = 0; i < n; ++i) {
                    int fd = ConnectRaw(port);
                    if (fd < 0) break;
                    SendAll(fd, "pair " + std::to_string(i) + "\n");
                    open.push_back(fd);
                    ++made;
                }
                Until([&] { return sink.accepted - before >= made; }, 30);
                reply(std::to_string(made) + " " + std::to_string(sink.accepted - before));
            } else if (what == "HOT") {  // port: one more connection whose blocks are timed
                int port = 0;
                in >> port;
                const int before = sink.accepted;
                hot = ConnectRaw(port);
                int one = 1;
                ::setsockopt(hot, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                SendAll(hot, "hot\n");
                reply(Until([&] { return sink.accepted > before; }, 10) ? "ok" : "no relay");
            } else if (what == "PACE") {  // block bytes, blocks per second, seconds
                size_t block = 0;
                double rate = 0, seconds = 0;
                in >> block >> rate >> seconds;
                const long long before = sink.bytes;
                long long sent = 0, blocks = 0;
                size_t off = 0;
                const auto t0 = Clock::now();
                while (Seconds(t0) < seconds) {
                    const long long due = static_cast<long long>(Seconds(t0) * rate);
                    for (; blocks < due; ++blocks) {
                        if (off + block > payload.size()) off = 0;
                        if (::send(hot, payload.data() + off, block, MSG_NOSIGNAL) == static_cast<ssize_t>(block))
                            sent += block;
                        off += block;
                    }
                    timespec pause{0, 200000};
                    ::nanosleep(&pause, nullptr);
                }
                Until([&] { return sink.bytes - before >= sent; }, 10);
                reply(std::to_string(blocks) + " " + std::to_string(sent) + " " +
                      std::to_string(sink.bytes - before));
            } else if (what == "STREAM") {  // port megabytes: as fast as it goes, then closed
                int port = 0;
                double mb = 0;
                in >> port >> mb;
                const long long total = static_cast<long long>(mb * 1048576);
                const long long before = sink.bytes;
                const int endedBefore = sink.ended;
                int fd = ConnectRetry(port);
                const auto t0 = Clock::now();
                long long sent = 0;
                while (fd >= 0 && sent < total) {
                    const size_t n = static_cast<size_t>(std::min<long long>(total - sent, 1 << 16));
                    const size_t at = static_cast<size_t>(sent % (payload.size() - (1 << 16)));
                    const ssize_t w = ::send(fd, payload.data() + at, n, MSG_NOSIGNAL);
                    if (w <= 0) break;
                    sent += w;
                }
                if (fd >= 0) ::close(fd);
                // Through once the sink's end of it closed (the relay pair, the copy or socat
                // closes it after the last byte).
                Until([&] { return sink.ended > endedBefore && sink.bytes - before >= sent; }, 60);
                char out[128];
                std::snprintf(out, sizeof out, "%lld %lld %.3f", sent, sink.bytes - before, Seconds(t0));
                reply(out);
            } else if (what == "CLOSE") {
                for (int fd : open) ::close(fd);
                open.clear();
                if (hot >= 0) ::close(hot);
                hot = -1;
                reply("ok");
            } else if (what == "QUIT") {
                reply("bye");
                break;
            }
        }
        sink.stop = true;
        sinkThread.join();
        return 0;
    }

    pid_t m_pid = -1;
    int m_fd = -1;
    int m_sinkPort = 0;
};

// ------------------------------------------------------------------------ the data centre
// A running data centre with stations "S0".."Sn-1", relaying to relayPort.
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
        for (int i = 0; i < stations; ++i) AddLocked(i);
    }
    void AddLocked(int i) {
        ids.push_back("S" + std::to_string(i));
        dc.m_project.vecRefStations.push_back(MakeStationGroup(dir.path() + "/", ids.back(), {}));
        dc.m_project.iRefStationCount = static_cast<int>(dc.m_project.vecRefStations.size());
    }
    // Stations added while the service runs, as the add command does.
    void Add(int count) {
        std::lock_guard<std::mutex> g(dc.m_lock);
        const int first = static_cast<int>(ids.size());
        for (int i = first; i < first + count; ++i) AddLocked(i);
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
    // A logged-in connection of station i, or exit.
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

// ------------------------------------------------------------------------ relay
// A plain copy: one thread per connection, read and write of up to 64 KB until the end.
class DirectCopy {
public:
    DirectCopy(int sinkPort) : m_sinkPort(sinkPort) {
        m_listen = Listen(16, m_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~DirectCopy() {
        ::shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        ::close(m_listen);
    }
    int port() const { return m_port; }

private:
    void Run() {
        std::vector<char> buf(1 << 16);
        for (;;) {
            int in = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (in < 0) return;
            int out = ConnectRaw(m_sinkPort);
            for (bool open = true; open;) {
                const ssize_t n = ::recv(in, buf.data(), buf.size(), 0);
                if (n <= 0) break;
                for (ssize_t done = 0; done < n;) {
                    const ssize_t w = ::send(out, buf.data() + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
                    if (w <= 0) {
                        open = false;
                        break;
                    }
                    done += w;
                }
            }
            ::close(out);
            ::close(in);
        }
    }
    int m_sinkPort;
    int m_port = 0;
    int m_listen = -1;
    std::thread m_thread;
};

bool HaveSocat() { return std::system("command -v socat >/dev/null 2>&1") == 0; }

struct Run {
    double cpu = 0, wall = 0;
    long long bytes = 0;
    bool complete = false;
};

Run StreamThrough(Peer& peer, int port, double mb) {
    const double c0 = CpuSeconds();
    std::istringstream r(peer.Ask("STREAM " + std::to_string(port) + " " + std::to_string(mb)));
    Run run;
    long long sent = 0;
    r >> sent >> run.bytes >> run.wall;
    run.cpu = CpuSeconds() - c0;
    run.complete = sent > 0 && run.bytes >= sent;
    return run;
}

Run StreamThroughSocat(Peer& peer, double mb) {
    int port = FreePort();
    const std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr";
    const std::string target = "TCP:127.0.0.1:" + std::to_string(peer.SinkPort());
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("socat", "socat", "-u", "-b", "65536", listen.c_str(), target.c_str(), nullptr);
        ::_exit(127);
    }
    std::istringstream r(peer.Ask("STREAM " + std::to_string(port) + " " + std::to_string(mb)));
    Run run;
    long long sent = 0;
    r >> sent >> run.bytes >> run.wall;
    int status = 0;
    rusage u{};
    ::wait4(pid, &status, 0, &u);
    run.cpu = u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    run.complete = sent > 0 && run.bytes >= sent;
    return run;
}

int Relay(Peer& peer, double mb, int rounds) {
    if (!std::freopen("/dev/null", "w", stdout)) return 2;  // the receive trace
    const bool socat = HaveSocat();
    if (!socat) std::fprintf(stderr, "socat is not installed: bench/service_cost.sh installs it\n");
    Centre c(1, peer.SinkPort());
    c.Start();
    DirectCopy copy(peer.SinkPort());
    Spread relayCpu, copyCpu, socatCpu, relayMbs, copyMbs, socatMbs, vsCopy, vsSocat;
    bool complete = true;
    for (int i = 0; i < rounds; ++i) {
        // Alternated, so that none gains from a quieter moment.
        const Run rl = StreamThrough(peer, c.port, mb);
        const Run cp = StreamThrough(peer, copy.port(), mb);
        Run sc;
        if (socat) sc = StreamThroughSocat(peer, mb);
        complete = complete && rl.complete && cp.complete && (!socat || sc.complete);
        const double gb = mb / 1024.0;
        relayCpu.Add(rl.cpu / gb);
        copyCpu.Add(cp.cpu / gb);
        relayMbs.Add(mb / rl.wall);
        copyMbs.Add(mb / cp.wall);
        vsCopy.Add(cp.cpu / rl.cpu);
        if (socat) {
            socatCpu.Add(sc.cpu / gb);
            socatMbs.Add(mb / sc.wall);
            vsSocat.Add(sc.cpu / rl.cpu);
        }
    }
    std::fprintf(stderr, "relay of %.0f MB, %d rounds (median (min-max)):\n", mb, rounds);
    std::fprintf(stderr, "  CPU s per GB: relay %s, direct copy %s, socat %s\n", relayCpu.Text("%.3f").c_str(),
                 copyCpu.Text("%.3f").c_str(), socatCpu.Text("%.3f").c_str());
    std::fprintf(stderr, "  wall MB/s:    relay %s, direct copy %s, socat %s\n", relayMbs.Text("%.0f").c_str(),
                 copyMbs.Text("%.0f").c_str(), socatMbs.Text("%.0f").c_str());
    std::fprintf(stderr, "  relay's bytes per CPU second against direct copy %s, against socat %s%s\n",
                 vsCopy.Text().c_str(), vsSocat.Text().c_str(), complete ? "" : "  (INCOMPLETE)");
    return complete ? 0 : 1;
}

// ------------------------------------------------------------------------ pairs
int Pairs(Peer& peer, double rate, double seconds, int rounds) {
    if (!std::freopen("/dev/null", "w", stdout)) return 2;  // the receive trace
    RaiseDescriptorLimit();
    Centre c(1, peer.SinkPort());
    c.Start();
    if (peer.Ask("HOT " + std::to_string(c.port)) != "ok") {
        std::fprintf(stderr, "the timed connection got no relay pair\n");
        return 1;
    }
    int open = 1;
    std::vector<std::pair<int, Spread>> results;
    for (int want : {100, 1000, 2000}) {
        std::istringstream r(peer.Ask("OPEN " + std::to_string(c.port) + " " + std::to_string(want - open)));
        int made = 0, relayed = 0;
        r >> made >> relayed;
        open += made;
        if (relayed < made) std::fprintf(stderr, "only %d of %d new pairs reached the sink\n", relayed, made);
        Spread perBlock;
        for (int i = 0; i < rounds; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const double c0 = CpuSeconds();
            std::istringstream p(peer.Ask("PACE 512 " + std::to_string(rate) + " " + std::to_string(seconds)));
            long long blocks = 0, sent = 0, got = 0;
            p >> blocks >> sent >> got;
            const double cpu = CpuSeconds() - c0;
            if (got < sent) std::fprintf(stderr, "only %lld of %lld bytes relayed\n", got, sent);
            perBlock.Add(cpu / static_cast<double>(blocks) * 1e6);
        }
        std::size_t pairs = 0;
        {
            std::lock_guard<std::mutex> g(c.dc.m_lock);
            pairs = c.dc.m_project.vecRelays.size();
        }
        std::fprintf(stderr, "%5zu relay pairs open: CPU per relayed 512-byte block %s us (%.0f blocks/s)\n",
                     pairs, perBlock.Text("%.1f").c_str(), rate);
        results.emplace_back(want, perBlock);
    }
    peer.Ask("CLOSE");
    return 0;
}

// ------------------------------------------------------------------------ block
// Thread CPU seconds of fn(off, n) over the stream's blocks, back to back.
template <class Fn>
double BlocksCpu(const std::string& stream, size_t block, Fn fn) {
    const double t0 = ThreadCpu();
    for (size_t off = 0; off < stream.size(); off += block) fn(off, std::min(block, stream.size() - off));
    return ThreadCpu() - t0;
}

int Block(double megabytes, int rounds) {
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
    // The bare decoder: a fresh one per block, as the intake had it.
    auto* rtcm = static_cast<rtcm_t*>(std::calloc(1, sizeof(rtcm_t)));
    int sats = 0;
    auto bare = [&](size_t off, size_t n) {
        rtk::CNumericLocale cLocale;
        init_rtcm(rtcm);
        for (size_t i = 0; i < n; ++i) input_rtcm3(rtcm, static_cast<uint8_t>(stream[off + i]));
        sats += rtcm->obs.n;
        free_rtcm(rtcm);
    };
    // Straight into the intake, one block at a time, as a loop thread hands each on.
    auto intake = [&](size_t off, size_t n) {
        c.dc.OnChannelData(channel, stream.data() + off, static_cast<int>(n));
    };
    // The intake's own counting alone: its thread's decoder, reset before each block.
    auto counting = [&](size_t off, size_t n) {
        int counts[4];
        CountSatellites(stream.data() + off, static_cast<int>(n), counts);
        sats += counts[0];
    };
    bool complete = true;
    size_t stored = c.Stored();
    std::fprintf(stderr,
                 "intake and its counting beside the bare decoder (init_rtcm, input_rtcm3 per byte, "
                 "free_rtcm per block), %.1f MB per run, %d rounds, thread CPU time; median (min-max):\n",
                 megabytes, rounds);
    for (size_t block : {200u, 1024u, 16384u}) {
        Spread in, ct, bd, inRatio, ctRatio;
        for (int r = 0; r < rounds; ++r) {
            // Alternated, so that none gains from a quieter moment.
            const double a = BlocksCpu(stream, block, intake);
            const double b = BlocksCpu(stream, block, bare);
            const double k = BlocksCpu(stream, block, counting);
            in.Add(megabytes / a);
            bd.Add(megabytes / b);
            ct.Add(megabytes / k);
            inRatio.Add(b / a);
            ctRatio.Add(b / k);
            const size_t now = c.Stored();
            complete = complete && now == stored + stream.size();
            stored = now;
        }
        std::fprintf(stderr,
                     "  %5zu-byte blocks: MB per CPU s: intake %s, its counting %s, bare decoder %s;\n"
                     "                    intake/decoder %s, counting/decoder %s%s\n",
                     block, in.Text("%.1f").c_str(), ct.Text("%.1f").c_str(), bd.Text("%.1f").c_str(),
                     inRatio.Text().c_str(), ctRatio.Text().c_str(), complete ? "" : " (INCOMPLETE)");
    }
    std::free(rtcm);
    if (sats < 0) std::printf("%d\n", sats);
    ::close(fd);
    return complete ? 0 : 1;
}

// ------------------------------------------------------------------------ rate and idle
// CPU seconds the process uses per wall second over a quiet interval.
double CpuPerSecond(double seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the set-up settle
    const double c0 = CpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return (CpuSeconds() - c0) / Seconds(t0);
}

int Idle(Peer& peer, int n, double seconds) {
    if (!std::freopen("/dev/null", "w", stdout)) return 2;  // the receive trace
    Centre c(15, peer.SinkPort());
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

    peer.Ask("OPEN " + std::to_string(c.port) + " " + std::to_string(n));
    cpu = CpuPerSecond(seconds);
    std::fprintf(stderr, "%3d relay pairs, idle:           %.4f CPU s/s  (%.5f per pair)\n", n, cpu,
                 (cpu - base) / n);
    peer.Ask("CLOSE");
    return 0;
}

// Each station sends a block of 200..1000 bytes every 0.6 s on average: about 1 kB/s. In a
// child process, which allocates nothing (the loops of the parent run while it forks).
size_t PacedSends(const std::vector<int>& fds, const std::string& stream, double seconds) {
    std::mt19937 rng(1);
    const size_t n = fds.size();
    std::vector<double> due(n);
    std::vector<size_t> off(n, 0);
    for (size_t i = 0; i < n; ++i) {
        due[i] = (rng() % 600) / 1000.0;
        off[i] = (rng() % 64) * 1024;
    }
    size_t sent = 0;
    const auto t0 = Clock::now();
    while (Seconds(t0) < seconds) {
        for (size_t i = 0; i < n; ++i) {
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

int RateOf(int stations, double seconds) {
    Centre c(std::min(stations, 15), 1);
    c.Start();
    if (stations > 15) c.Add(stations - 15);  // the start serves at most 15
    std::vector<int> fds;
    for (int i = 0; i < stations; ++i) fds.push_back(c.Login(i));
    const std::string stream = Stream(4 << 20);
    std::vector<pid_t> kids;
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
    ::close(p[0]);
    ::close(p[1]);
    WaitFor([&] { return c.Stored() >= sent; }, std::chrono::seconds(10));
    const size_t stored = c.Stored();
    std::fprintf(stderr,
                 "%3d stations, %.2f kB/s each, %.0f s: CPU %.2f%% of one core, RSS %ld kB, "
                 "stored %zu of %zu bytes\n",
                 stations, sent / static_cast<double>(stations) / wall / 1000.0, wall, 100.0 * cpu / wall,
                 RssKb(), stored, sent);
    for (int fd : fds) ::close(fd);
    return stored == sent ? 0 : 1;
}

int Rate(double seconds) {
    if (!std::freopen("/dev/null", "w", stdout)) return 2;  // the receive trace
    RaiseDescriptorLimit();
    const int a = RateOf(15, seconds);
    const int b = RateOf(100, seconds);
    return a ? a : b;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    auto arg = [&](int i, double dflt) { return argc > i ? std::atof(argv[i]) : dflt; };
    ::signal(SIGPIPE, SIG_IGN);
    if (mode == "rate") return Rate(arg(2, 30));
    if (mode == "block") return Block(arg(2, 2), static_cast<int>(arg(3, 3)));
    if (mode != "relay" && mode != "pairs" && mode != "idle") {
        std::fprintf(stderr, "usage: service_cost_bench relay|pairs|block|rate|idle [args]\n");
        return 2;
    }
    Peer peer;  // forked before any thread
    peer.Start();
    if (mode == "relay") return Relay(peer, arg(2, 200), static_cast<int>(arg(3, 5)));
    if (mode == "pairs") return Pairs(peer, arg(2, 2000), arg(3, 3), static_cast<int>(arg(4, 3)));
    return Idle(peer, static_cast<int>(arg(2, 48)), arg(3, 5));
}
