// The local relay: connections that never log in, passed on to a TCP sink on 127.0.0.1,
// through a running data centre (its server, dispatch and relay clients).
#include "service/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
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
    enum Mode { Collect, Echo, CloseAfterFirst };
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
            if (mode == CloseAfterFirst) ch->close();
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
    void StartService(int relayPort) {
        dc = std::make_unique<DataCentre>(&ui);
        g_pMainDlg = dc.get();
        g_pfnRecvHook = DispatchRecv;
        g_pfnCloseHook = DispatchClose;
        {
            std::lock_guard<std::mutex> g(dc->m_lock);
            dc->m_project.vecRefStations.push_back(
                testsupport::MakeRefStation("REF1", "MP1", "pw1", dir.path() + "/REF1/"));
            dc->m_project.iRefStationCount = 1;
            dc->m_project.iPort = 0;
            dc->m_project.iRelayPort = 0x10000 | relayPort;  // only the low 16 bits count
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
        g_pMainDlg = nullptr;
        g_pfnRecvHook = nullptr;
        g_pfnCloseHook = nullptr;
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
    // The first pair brings the server loops and the client pool up: the baseline.
    std::vector<int> conns{Connect()};
    ASSERT_TRUE(SendAll(conns.back(), "lost bytes"));
    ASSERT_TRUE(WaitFor([&] { return Pairs() == 1; }, 5s));
    const int before = ThreadCount();
    for (int i = 1; i < 20; ++i) {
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

// Without a data centre: the relay functions on a project and a lock of the test's own.
TEST(RelayFunctions, OnePairPerConnectionAndBoundedHoldWhileTheLocalServiceTakesNothing) {
    // A local service that accepts nothing and reads nothing.
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);

    Sink incomingSide;  // gives us real server channels to relay from
    hv::TcpClient peer;
    std::atomic<bool> up{false};
    peer.onConnection = [&](const hv::SocketChannelPtr& ch) { up = ch->isConnected(); };
    ASSERT_EQ(peer.createsocket(incomingSide.server.port()), 0);
    peer.start();
    ASSERT_TRUE(WaitFor([&] { return up.load(); }, 5s));
    ChannelPtr incoming = peer.channel;  // any open channel serves as the incoming one

    std::mutex lock;
    ProjectInfo p;
    p.iRelayPort = ntohs(a.sin_port);
    const std::string block(64 << 10, 'z');
    for (int i = 0; i < 4; ++i) {
        std::lock_guard<std::mutex> g(lock);
        RelayBlockLocked(p, incoming, block.data(), static_cast<int>(block.size()));
    }
    std::lock_guard<std::mutex> g(lock);
    ASSERT_EQ(p.vecRelays.size(), 1u);
    EXPECT_EQ(p.vecRelays[0].channel, incoming);
    const ChannelPtr relay = p.vecRelays[0].client->channel;
    EXPECT_TRUE(IsRelayClientChannelLocked(p, relay->id()));
    EXPECT_FALSE(IsRelayClientChannelLocked(p, incoming->id()));
    // Keep relaying: once the socket buffers are full, what waits unsent stays bounded and
    // more is refused rather than kept.
    int blocks = 4;
    bool refused = WaitFor(
        [&] {
            for (int i = 0; i < 16; ++i, ++blocks)
                RelayBlockLocked(p, incoming, block.data(), static_cast<int>(block.size()));
            return relay->write(block.data(), block.size()) < 0;
        },
        10s);
    EXPECT_TRUE(refused) << blocks << " blocks relayed";
    p.vecRelays[0].client->stop(false);
    p.vecRelays.clear();
    ::close(lfd);
}

}  // namespace
