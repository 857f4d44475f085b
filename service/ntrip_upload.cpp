#include "service/ntrip_upload.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/fdlimit.h"

namespace {

const char kAgent[] = "Korvane/2.1";

std::atomic<int> g_casterPortForTest{0};

int CasterPort() {
    int port = g_casterPortForTest.load(std::memory_order_relaxed);
    return port > 0 ? port : kNtripCasterPort;
}

int32_t AgeMs(uint32_t since) {
    return static_cast<int32_t>(vclock::TickMs() - since);
}

// A negative age only comes from the 32-bit tick wrapping after ~24.8 days without an
// update, so it counts as long past rather than holding the upload back for weeks.
bool WaitOver(uint32_t since, int waitMs) {
    int32_t age = AgeMs(since);
    return age < 0 || age >= waitMs;
}

bool IdleTooLong(uint32_t since, int timeoutMs) {
    int32_t age = AgeMs(since);
    return age < 0 || age > timeoutMs;
}

bool SocketOpen(const TcpClientState& tcp) {
    return (tcp.iState == 1 || tcp.iState == 2) && tcp.sock >= 0;
}

// The socket is in the process's count of held descriptors while open.
void CloseSocket(TcpClientState& tcp) {
    if (SocketOpen(tcp)) {
        ::close(tcp.sock);
        --fdlimit::g_held;
    }
    tcp.sock = -1;
}

bool Contains(const char* bytes, int len, const char* word, const char** at = nullptr) {
    // Searched as bytes: a zero byte in an answer must not hide what follows it.
    const char* end = bytes + len;
    const char* p = std::search(bytes, end, word, word + std::strlen(word));
    if (p == end) return false;
    if (at) *at = p;
    return true;
}

// Zero-time-out readiness check of one socket: 1 ready, 0 not, -1 error.
int PollNow(int sock, short events) {
    pollfd pfd{sock, events, 0};
    int r = ::poll(&pfd, 1, 0);
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (r == 0) return 0;
    if (pfd.revents & POLLNVAL) return -1;
    // POLLERR/POLLHUP: let send or recv report what went wrong.
    return 1;
}

// Caster names are looked up on a thread of its own: the upload runs under the project
// lock, and a slow resolver must hold up only the upload, not every station's intake. A
// connect attempt whose answer is not in yet drops its block like any attempt that cannot
// connect, and finds the answer at a later block. An answer serves the attempts of the
// next kNtripLookupFreshMs; the first attempt after that looks the name up again, a found
// address serving until the new answer is in.
class HostLookups {
public:
    enum Result { Found, Pending, Failed };

    static HostLookups& instance() {
        static HostLookups lookups;
        return lookups;
    }

    Result Get(const std::string& host, in_addr& out) {
        std::lock_guard<std::mutex> g(m_);
        auto it = entries_.find(host);
        if (it != entries_.end()) {
            Entry& e = it->second;
            if (!e.done) return Pending;
            const bool fresh = !WaitOver(e.doneTick, kNtripLookupFreshMs);
            // A found address keeps serving while it is looked up again, so a reconnect
            // does not lose its block to the refresh.
            if (!fresh && e.ok && !e.refreshing) {
                e.refreshing = true;
                Queue(host);
            }
            if (fresh || e.ok) {
                out = e.addr;
                return e.ok ? Found : Failed;
            }
        }
        entries_[host] = Entry{};
        Queue(host);
        return Pending;
    }

private:
    void Queue(const std::string& host) {
        queue_.push_back(host);
        if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
        cv_.notify_one();
    }

public:
    // Ends the worker at exit; a look-up under way is waited for.
    ~HostLookups() {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        cv_.notify_one();
        if (worker_.joinable()) worker_.join();
    }

private:
    struct Entry {
        bool done = false;
        bool ok = false;
        bool refreshing = false;
        in_addr addr{};
        uint32_t doneTick = 0;
    };

