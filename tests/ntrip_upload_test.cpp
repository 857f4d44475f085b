// Upload to the upstream caster against a small caster on a free port of 127.0.0.1: the
// uploads connect to port 9999, and the tests point them at their caster's port instead.
// The millisecond tick is driven by the test, so waits of seconds and minutes pass at
// once; every loop is bounded in count and time.
#include "service/ntrip_upload.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "tests/test_support.h"

using namespace std::chrono_literals;
using testsupport::WaitFor;

namespace {

std::atomic<uint32_t> g_tick{0};

// A caster that accepts, records every byte per connection and answers on request
// (or by itself once a request is complete, when an automatic answer is set).
class TestCaster {
public:
    ~TestCaster() { Stop(); }

    // Listens on a free port of 127.0.0.1; its number, or 0 (why says why).
    int Start(std::string* why) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_listen, 32) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            *why = std::string("no loopback port to listen on: ") + std::strerror(errno);
            if (m_listen >= 0) ::close(m_listen);
            m_listen = -1;
            return 0;
        }
        m_thread = std::thread([this] { Run(); });
        return ntohs(a.sin_port);
    }

    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_listen >= 0) ::close(m_listen);
        m_listen = -1;
        for (auto& c : m_conns)
            if (c.fd >= 0) ::close(c.fd);
        m_conns.clear();
    }

    void SetAutoAnswer(const std::string& answer) {
        std::lock_guard<std::mutex> g(m_mutex);
        m_autoAnswer = answer;
    }
    // While paused, nothing is read: the connection's buffers fill up.
    void SetReading(bool on) { m_reading = on; }
    size_t Count() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_conns.size();
    }
    std::string Received(size_t i) const {
        std::lock_guard<std::mutex> g(m_mutex);
        return i < m_conns.size() ? m_conns[i].data : std::string();
    }
    bool PeerClosed(size_t i) const {
        std::lock_guard<std::mutex> g(m_mutex);
        return i < m_conns.size() && m_conns[i].peerClosed;
    }
    void Send(size_t i, const std::string& bytes) {
        std::lock_guard<std::mutex> g(m_mutex);
        ASSERT_LT(i, m_conns.size());
        ASSERT_EQ(::send(m_conns[i].fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

private:
    struct Conn {
        int fd = -1;
        std::string data;
        bool peerClosed = false;
        bool answered = false;
    };

    void Run() {
        auto end = std::chrono::steady_clock::now() + 120s;  // never outlives a test
        std::vector<char> buf(65536);
        while (!m_stop && std::chrono::steady_clock::now() < end) {
            std::vector<pollfd> fds;
            {
                std::lock_guard<std::mutex> g(m_mutex);
                fds.push_back({m_listen, POLLIN, 0});
                for (auto& c : m_conns)
                    fds.push_back({c.peerClosed || !m_reading ? -1 : c.fd, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
            std::lock_guard<std::mutex> g(m_mutex);
            if (fds[0].revents & POLLIN) {
                int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) m_conns.push_back({fd, {}, false, false});
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                Conn& c = m_conns[i - 1];
                ssize_t got = ::recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (got > 0) {
                    c.data.append(buf.data(), static_cast<size_t>(got));
                    if (!c.answered && !m_autoAnswer.empty() &&
                        c.data.find("\r\n\r\n") != std::string::npos) {
                        c.answered = true;
                        ::send(c.fd, m_autoAnswer.data(), m_autoAnswer.size(), MSG_NOSIGNAL);
                    }
                } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    c.peerClosed = true;
                }
            }
        }
    }

    int m_listen = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_reading{true};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<Conn> m_conns;
    std::string m_autoAnswer;
};

std::string Request(const std::string& password, const std::string& mountpoint) {
    return "SOURCE " + password + " " + mountpoint +
           "\r\nSource-Agent: NTRIP Korvane/2.1\r\nSTR: \r\n\r\n";
}

// Distinct binary blocks with zero bytes and line ends inside, as RTCM data has.
std::string Block(int station, int i) {
    std::string b = "\xD3\x00" + std::to_string(station) + ":" + std::to_string(i) + "\r\n";
    for (int k = 0; k < 200 + (i % 7) * 50; ++k) b.push_back(static_cast<char>((k * 31 + i) & 0xFF));
    return b;
}

int Write(NtripUpload& nu, const std::string& block) {
    return writentrip(nu, block.data(), static_cast<int>(block.size()));
}

bool WaitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return fd >= 0 && ::poll(&p, 1, 2000) == 1;
}

std::unique_ptr<NtripUpload> NewUpload(const std::string& host, const std::string& mount,
                                       const std::string& password) {
    auto nu = std::make_unique<NtripUpload>();
    InitNtripUpload(*nu, host);
    std::snprintf(nu->szMountpoint, sizeof nu->szMountpoint, "%s", mount.c_str());
    std::snprintf(nu->szPassword, sizeof nu->szPassword, "%s", password.c_str());
    return nu;
}

class NtripUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_tick = 0xFFFFF000u;  // just before the wrap, so ages are taken across it
        vclock::SetTickForTest([] { return g_tick.load(); });
    }
    void TearDown() override {
        for (NtripUpload* nu : m_open)
            if (nu->tcp.iState == 1 || nu->tcp.iState == 2) discontcp(nu->tcp, 0);
        caster.Stop();
        SetNtripCasterPortForTest(0);
        vclock::SetTickForTest({});
    }

    // Starts the caster and points the uploads prepared from now on at its port.
    bool StartCaster() {
        std::string why;
        int port = caster.Start(&why);
        if (port <= 0) {
            ADD_FAILURE() << why;
            return false;
        }
        SetNtripCasterPortForTest(port);
        return true;
    }

    NtripUpload& Upload(const std::string& mount = "NorthABCD", const std::string& pw = "pw") {
        m_uploads.push_back(NewUpload("127.0.0.1", mount, pw));
        m_open.push_back(m_uploads.back().get());
        return *m_uploads.back();
    }

    // Blocks until the request is on connection conn; none of them may be passed on.
    void DriveToRequest(NtripUpload& nu, size_t conn, int& next) {
        EXPECT_EQ(Write(nu, Block(0, next++)), 0) << "the first block only starts the connection";
        EXPECT_TRUE(nu.tcp.iState == 1 || nu.tcp.iState == 2);
        ASSERT_TRUE(WaitFor([&] { return caster.Count() > conn; }, 2000ms));
        EXPECT_EQ(Write(nu, Block(0, next++)), 0);
        EXPECT_EQ(nu.tcp.iState, 2);
        EXPECT_EQ(nu.iState, 1) << "request written, answer awaited";
        std::string req = Request(nu.szPassword, nu.szMountpoint);
        ASSERT_TRUE(WaitFor([&] { return caster.Received(conn).size() >= req.size(); }, 2000ms));
        EXPECT_EQ(caster.Received(conn), req);
    }

    // Answers, then sends blocks; the first one sent is the one that reads the answer.
    // Returns the bytes the caster must see after the request.
    std::string AcceptAndSend(NtripUpload& nu, size_t conn, const std::string& answer, int& next,
                              int blocks = 5) {
        caster.Send(conn, answer);
        EXPECT_TRUE(WaitReadable(nu.tcp.sock));
        std::string sent;
        for (int k = 0; k < blocks; ++k) {
            std::string b = Block(0, next++);
            EXPECT_EQ(Write(nu, b), static_cast<int>(b.size())) << "block " << k;
            sent += b;
        }
        EXPECT_EQ(nu.iState, 2);
        return sent;
    }

    void ExpectOnWire(NtripUpload& nu, size_t conn, const std::string& after) {
        std::string want = Request(nu.szPassword, nu.szMountpoint) + after;
        EXPECT_TRUE(WaitFor([&] { return caster.Received(conn).size() >= want.size(); }, 2000ms));
        std::this_thread::sleep_for(30ms);  // anything extra would show up now
        EXPECT_TRUE(caster.Received(conn) == want) << "bytes on connection " << conn << " differ";
    }

    // Blocks while the reconnect wait runs: dropped, and no connection reaches the caster.
    void ExpectNoConnectUntil(NtripUpload& nu, uint32_t dropTick, int& next) {
        size_t conns = caster.Count();
        for (uint32_t at : {0u, 1u, 5000u, 9999u}) {
            g_tick = dropTick + at;
            EXPECT_EQ(Write(nu, Block(0, next++)), 0) << "at +" << at << " ms";
            EXPECT_NE(nu.tcp.iState, 2) << "at +" << at << " ms";
        }
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(caster.Count(), conns) << "connected within the reconnect wait";
    }

    TestCaster caster;
    std::vector<std::unique_ptr<NtripUpload>> m_uploads;
    std::vector<NtripUpload*> m_open;
};

