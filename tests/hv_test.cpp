// The hv network layer against real sockets on 127.0.0.1.
#include "platform/hv/hv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/fdlimit.h"
#include "tests/test_support.h"

using namespace std::chrono_literals;
using testsupport::ConnectRaw;
using testsupport::FreePort;
using testsupport::OpenDescriptorCount;
using testsupport::ReadFor;
using testsupport::ThreadCount;
using testsupport::WaitFor;

namespace {

// Collects what one side receives, and the channels it saw open and close.
struct Sink {
    std::mutex m;
    std::string bytes;
    std::map<uint32_t, std::string> byChannel;
    std::vector<hv::SocketChannelPtr> opened;
    std::map<uint32_t, int> closes;
    std::set<std::thread::id> threads;
    std::map<uint32_t, std::thread::id> threadOf;
    bool threadChanged = false;

    void Seen(const hv::SocketChannelPtr& ch) {
        threads.insert(std::this_thread::get_id());
        auto it = threadOf.find(ch->id());
        if (it == threadOf.end()) threadOf[ch->id()] = std::this_thread::get_id();
        else if (it->second != std::this_thread::get_id()) threadChanged = true;
    }
    hv::ConnectionCallback OnConnection() {
        return [this](const hv::SocketChannelPtr& ch) {
            std::lock_guard<std::mutex> g(m);
            Seen(ch);
            if (ch->isConnected()) opened.push_back(ch);
            else ++closes[ch->id()];
        };
    }
    hv::MessageCallback OnMessage() {
        return [this](const hv::SocketChannelPtr& ch, hv::Buffer* buf) {
            std::lock_guard<std::mutex> g(m);
            Seen(ch);
            bytes.append(buf->base, buf->len);
            byChannel[ch->id()].append(buf->base, buf->len);
        };
    }
    size_t Size() {
        std::lock_guard<std::mutex> g(m);
        return bytes.size();
    }
    size_t Opened() {
        std::lock_guard<std::mutex> g(m);
        return opened.size();
    }
    int Closes(uint32_t id) {
        std::lock_guard<std::mutex> g(m);
        auto it = closes.find(id);
        return it == closes.end() ? 0 : it->second;
    }
    size_t ClosedCount() {
        std::lock_guard<std::mutex> g(m);
        return closes.size();
    }
};

// A started server on an ephemeral port of 127.0.0.1.
struct Server {
    hv::TcpServer s;
    int port = 0;
    explicit Server(Sink& sink, int threads = 4, bool echo = false) {
        s.onConnection = sink.OnConnection();
        auto collect = sink.OnMessage();
        s.onMessage = [collect, echo](const hv::SocketChannelPtr& ch, hv::Buffer* buf) {
            collect(ch, buf);
            if (echo) ch->write(buf->base, buf->len);
        };
        s.setThreadNum(threads);
        EXPECT_GE(s.createsocket(0, "127.0.0.1"), 0);
        port = s.port();
        s.start();
    }
};

// 16-byte records: writer number, sequence number, filler.
std::string Record(uint32_t writer, uint32_t seq) {
    std::string r(16, '\0');
    std::memcpy(&r[0], &writer, 4);
    std::memcpy(&r[4], &seq, 4);
    for (int i = 8; i < 16; ++i) r[i] = static_cast<char>('a' + (writer + seq + i) % 26);
    return r;
}

// Every record whole, each writer's records in order and complete.
void ExpectRecordsInOrder(const std::string& bytes, uint32_t writers, uint32_t perWriter) {
    ASSERT_EQ(bytes.size(), size_t(writers) * perWriter * 16);
    std::vector<uint32_t> next(writers, 0);
    for (size_t off = 0; off < bytes.size(); off += 16) {
        uint32_t w, q;
        std::memcpy(&w, &bytes[off], 4);
        std::memcpy(&q, &bytes[off + 4], 4);
        ASSERT_LT(w, writers);
        ASSERT_EQ(q, next[w]) << "writer " << w;
        ASSERT_EQ(bytes.substr(off, 16), Record(w, q));
        ++next[w];
    }
}

TEST(Hv, EchoKeepsBytesAndOrderOfWritesFromManyThreads) {
    Sink serverSink, clientSink;
    Server server(serverSink, 4, /*echo=*/true);
    hv::TcpClient client;
    client.onConnection = clientSink.OnConnection();
    client.onMessage = clientSink.OnMessage();
    ASSERT_EQ(client.createsocket(server.port, "127.0.0.1"), 0);
    client.start();
    ASSERT_TRUE(WaitFor([&] { return clientSink.Opened() == 1; }, 5s));

    const uint32_t kWriters = 4, kPer = 3000;
    std::vector<std::thread> ts;
    for (uint32_t w = 0; w < kWriters; ++w)
        ts.emplace_back([&, w] {
            for (uint32_t q = 0; q < kPer; ++q) {
                std::string r = Record(w, q);
                ASSERT_EQ(client.channel->write(r), 16);
            }
        });
    for (auto& t : ts) t.join();
    const size_t total = size_t(kWriters) * kPer * 16;
    ASSERT_TRUE(WaitFor([&] { return clientSink.Size() >= total; }, 10s));
    {
        std::lock_guard<std::mutex> g(serverSink.m);
        ExpectRecordsInOrder(serverSink.bytes, kWriters, kPer);
    }
    std::lock_guard<std::mutex> g(clientSink.m);
    ExpectRecordsInOrder(clientSink.bytes, kWriters, kPer);
    // Channel addresses are ip:port of each end.
    EXPECT_EQ(client.channel->peeraddr(), "127.0.0.1:" + std::to_string(server.port));
    EXPECT_EQ(serverSink.opened.at(0)->localaddr(), "127.0.0.1:" + std::to_string(server.port));
    EXPECT_EQ(serverSink.opened.at(0)->peeraddr(), client.channel->localaddr());
    EXPECT_GE(client.channel->fd(), 0);
}

TEST(Hv, CloseAfterQueuedWritesDeliversThemAndReportsCloseOnce) {
    Sink sink;
    const std::string big(3 << 20, 'x');  // more than the socket buffers take at once
    hv::TcpServer s;
    std::atomic<int> secondWrite{99};
    s.setMaxPending(0);  // no bound: all of it is queued at once
    s.onConnection = [&](const hv::SocketChannelPtr& ch) {
        sink.OnConnection()(ch);
        if (!ch->isConnected()) return;
        ch->write(big);
        ch->write("end");
        ch->close();
        ch->close();  // harmless
        secondWrite = ch->write("late");
    };
    s.setThreadNum(2);
    ASSERT_GE(s.createsocket(0, "127.0.0.1"), 0);
    s.start();
    int fd = ConnectRaw(s.port());
    ASSERT_GE(fd, 0);
    bool eof = false;
    std::string got = ReadFor(fd, 10s, &eof, big.size() + 100);
    ::close(fd);
    EXPECT_TRUE(eof);
    EXPECT_EQ(got.size(), big.size() + 3);
    EXPECT_TRUE(got == big + "end");
    EXPECT_EQ(secondWrite.load(), 0);
    ASSERT_TRUE(WaitFor([&] { return sink.ClosedCount() == 1; }, 5s));
    std::this_thread::sleep_for(50ms);
    std::lock_guard<std::mutex> g(sink.m);
    EXPECT_EQ(sink.closes.begin()->second, 1);
    EXPECT_EQ(sink.opened.at(0)->status(), hv::SocketChannel::CLOSED);
    EXPECT_EQ(sink.opened.at(0)->write("x"), 0);
}

TEST(Hv, IdsAreUniqueAndConnectionsCountedAndEachStaysOnOneLoop) {
    Sink serverSink, clientSink;
    Server server(serverSink, 3);
    const int kClients = 12;
    std::vector<std::unique_ptr<hv::TcpClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        auto c = std::make_unique<hv::TcpClient>();
        c->onConnection = clientSink.OnConnection();
        c->onMessage = clientSink.OnMessage();
        ASSERT_EQ(c->createsocket(server.port), 0);
        c->start();
        clients.push_back(std::move(c));
    }
    ASSERT_TRUE(WaitFor([&] { return server.s.connectionNum() == kClients; }, 5s));
    for (int round = 0; round < 3; ++round)
        for (auto& c : clients) c->channel->write("ping");
    ASSERT_TRUE(WaitFor([&] { return serverSink.Size() == kClients * 12u; }, 5s));
    {
        std::lock_guard<std::mutex> g(serverSink.m);
        std::set<uint32_t> ids;
        for (auto& ch : serverSink.opened) ids.insert(ch->id());
        for (auto& c : clients) ids.insert(c->channel->id());
        EXPECT_EQ(ids.size(), 2u * kClients);
        EXPECT_EQ(serverSink.threads.size(), 3u);  // spread over the loops
        EXPECT_FALSE(serverSink.threadChanged);
    }
    for (int i = 0; i < kClients / 2; ++i) clients[i]->stop(true);
    EXPECT_TRUE(WaitFor([&] { return server.s.connectionNum() == kClients / 2; }, 5s));
    clients.clear();
    EXPECT_TRUE(WaitFor([&] { return server.s.connectionNum() == 0; }, 5s));
    EXPECT_TRUE(WaitFor([&] { return serverSink.ClosedCount() == kClients; }, 5s));
}