    void Run() {
        std::unique_lock<std::mutex> g(m_);
        for (;;) {
            cv_.wait(g, [&] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            const std::string host = queue_.front();
            queue_.pop_front();
            g.unlock();
            Entry e;
            // getaddrinfo rather than gethostbyname: it is safe on any thread.
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found) {
                e.ok = true;
                e.addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
            }
            if (found) ::freeaddrinfo(found);
            e.done = true;
            e.doneTick = vclock::TickMs();
            g.lock();
            entries_[host] = e;
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::map<std::string, Entry> entries_;
    std::deque<std::string> queue_;
    bool stop_ = false;
    std::thread worker_;
};

// The caster's address: at once for a dotted address, from the look-ups for a name.
HostLookups::Result CasterAddress(const char* host, in_addr& out) {
    if (!*host) return HostLookups::Failed;
    if (::inet_pton(AF_INET, host, &out) == 1) return HostLookups::Found;
    return HostLookups::instance().Get(host, out);
}

}  // namespace

void SetNtripCasterPortForTest(int port) {
    g_casterPortForTest.store(port, std::memory_order_relaxed);
}

void InitNtripUpload(NtripUpload& nu, const std::string& casterHost) {
    CloseSocket(nu.tcp);
    std::memset(nu.reply, 0, sizeof nu.reply);
    nu.iState = 0;
    nu.iReplyLen = 0;
    nu.tcp = TcpClientState{};
    nu.tcp.iPort = CasterPort();
    nu.tcp.iInactivityTimeout = kNtripInactivityTimeoutMs;
    nu.tcp.iReconnectInterval = kNtripReconnectIntervalMs;
    nu.tcp.iReconnectWait = 0;
    nu.tcp.dwLastActive = 0;
    nu.tcp.dwDisconnected = 0;
    nu.tcp.iState = 0;
    // A host that does not fit is left empty rather than cut: a cut name could be some
    // other host, and the login would hand it the password.
    if (casterHost.size() < sizeof nu.tcp.szHost)
        std::memcpy(nu.tcp.szHost, casterHost.c_str(), casterHost.size() + 1);
}

void CloseNtripUpload(NtripUpload& nu) {
    CloseSocket(nu.tcp);
    nu.tcp.iState = 0;
    nu.iState = 0;
}

int writentrip(NtripUpload& nu, const char* data, int n) {
    if (waitntrip(nu) != 1) return 0;
    return writetcpcli(nu.tcp, data, n);
}

int waitntrip(NtripUpload& nu) {
    if (nu.iState < 0) return 0;
    if (nu.tcp.iState < 2) nu.iState = 0;
    if (nu.iState == 0 && !send_source_request(nu)) return 0;
    if (nu.iState != 1) return 1;

    int room = kNtripReplyMax - nu.iReplyLen;
    int got = readtcpcli(nu.tcp, nu.reply + nu.iReplyLen, room);
    if (got <= 0) return 0;
    nu.iReplyLen += got;
    nu.reply[nu.iReplyLen] = '\0';
    return rspntrip_s(nu);
}

int send_source_request(NtripUpload& nu) {
    char req[1024];
    // Bounded to the field sizes, so an unterminated field cannot run past its record.
    int len = std::snprintf(req, sizeof req,
                            "SOURCE %.255s %.255s\r\nSource-Agent: NTRIP %s\r\nSTR: %.255s\r\n\r\n",
                            nu.szPassword, nu.szMountpoint, kAgent, nu.szStr);
    if (len <= 0 || len >= static_cast<int>(sizeof req)) return 0;
    if (writetcpcli(nu.tcp, req, len) != len) return 0;
    nu.iState = 1;
    return 1;
}

int rspntrip_s(NtripUpload& nu) {
    const char* ok = nullptr;
    if (Contains(nu.reply, nu.iReplyLen, "OK\r\n", &ok)) {
        // What came after the answer stays in front of whatever the caster sends next.
        int from = static_cast<int>(ok - nu.reply) + 4;
        int rest = nu.iReplyLen - from;
        std::memmove(nu.reply, nu.reply + from, rest);
        nu.iReplyLen = rest;
        nu.reply[rest] = '\0';
        nu.iState = 2;
        return 1;
    }
    if (Contains(nu.reply, nu.iReplyLen, "ERROR") || nu.iReplyLen >= kNtripReplyMax) {
        nu.iReplyLen = 0;
        std::memset(nu.reply, 0, sizeof nu.reply);
        nu.iState = 0;
        discontcp(nu.tcp, nu.tcp.iReconnectInterval);
        return 0;
    }
    return 0;
}

int writetcpcli(TcpClientState& tcp, const char* data, int n) {
    if (!waittcpcli(tcp)) return 0;
    int r = send_nonblock(tcp.sock, data, n);
    if (r == 0) return 0;
    if (r < 0) {
        discontcp(tcp, tcp.iReconnectInterval);
        return 0;
    }
    tcp.dwLastActive = vclock::TickMs();
    return n;
}

int readtcpcli(TcpClientState& tcp, char* buf, int size) {
    if (!waittcpcli(tcp)) return 0;
    int r = recv_nonblock(tcp.sock, buf, size);
    if (r == 0) return 0;
    if (r < 0) {
        discontcp(tcp, tcp.iReconnectInterval);
        return 0;
    }
    tcp.dwLastActive = vclock::TickMs();
    return r;
}

int waittcpcli(TcpClientState& tcp) {
    if (tcp.iState < 0) return 0;
    if (tcp.iState == 0 && !gentcp(tcp)) return 0;
    if (tcp.iState == 1 && !connect_step(tcp)) return 0;
    if (tcp.iState == 2 && tcp.iInactivityTimeout > 0 &&
        IdleTooLong(tcp.dwLastActive, tcp.iInactivityTimeout)) {
        discontcp(tcp, tcp.iReconnectInterval);
        return 0;
    }
    return 1;
}

int gentcp(TcpClientState& tcp) {
    in_addr host{};
    switch (CasterAddress(tcp.szHost, host)) {
    case HostLookups::Pending:
        return 0;  // the block is dropped; the answer serves a later one
    case HostLookups::Failed:
        tcp.iState = 0;
        tcp.iReconnectWait = kNtripLookupRetryWaitMs;
        tcp.dwDisconnected = vclock::TickMs();
        return 0;
    case HostLookups::Found:
        break;
    }
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        tcp.iState = -1;
        return 0;
    }
    if (!set_socket_options(s)) {
        ::close(s);
        tcp.iState = -1;
        return 0;
    }
    ++fdlimit::g_held;