TEST_F(NtripUploadTest, InitPreparesRecordAndKeepsLoginFields) {
    auto nu = std::make_unique<NtripUpload>();
    nu->iState = 2;
    nu->iReplyLen = 3;
    std::strcpy(nu->reply, "abc");
    std::strcpy(nu->szMountpoint, "NorthABCD");
    nu->tcp.iReconnectWait = 77;
    InitNtripUpload(*nu, "caster.example");
    EXPECT_EQ(nu->iState, 0);
    EXPECT_EQ(nu->iReplyLen, 0);
    EXPECT_EQ(nu->reply[0], '\0');
    EXPECT_STREQ(nu->szMountpoint, "NorthABCD");
    EXPECT_STREQ(nu->tcp.szHost, "caster.example");
    EXPECT_EQ(nu->tcp.iPort, 9999);
    EXPECT_EQ(nu->tcp.iInactivityTimeout, 300000);
    EXPECT_EQ(nu->tcp.iReconnectInterval, 10000);
    EXPECT_EQ(nu->tcp.iReconnectWait, 0);
    EXPECT_EQ(nu->tcp.iState, 0);
    EXPECT_EQ(nu->tcp.sock, -1);

    // A test's caster port serves only until it is taken back.
    SetNtripCasterPortForTest(20000);
    InitNtripUpload(*nu, "caster.example");
    EXPECT_EQ(nu->tcp.iPort, 20000);
    SetNtripCasterPortForTest(0);
    InitNtripUpload(*nu, "caster.example");
    EXPECT_EQ(nu->tcp.iPort, 9999);

    // A name too long for the record is not cut to some other name.
    InitNtripUpload(*nu, std::string(300, 'a') + ".example");
    EXPECT_STREQ(nu->tcp.szHost, "");
}