TEST(Hv, StopThenStartAgainOnTheSamePort) {
    Sink sink;
    hv::TcpServer s;
    s.onConnection = sink.OnConnection();
    s.onMessage = sink.OnMessage();
    s.setThreadNum(4);
    ASSERT_GE(s.createsocket(0, "0.0.0.0"), 0);
    const int port = s.port();
    s.start();
    int fd1 = ConnectRaw(port);
    ASSERT_GE(fd1, 0);
    ASSERT_TRUE(WaitFor([&] { return s.connectionNum() == 1; }, 5s));

    s.shutdownListen();
    s.stop(false);
    s.closesocket();
    bool eof = false;
    ReadFor(fd1, 5s, &eof, 1);
    EXPECT_TRUE(eof);  // the stop closed the open channel
    ::close(fd1);
    EXPECT_TRUE(WaitFor([&] { return sink.ClosedCount() == 1 && s.connectionNum() == 0; }, 5s));
    EXPECT_LT(ConnectRaw(port), 0);

    ASSERT_GE(s.createsocket(port, "0.0.0.0"), 0);
    EXPECT_EQ(s.port(), port);
    s.start();
    int fd2 = ConnectRaw(port);
    ASSERT_GE(fd2, 0);
    ASSERT_EQ(::write(fd2, "again", 5), 5);
    EXPECT_TRUE(WaitFor([&] { return sink.Size() == 5; }, 5s));
    EXPECT_EQ(s.connectionNum(), 1u);
    ::close(fd2);
    s.stop(true);
    s.closesocket();
}

