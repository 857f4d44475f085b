// The local relay: connections that never log in, passed on to a TCP sink on 127.0.0.1,
// through a running data centre (its server, dispatch and relay clients).
#include "service/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/fsutil.h"
#include "service/data_centre.h"
#include "tests/test_support.h"

using namespace std::chrono_literals;
using testsupport::ConnectRaw;
using testsupport::FreePort;
using testsupport::ReadFor;
using testsupport::SendAll;
using testsupport::ThreadCount;
using testsupport::WaitFor;

namespace {

// Lower-case letters only: never a login, never a zero byte.
std::string Letters(std::mt19937& rng, size_t n) {
    std::string s(n, 'a');
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
}

// The local relay service: collects what each relay connection brings.
struct Sink {
    // AnswerS, AnswerSAndClose: answers every block with a line that ends as "SOURCE" would
    // begin (the trace keeps that end of the relay connection), then closes or not.
    enum Mode { Collect, Echo, CloseAfterFirst, AnswerS, AnswerSAndClose };
    explicit Sink(Mode mode = Collect) {
        server.onConnection = [this](const hv::SocketChannelPtr& ch) {
            std::lock_guard<std::mutex> g(m);
            if (ch->isConnected()) ++accepted;
            else ++closed;
        };
        server.onMessage = [this, mode](const hv::SocketChannelPtr& ch, hv::Buffer* buf) {
            {
                std::lock_guard<std::mutex> g(m);
                streams[ch->id()].append(buf->base, buf->len);
            }
            if (mode == Echo) ch->write(buf->base, buf->len);
            if (mode == AnswerS || mode == AnswerSAndClose) ch->write("OK\r\nS");
            if (mode == CloseAfterFirst || mode == AnswerSAndClose) ch->close();
        };
        server.setThreadNum(2);
        EXPECT_GE(server.createsocket(0, "127.0.0.1"), 0);
        server.start();
    }
    size_t Bytes() {
        std::lock_guard<std::mutex> g(m);
        size_t n = 0;
        for (auto& kv : streams) n += kv.second.size();
        return n;
    }
    std::vector<std::string> Streams() {
        std::lock_guard<std::mutex> g(m);
        std::vector<std::string> v;
        for (auto& kv : streams) v.push_back(kv.second);
        return v;
    }
    int Accepted() {
        std::lock_guard<std::mutex> g(m);
        return accepted;
    }
    std::mutex m;
    std::map<uint32_t, std::string> streams;
    int accepted = 0, closed = 0;
    hv::TcpServer server;  // last: its loops end before the fields above go
};

// A data centre running its service with one reference station, relaying to relayPort.
class RelayTest : public ::testing::Test {
protected:
    // servicePort 0: a free port. Only the low 16 bits of the relay port count.
    void StartService(int relayPort, int servicePort = 0, int relayHighBits = 0x10000) {
        dc = std::make_unique<DataCentre>(&ui);
        testsupport::HookUp(dc.get());
        {
            std::lock_guard<std::mutex> g(dc->m_lock);
            dc->m_project.vecRefStations.push_back(
                testsupport::MakeRefStation("REF1", "MP1", "pw1", dir.path() + "/REF1/"));
            dc->m_project.iRefStationCount = 1;
            dc->m_project.iPort = servicePort ? servicePort : FreePort();
            dc->m_project.iRelayPort = relayHighBits | relayPort;
        }
        dc->OnStartService();
        port = dc->m_server.port();
        ASSERT_GT(port, 0);
    }
    void TearDown() override {
        for (int fd : fds) ::close(fd);
        if (dc) {
            if (Running()) dc->OnStartService();  // stops it
            dc.reset();
        }
        testsupport::HookUp(nullptr);
    }
    bool Running() {
        std::lock_guard<std::mutex> g(dc->m_lock);
        return dc->m_project.bServiceRunning != 0;
    }
    int Connect() {
        int fd = ConnectRaw(port);
        EXPECT_GE(fd, 0);
        fds.push_back(fd);
        return fd;
    }
    void Close(int fd) {
        ::close(fd);
        fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end());
    }
    size_t Pairs() {
        std::lock_guard<std::mutex> g(dc->m_lock);
        return dc->m_project.vecRelays.size();
    }
    RelayClient Pair(size_t i) {
        std::lock_guard<std::mutex> g(dc->m_lock);
        return dc->m_project.vecRelays.at(i);
    }

