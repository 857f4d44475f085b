#include "tests/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/codec.h"
#include "platform/fsutil.h"
#include "service/data_centre.h"

namespace testsupport {

// Passing null clears the main pointer and both hooks together, so no hook is left routing to a
// destroyed DataCentre.
void HookUp(DataCentre* dc) {
    g_pMainDlg = dc;
    g_pfnRecvHook = dc ? DispatchRecv : nullptr;
    g_pfnCloseHook = dc ? DispatchClose : nullptr;
}

TempDir::TempDir() {
    std::string tmpl = "/tmp/veltmoor-test-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so tmpl holds the created path afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

std::string RecordingPath(const std::string& name) {
    return FixturePath("rtcm/" + name);
}

std::string FixturePath(const std::string& name) {
    const char* env = std::getenv("VELTMOOR_TEST_DATA");
    // The environment variable, when set, takes the place of the compiled-in folder.
    std::string base = env ? env : VELTMOOR_TEST_DATA_DIR;
    return base + "/" + name;
}

std::string RtklibDataPath(const std::string& name) {
    const char* env = std::getenv("VELTMOOR_RTKLIB_DATA");
    std::string base = env ? env : VELTMOOR_RTKLIB_DATA_DIR;
    return base + "/" + name;
}

std::string ReadAll(const std::string& path) {
    // A file that cannot be opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
    // trunc drops any earlier content, and binary keeps every byte as given.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string FromHex(const std::string& hex) {
    std::string bytes;
    // Reads two hex digits per byte; an odd last digit is dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Splits a stream into RTCM 3 frames: 0xD3, a 10-bit length in the low 2 bits of byte 1 and all of
// byte 2, that many payload bytes, then 3 CRC bytes. Example: D3 00 13 gives 0x13 = 19 + 6 = 25
// bytes. A frame start that is not 0xD3 makes the whole result empty, while an incomplete tail is
// dropped and the frames before it are kept.
std::vector<std::string> RtcmFrames(const std::string& bytes) {
    std::vector<std::string> frames;
    for (size_t at = 0; at < bytes.size();) {
        if (static_cast<unsigned char>(bytes[at]) != 0xD3) return {};
        if (bytes.size() - at < 6) break;
        const size_t size = ((static_cast<unsigned char>(bytes[at + 1]) & 3u) << 8 |
                             static_cast<unsigned char>(bytes[at + 2])) + 6;
        if (size > bytes.size() - at) break;
        frames.push_back(bytes.substr(at, size));
        at += size;
    }
    return frames;
}

// Checks every 10 ms and once more after the deadline, so a condition that turns true right at the
// end still counts.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

// ------------------------------------------------------------------ loopback sockets

int ConnectRaw(int port) { return ConnectFrom(nullptr, port); }

int ListenLoopback(int backlog, int rcvBuf, int* port, int flags) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    if (fd < 0) return -1;
    if (rcvBuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

bool SendAll(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; partial sends
        // loop, and 0 or an error gives false.
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Large reads: a check for exact bytes also sees whatever came beyond want.
std::string ReadFor(int fd, std::chrono::milliseconds timeout, bool* eof, size_t want) {
    std::string out;
    if (eof) *eof = false;
    auto end = std::chrono::steady_clock::now() + timeout;
    // Polls in 10 ms slices so the deadline is checked often; EOF and a read error both end the
    // loop and set *eof.
    while (out.size() < want && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        char buf[65536];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            if (eof) *eof = true;
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

double CpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // User plus system CPU time of this process, in seconds.
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int OpenDescriptorCount() {
    std::error_code ec;
    int n = 0;
    // Counts the entries of /proc/self/fd; any error while listing gives -1.
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return ec ? -1 : n;
}

long RssKb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

namespace {

// What each kind of flood connection sends when it comes up.
const char* const kFloodTexts[] = {"POST / HTTP/1.1\r\nHost: x\r\n\r\n", "", "SOURCE x y\r\n", "x"};

int FloodConnect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Non-blocking connect: EINPROGRESS means it started, and completion shows up later as
    // POLLOUT.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::string LoginHeader(const std::string& password, const std::string& mountpoint) {
    return "SOURCE " + password + " " + mountpoint + "\r\nSource-Agent: NTRIP flood\r\n\r\n";
}

// Raises the descriptor soft limit to the hard limit, then keeps up to count connections to the
// service open for at most 10 minutes, reconnecting slots whose connections close.
int RunFlood(int in, int out, int count, const std::string& login) {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
    // A relay service that holds its connections takes few bytes on each.
    int relayPort = 0;
    const int lis = ListenLoopback(4096, 4096, &relayPort, SOCK_NONBLOCK);
    if (lis < 0) return 1;
    // The relay port goes out before the service port is read, so the parent must read first and
    // then write.
    if (::write(out, &relayPort, sizeof relayPort) != sizeof relayPort) return 1;
    int servicePort = 0;
    if (::read(in, &servicePort, sizeof servicePort) != sizeof servicePort) return 1;

    struct Conn {
        int fd = -1;
        bool up = false;
        bool answered = false;
    };
    // One slot per connection; fd -1 marks a slot free to connect again.
    std::vector<Conn> conns(static_cast<size_t>(count));
    std::vector<int> held;
    FloodTally tally;
    std::vector<pollfd> fds;
    const std::string body(256 << 10, 'b');
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    for (int round = 0; std::chrono::steady_clock::now() < end; ++round) {
        // The listener is non-blocking, so this takes every waiting connection and stops at
        // EAGAIN.
        for (int fd; (fd = ::accept4(lis, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            held.push_back(fd);  // held, never read
            ++tally.relayAccepted;
        }
        int started = 0;
        for (Conn& c : conns) {
            // At most 200 new connects per round, which spreads a large count over several rounds.
            if (c.fd >= 0 || started >= 200) continue;
            c.fd = FloodConnect(servicePort);
            c.up = false;
            c.answered = false;
            ++started;
        }
        // Layout relied on below: index 0 is the parent pipe, then one entry per slot in conns
        // order, then the held relay connections.
        fds.assign(1, pollfd{in, POLLIN, 0});
        for (const Conn& c : conns)
            fds.push_back(pollfd{c.fd, static_cast<short>(c.up ? POLLIN : POLLOUT), 0});
        // Held connections are never read; the relay service only sees the service close them.
        for (int fd : held) fds.push_back(pollfd{fd, POLLRDHUP, 0});
        if (::poll(fds.data(), fds.size(), 10) < 0 && errno != EINTR) break;
        // A hangup or data on the pipe both end the flood.
        if (fds[0].revents) break;  // the parent closed its end
        // k starts past the pipe and all slots, at the first held connection.
        for (size_t i = 0, k = 1 + conns.size(); i < held.size(); ++i, ++k)
            if (fds[k].revents) {
                ::close(held[i]);
                held[i] = -1;
            }
        held.erase(std::remove(held.begin(), held.end(), -1), held.end());
        int open = 0;
        for (size_t i = 0; i < conns.size(); ++i) {
            Conn& c = conns[i];
            if (c.fd < 0) continue;
            const short ev = fds[i + 1].revents;
            bool gone = (ev & (POLLERR | POLLHUP)) != 0;
            // Without a login, slots take turns by i % 4: 0 sends a POST with a large body, 1
            // sends nothing, 2 sends a SOURCE line, 3 sends one byte and more later. With a login,
            // every slot sends it.
            const char* text = login.empty() ? kFloodTexts[i % 4] : login.c_str();
            // The first writable event means the connect completed.
            if (!gone && !c.up && (ev & POLLOUT)) {
                c.up = true;
                ++tally.floodOpened;
                if (*text) gone = ::send(c.fd, text, std::strlen(text), MSG_NOSIGNAL) < 0;
                // The request comes with a body: more than the relay service will ever take.
                if (!gone && login.empty() && i % 4 == 0)
                    gone = ::send(c.fd, body.data(), body.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                           errno != EAGAIN;
            } else if (!gone && c.up && (ev & POLLIN)) {
                char buf[512];
                const ssize_t n = ::read(c.fd, buf, sizeof buf);
                gone = n <= 0;
                // Only a read that begins with the reply counts, and each connection is counted
                // once.
                if (!gone && !c.answered &&
                    std::string(buf, static_cast<size_t>(n)).rfind("ICY 200 OK", 0) == 0) {
                    c.answered = true;
                    ++tally.loginsAnswered;
                }
            } else if (!gone && c.up && login.empty() && i % 4 == 3 &&
                       round % 50 == static_cast<int>(i % 50)) {
                gone = ::send(c.fd, text, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN;
            }
            if (gone) {
                ::close(c.fd);
                c.fd = -1;
            } else if (c.up) {
                ++open;
            }
        }
        // Peak number of connections up at the end of any round.
        tally.floodPeakOpen = std::max(tally.floodPeakOpen, open);
    }
    for (const Conn& c : conns)
        if (c.fd >= 0) ::close(c.fd);
    for (int fd : held) ::close(fd);
    ::close(lis);
    // The tally goes back as raw struct bytes; a short write makes the exit status 1.
    return ::write(out, &tally, sizeof tally) == sizeof tally ? 0 : 1;
}

// down carries parent to child and up carries child to parent. Each side closes the ends it does
// not use, so when the parent closes toChild the child's poll sees the hangup and the flood ends.
// The child leaves through _exit with RunFlood's result.
pid_t StartFlood(int count, int& toChild, int& fromChild, const std::string& login) {
    int down[2], up[2];
    if (::pipe2(down, O_CLOEXEC) != 0) return -1;
    if (::pipe2(up, O_CLOEXEC) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(down[1]);
        ::close(up[0]);
        ::_exit(RunFlood(down[0], up[1], count, login));
    }
    ::close(down[0]);
    ::close(up[1]);
    toChild = down[1];
    fromChild = up[0];
    return pid;
}

// Reads exactly size bytes within ms in total; false on timeout, EOF or a read error. A poll that
// fails or times out retries until the deadline.
bool ReadValue(int fd, void* value, size_t size, int ms) {
    size_t got = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got < size) {
        const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              end - std::chrono::steady_clock::now())
                                              .count());
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0) continue;
        ssize_t n = ::read(fd, static_cast<char*>(value) + got, size - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

int FreePort() {
    // Ports the kernel hands out to outgoing connections (and to binds of port 0) are
    // left alone: a flood test running beside this one could take such a port between
    // this check and the service's bind. Below that range only another test's pick can
    // collide, and a random pick per process makes that unlikely.
    int low = 32768;
    // The first number in the file is the start of the kernel's range; 32768 if the file cannot be
    // read.
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
    // Example: a range starting at 32768 gives picks in 10000..32767; a start below 11000 still
    // leaves 10000..10999.
    const int first = 10000, last = std::max(first + 1000, low) - 1;
    // Seeded once per process from the pid and the clock so parallel test processes pick
    // differently; being static, later calls continue the same sequence.
    static std::mt19937 pick(static_cast<unsigned>(::getpid()) * 2654435761u ^
                             static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = std::uniform_int_distribution<int>(first, last)(pick);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) break;
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) return port;
    }
    // 0 after 200 busy picks or when no socket can be made.
    return 0;
}

int ThreadCount() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

int ThreadBaseline() {
    // A sanitizer's own thread comes with the first thread made.
    pid_t tid = 0;
    std::thread([&tid] { tid = static_cast<pid_t>(::syscall(SYS_gettid)); }).join();
    // A joined thread leaves the task list a moment after the join returns: counted before
    // it has, the baseline would hold one thread too many for good.
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits up to 10 s for the joined thread's entry to leave /proc/self/task.
    while (::access(task.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ThreadCount();
}

bool LoopbackClient::Connect(int port) {
    // m_fd is kept even when connect fails, so the caller still has to Close it.
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool LoopbackClient::Send(const std::string& bytes) { return SendAll(m_fd, bytes); }

std::string LoopbackClient::Recv(size_t want, int ms) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // m_closed stays set, so after the peer closes, later calls return at once with nothing.
    while (out.size() < want && !m_closed) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        end - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0) break;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, left) != 1) break;
        char buf[4096];
        ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0) {
            m_closed = true;
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

bool LoopbackClient::ClosedWithin(int ms) {
    // SIZE_MAX makes Recv read and discard until the peer closes or the time runs out.
    Recv(SIZE_MAX, ms);
    return m_closed;
}

void LoopbackClient::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

void LoopbackClient::Swap(LoopbackClient& o) {
    // Both fields move together, so the closed flag stays with its descriptor.
    std::swap(m_fd, o.m_fd);
    std::swap(m_closed, o.m_closed);
}

OutputCapture::OutputCapture(const std::string& path, Streams streams) : m_path(path) {
    const bool err = streams == StdoutAndStderr;
    // Flushing first sends text written before the capture to the real stream; dup keeps the
    // originals for Restore.
    std::fflush(stdout);
    if (err) std::fflush(stderr);
    m_out = ::dup(1);
    if (err) m_err = ::dup(2);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    if (err) ::dup2(fd, 2);
    ::close(fd);
}

std::string OutputCapture::Text() {
    // Restoring first flushes everything written into the file before it is read; the capture ends
    // there.
    Restore();
    return ReadAll(m_path);
}

// Calling it again does nothing, since each saved descriptor is set to -1 once restored.
void OutputCapture::Restore() {
    if (m_out >= 0) {
        std::fflush(stdout);
        ::dup2(m_out, 1);
        ::close(m_out);
        m_out = -1;
    }
    if (m_err >= 0) {
        std::fflush(stderr);
        ::dup2(m_err, 2);
        ::close(m_err);
        m_err = -1;
    }
}

// ------------------------------------------------------------------ clocks and records

namespace {
std::tm Calendar(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    // tm counts years from 1900 and months from 0.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return tm;
}
}  // namespace

std::time_t LocalTime(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm = Calendar(y, mo, d, h, mi, s);
    // -1 lets mktime decide daylight saving for the local zone.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

std::time_t UtcTime(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm = Calendar(y, mo, d, h, mi, s);
    // timegm reads the fields as UTC, whatever the local zone.
    return timegm(&tm);
}

RefStation MakeRefStation(const std::string& id, const std::string& mountpoint,
                          const std::string& password, const std::string& dataDir) {
    RefStation ref;
    ref.strId = id;
    ref.strMountpoint = mountpoint;
    ref.strPassword = password;
    ref.dSampleInterval = 1.0;
    ref.dSaveInterval = 1.0;
    ref.strDataDir = dataDir;
    return ref;
}

RefStation MakeStationGroup(const std::string& folder, const std::string& id,
                            const std::vector<std::string>& rovers) {
    // Example: folder "/t/", id "A" gives mountpoint "MPA", password "pwA" and folder "/t/A/";
    // LogInFrom and RunLateLogins log in with the same names.
    RefStation ref = MakeRefStation(id, "MP" + id, "pw" + id, folder + id + "/");
    ref.dSaveInterval = 2.0;
    for (const auto& r : rovers) {
        RovStation rov;
        rov.strId = r;
        rov.strMountpoint = "MP" + r;
        rov.strPassword = "pw" + r;
        rov.dSaveInterval = 2.0;
        rov.strDataDir = folder + r + "/";
        ref.vecRovers.push_back(rov);
    }
    return ref;
}

// ------------------------------------------------------------------ window stand-in

void FakeUi::OnLogRow(bool clearFirst, const std::string& time, const std::string& msg) {
    std::lock_guard<std::mutex> g(mutex);
    // clearFirst drops the earlier rows before adding this one.
    if (clearFirst) rows.clear();
    rows.push_back({time, msg});
}
void FakeUi::OnStatusView(const StatusView& view) {
    std::lock_guard<std::mutex> g(mutex);
    views.push_back(view);
}
void FakeUi::AppendReceive(const std::string& text) {
    std::lock_guard<std::mutex> g(mutex);
    received += text;
}
void FakeUi::ShowMessage(const std::string& text) {
    std::lock_guard<std::mutex> g(mutex);
    messageBoxes.push_back(text);
}
void FakeUi::SetMenuItemText(int cmd, const std::string& text) {
    std::lock_guard<std::mutex> g(mutex);
    menuTexts.emplace_back(cmd, text);
}
void FakeUi::SetTimer(int id, int ms) {
    std::lock_guard<std::mutex> g(mutex);
    timersSet.emplace_back(id, ms);
}
void FakeUi::KillTimer(int id) {
    std::lock_guard<std::mutex> g(mutex);
    timersKilled.push_back(id);
}
std::vector<std::string> FakeUi::Messages() const {
    std::lock_guard<std::mutex> g(mutex);
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.msg);
    return out;
}

// Takes rows whose message ends in one of the two words; the ID is the rest of the message. Each
// becomes "time,ID,word" with CRLF, the ID passed through Utf8ToGbk and the second string of the
// pair written as it stands. IDs of the first word are also added to *online in row order.
std::string EventLogLines(const FakeUi& ui, std::vector<std::string>* online) {
    static const std::pair<std::string, std::string> kWords[] = {{"上线", "\xC9\xCF\xCF\xDF"},
                                                                 {"掉线", "\xB5\xF4\xCF\xDF"}};
    std::string lines;
    std::lock_guard<std::mutex> g(ui.mutex);
    for (const FakeUi::Row& row : ui.rows)
        for (const auto& [word, gbk] : kWords) {
            const std::string& m = row.msg;
            if (m.size() < word.size() || m.compare(m.size() - word.size(), word.size(), word) != 0)
                continue;
            const std::string id = m.substr(0, m.size() - word.size());
            if (online && word == kWords[0].first) online->push_back(id);
            lines += row.time + "," + codec::Utf8ToGbk(id) + "," + gbk + "\r\n";
        }
    return lines;
}

std::string EventLogText(const std::string& projectPath) {
    const size_t sep = projectPath.rfind('/');
    const std::string folder = projectPath.substr(0, sep + 1);
    // Takes the last 4 characters of the path as its extension: "/d/north.abc" gives folder "/d/"
    // and base "north", and the files "north_*.csv" are read in name order and joined.
    const std::string base = projectPath.substr(sep + 1, projectPath.size() - sep - 1 - 4);
    std::vector<std::string> months = fsutil::ListMatching(folder, base + "_*.csv");
    std::sort(months.begin(), months.end());
    std::string text;
    for (const std::string& m : months) text += ReadAll(folder + m);
    return text;
}

StatusView FakeUi::LastView() const {
    std::lock_guard<std::mutex> g(mutex);
    // An empty StatusView when no view was recorded.
    return views.empty() ? StatusView{} : views.back();
}
int FakeUi::ViewCount() const {
    std::lock_guard<std::mutex> g(mutex);
    return static_cast<int>(views.size());
}

// from, when given, is bound as the local address with port 0 before connecting; the destination
// is always 127.0.0.1. Any 127.x.y.z address is loopback on Linux.
int ConnectFrom(const char* from, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (from && (::inet_pton(AF_INET, from, &a.sin_addr) != 1 ||
                 ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)) {
        ::close(fd);
        return -1;
    }
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Succeeds only if the first read of up to 12 bytes is exactly the OK reply; any other reply, or
// extra bytes in the same read, closes the socket and gives -1.
int LogInFrom(const char* from, int port, const std::string& id) {
    const int fd = ConnectFrom(from, port);
    if (fd >= 0 && SendAll(fd, LoginHeader("pw" + id, "MP" + id)) &&
        ReadFor(fd, std::chrono::seconds(10), nullptr, 12) == "ICY 200 OK\r\n")
        return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Connects every login first, then sends each login header at its delay from t0; stable_sort keeps
// the given order for equal delays. Each accepted login then sends a block numbered by a counter
// shared across calls and waits up to 10 s for the stored text to grow by exactly that block.
void RunLateLogins(int port, std::vector<LateLogin>& logins,
                   const std::function<std::string(const std::string&)>& storedOf) {
    static std::atomic<int> blocks{0};
    std::vector<int> fds;
    for (const LateLogin& l : logins) fds.push_back(ConnectFrom(l.from.c_str(), port));
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<size_t> order(logins.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return logins[a].delayMs < logins[b].delayMs; });
    for (size_t i : order) {
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(logins[i].delayMs));
        if (fds[i] >= 0) SendAll(fds[i], LoginHeader("pw" + logins[i].id, "MP" + logins[i].id));
    }
    for (size_t i = 0; i < logins.size(); ++i) {
        LateLogin& l = logins[i];
        if (fds[i] < 0) continue;
        l.reply = ReadFor(fds[i], std::chrono::seconds(10), nullptr, 12);
        const std::string block = l.id + " after a late login " + std::to_string(++blocks) + ";";
        // want is taken before the block is sent, so it is the earlier stored text plus the block.
        const std::string want = storedOf(l.id) + block;
        if (l.reply == "ICY 200 OK\r\n" && SendAll(fds[i], block))
            l.stored = WaitFor([&] { return storedOf(l.id) == want; }, std::chrono::seconds(10));
    }
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

std::string FloodAddress(int i, int n) {
    if (n <= 0) return "127.0.0.1";
    const int k = i % n;
    return "127.0." + std::to_string(1 + k / 200) + "." + std::to_string(1 + k % 200);
}

// Reads a TrafficPlan within 60 s, then for up to 3 minutes sends chunks of kTrafficByte from the
// sender connections and opens flood connections after floodAfterMs. Meanwhile it reads everything
// the service relays to its listener, until the parent writes or closes its pipe end.
int RunTraffic(int in, int out) {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
    int relayPort = 0;
    const int lis = ListenLoopback(4096, 0, &relayPort, SOCK_NONBLOCK);
    if (lis < 0 || ::write(out, &relayPort, sizeof relayPort) != sizeof relayPort) return 1;
    TrafficPlan plan;
    if (!ReadValue(in, &plan, sizeof plan, 60000)) return 1;

    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    const auto giveUp = t0 + std::chrono::minutes(3);
    TrafficTally tally;
    std::vector<int> relay;
    char buf[65536];
    // Accepts every waiting relay connection and reads each until EAGAIN, counting all bytes and,
    // separately, the bytes equal to kTrafficByte; EOF or a real error closes the connection.
    auto readRelay = [&] {
        for (int fd; (fd = ::accept4(lis, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
            relay.push_back(fd);
            ++tally.relayAccepted;
        }
        for (int& fd : relay) {
            for (;;) {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n > 0) {
                    tally.relayed += n;
                    tally.relayedOfSenders += std::count(buf, buf + n, kTrafficByte);
                    continue;
                }
                if (n == 0 || (errno != EAGAIN && errno != EINTR)) { ::close(fd); fd = -1; }
                break;
            }
        }
        relay.erase(std::remove(relay.begin(), relay.end(), -1), relay.end());
    };

    struct Sender { int fd; Clock::time_point next; std::chrono::milliseconds every; };
    std::vector<Sender> senders;
    // Senders start 20 ms apart. Without senderEveryMs their intervals spread over 1000..2999 ms:
    // i = 1 gives 1523, i = 4 gives 1000 + 2092 % 2000 = 1092.
    for (int i = 0; i < plan.senders; ++i) {
        const int fd = ConnectFrom("127.0.0.1", plan.servicePort);
        senders.push_back({fd, t0 + std::chrono::milliseconds(20 * i),
                           std::chrono::milliseconds(plan.senderEveryMs > 0 ? plan.senderEveryMs
                                                                            : 1000 + (i * 523) % 2000)});
    }
    const std::string chunk(kTrafficChunk, kTrafficByte);
    // plan.sends may fill its array with no terminator, so strnlen bounds the length.
    const std::string floodSends(plan.sends, strnlen(plan.sends, sizeof plan.sends));
    struct FloodConn { int fd = -1; bool up = false; };
    std::vector<FloodConn> flood(static_cast<size_t>(plan.flood));
    int floodStarted = 0;  // connections begun in all
    std::vector<pollfd> fds;
    long long othersRelayed = 0;
    bool ending = false;
    while (!ending && Clock::now() < giveUp) {
        readRelay();
        const auto now = Clock::now();
        for (Sender& s : senders) {
            if (s.fd < 0 || now < s.next) continue;
            if (SendAll(s.fd, chunk)) tally.sent += static_cast<long long>(kTrafficChunk);
            s.next = now + s.every;
        }
        // Negative until floodAfterMs has passed.
        const auto floodFor = now - t0 - std::chrono::milliseconds(plan.floodAfterMs);
        if (floodFor >= floodFor.zero()) {
            // At most 200 a round, and no more than perSecond allows by now.
            int may = 200;
            if (plan.perSecond > 0) {
                // Total allowed by now: perSecond 50 at 300 ms gives 1 + 15 = 16, so with 10
                // started, 6 more may start this round; a count already past the total starts
                // none.
                const long long due =
                    1 + std::chrono::duration_cast<std::chrono::milliseconds>(floodFor).count() *
                            plan.perSecond / 1000;
                may = static_cast<int>(std::min<long long>(may, due - floodStarted));
            }
            // Once: each slot is used once, in order.
            const size_t from = plan.once ? static_cast<size_t>(floodStarted) : 0;
            for (size_t i = from; i < flood.size() && may > 0; ++i) {
                FloodConn& c = flood[i];
                if (c.fd >= 0) continue;
                c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                ::inet_pton(AF_INET, FloodAddress(floodStarted, plan.addresses).c_str(), &a.sin_addr);
                if (c.fd >= 0 && plan.addresses > 0 &&
                    ::bind(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                    ::close(c.fd);
                    c.fd = -1;
                }
                a.sin_port = htons(static_cast<uint16_t>(plan.servicePort));
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (c.fd >= 0 && ::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
                    errno != EINPROGRESS) {
                    ::close(c.fd);
                    c.fd = -1;
                }
                c.up = false;
                // Counts every attempt, even one whose socket already failed.
                ++floodStarted;
                --may;
            }
        }
        // Layout: index 0 is the pipe, then the senders, then the flood slots, in that order.
        fds.assign(1, pollfd{in, POLLIN, 0});
        for (const Sender& s : senders) fds.push_back(pollfd{s.fd, POLLIN | POLLRDHUP, 0});
        for (const FloodConn& c : flood)
            fds.push_back(pollfd{c.fd, static_cast<short>(c.up ? POLLIN | POLLRDHUP : POLLOUT), 0});
        if (::poll(fds.data(), fds.size(), 10) < 0 && errno != EINTR) break;
        if (fds[0].revents) {
            ending = true;
            // The parent sends how many bytes other sources put on the relay; 0 if none comes
            // within 100 ms.
            if (!ReadValue(in, &othersRelayed, sizeof othersRelayed, 100)) othersRelayed = 0;
        }
        size_t k = 1;
        for (Sender& s : senders) {
            // The service writes nothing to a relayed connection: anything here is its end.
            if (s.fd >= 0 && fds[k].revents) {
                ::close(s.fd);
                s.fd = -1;
                ++tally.sendersEnded;
            }
            ++k;
        }
        for (FloodConn& c : flood) {
            const short ev = fds[k++].revents;
            if (c.fd < 0 || !ev) continue;
            // The first writable event completes the connect and sends floodSends once. A full
            // send, or nothing to send, keeps the connection; any other case, and any later event
            // on an up connection, falls through to close it.
            if (!c.up && (ev & POLLOUT) && !(ev & (POLLERR | POLLHUP))) {
                c.up = true;
                ++tally.floodOpened;
                if (floodSends.empty() ||
                    ::send(c.fd, floodSends.data(), floodSends.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                        static_cast<ssize_t>(floodSends.size()))
                    continue;
            }
            // Only connections that came up count as ended; failed connects close without
            // counting.
            if (c.up) ++tally.floodEnded;
            ::close(c.fd);
            c.fd = -1;
        }
    }
    for (FloodConn& c : flood)
        if (c.fd >= 0) ::close(c.fd);
    // Every byte sent is on its way: the relay service reads until it has come.
    const auto drain = Clock::now() + std::chrono::seconds(20);
    // Waits up to 20 s for the relayed total to cover this child's bytes and the others', and for
    // the senders' own byte count to arrive in full.
    while ((tally.relayed < tally.sent + othersRelayed || tally.relayedOfSenders < tally.sent) &&
           Clock::now() < drain) {
        readRelay();
        ::usleep(10000);
    }
    for (Sender& s : senders)
        if (s.fd >= 0) ::close(s.fd);
    for (int fd : relay) ::close(fd);
    // The tally goes back as raw struct bytes; a short write makes the exit status 1.
    return ::write(out, &tally, sizeof tally) == static_cast<ssize_t>(sizeof tally) ? 0 : 1;
}

}  // namespace testsupport