// Where a loop thread waits, inside a callback, until the test lets it go on (bounded, so
// that a fault cannot hang the run).
class Gate {
public:
    void Wait() {
        std::unique_lock<std::mutex> l(m_);
        reached_ = true;
        cv_.notify_all();
        cv_.wait_for(l, 30s, [&] { return open_; });
    }
    bool Reached(std::chrono::seconds within) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, within, [&] { return reached_; });
    }
    void Open() {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool reached_ = false, open_ = false;
};

// For a listening socket the kernel reports the length of its accept queue here.
int AcceptQueueLength(int listenFd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(listenFd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
    return static_cast<int>(info.tcpi_unacked);
}

// One loop accepts for all: a connection it accepted for another loop just as the server
// stopped, when that loop had already ended, is closed, and nothing of the ended loop stays
// behind (its descriptors, the connection's count).
TEST(Hv, AConnectionAcceptedForALoopThatHasEndedIsClosedAndTheLoopFreed) {
    const int fdsBefore = OpenDescriptorCount();
    const int heldBefore = fdlimit::Held();
    Gate inThirdSetUp, inFirstClose;
    std::mutex m;
    std::vector<hv::SocketChannelPtr> opened;
    auto server = std::make_unique<hv::TcpServer>();
    server->onConnection = [&](const hv::SocketChannelPtr& ch) {
        size_t n;
        bool first;
        {
            std::lock_guard<std::mutex> g(m);
            if (ch->isConnected()) opened.push_back(ch);
            n = opened.size();
            first = opened.at(0) == ch;
        }
        if (ch->isConnected() && n == 3) inThirdSetUp.Wait();
        if (!ch->isConnected() && first) inFirstClose.Wait();
    };
    server->setThreadNum(2);
    const int listenFd = server->createsocket(0, "127.0.0.1");
    ASSERT_GE(listenFd, 0);
    server->start();
    const int port = server->port();
    // Accepted in turn for the first loop, the second, the first.
    std::vector<int> fds;
    for (size_t i = 1; i <= 2; ++i) {
        fds.push_back(ConnectRaw(port));
        ASSERT_TRUE(WaitFor([&] { std::lock_guard<std::mutex> g(m); return opened.size() == i; }, 10s));
    }
    fds.push_back(ConnectRaw(port));
    ASSERT_TRUE(inThirdSetUp.Reached(10s));
    // The first loop sets the third connection up; the accept it makes next, for the second
    // loop, finds the fourth connection waiting and takes it at once. The close of the first
    // connection, asked for now, comes before that accept's turn on the first loop.
    const int fourth = ConnectRaw(port);
    ASSERT_GE(fourth, 0);
    ASSERT_TRUE(WaitFor([&] { return AcceptQueueLength(listenFd) == 1; }, 10s));
    {
        std::lock_guard<std::mutex> g(m);
        opened.at(0)->close();
    }
    inThirdSetUp.Open();
    ASSERT_TRUE(inFirstClose.Reached(10s));
    // The first loop waits in that close; the second loop ends meanwhile, its thread gone.
    const int threads = ThreadCount();
    server->stop(false);
    ASSERT_TRUE(WaitFor([&] { return ThreadCount() == threads - 1; }, 30s));
    inFirstClose.Open();
    server->stop(true);
    // The fourth connection was taken from the queue, so the case above did arise.
    EXPECT_EQ(AcceptQueueLength(listenFd), 0);

    bool eof = false;
    ReadFor(fourth, 10s, &eof, 1);
    EXPECT_TRUE(eof) << "the connection accepted as the server stopped is still open";
    ::close(fourth);
    for (int fd : fds) ::close(fd);
    opened.clear();
    server.reset();
    EXPECT_EQ(fdlimit::Held(), heldBefore);
    EXPECT_EQ(OpenDescriptorCount(), fdsBefore);
}

// Work handed to a channel after its server stopped (a timeout whose function holds the
// channel, a resumed read, a write, a close) goes with what it holds: the channel and its
// loop go once their last owner lets them go.
TEST(Hv, WorkHandedToAChannelOfAStoppedServerKeepsNothingAlive) {
    const int fdsBefore = OpenDescriptorCount();
    std::weak_ptr<hv::SocketChannel> weak;
    {
        Sink sink;
        Server server(sink, 2);
        const int fd = ConnectRaw(server.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WaitFor([&] { return sink.Opened() == 1; }, 10s));
        hv::SocketChannelPtr ch;
        {
            std::lock_guard<std::mutex> g(sink.m);
            ch = sink.opened.at(0);
            sink.opened.clear();
        }
        weak = ch;
        server.s.stop(true);
        EXPECT_EQ(ch->status(), hv::SocketChannel::CLOSED);
        ch->setTimeout(10, [ch] { ch->write("late"); });
        ch->pauseRead();
        ch->resumeRead();
        EXPECT_EQ(ch->write("late"), 0);
        ch->close();
        ch->abort();
        ::close(fd);
    }
    EXPECT_TRUE(weak.expired()) << "the stopped server's channel is kept alive";
    EXPECT_EQ(OpenDescriptorCount(), fdsBefore);
}

TEST(Hv, BindingATakenPortFails) {
    Sink sink;
    Server a(sink, 1);
    hv::TcpServer b;
    EXPECT_LT(b.createsocket(a.port, "127.0.0.1"), 0);
    EXPECT_LT(b.createsocket(0, "not-an-address"), 0);
}

TEST(Hv, ClientToAPortWithNothingListeningReportsCloseAndLeavesNoThreadWaiting) {
    Sink sink;
    const int port = FreePort();
    {  // warm the client pool up so its threads count in the baseline
        hv::TcpClient warm;
        ASSERT_EQ(warm.createsocket(port), 0);
    }
    const int before = ThreadCount();
    std::vector<std::unique_ptr<hv::TcpClient>> clients;
    for (int i = 0; i < 40; ++i) {
        auto c = std::make_unique<hv::TcpClient>();
        c->onConnection = sink.OnConnection();
        ASSERT_EQ(c->createsocket(port, "127.0.0.1"), 0);
        EXPECT_EQ(c->channel->write("held"), 4);
        c->start();
        clients.push_back(std::move(c));
    }
    ASSERT_TRUE(WaitFor([&] { return sink.ClosedCount() == 40; }, 10s));
    EXPECT_EQ(sink.Opened(), 0u);
    for (auto& c : clients) {
        EXPECT_EQ(c->channel->status(), hv::SocketChannel::CLOSED);
        EXPECT_EQ(c->channel->write("x"), 0);
        c->stop(true);  // returns at once: nothing runs
    }
    EXPECT_LE(ThreadCount(), before);
    clients.clear();
    EXPECT_LE(ThreadCount(), before);
}

TEST(Hv, WritesBeforeConnectArriveInOrderUpToTheBound) {
    Sink sink;
    Server server(sink, 2);
    // Within the bound: all of it, in order, with writes after the connection too.
    hv::TcpClient c1;
    ASSERT_EQ(c1.createsocket(server.port), 0);
    std::string expect;
    for (int i = 0; i < 100; ++i) {
        std::string b = "block" + std::to_string(i) + ";";
        ASSERT_EQ(c1.channel->write(b), static_cast<int>(b.size()));
        expect += b;
    }
    c1.start();
    for (int i = 100; i < 200; ++i) {
        std::string b = "block" + std::to_string(i) + ";";
        c1.channel->write(b);
        expect += b;
    }
    ASSERT_TRUE(WaitFor([&] { return sink.Size() == expect.size(); }, 5s));
    {
        std::lock_guard<std::mutex> g(sink.m);
        EXPECT_EQ(sink.bytes, expect);
    }

    // Beyond the bound: the blocks that fit are kept, later ones are refused.
    hv::TcpClient c2;
    ASSERT_EQ(c2.createsocket(server.port), 0);
    const std::string block(64 << 10, 'b');
    int accepted = 0, refused = 0;
    for (int i = 0; i < 20; ++i) {
        int r = c2.channel->write(block);
        if (r == static_cast<int>(block.size())) ++accepted;
        else if (r == 0) ++refused;
    }
    EXPECT_EQ(accepted, 16);  // 1 MiB
    EXPECT_EQ(refused, 4);
    EXPECT_EQ(c2.channel->unsent(), hv::TcpClient::kDefaultMaxPending);
    EXPECT_EQ(hv::TcpClient::unsentTotal(), hv::TcpClient::kDefaultMaxPending);
    c2.start();
    auto c2Bytes = [&] {
        std::lock_guard<std::mutex> g(sink.m);
        for (auto& kv : sink.byChannel)
            if (kv.second.rfind("bb", 0) == 0) return kv.second;
        return std::string();
    };
    ASSERT_TRUE(WaitFor([&] { return c2Bytes().size() >= hv::TcpClient::kDefaultMaxPending; }, 5s));
    std::this_thread::sleep_for(100ms);
    std::string got = c2Bytes();
    EXPECT_EQ(got.size(), hv::TcpClient::kDefaultMaxPending);
    EXPECT_EQ(got.find_first_not_of('b'), std::string::npos);
}

TEST(Hv, ClientStopWaitsForItsCallbackAndNoneRunsAfter) {
    Sink sink;
    hv::TcpServer s;
    std::atomic<bool> feed{true};
    std::thread feeder;
    s.onConnection = [&](const hv::SocketChannelPtr& ch) {
        if (!ch->isConnected()) return;
        feeder = std::thread([ch, &feed] {
            while (feed && ch->write("data data data") > 0) std::this_thread::sleep_for(1ms);
        });
    };
    s.setThreadNum(1);
    ASSERT_GE(s.createsocket(0, "127.0.0.1"), 0);
    s.start();

    std::atomic<int> calls{0};
    std::atomic<bool> inside{false};
    hv::TcpClient c;
    c.onMessage = [&](const hv::SocketChannelPtr&, hv::Buffer*) {
        inside = true;
        std::this_thread::sleep_for(20ms);
        ++calls;
        inside = false;
    };
    ASSERT_EQ(c.createsocket(s.port()), 0);
    c.start();
    ASSERT_TRUE(WaitFor([&] { return calls >= 3; }, 5s));
    c.stop(true);
    EXPECT_FALSE(inside.load());
    const int after = calls;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.load(), after);
    feed = false;
    if (feeder.joinable()) feeder.join();
}