TEST_F(NtripUploadTest, AcceptedLoginPassesEveryLaterBlockExactly) {
    ASSERT_TRUE(StartCaster());
    const char* answers[] = {"OK\r\n", "ICY 200 OK\r\n"};
    for (size_t conn = 0; conn < 2; ++conn) {
        SCOPED_TRACE(answers[conn]);
        NtripUpload& nu = Upload("NorthABCD", "pw");
        int next = 0;
        DriveToRequest(nu, conn, next);
        EXPECT_EQ(caster.Received(conn), "SOURCE pw NorthABCD\r\nSource-Agent: NTRIP Korvane/2.1\r\nSTR: \r\n\r\n");
        std::string sent = AcceptAndSend(nu, conn, answers[conn], next, 20);
        ExpectOnWire(nu, conn, sent);
        EXPECT_EQ(nu.iReplyLen, 0);
    }
}

TEST_F(NtripUploadTest, AnswerInTwoPiecesIsAcceptedWithTheSecond) {
    ASSERT_TRUE(StartCaster());
    NtripUpload& nu = Upload();
    int next = 0;
    DriveToRequest(nu, 0, next);
    caster.Send(0, "O");
    ASSERT_TRUE(WaitReadable(nu.tcp.sock));
    EXPECT_EQ(Write(nu, Block(0, next++)), 0);
    EXPECT_EQ(nu.iState, 1);
    EXPECT_EQ(nu.iReplyLen, 1);
    std::string sent = AcceptAndSend(nu, 0, "K\r\n", next);
    ExpectOnWire(nu, 0, sent);
}