    testsupport::TempDir dir;
    testsupport::FakeUi ui;
    std::unique_ptr<DataCentre> dc;
    int port = 0;
    std::vector<int> fds;
};

TEST_F(RelayTest, ManyConnectionsAtOnceArriveByteExactAndUnmixed) {
    Sink sink;
    StartService(sink.server.port());
    const int kConns = 60, kBlocks = 3;
    std::mt19937 rng(7);
    std::vector<int> conns;
    std::map<std::string, std::string> expect;  // by the tag each stream starts with
    std::vector<std::vector<std::string>> blocks(kConns);
    for (int i = 0; i < kConns; ++i) {
        conns.push_back(Connect());
        char tag[16];
        std::snprintf(tag, sizeof tag, "conn%03d:", i);
        std::string all;
        for (int b = 0; b < kBlocks; ++b) {
            std::string block = (b == 0 ? std::string(tag) : std::string()) + Letters(rng, 1000 + rng() % 3000);
            blocks[i].push_back(block);
            all += block;
        }
        expect[tag] = all;
    }
    size_t total = 0;
    for (auto& kv : expect) total += kv.second.size();
    for (int b = 0; b < kBlocks; ++b) {  // interleaved over the connections
        for (int i = 0; i < kConns; ++i) ASSERT_TRUE(SendAll(conns[i], blocks[i][b]));
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(WaitFor([&] { return sink.Bytes() >= total; }, 20s)) << sink.Bytes() << " of " << total;
    std::this_thread::sleep_for(50ms);
    std::vector<std::string> got = sink.Streams();
    ASSERT_EQ(got.size(), size_t(kConns));
    for (const std::string& s : got) {
        std::string tag = s.substr(0, 8);
        ASSERT_EQ(expect.count(tag), 1u) << tag;
        EXPECT_TRUE(s == expect[tag]) << tag << " differs";
    }
    EXPECT_EQ(Pairs(), size_t(kConns));
    EXPECT_EQ(sink.Accepted(), kConns);

    for (int fd : conns) Close(fd);
    EXPECT_TRUE(WaitFor([&] { return Pairs() == 0; }, 10s));
    // Each relay connection ends with its pair.
    EXPECT_TRUE(WaitFor([&] { return sink.server.connectionNum() == 0; }, 10s));
}

TEST_F(RelayTest, ConnectionClosingRightAfterItsBlockStillHasItRelayed) {
    Sink sink;
    StartService(sink.server.port());
    std::mt19937 rng(11);
    std::map<std::string, std::string> expect;
    for (int i = 0; i < 20; ++i) {
        int fd = Connect();
        char tag[16];
        std::snprintf(tag, sizeof tag, "quick%03d:", i);
        std::string block = tag + Letters(rng, 3000);
        expect[tag] = block;
        ASSERT_TRUE(SendAll(fd, block));
        Close(fd);
    }
    ASSERT_TRUE(WaitFor([&] { return sink.Streams().size() == 20 && sink.Bytes() >= 20 * 3009; }, 10s));
    for (const std::string& s : sink.Streams()) EXPECT_TRUE(s == expect[s.substr(0, 9)]);
    EXPECT_TRUE(WaitFor([&] { return Pairs() == 0; }, 10s));
}

TEST_F(RelayTest, AnswersOfTheLocalServiceGoNowhere) {
    Sink sink(Sink::Echo);
    StartService(sink.server.port());
    int fd = Connect();
    ASSERT_TRUE(SendAll(fd, "first block"));
    ASSERT_TRUE(WaitFor([&] { return sink.Bytes() == 11; }, 5s));
    ASSERT_TRUE(SendAll(fd, "second"));
    ASSERT_TRUE(WaitFor([&] { return sink.Bytes() == 17; }, 5s));
    bool eof;
    EXPECT_EQ(ReadFor(fd, 300ms, &eof), "");  // the echo is not passed back
    EXPECT_FALSE(eof);
    ASSERT_EQ(Pairs(), 1u);  // and made no pair of its own
    RelayClient pair = Pair(0);
    std::lock_guard<std::mutex> g(dc->m_lock);
    EXPECT_TRUE(IsRelayClientChannelLocked(dc->m_project, pair.client->channel->id()));
    EXPECT_FALSE(IsRelayClientChannelLocked(dc->m_project, pair.channel->id()));
}

TEST_F(RelayTest, LocalServiceClosingDropsLaterBlocksAndThePairEndsWithTheConnection) {
    Sink sink(Sink::CloseAfterFirst);
    StartService(sink.server.port());
    int fd = Connect();
    ASSERT_TRUE(SendAll(fd, "one"));
    ASSERT_TRUE(WaitFor([&] { return sink.Bytes() == 3; }, 5s));
    ASSERT_EQ(Pairs(), 1u);
    RelayClient pair = Pair(0);
    ASSERT_TRUE(WaitFor([&] { return pair.client->channel->status() == hv::SocketChannel::CLOSED; }, 5s));
    ASSERT_TRUE(SendAll(fd, "two"));
    ASSERT_TRUE(SendAll(fd, "three"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sink.Bytes(), 3u);
    EXPECT_EQ(sink.Accepted(), 1);  // no new relay connection
    EXPECT_EQ(Pairs(), 1u);
    bool eof;
    ReadFor(fd, 100ms, &eof);
    EXPECT_FALSE(eof);  // the incoming connection stays open
    Close(fd);
    EXPECT_TRUE(WaitFor([&] { return Pairs() == 0; }, 5s));
}

TEST_F(RelayTest, NothingListeningLeavesNoThreadWaitingAndIncomingOpen) {
    StartService(FreePort());
    // The baseline once a pair stands on each of the server's loops: they are taken in
    // turn, so every loop thread runs by then (the thread that starts them may still be
    // creating the last while the first already relays).
    std::vector<int> conns;
    for (int i = 0; i < 4; ++i) {
        conns.push_back(Connect());
        ASSERT_TRUE(SendAll(conns.back(), "lost bytes"));
    }
    ASSERT_TRUE(WaitFor([&] { return Pairs() == 4; }, 5s));
    const int before = ThreadCount();
    for (int i = 4; i < 20; ++i) {
        conns.push_back(Connect());
        ASSERT_TRUE(SendAll(conns.back(), "lost bytes"));
    }
    ASSERT_TRUE(WaitFor([&] { return Pairs() == 20; }, 5s));
    ASSERT_TRUE(WaitFor(
        [&] {
            for (size_t i = 0; i < 20; ++i)
                if (Pair(i).client->channel->status() != hv::SocketChannel::CLOSED) return false;
            return true;
        },
        10s));
    EXPECT_LE(ThreadCount(), before);
    for (int fd : conns) {
        bool eof;
        ReadFor(fd, 20ms, &eof);
        EXPECT_FALSE(eof);
    }
    for (int fd : conns) Close(fd);
    EXPECT_TRUE(WaitFor([&] { return Pairs() == 0; }, 5s));
    EXPECT_LE(ThreadCount(), before);
}

TEST_F(RelayTest, RelayedConnectionThatLogsInBecomesStationData) {
    Sink sink;
    StartService(sink.server.port());
    int fd = Connect();
    ASSERT_TRUE(SendAll(fd, "before login"));
    ASSERT_TRUE(WaitFor([&] { return sink.Bytes() == 12; }, 5s));
    // Without a Source-Agent line it is relayed too.
    ASSERT_TRUE(SendAll(fd, "SOURCE pw1 MP1\r\n\r\n"));
    ASSERT_TRUE(WaitFor([&] { return sink.Bytes() == 30; }, 5s));
    ASSERT_TRUE(SendAll(fd, "SOURCE pw1 MP1\r\nSource-Agent: NTRIP test\r\n\r\n"));
    bool eof;
    EXPECT_EQ(ReadFor(fd, 5s, &eof, 12), "ICY 200 OK\r\n");
    ASSERT_TRUE(SendAll(fd, "station data"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sink.Bytes(), 30u);  // nothing more relayed
    EXPECT_EQ(Pairs(), 1u);
    Close(fd);
    EXPECT_TRUE(WaitFor([&] { return Pairs() == 0; }, 5s));
}

// Connections that wait (accepted only, logged in, relayed) leave the process asleep.
TEST_F(RelayTest, IdleConnectionsOfEveryKindCostNoCpu) {
    Sink sink;
    StartService(sink.server.port());
    for (int i = 0; i < 4; ++i) Connect();  // accepted, nothing sent
    int station = Connect();
    ASSERT_TRUE(SendAll(station, "SOURCE pw1 MP1\r\nSource-Agent: NTRIP test\r\n\r\n"));
    EXPECT_EQ(ReadFor(station, 5s, nullptr, 12), "ICY 200 OK\r\n");
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(SendAll(Connect(), "relayed"));
    ASSERT_TRUE(WaitFor([&] { return sink.Bytes() == 4 * 7u && sink.Accepted() == 4; }, 5s));
    ASSERT_TRUE(WaitFor([&] { return dc->m_server.connectionNum() == 9; }, 5s));

    const double before = testsupport::CpuSeconds();
    std::this_thread::sleep_for(1500ms);
    const double used = testsupport::CpuSeconds() - before;
    EXPECT_LT(used, 0.3) << "CPU seconds in 1.5 s with 9 idle connections and 4 relay pairs";
}

// A local service that reads slowly: small pieces, a pause after each round over its
// connections. Each connection's bytes are kept apart.
class SlowService {
public:
    SlowService() {
        lfd_ = testsupport::ListenLoopback(128, 0, &port_);
        EXPECT_GE(lfd_, 0);
        thread_ = std::thread([this] { Run(); });
    }
    ~SlowService() {
        stop_ = true;
        thread_.join();
        for (auto& c : conns_) ::close(c.fd);
        ::close(lfd_);
    }
    int port() const { return port_; }
    size_t Bytes() {
        std::lock_guard<std::mutex> g(m_);
        return bytes_;
    }
    std::vector<std::string> Streams() {
        std::lock_guard<std::mutex> g(m_);
        std::vector<std::string> v;
        for (auto& c : conns_) v.push_back(c.got);
        return v;
    }

private:
    struct Conn {
        int fd;
        std::string got;
    };
    void Run() {
        char piece[2048];
        while (!stop_) {
            std::vector<pollfd> ps{{lfd_, POLLIN, 0}};
            {
                std::lock_guard<std::mutex> g(m_);
                for (auto& c : conns_) ps.push_back({c.fd, POLLIN, 0});
            }
            if (::poll(ps.data(), ps.size(), 20) <= 0) continue;
            if (ps[0].revents & POLLIN) {
                int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
                std::lock_guard<std::mutex> g(m_);
                if (fd >= 0) conns_.push_back({fd, {}});
            }
            for (size_t i = 1; i < ps.size(); ++i) {
                if (!(ps[i].revents & (POLLIN | POLLHUP))) continue;
                ssize_t n = ::recv(ps[i].fd, piece, sizeof piece, 0);
                if (n <= 0) continue;
                std::lock_guard<std::mutex> g(m_);
                conns_[i - 1].got.append(piece, static_cast<size_t>(n));
                bytes_ += static_cast<size_t>(n);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    }
    int lfd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<Conn> conns_;  // accepted order; only the service thread adds
    size_t bytes_ = 0;
    std::thread thread_;
};

// 16-byte records of one connection: its number, a sequence number and filler; no login.
std::string Records(uint32_t conn, uint32_t count) {
    std::string s(size_t(count) * 16, '\0');
    for (uint32_t q = 0; q < count; ++q) {
        char* r = &s[size_t(q) * 16];
        std::memcpy(r, &conn, 4);
        std::memcpy(r + 4, &q, 4);
        for (int i = 8; i < 16; ++i) r[i] = static_cast<char>('a' + (conn + q + i) % 26);
    }
    return s;
}

// Many connections at full speed into a local service that reads slowly: every byte
// arrives, in order and unmixed, while what waits unsent stays within the relay's bounds.
TEST_F(RelayTest, UnderPressureNothingIsCutAndMemoryStaysBounded) {
    SlowService service;
    StartService(service.port());
    const uint32_t kConns = 50, kRecords = 3 << 16;  // 3 MiB each
    std::vector<std::string> sent;
    for (uint32_t c = 0; c < kConns; ++c) sent.push_back(Records(c, kRecords));
    const size_t total = size_t(kConns) * kRecords * 16;
    std::vector<int> conns;
    for (uint32_t c = 0; c < kConns; ++c) conns.push_back(Connect());
    std::vector<std::thread> senders;
    for (uint32_t c = 0; c < kConns; ++c)
        senders.emplace_back([&, c] { SendAll(conns[c], sent[c]); });
    size_t peak = 0;
    const bool all = WaitFor([&] {
        peak = std::max(peak, hv::TcpClient::unsentTotal());
        return service.Bytes() >= total;
    }, 240s);
    for (auto& t : senders) t.join();
    ASSERT_TRUE(all) << service.Bytes() << " of " << total;
    // At most one read block (64 KiB) past its hold per pair.
    EXPECT_LE(peak, kConns * (kRelayPairHold + (64 << 10))) << "peak unsent";
    std::vector<std::string> got = service.Streams();
    ASSERT_EQ(got.size(), size_t(kConns));
    for (const std::string& s : got) {
        ASSERT_GE(s.size(), 4u);
        uint32_t c;
        std::memcpy(&c, s.data(), 4);
        ASSERT_LT(c, kConns);
        EXPECT_TRUE(s == sent[c]) << "connection " << c << ": " << s.size() << " bytes";
    }
}

// A local service that takes each relay connection's first byte: "H" means it then never
// reads that connection again (it holds it), "T" that it reads at most 4 KiB of it every
// 100 ms (it trickles). It notes the relay connections the data centre closes.
class HoldingService {
public:
    HoldingService() {
        // A small receive buffer, so that a held connection fills after a few bytes.
        lfd_ = testsupport::ListenLoopback(128, 4096, &port_);
        EXPECT_GE(lfd_, 0);
        thread_ = std::thread([this] { Run(); });
    }
    ~HoldingService() {
        stop_ = true;
        thread_.join();
        for (auto& c : conns_) ::close(c.fd);
        ::close(lfd_);
    }
    int port() const { return port_; }
    std::string Trickled() {
        std::lock_guard<std::mutex> g(m_);
        return trickled_;
    }
    int HeldClosed() { return heldClosed_.load(); }

private:
    struct Conn {
        int fd;
        char mode = 0;  // 'H', 'T', or 0 before the first byte
        bool closed = false;
        std::chrono::steady_clock::time_point next{};  // a trickling one reads again
    };
    void Run() {
        char piece[4096];
        while (!stop_) {
            const auto now = std::chrono::steady_clock::now();
            std::vector<pollfd> ps{{lfd_, POLLIN, 0}};
            for (auto& c : conns_) {
                short ev = c.mode == 'H' ? POLLRDHUP : now >= c.next ? POLLIN : 0;
                ps.push_back({c.fd, static_cast<short>(c.closed ? 0 : ev), 0});
            }
            ::poll(ps.data(), ps.size(), 10);
            if (ps[0].revents & POLLIN) {
                int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0) conns_.push_back({fd});
            }
            for (size_t i = 1; i < ps.size(); ++i) {
                Conn& c = conns_[i - 1];
                if (c.closed || !ps[i].revents) continue;
                if (c.mode == 'H') {  // never read: the data centre closed it
                    c.closed = true;
                    ++heldClosed_;
                    continue;
                }
                ssize_t n = ::recv(c.fd, piece, c.mode ? sizeof piece : 1, 0);
                if (n == 0) c.closed = true;
                if (n <= 0) continue;
                c.next = now + std::chrono::milliseconds(100);
                if (!c.mode) {
                    c.mode = piece[0];
                    continue;
                }
                std::lock_guard<std::mutex> g(m_);
                trickled_.append(piece, static_cast<size_t>(n));
            }
        }
    }
    int lfd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<Conn> conns_;  // the service thread only
    std::mutex m_;
    std::string trickled_;
    std::atomic<int> heldClosed_{0};
    std::thread thread_;
};

// Relay pairs whose local service takes nothing end after the stall time: both connections
// close (also those whose senders left while their reads were paused), their descriptors
// and held bytes go. A pair whose service reads, however slowly, stays and loses nothing.
TEST_F(RelayTest, PairsWhoseServiceTakesNothingEndAfterTheStallTimeAndSlowOnesStay) {
    struct StallTime {
        StallTime() { SetRelayStallMs(1000); }
        ~StallTime() { SetRelayStallMs(kRelayStallMs); }
    } stallTime;
    HoldingService service;
    StartService(service.port());
    const int kHeld = 4;
    const std::string flood = "H" + std::string(4 << 20, 'h');
    std::vector<int> held;
    for (int i = 0; i < kHeld; ++i) held.push_back(Connect());
    std::vector<std::thread> senders;
    for (int fd : held)
        senders.emplace_back([fd, &flood] {
            timeval wait{1, 0};  // a sender gives up once the relay holds it back
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
            SendAll(fd, flood);
        });
    std::mt19937 rng(7);
    const std::string slow = Letters(rng, 128 << 10);
    const int trickle = Connect();
    ASSERT_TRUE(SendAll(trickle, "T" + slow));
    for (auto& t : senders) t.join();
    for (int fd : held) Close(fd);  // gone while their reads are paused

    EXPECT_TRUE(WaitFor([&] { return dc->m_server.connectionNum() == 1 && Pairs() == 1; }, 20s))
        << dc->m_server.connectionNum() << " incoming connections and " << Pairs() << " pairs left";
    EXPECT_TRUE(WaitFor([&] { return service.HeldClosed() == kHeld; }, 10s))
        << service.HeldClosed() << " of " << kHeld << " held relay connections closed";
    EXPECT_TRUE(WaitFor([&] { return service.Trickled() == slow; }, 60s))
        << service.Trickled().size() << " of " << slow.size() << " bytes of the slow pair";
    EXPECT_EQ(hv::TcpClient::unsentTotal(), 0u);
    // The next status tick says so, once, with the count.
    dc->ReportStationStatus();
    dc->ReportStationStatus();
    int said = 0;
    for (const std::string& m : ui.Messages())
        if (m.rfind("本地转发服务不接收数据", 0) == 0) {
            ++said;
            EXPECT_EQ(m, "本地转发服务不接收数据，已关闭转发连接 " + std::to_string(kHeld) + " 个");
        }
    EXPECT_EQ(said, 1);
    Close(trickle);
    EXPECT_TRUE(WaitFor([&] { return dc->m_server.connectionNum() == 0 && Pairs() == 0; }, 10s));
}

// Connections closing while the local service still echoes their bytes: an echo read while
// a pair ends must not start a pair of its own, so nothing is left behind.
TEST_F(RelayTest, ConnectionsClosingMidTrafficLeaveNoPairAndNoConnectionToTheService) {
    Sink sink(Sink::Echo);
    StartService(sink.server.port());
    std::mt19937 rng(5);
    const std::string chunk = Letters(rng, 8192);
    for (int batch = 0; batch < 10; ++batch) {
        std::vector<int> conns;
        for (int i = 0; i < 50; ++i) conns.push_back(Connect());
        for (int round = 0; round < 4; ++round)
            for (int fd : conns) SendAll(fd, chunk);
        for (int fd : conns) Close(fd);
    }
    // Every incoming connection seen closed first: until then one may still make its pair.
    ASSERT_TRUE(WaitFor([&] { return dc->m_server.connectionNum() == 0; }, 60s))
        << dc->m_server.connectionNum() << " incoming connections left";
    EXPECT_TRUE(WaitFor([&] { return Pairs() == 0; }, 30s)) << Pairs() << " pairs left";
    EXPECT_TRUE(WaitFor([&] { return sink.server.connectionNum() == 0; }, 30s))
        << sink.server.connectionNum() << " connections to the service left";
}

// Connections of every kind that the service keeps a record of (silent ones, ones holding
// the first piece of a login, relayed ones whose local service answered with text the trace
// keeps the end of) all close, relayed ones once before and once after their relay
// connection: nothing is left of any of them.
TEST_F(RelayTest, NothingKeptOfAConnectionOutlivesItWhicheverSideClosesFirst) {
    Sink answers(Sink::AnswerS), answersAndCloses(Sink::AnswerSAndClose);
    StartService(answers.server.port());
    for (Sink* sink : {&answers, &answersAndCloses}) {
        const bool relayFirst = sink == &answersAndCloses;
        SCOPED_TRACE(relayFirst ? "relay connection closing first" : "incoming connection closing first");
        {
            std::lock_guard<std::mutex> g(dc->m_lock);
            dc->m_project.iRelayPort = sink->server.port();
        }
        const size_t kRelayed = 40, kHolding = 4, kSilent = 4;
        std::vector<int> relayed, others;
        size_t sent = 0;
        for (size_t i = 0; i < kRelayed; ++i) {
            const std::string block = "block " + std::to_string(i);
            relayed.push_back(Connect());
            ASSERT_TRUE(SendAll(relayed.back(), block));
            sent += block.size();
        }
        for (size_t i = 0; i < kHolding; ++i) {
            others.push_back(Connect());
            ASSERT_TRUE(SendAll(others.back(), "SOU"));
        }
        for (size_t i = 0; i < kSilent; ++i) others.push_back(Connect());
        // Every relay connection read its answer; the holders' pieces are held.
        ASSERT_TRUE(WaitFor(
            [&] {
                const DataCentre::ConnectionRecords r = dc->CountConnectionRecords();
                return r.unbound == kRelayed + kHolding + kSilent && r.heldLogins == kHolding &&
                       r.relayPairs == kRelayed && sink->Bytes() == sent;
            },
            10s));
        if (!relayFirst) {
            // The trace keeps the end of every answer, and of every held piece.
            ASSERT_TRUE(WaitFor([&] { return dc->CountConnectionRecords().traceCarries == kRelayed + kHolding; }, 10s))
                << dc->CountConnectionRecords().traceCarries;
        } else {
            ASSERT_TRUE(WaitFor(
                [&] {
                    for (size_t i = 0; i < kRelayed; ++i)
                        if (Pair(i).client->channel->status() != hv::SocketChannel::CLOSED) return false;
                    return true;
                },
                10s));
        }
        for (int fd : relayed) Close(fd);
        for (int fd : others) Close(fd);
        ASSERT_TRUE(WaitFor([&] { return dc->m_server.connectionNum() == 0 && Pairs() == 0; }, 10s));
        ASSERT_TRUE(WaitFor([&] { return sink->server.connectionNum() == 0; }, 10s));
        DataCentre::ConnectionRecords left;
        EXPECT_TRUE(WaitFor(
            [&] {
                left = dc->CountConnectionRecords();
                return left.unbound + left.heldLogins + left.traceCarries + left.relayPairs == 0;
            },
            10s))
            << "left: " << left.unbound << " not logged in, " << left.heldLogins << " holding login pieces, "
            << left.traceCarries << " trace carries, " << left.relayPairs << " relay pairs";
    }
}

// A relay port equal to the service's own port would feed it its own relay connections.
TEST_F(RelayTest, RelayPortEqualToTheServicePortRelaysNothing) {
    const int own = FreePort();
    StartService(own, own, 0x20000);
    ASSERT_EQ(port, own);
    int fd = Connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "x"));
    ASSERT_TRUE(WaitFor([&] { return Pairs() == 1; }, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(dc->m_server.connectionNum(), 1u);
    EXPECT_EQ(Pair(0).client, nullptr);
}

// Without a data centre: the relay functions on a project and a lock of the test's own.
TEST(RelayFunctions, OnePairPerConnectionAndNoRelayConnectionToTheServicesOwnPort) {
    Sink incomingSide;  // gives us real channels to relay from
    hv::TcpClient peer;
    std::atomic<bool> up{false};
    peer.onConnection = [&](const hv::SocketChannelPtr& ch) { up = ch->isConnected(); };
    ASSERT_EQ(peer.createsocket(incomingSide.server.port()), 0);
    peer.start();
    ASSERT_TRUE(WaitFor([&] { return up.load(); }, 5s));
    ChannelPtr incoming = peer.channel;  // any open channel serves as the incoming one

    Sink local;
    ProjectInfo p;
    p.iRelayPort = local.server.port();
    for (int i = 0; i < 3; ++i) RelayBlockLocked(p, incoming, "abc", 3, /*ownPort=*/1);
    ASSERT_EQ(p.vecRelays.size(), 1u);
    EXPECT_EQ(p.vecRelays[0].channel, incoming);
    const ChannelPtr relay = p.vecRelays[0].client->channel;
    EXPECT_TRUE(IsRelayClientChannelLocked(p, relay->id()));
    EXPECT_FALSE(IsRelayClientChannelLocked(p, incoming->id()));
    EXPECT_TRUE(WaitFor([&] { return local.Bytes() == 9; }, 5s));
    p.vecRelays[0].client->stop(true);
    p.vecRelays.clear();

    // The service's own port: a pair without a relay connection, its bytes dropped.
    p.iRelayPort = 0x10000 | 4321;
    RelayBlockLocked(p, incoming, "abc", 3, /*ownPort=*/4321);
    ASSERT_EQ(p.vecRelays.size(), 1u);
    EXPECT_EQ(p.vecRelays[0].client, nullptr);
}

}  // namespace