TEST(Hv, ClientStoppedAndDestroyedOnItsOwnLoopThread) {
    Sink sink;
    Server server(sink, 1);
    std::mutex m;
    std::shared_ptr<hv::TcpClient> holder = std::make_shared<hv::TcpClient>();
    std::atomic<bool> done{false};
    holder->onConnection = [&](const hv::SocketChannelPtr& ch) {
        if (!ch->isConnected()) return;
        ch->write("bye");
        std::shared_ptr<hv::TcpClient> self;
        {
            std::lock_guard<std::mutex> g(m);
            self.swap(holder);
        }
        self->stop(false);
        self->stop(true);  // from its own callback: must not wait for itself
        self.reset();      // destroyed here, on its own loop thread
        done = true;
    };
    ASSERT_EQ(holder->createsocket(server.port), 0);
    holder->start();
    ASSERT_TRUE(WaitFor([&] { return done.load(); }, 5s));
    // The bytes written before the stop still go out, then the connection closes.
    EXPECT_TRUE(WaitFor([&] { return sink.Size() == 3 && sink.ClosedCount() == 1; }, 5s));
}

// Open channels with nothing to send must leave the loops asleep: an idle connection that
// kept a loop busy would let anyone who can connect tie up every loop thread.
TEST(Hv, IdleChannelsCostNoCpu) {
    Sink serverSink, clientSink;
    Server server(serverSink, 4);
    std::vector<int> raw;
    for (int i = 0; i < 8; ++i) {
        int fd = ConnectRaw(server.port);
        ASSERT_GE(fd, 0);
        raw.push_back(fd);
    }
    hv::TcpClient client;
    client.onConnection = clientSink.OnConnection();
    ASSERT_EQ(client.createsocket(server.port), 0);
    client.start();
    ASSERT_TRUE(WaitFor([&] { return server.s.connectionNum() == 9; }, 5s));
    // One exchange, so every channel has written and read once before it idles.
    ASSERT_EQ(client.channel->write("x"), 1);
    ASSERT_TRUE(WaitFor([&] { return serverSink.Size() == 1; }, 5s));

    const double before = testsupport::CpuSeconds();
    std::this_thread::sleep_for(1500ms);
    const double used = testsupport::CpuSeconds() - before;
    EXPECT_LT(used, 0.3) << "CPU seconds in 1.5 s with 10 idle channels";
    for (int fd : raw) ::close(fd);
}