TEST_F(NtripUploadTest, SilentCasterGetsNothingButTheRequest) {
    ASSERT_TRUE(StartCaster());
    NtripUpload& nu = Upload();
    int next = 0;
    DriveToRequest(nu, 0, next);
    for (int k = 0; k < 10; ++k) {
        g_tick += 1000;
        EXPECT_EQ(Write(nu, Block(0, next++)), 0);
    }
    EXPECT_EQ(nu.iState, 1);
    EXPECT_EQ(nu.tcp.iState, 2);
    ExpectOnWire(nu, 0, "");
    EXPECT_EQ(caster.Count(), 1u);
}

// A refusal, or an answer that fills the buffer without either word, drops the
// connection; nothing connects for 10 s, then the login is made again.
TEST_F(NtripUploadTest, RefusedLoginWaitsTenSecondsThenLogsInAgain) {
    ASSERT_TRUE(StartCaster());
    const std::string refusals[] = {"ERROR - Bad Password\r\n", std::string(32767, 'x')};
    size_t conn = 0;
    for (const std::string& refusal : refusals) {
        SCOPED_TRACE(refusal.substr(0, 22));
        NtripUpload& nu = Upload("NorthABCD", "secret");
        int next = 0;
        DriveToRequest(nu, conn, next);
        caster.Send(conn, refusal);
        // Pieces of a long answer may take several reads.
        for (int k = 0; k < 200 && nu.tcp.iState == 2; ++k) {
            if (!WaitReadable(nu.tcp.sock)) break;
            EXPECT_EQ(Write(nu, Block(0, next++)), 0);
        }
        ASSERT_EQ(nu.tcp.iState, 0);
        EXPECT_EQ(nu.iState, 0);
        EXPECT_EQ(nu.iReplyLen, 0);
        EXPECT_EQ(nu.tcp.iReconnectWait, 10000);
        EXPECT_TRUE(WaitFor([&] { return caster.PeerClosed(conn); }, 2000ms));
        uint32_t dropped = g_tick;
        ExpectNoConnectUntil(nu, dropped, next);

        g_tick = dropped + 10000;
        ++conn;
        DriveToRequest(nu, conn, next);
        std::string sent = AcceptAndSend(nu, conn, "ICY 200 OK\r\n", next);
        ExpectOnWire(nu, conn, sent);
        ++conn;
    }
}

TEST_F(NtripUploadTest, BytesAfterOkStayInFrontOfTheNextAnswer) {
    ASSERT_TRUE(StartCaster());
    NtripUpload& nu = Upload();
    int next = 0;
    DriveToRequest(nu, 0, next);
    std::string sent = AcceptAndSend(nu, 0, std::string("ICY 200 OK\r\nx\0z", 15), next, 1);
    EXPECT_EQ(nu.iReplyLen, 3);
    EXPECT_EQ(std::string(nu.reply, 4), std::string("x\0z\0", 4));
    ExpectOnWire(nu, 0, sent);

    // Drop through idleness, log in again: the new answer is appended after them.
    g_tick += 300001;
    EXPECT_EQ(Write(nu, Block(0, next++)), 0);
    g_tick += 10000;
    DriveToRequest(nu, 1, next);
    caster.Send(1, "ICY 2");
    ASSERT_TRUE(WaitReadable(nu.tcp.sock));
    EXPECT_EQ(Write(nu, Block(0, next++)), 0);
    EXPECT_EQ(nu.iReplyLen, 8);
    EXPECT_EQ(std::string(nu.reply, 9), std::string("x\0zICY 2\0", 9));
    std::string more = AcceptAndSend(nu, 1, "00 OK\r\n", next, 2);
    EXPECT_EQ(nu.iReplyLen, 0);
    ExpectOnWire(nu, 1, more);
}