    std::memset(&tcp.addr, 0, sizeof tcp.addr);
    tcp.addr.sin_family = AF_INET;
    tcp.addr.sin_port = htons(static_cast<uint16_t>(tcp.iPort & 0xFFFF));
    tcp.addr.sin_addr = host;

    tcp.sock = s;
    tcp.iState = 1;
    tcp.dwLastActive = vclock::TickMs();
    return 1;
}

int connect_step(TcpClientState& tcp) {
    if (tcp.iReconnectWait < 0) return 0;
    if (tcp.iReconnectWait > 0 && !WaitOver(tcp.dwDisconnected, tcp.iReconnectWait)) return 0;

    int r = connect_nonblock(tcp.sock, tcp.addr);
    if (r == 0) return 0;
    if (r < 0) {
        CloseSocket(tcp);
        tcp.iState = 0;
        return 0;
    }
    tcp.iState = 2;
    tcp.dwLastActive = vclock::TickMs();
    return 1;
}

void discontcp(TcpClientState& tcp, int waitMs) {
    CloseSocket(tcp);
    tcp.iState = 0;
    tcp.iReconnectWait = waitMs;
    tcp.dwDisconnected = vclock::TickMs();
}

int set_socket_options(int sock) {
    timeval none{0, 0};
    if (::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none) != 0) return 0;
    if (::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0) return 0;
    int size = kNtripSocketBufferBytes;
    ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return 1;
}

int connect_nonblock(int sock, const sockaddr_in& addr) {
    int flags = ::fcntl(sock, F_GETFL, 0);
    if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    // Called again on every attempt: once the handshake has finished the kernel answers
    // 0 or EISCONN, while it runs EALREADY, and the connect's own error when it failed.
    if (::connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 1;
    switch (last_socket_error()) {
    case EISCONN:
        return 1;
    case EINPROGRESS:
    case EALREADY:
    case EWOULDBLOCK:
    case EINVAL:
    case EINTR:  // the connect goes on in the background
        return 0;
    default:
        return -1;
    }
}

int send_nonblock(int sock, const char* data, int n) {
    if (n <= 0) return 0;
    int ready = PollNow(sock, POLLOUT);
    if (ready <= 0) return ready;
    ssize_t sent = ::send(sock, data, static_cast<size_t>(n), MSG_NOSIGNAL);
    if (sent != n) return -1;  // an error, or a short send that left the block cut
    return n;
}

int recv_nonblock(int sock, char* buf, int size) {
    if (size <= 0) return 0;
    int ready = PollNow(sock, POLLIN);
    if (ready <= 0) return ready;
    ssize_t got = ::recv(sock, buf, static_cast<size_t>(size), 0);
    if (got <= 0) return -1;  // closed by the caster, or an error
    return static_cast<int>(got);
}

int last_socket_error() {
    return errno;
}