// Records written onto one server channel from several threads at once reach a peer that
// reads slowly, in small pieces, each writer's records whole and in order.
TEST(Hv, WritesFromSeveralThreadsOntoOneChannelKeepTheirOrderForASlowReader) {
    Sink sink;
    hv::TcpServer s;
    std::mutex m;
    hv::SocketChannelPtr accepted;
    s.onConnection = [&](const hv::SocketChannelPtr& ch) {
        std::lock_guard<std::mutex> g(m);
        if (ch->isConnected()) accepted = ch;
    };
    s.setThreadNum(2);
    ASSERT_GE(s.createsocket(0, "127.0.0.1"), 0);
    s.start();
    // A small receive window, so the channel's writes wait on the peer.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(s.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    hv::SocketChannelPtr ch;
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> g(m);
        ch = accepted;
        return ch != nullptr;
    }, 5s));

    const uint32_t kWriters = 6, kPer = 20000;
    const size_t total = size_t(kWriters) * kPer * 16;
    std::vector<std::thread> ts;
    for (uint32_t w = 0; w < kWriters; ++w)
        ts.emplace_back([&, w] {
            for (uint32_t q = 0; q < kPer; ++q) {
                std::string r = Record(w, q);
                ch->write(r);
                if (q % 200 == 0) std::this_thread::sleep_for(300us);
            }
        });
    std::string got;
    const auto end = std::chrono::steady_clock::now() + 60s;
    int reads = 0;
    char piece[512];
    while (got.size() < total && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::recv(fd, piece, sizeof piece, 0);
        if (n <= 0) break;
        got.append(piece, static_cast<size_t>(n));
        if (++reads % 64 == 0) std::this_thread::sleep_for(1ms);
    }
    for (auto& t : ts) t.join();
    got += ReadFor(fd, 200ms);
    ::close(fd);
    ExpectRecordsInOrder(got, kWriters, kPer);
    s.stop(true);
}

// A callback that throws is reported, and its channel goes on reading.
// A write finding nothing queued goes to the socket on the writer's own thread, others
// wait behind what is queued. Writers of blocks from a few records to 64 KiB, and a
// reader that takes bursts and then pauses, switch the channel between the two all the
// time: every block still arrives whole, each writer's in order, none lost.
TEST(Hv, DirectAndQueuedWritesFromSeveralThreadsKeepTheirOrder) {
    int port = 0;
    const int lfd = testsupport::ListenLoopback(4, 16 << 10, &port);
    ASSERT_GE(lfd, 0);
    hv::TcpClient client;
    ASSERT_EQ(client.createsocket(port), 0);
    client.start();
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WaitFor([&] { return client.channel->isConnected(); }, 5s));

    const uint32_t kWriters = 4, kPer = 1 << 18;  // 4 MiB of records each
    const size_t total = size_t(kWriters) * kPer * 16;
    std::atomic<int> refused{0};
    std::vector<std::thread> ts;
    for (uint32_t w = 0; w < kWriters; ++w)
        ts.emplace_back([&, w] {
            uint32_t seed = 7 + w;
            for (uint32_t q = 0; q < kPer;) {
                seed = seed * 1103515245u + 12345u;
                const uint32_t n = std::min<uint32_t>(kPer - q, 1 + (seed >> 8) % 4096);
                std::string block;
                for (uint32_t i = 0; i < n; ++i) block += Record(w, q + i);
                // Over the channel's bound the block is refused whole: offered again.
                while (client.channel->write(block) == 0) {
                    ++refused;
                    std::this_thread::sleep_for(200us);
                }
                q += n;
            }
        });
    std::string got;
    const auto end = std::chrono::steady_clock::now() + 60s;
    std::vector<char> piece(64 << 10);
    size_t burst = 0;
    while (got.size() < total && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::recv(fd, piece.data(), piece.size(), 0);
        if (n <= 0) break;
        got.append(piece.data(), static_cast<size_t>(n));
        if ((burst += static_cast<size_t>(n)) > (32 << 10)) {
            burst = 0;
            std::this_thread::sleep_for(300us);
        }
    }
    for (auto& t : ts) t.join();
    got += ReadFor(fd, 200ms);
    ::close(fd);
    ::close(lfd);
    ExpectRecordsInOrder(got, kWriters, kPer);
    client.stop();
}