TEST_F(NtripUploadTest, IdleConnectionIsDroppedAndResumedTenSecondsLater) {
    ASSERT_TRUE(StartCaster());
    NtripUpload& nu = Upload();
    int next = 0;
    DriveToRequest(nu, 0, next);
    std::string sent = AcceptAndSend(nu, 0, "OK\r\n", next, 2);

    g_tick += 300000;  // exactly the limit: still kept
    std::string b = Block(0, next++);
    EXPECT_EQ(Write(nu, b), static_cast<int>(b.size()));
    sent += b;
    g_tick += 300001;
    EXPECT_EQ(Write(nu, Block(0, next++)), 0) << "the block finding the idle connection is dropped";
    EXPECT_EQ(nu.tcp.iState, 0);
    EXPECT_TRUE(WaitFor([&] { return caster.PeerClosed(0); }, 2000ms));
    ExpectOnWire(nu, 0, sent);

    uint32_t dropped = g_tick;
    ExpectNoConnectUntil(nu, dropped, next);
    g_tick = dropped + 10000;
    DriveToRequest(nu, 1, next);
    ExpectOnWire(nu, 1, AcceptAndSend(nu, 1, "OK\r\n", next));
}

// A caster that stops reading: blocks are dropped while the socket is full, and the
// connection is kept; a block the socket takes only in part drops the connection.
TEST_F(NtripUploadTest, SlowCasterDropsBlocksAndShortSendDropsConnection) {
    ASSERT_TRUE(StartCaster());
    NtripUpload& nu = Upload();
    int next = 0;
    DriveToRequest(nu, 0, next);
    std::string sent = AcceptAndSend(nu, 0, "OK\r\n", next, 1);
    ExpectOnWire(nu, 0, sent);

    caster.SetReading(false);
    int dropped = 0;
    for (int k = 0; k < 20000 && dropped == 0; ++k) {
        std::string b = Block(0, next++);
        if (Write(nu, b) == static_cast<int>(b.size()))
            sent += b;
        else
            ++dropped;
    }
    ASSERT_EQ(dropped, 1) << "the socket never filled up";
    EXPECT_EQ(nu.tcp.iState, 2) << "a full socket keeps the connection";
    EXPECT_EQ(nu.iState, 2);
    caster.SetReading(true);
    ExpectOnWire(nu, 0, sent);
    for (int k = 0; k < 3; ++k) {
        std::string b = Block(0, next++);
        EXPECT_EQ(Write(nu, b), static_cast<int>(b.size()));
        sent += b;
    }
    ExpectOnWire(nu, 0, sent);

    caster.SetReading(false);
    std::string big(8 << 20, 'b');
    EXPECT_EQ(Write(nu, big), 0);
    EXPECT_EQ(nu.tcp.iState, 0) << "a cut block must end the connection";
    EXPECT_EQ(nu.tcp.iReconnectWait, 10000);
    caster.SetReading(true);
    EXPECT_TRUE(WaitFor([&] { return caster.PeerClosed(0); }, 5000ms));
    std::string got = caster.Received(0);
    std::string front = Request(nu.szPassword, nu.szMountpoint) + sent;
    ASSERT_GT(got.size(), front.size());
    EXPECT_LT(got.size(), front.size() + big.size());
    EXPECT_TRUE(got.compare(0, front.size(), front) == 0);
}

// Ages are 32-bit tick differences; one that wrapped negative after ~24.8 days of
// silence counts as long past, both for the reconnect wait and for idleness.
TEST_F(NtripUploadTest, TickWrapDoesNotHoldBackTheUpload) {
    ASSERT_TRUE(StartCaster());
    NtripUpload& nu = Upload();
    int next = 0;
    DriveToRequest(nu, 0, next);
    caster.Send(0, "ERROR\r\n");
    ASSERT_TRUE(WaitReadable(nu.tcp.sock));
    EXPECT_EQ(Write(nu, Block(0, next++)), 0);
    ASSERT_EQ(nu.tcp.iState, 0);

    g_tick += 0x80000000u + 5;  // 24.8 days and a little: the age reads negative
    DriveToRequest(nu, 1, next);
    std::string sent = AcceptAndSend(nu, 1, "OK\r\n", next, 2);
    ExpectOnWire(nu, 1, sent);

    g_tick += 0x80000000u + 5;
    EXPECT_EQ(Write(nu, Block(0, next++)), 0);
    EXPECT_EQ(nu.tcp.iState, 0) << "a connection silent that long is renewed";
    EXPECT_TRUE(WaitFor([&] { return caster.PeerClosed(1); }, 2000ms));
}