// The bound counts the bytes still waiting: once the peer took part of a long write, a
// block that fits beside what is left is taken, and all of it arrives in order.
TEST(Hv, TheBoundCountsWhatTheSocketHasNotTakenYet) {
    int port = 0;
    const int lfd = testsupport::ListenLoopback(4, 16 << 10, &port);
    ASSERT_GE(lfd, 0);
    // Beyond what the sockets hold (the system grows a loopback send buffer to megabytes).
    const size_t kBound = 8 << 20;
    hv::TcpClient client;
    client.setMaxPending(kBound);
    ASSERT_EQ(client.createsocket(port), 0);
    client.start();
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WaitFor([&] { return client.channel->isConnected(); }, 5s));
    // What waits once the sockets are full and nothing moves any more.
    auto settled = [&] {
        size_t last = client.channel->unsent();
        for (int still = 0; still < 5;) {
            std::this_thread::sleep_for(20ms);
            const size_t now = client.channel->unsent();
            still = now == last ? still + 1 : 0;
            last = now;
        }
        return last;
    };
    std::string first(kBound, '\0');
    for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>('a' + i % 23);
    ASSERT_EQ(client.channel->write(first), static_cast<int>(first.size()));
    const size_t waiting = settled();
    ASSERT_GT(waiting, size_t(1) << 20) << "the sockets took nearly all of it";
    // The peer takes a part, until the socket took more of the long write: its rest
    // still waits.
    std::string got;
    size_t left = waiting;
    while (left == waiting && got.size() < first.size() - waiting) {
        got += ReadFor(fd, 5s, nullptr, 256 << 10);
        left = settled();
    }
    ASSERT_GT(left, 0u);
    ASSERT_LT(left, waiting);
    const std::string second(kBound - left, 'z');
    EXPECT_EQ(client.channel->write(second), static_cast<int>(second.size()));
    EXPECT_EQ(client.channel->write("x"), 0);  // the bound is full
    got += ReadFor(fd, 10s, nullptr, first.size() + second.size() - got.size());
    EXPECT_TRUE(got == first + second) << got.size() << " bytes";
    ::close(fd);
    ::close(lfd);
    client.stop();
}

TEST(Hv, ACallbackThatThrowsDoesNotStallItsChannel) {
    std::atomic<int> blocks{0};
    hv::TcpServer s;
    s.onConnection = [](const hv::SocketChannelPtr& ch) {
        if (ch->isConnected()) throw std::runtime_error("on connect");
    };
    s.onMessage = [&](const hv::SocketChannelPtr&, hv::Buffer*) {
        ++blocks;
        throw std::runtime_error("on message");
    };
    s.setThreadNum(1);
    ASSERT_GE(s.createsocket(0, "127.0.0.1"), 0);
    s.start();
    int fd = ConnectRaw(s.port());
    ASSERT_GE(fd, 0);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(::write(fd, "abc", 3), 3);
        EXPECT_TRUE(WaitFor([&] { return blocks.load() == i; }, 5s)) << "block " << i;
    }
    ::close(fd);
    EXPECT_TRUE(WaitFor([&] { return s.connectionNum() == 0; }, 5s));
    s.stop(true);
}

// A peer that never reads: the server channel takes writes up to its bound, then takes
// nothing and says so with 0, so that a caller never counts bytes nobody took.
TEST(Hv, ServerChannelRefusesWholeWritesBeyondItsBound) {
    hv::TcpServer s;
    std::mutex m;
    hv::SocketChannelPtr accepted;
    s.onConnection = [&](const hv::SocketChannelPtr& ch) {
        std::lock_guard<std::mutex> g(m);
        if (ch->isConnected()) accepted = ch;
    };
    s.setMaxPending(256 << 10);
    s.setThreadNum(1);
    ASSERT_GE(s.createsocket(0, "127.0.0.1"), 0);
    s.start();
    int fd = ConnectRaw(s.port());
    ASSERT_GE(fd, 0);
    hv::SocketChannelPtr ch;
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> g(m);
        ch = accepted;
        return ch != nullptr;
    }, 5s));
    EXPECT_FALSE(ch->isClient());
    const std::string line(33 << 10, 'c');
    int taken = 0, refused = 0;
    for (int i = 0; i < 400 && refused == 0; ++i) {
        int r = ch->write(line);
        if (r == static_cast<int>(line.size())) ++taken;
        else if (r == 0) ++refused;
        else ADD_FAILURE() << "write returned " << r;
        if (taken > 0 && taken % 16 == 0) std::this_thread::sleep_for(20ms);  // socket fills
    }
    EXPECT_EQ(refused, 1);
    EXPECT_LE(ch->unsent(), size_t(256 << 10));
    // What was taken arrives whole; nothing of the refused write.
    std::string got = ReadFor(fd, 10s, nullptr, size_t(taken) * line.size());
    got += ReadFor(fd, 200ms);
    EXPECT_EQ(got.size(), size_t(taken) * line.size());
    EXPECT_EQ(got.find_first_not_of('c'), std::string::npos);
    ::close(fd);
    s.stop(true);
}