TEST_F(NtripUploadTest, RestartClosesTheOpenConnection) {
    ASSERT_TRUE(StartCaster());
    NtripUpload& nu = Upload();
    int next = 0;
    DriveToRequest(nu, 0, next);
    AcceptAndSend(nu, 0, "OK\r\nleft", next, 1);
    ASSERT_EQ(nu.iReplyLen, 4);

    InitNtripUpload(nu, "127.0.0.1");
    EXPECT_TRUE(WaitFor([&] { return caster.PeerClosed(0); }, 2000ms));
    EXPECT_EQ(nu.tcp.iState, 0);
    EXPECT_EQ(nu.iReplyLen, 0);
    DriveToRequest(nu, 1, next);
    ExpectOnWire(nu, 1, AcceptAndSend(nu, 1, "OK\r\n", next));
}

TEST_F(NtripUploadTest, DroppingTheStationClosesItsConnection) {
    ASSERT_TRUE(StartCaster());
    NtripUpload& nu = Upload();
    int next = 0;
    DriveToRequest(nu, 0, next);
    AcceptAndSend(nu, 0, "OK\r\n", next, 1);
    ASSERT_EQ(nu.tcp.iState, 2);
    int fds = testsupport::OpenDescriptorCount();
    CloseNtripUpload(nu);
    EXPECT_TRUE(WaitFor([&] { return caster.PeerClosed(0); }, 2000ms));
    EXPECT_EQ(nu.tcp.iState, 0);
    EXPECT_EQ(nu.iState, 0);
    EXPECT_EQ(testsupport::OpenDescriptorCount(), fds - 1);
    CloseNtripUpload(nu);  // nothing left to close
    EXPECT_EQ(testsupport::OpenDescriptorCount(), fds - 1);
}

// Names that fail the look-up on this machine without asking a name server: an empty
// label, and the empty host of a record that no start has prepared.
TEST_F(NtripUploadTest, UnresolvableHostDropsEveryBlockAndLeaksNothing) {
    auto bad = NewUpload("nohost..invalid", "NorthABCD", "pw");
    auto unprepared = std::make_unique<NtripUpload>();
    int fdsBefore = testsupport::OpenDescriptorCount();
    for (NtripUpload* nu : {bad.get(), unprepared.get()}) {
        SCOPED_TRACE(nu->tcp.szHost);
        // The look-up runs on its own thread: blocks are dropped until its answer is in,
        // and from then on for the retry wait.
        int k = 0;
        EXPECT_TRUE(WaitFor([&] {
            EXPECT_EQ(Write(*nu, Block(0, k++)), 0);
            return nu->tcp.iReconnectWait == 10000;
        }, 10000ms));
        for (int i = 0; i < 20; ++i, ++k) {
            g_tick += 300;
            EXPECT_EQ(Write(*nu, Block(0, k)), 0);
            EXPECT_EQ(nu->tcp.iState, 0);
            EXPECT_EQ(nu->tcp.iReconnectWait, 10000);
            EXPECT_EQ(nu->tcp.dwDisconnected, g_tick.load());
            EXPECT_EQ(nu->tcp.sock, -1);
        }
        EXPECT_EQ(nu->iState, 0);
    }
    EXPECT_EQ(testsupport::OpenDescriptorCount(), fdsBefore);
}