// A paused channel reads nothing more, so its peer is held back by TCP; once resumed,
// every byte arrives in order.
TEST(Hv, PausedChannelHoldsThePeerBackAndLosesNothing) {
    Sink sink;
    hv::TcpServer s;
    std::atomic<size_t> seen{0};
    std::atomic<bool> hold{true};
    auto collect = sink.OnMessage();
    s.onMessage = [&](const hv::SocketChannelPtr& ch, hv::Buffer* buf) {
        collect(ch, buf);
        if ((seen += buf->len) >= 64 << 10 && hold) ch->pauseRead();
    };
    s.onConnection = sink.OnConnection();
    s.setThreadNum(1);
    ASSERT_GE(s.createsocket(0, "127.0.0.1"), 0);
    s.start();
    int fd = ConnectRaw(s.port());
    ASSERT_GE(fd, 0);
    std::string sent;
    for (uint32_t q = 0; q < 400000; ++q) sent += Record(0, q);  // 6.4 MB
    std::atomic<bool> done{false};
    std::thread sender([&] {
        testsupport::SendAll(fd, sent);
        done = true;
    });
    ASSERT_TRUE(WaitFor([&] { return sink.Size() >= (64u << 10); }, 5s));
    std::this_thread::sleep_for(300ms);
    const size_t held = sink.Size();
    EXPECT_LT(held, sent.size() / 2);
    EXPECT_FALSE(done.load());  // the sender is held back
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sink.Size(), held);
    hv::SocketChannelPtr ch;
    {
        std::lock_guard<std::mutex> g(sink.m);
        ch = sink.opened.at(0);
    }
    hold = false;
    ch->resumeRead();
    ch->resumeRead();  // harmless
    ASSERT_TRUE(WaitFor([&] { return sink.Size() == sent.size(); }, 30s));
    sender.join();
    {
        std::lock_guard<std::mutex> g(sink.m);
        ExpectRecordsInOrder(sink.bytes, 1, 400000);
    }
    ::close(fd);
    s.stop(true);
}

}  // namespace