// A caster given by name: the look-up never runs on the writer's thread (which holds the
// project lock); blocks are dropped until the answer is in, then the upload goes on.
TEST_F(NtripUploadTest, CasterByNameConnectsOnceItsLookUpAnswered) {
    ASSERT_TRUE(StartCaster());
    auto nu = NewUpload("localhost", "NorthABCD", "pw");
    m_open.push_back(nu.get());
    int next = 0;
    EXPECT_EQ(Write(*nu, Block(0, next++)), 0);
    ASSERT_TRUE(WaitFor([&] {
        Write(*nu, Block(0, next++));
        return caster.Count() > 0;
    }, 5000ms));
    EXPECT_EQ(inet_ntoa(nu->tcp.addr.sin_addr), std::string("127.0.0.1"));
    m_uploads.push_back(std::move(nu));
}

// A port with no listener: each block makes a new socket, is refused and dropped.
TEST_F(NtripUploadTest, RefusedConnectDropsBlocksAndRetries) {
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len), 0);  // bound, never listening

    NtripUpload& nu = Upload();
    nu.tcp.iPort = ntohs(a.sin_port);
    int fdsBefore = testsupport::OpenDescriptorCount();
    bool sawRefusal = false;
    for (int k = 0; k < 50; ++k) {
        EXPECT_EQ(Write(nu, Block(0, k)), 0);
        EXPECT_NE(nu.tcp.iState, 2);
        if (k > 0 && nu.tcp.iState == 0) sawRefusal = true;
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(sawRefusal);
    // At most the socket of the attempt under way is open.
    EXPECT_LE(testsupport::OpenDescriptorCount(), fdsBefore + 1);
    ::close(probe);
}

// Fifteen stations upload at once from their own threads to one caster.
TEST_F(NtripUploadTest, FifteenStationsAtOnceStayByteExactAndUnmixed) {
    ASSERT_TRUE(StartCaster());
    caster.SetAutoAnswer("ICY 200 OK\r\n");
    constexpr int kStations = 15;
    constexpr int kBlocks = 100;
    std::vector<NtripUpload*> uploads;
    for (int s = 0; s < kStations; ++s) {
        char mount[32];
        std::snprintf(mount, sizeof mount, "NorthST%02d", s);
        uploads.push_back(&Upload(mount, "pw" + std::to_string(s)));
    }
    std::vector<std::string> sent(kStations);
    std::vector<int> sentCount(kStations, 0);
    std::atomic<int> sentTotal{0};

    std::vector<std::thread> threads;
    for (int s = 0; s < kStations; ++s) {
        threads.emplace_back([&, s] {
            NtripUpload& nu = *uploads[s];
            auto end = std::chrono::steady_clock::now() + 20s;
            for (int i = 0; sentCount[s] < kBlocks && i < 5000 &&
                            std::chrono::steady_clock::now() < end; ++i) {
                std::string b = Block(s, i);
                if (Write(nu, b) == static_cast<int>(b.size())) {
                    sent[s] += b;
                    ++sentCount[s];
                    ++sentTotal;
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    for (auto& t : threads) t.join();

    ASSERT_EQ(caster.Count(), static_cast<size_t>(kStations));
    // Connections arrive in any order: match each by the mountpoint in its request.
    for (int s = 0; s < kStations; ++s) {
        NtripUpload& nu = *uploads[s];
        std::string want = Request(nu.szPassword, nu.szMountpoint) + sent[s];
        EXPECT_EQ(sentCount[s], kBlocks) << "station " << s;
        bool found = false;
        for (size_t c = 0; c < caster.Count() && !found; ++c) {
            std::string req = Request(nu.szPassword, nu.szMountpoint);
            if (caster.Received(c).compare(0, req.size(), req) != 0) continue;
            found = true;
            EXPECT_TRUE(WaitFor([&] { return caster.Received(c).size() >= want.size(); }, 5000ms));
            EXPECT_TRUE(caster.Received(c) == want) << "station " << s << " bytes differ";
        }
        EXPECT_TRUE(found) << "no connection logged in as " << nu.szMountpoint;
    }
}

}  // namespace