// A channel's timeout runs once, on the channel's loop thread, no sooner than asked; a later
// one replaces it; none runs once the channel closed or a close was asked for.
TEST(Hv, ChannelTimeoutRunsOnItsLoopOnceAndNotAfterClose) {
    Sink sink;
    Server server(sink, 1);
    std::mutex m;
    std::vector<std::string> ran;
    std::set<std::thread::id> ranOn;
    auto note = [&](std::string what) {
        return [&, what] {
            std::lock_guard<std::mutex> g(m);
            ran.push_back(what);
            ranOn.insert(std::this_thread::get_id());
        };
    };
    auto ranSoFar = [&] {
        std::lock_guard<std::mutex> g(m);
        return ran;
    };
    int fds[3];
    for (int& fd : fds) {
        fd = ConnectRaw(server.port);
        ASSERT_GE(fd, 0);
    }
    ASSERT_TRUE(WaitFor([&] { return sink.Opened() == 3; }, 5s));
    std::vector<hv::SocketChannelPtr> ch;
    {
        std::lock_guard<std::mutex> g(sink.m);
        ch = sink.opened;
    }
    const auto armed = std::chrono::steady_clock::now();
    ch[0]->setTimeout(400, note("replaced"));
    ch[0]->setTimeout(200, note("kept"));
    ch[1]->setTimeout(200, note("after close"));
    ch[1]->close();
    ch[2]->setTimeout(200, note("after the peer closed"));
    ::close(fds[2]);
    ASSERT_TRUE(WaitFor([&] { return !ranSoFar().empty(); }, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - armed, 200ms);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(ranSoFar(), std::vector<std::string>{"kept"});
    {
        std::lock_guard<std::mutex> g(sink.m);
        EXPECT_EQ(ranOn, std::set<std::thread::id>{sink.threadOf[ch[0]->id()]});
    }
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_TRUE(WaitFor([&] { return server.s.connectionNum() == 0; }, 5s));
}

// The client loops are made before the descriptor table can fill: a relay connection made
// while it is full is refused (createsocket fails) and the process goes on; made at
// start, the loops serve a client once descriptors are free again.
TEST(Hv, ClientLoopsMadeWithTheTableFullRefuseInsteadOfThrowing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no loops made yet
    auto child = [] {
        rlimit r{};
        getrlimit(RLIMIT_NOFILE, &r);
        r.rlim_cur = std::min<rlim_t>(r.rlim_max, 256);
        setrlimit(RLIMIT_NOFILE, &r);
        std::vector<int> held;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
        int refused = 0;
        try {
            hv::TcpClient c;
            refused = c.createsocket(9, "127.0.0.1");
        } catch (...) {
            std::_Exit(3);  // what a relay connection made mid-flood met
        }
        for (int fd : held) ::close(fd);
        const bool prepared = hv::TcpClient::prepareLoops();
        hv::TcpClient again;
        const int made = again.createsocket(9, "127.0.0.1");
        std::_Exit(refused < 0 && prepared && made == 0 ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// A server's loops, with their descriptors and threads, are made when it is prepared: short
// of descriptors it says so instead of throwing, keeps none of them and keeps its listening
// socket; once descriptors are free it serves on that socket. Prepared and stopped without
// a start, its threads end.
TEST(Hv, ServerShortOfDescriptorsRefusesToPrepareAndServesOnceFree) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [] {
        rlimit r{};
        getrlimit(RLIMIT_NOFILE, &r);
        r.rlim_cur = std::min<rlim_t>(r.rlim_max, 256);
        setrlimit(RLIMIT_NOFILE, &r);
        std::atomic<int> opened{0};
        hv::TcpServer s;
        s.setThreadNum(4);  // each loop holds two or three descriptors of its own
        s.onConnection = [&](const hv::SocketChannelPtr& ch) {
            if (ch->isConnected()) ++opened;
        };
        if (s.createsocket(0, "127.0.0.1") < 0) std::_Exit(2);
        const int threads = testsupport::ThreadBaseline();
        const int open = OpenDescriptorCount();
        std::vector<int> held;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
        for (size_t free : {0, 5, 7}) {
            for (size_t i = 0; i < free; ++i) ::close(held[held.size() - 1 - i]);
            bool made = true;
            try {
                made = s.prepare();
            } catch (...) {
                std::_Exit(3);
            }
            if (made) std::_Exit(4);
            for (size_t i = 0; i < free; ++i) held[held.size() - 1 - i] = ::open("/dev/null", O_RDONLY);
        }
        for (int fd : held) ::close(fd);
        // A joined thread leaves the process's task list a moment after the join returns.
        if (!WaitFor([&] { return ThreadCount() == threads; }, 10s) || OpenDescriptorCount() != open)
            std::_Exit(5);
        if (!s.start()) std::_Exit(6);
        const int c = ConnectRaw(s.port());
        if (c < 0 || !WaitFor([&] { return opened == 1; }, 10s)) std::_Exit(7);
        ::close(c);

        hv::TcpServer idle;
        idle.setThreadNum(2);
        if (!idle.prepare()) std::_Exit(8);
        idle.stop(true);
        s.stop(true);
        std::_Exit(WaitFor([&] { return ThreadCount() == threads; }, 10s) ? 0 : 9);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// A client connect that finds the descriptor table full (socket() fails with the real
// EMFILE) tries again within its connect time, holding what was written meanwhile: once a
// descriptor comes free, it connects and every byte arrives in order. One that finds none
// free within the connect time is closed, says noDescriptor(), and never connects; one
// aborted while it waits does not say so.
TEST(Hv, ClientShortOfADescriptorConnectsOnceOneIsFreeOrClosesSayingSo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the lowered limit stays in the child
    auto child = [] {
        rlimit r{};
        getrlimit(RLIMIT_NOFILE, &r);
        r.rlim_cur = std::min<rlim_t>(r.rlim_max, 256);
        setrlimit(RLIMIT_NOFILE, &r);
        int port = 0;
        // Accepted from only at the end: the kernel completes connections in the queue.
        const int service = testsupport::ListenLoopback(8, 0, &port);
        if (service < 0 || !hv::TcpClient::prepareLoops()) std::_Exit(2);
        struct Events {
            std::atomic<int> connected{0}, closed{0};
        };
        auto track = [](hv::TcpClient& c, Events& e) {
            c.onConnection = [&e](const hv::SocketChannelPtr& ch) {
                ++(ch->isConnected() ? e.connected : e.closed);
            };
        };
        std::vector<int> held;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
        if (held.empty() || errno != EMFILE) std::_Exit(3);

        hv::TcpClient late;
        Events lateEv;
        track(late, lateEv);
        if (late.createsocket(port) != 0) std::_Exit(4);
        const std::string before = "written before the connect;";
        if (late.channel->write(before) != static_cast<int>(before.size())) std::_Exit(5);
        late.start();
        std::this_thread::sleep_for(1s);
        if (lateEv.closed != 0 || late.channel->status() != hv::SocketChannel::CONNECTING)
            std::_Exit(6);  // gave up at once instead of trying again
        const std::string meanwhile = "written while short;";
        if (late.channel->write(meanwhile) != static_cast<int>(meanwhile.size())) std::_Exit(7);
        ::close(held.back());  // one descriptor comes free
        held.pop_back();
        if (!WaitFor([&] { return lateEv.connected == 1; }, 10s)) std::_Exit(8);
        const std::string after = "written once connected.";
        if (late.channel->write(after) != static_cast<int>(after.size())) std::_Exit(9);

        // The table is full again: this one finds nothing free within its connect time.
        hv::TcpClient never;
        Events neverEv;
        track(never, neverEv);
        if (never.createsocket(port) != 0) std::_Exit(10);
        never.channel->write("lost");
        never.start();
        // This one its owner ends while it waits: it was not refused for want of a descriptor.
        hv::TcpClient dropped;
        Events droppedEv;
        track(dropped, droppedEv);
        if (dropped.createsocket(port) != 0) std::_Exit(10);
        dropped.start();
        std::this_thread::sleep_for(300ms);
        if (dropped.channel->status() != hv::SocketChannel::CONNECTING) std::_Exit(11);
        dropped.channel->abort();
        if (!WaitFor([&] { return neverEv.closed == 1 && droppedEv.closed == 1; }, 15s))
            std::_Exit(12);
        if (neverEv.connected != 0 || !never.channel->noDescriptor() || late.channel->noDescriptor())
            std::_Exit(16);
        if (dropped.channel->noDescriptor()) std::_Exit(17);

        for (int fd : held) ::close(fd);
        const int got = ::accept(service, nullptr, nullptr);
        if (got < 0) std::_Exit(13);
        const std::string want = before + meanwhile + after;
        if (ReadFor(got, 10s, nullptr, want.size()) != want) std::_Exit(14);
        // Nothing else ever connected.
        pollfd more{service, POLLIN, 0};
        std::_Exit(::poll(&more, 1, 200) == 0 && lateEv.closed == 0 ? 0 : 15);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}
