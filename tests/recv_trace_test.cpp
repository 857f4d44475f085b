// The receive trace: a peer's control bytes reach the operator's terminal only in a
// visible escaped form, and the three lines of a block stay together whatever the loop
// threads print at the same time.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/data_centre.h"
#include "service/recv_trace.h"
#include "tests/test_support.h"

using namespace std::chrono_literals;
using testsupport::FakeUi;
using testsupport::FreePort;
using testsupport::OutputCapture;
using testsupport::ReadFor;
using testsupport::TempDir;
using testsupport::WaitFor;

TEST(RecvTrace, ControlBytesAreEscapedAndTextStaysAsItIs) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain $GPGGA,1\r\n", "plain $GPGGA,1\r\n"},
        {"tab\there", "tab\there"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
        {std::string("a\0b", 3), "a\\x00b"},
        {std::string("\xd3\x00\x13\x3e\xd0", 5), "\xd3\\x00\\x13>\xd0"},  // an RTCM frame's start
        {"del\x7f \x1f", "del\\x7F \\x1F"},
        {"北站 \\x41", "北站 \\x41"},  // text and a written backslash are kept
    };
    for (const auto& c : cases) EXPECT_EQ(recv_trace::EscapeControls(c.in), c.out) << c.out;
    EXPECT_EQ(recv_trace::Lines(7, 5, "127.0.0.1:2101", "127.0.0.1:50000", "ab\x1b\n"),
              "on_recv fd=7 readbytes=5\n[127.0.0.1:2101] <=> [127.0.0.1:50000]\n< ab\\x1B\n");
    // An RTCM frame: the block shows up to its first zero byte.
    EXPECT_EQ(recv_trace::Lines(7, 6, "l:1", "p:2", std::string("\xd3\x00\x13\x3e\x1b\n", 6)),
              "on_recv fd=7 readbytes=6\n[l:1] <=> [p:2]\n< \xd3");
}

// Stations stream from several connections at once, so their blocks are read on all four
// loop threads: every block's lines come out whole and in their order, with no raw ESC.
TEST(RecvTrace, LinesOfBlocksReadOnDifferentThreadsNeverInterleave) {
    TempDir dir;
    FakeUi ui;
    auto dc = std::make_unique<DataCentre>(&ui);
    testsupport::HookUp(dc.get());
    const int kStations = 8;
    {
        std::lock_guard<std::mutex> g(dc->m_lock);
        dc->m_project.strFolder = dir.path() + "/";
        for (int i = 0; i < kStations; ++i)
            dc->m_project.vecRefStations.push_back(
                testsupport::MakeStationGroup(dir.path() + "/", "S" + std::to_string(i), {}));
        dc->m_project.iPort = testsupport::FreePort();
        dc->m_project.iRelayPort = FreePort();
    }
    dc->OnStartService();
    const int port = dc->m_server.port();
    ASSERT_GT(port, 0);

    std::string trace;
    {
        OutputCapture capture(dir / "trace.txt");
        std::vector<std::thread> senders;
        for (int i = 0; i < kStations; ++i) {
            senders.emplace_back([port, i] {
                testsupport::LoopbackClient c;
                if (!c.Connect(port)) return;
                const std::string id = "S" + std::to_string(i);
                c.Send("SOURCE pw" + id + " MP" + id + "\r\nSource-Agent: NTRIP t\r\n\r\n");
                if (c.Recv(12, 3000) != "ICY 200 OK\r\n") return;
                for (int k = 0; k < 150; ++k) {
                    c.Send("\x1b[31m" + id + " block " + std::to_string(k) + "\n");
                    std::this_thread::sleep_for(1ms);
                }
                // Every block is stored before the connection goes.
                c.Recv(1, 300);
            });
        }
        for (auto& t : senders) t.join();
        trace = capture.Text();
    }
    dc->OnStartService();  // stops it
    dc->Shutdown();
    testsupport::HookUp(nullptr);

    EXPECT_EQ(trace.find('\x1b'), std::string::npos);
    EXPECT_NE(trace.find("< \\x1B[31mS"), std::string::npos);
    // Each block: its head line, its address line, then "< " and the block's own lines.
    int blocks = 0;
    size_t pos = 0;
    enum { Head, Address, Block } expect = Head;
    while (pos < trace.size()) {
        size_t nl = trace.find('\n', pos);
        if (nl == std::string::npos) nl = trace.size();
        const std::string line = trace.substr(pos, nl - pos);
        pos = nl + 1;
        // A block that does not end its line (the login's) is followed on the same line by
        // the next head.
        const size_t headAt = line.find("on_recv fd=");
        const bool head = headAt != std::string::npos && line.find('\n', headAt) == std::string::npos;
        if (expect == Address) {
            ASSERT_EQ(line.rfind("[", 0), 0u) << "block " << blocks << ": " << line;
            ASSERT_NE(line.find("] <=> ["), std::string::npos) << line;
            expect = Block;
        } else if (expect == Block) {
            ASSERT_EQ(line.rfind("< ", 0), 0u) << "block " << blocks << ": " << line;
            expect = Head;
            if (head) {
                ++blocks;
                expect = Address;
            }
        } else if (head) {
            ASSERT_EQ(headAt, 0u) << line;
            ++blocks;
            expect = Address;
        } else {
            // A further line of the block before (blocks may carry several lines).
            ASSERT_NE(line.find(" block "), std::string::npos) << line;
        }
    }
    EXPECT_GT(blocks, kStations);
}

// A started centre with one station; connections that never log in are relayed to a
// loopback service of the test's own, and standard output is captured.
class RecvTraceRelayed : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::HookUp(dc.get());
        int relayPort = 0;
        relay = testsupport::ListenLoopback(4, 0, &relayPort);
        ASSERT_GE(relay, 0);
        {
            std::lock_guard<std::mutex> g(dc->m_lock);
            dc->m_project.strFolder = dir.path() + "/";
            dc->m_project.vecRefStations.push_back(
                testsupport::MakeStationGroup(dir.path() + "/", "S0", {}));
            dc->m_project.iPort = testsupport::FreePort();
            dc->m_project.iRelayPort = relayPort;
        }
        dc->OnStartService();
        port = dc->m_server.port();
        ASSERT_GT(port, 0);
    }
    void TearDown() override {
        dc->OnStartService();  // stops it
        dc->Shutdown();
        testsupport::HookUp(nullptr);
        if (relay >= 0) ::close(relay);
    }
    // Sends the blocks on one connection, gap apart (separate segments), and returns what
    // the local service got of them; sent gets what was sent.
    std::string SendRelayed(const std::vector<std::string>& blocks,
                            std::chrono::milliseconds gap, std::string* sent) {
        testsupport::LoopbackClient c;
        if (!c.Connect(port)) return {};
        for (const std::string& b : blocks) {
            if (!c.Send(b)) break;
            *sent += b;
            std::this_thread::sleep_for(gap);
        }
        // The trace of a block is written before the block is relayed: once the relay
        // service has every byte, the trace has every block.
        std::string relayed;
        pollfd p{relay, POLLIN, 0};
        if (::poll(&p, 1, 10000) == 1) {
            const int in = ::accept(relay, nullptr, nullptr);
            if (in >= 0) {
                relayed = ReadFor(in, 10s, nullptr, sent->size());
                ::close(in);
            }
        }
        return relayed;
    }

    TempDir dir;
    FakeUi ui;
    std::unique_ptr<DataCentre> dc = std::make_unique<DataCentre>(&ui);
    int relay = -1;
    int port = 0;
};

// A connection that never logs in sends what the login would read a password from:
// "SOURCE" after other text, blanks or tabs, its token on the next line. Its blocks are
// relayed as sent, and the trace on standard output shows the word but no password.
TEST_F(RecvTraceRelayed, NoPasswordAfterSourceReachesStandardOutput) {
    const std::string pw = "Pw7secret";
    // The block that begins with white space and "SOURCE" is held as a login's first piece
    // (and what follows it, until its hold ends): it comes after one that shows.
    const std::vector<std::string> blocks = {
        "$GPTXT,01 SOURCE\t" + pw + "\tMPS0\r\n",
        " SOURCE " + pw + " MPS0\r\n",
        "\tSOURCE\r\n" + pw + " MPS0\r\n",
        "data SOURCE " + pw,
    };
    std::string sent, relayed, trace;
    {
        OutputCapture capture(dir / "trace.txt");
        relayed = SendRelayed(blocks, 20ms, &sent);
        trace = capture.Text();
    }
    ASSERT_EQ(relayed, sent);
    EXPECT_EQ(trace.find(pw), std::string::npos) << trace;
    EXPECT_NE(trace.find("$GPTXT,01 SOURCE ***"), std::string::npos) << trace;
}

// The trace is made block by block, but the blocks of a connection are one stream: a token
// the login would read as the password after a "SOURCE" that ended an earlier block (after
// blocks of white space only, cut over blocks, the word itself cut) never reaches standard
// output; neither does the password of a login whose first piece is white space and "SOURCE".
TEST_F(RecvTraceRelayed, NoPasswordAfterSourceInAnEarlierBlockReachesStandardOutput) {
    const std::vector<std::string> blocks = {
        "xx SOURCE\r\n", "Pw7secret MPS0\r\n",
        "$GP SOURCE", "\r\n", " \t", "Pw8sec", "ret MP\r\nshown after\r\n",
        "yy SOU", "RCE Pw9secret\r\n",
    };
    std::string sent, relayed, trace, answer;
    {
        OutputCapture capture(dir / "trace.txt");
        relayed = SendRelayed(blocks, 50ms, &sent);
        testsupport::LoopbackClient login;
        if (login.Connect(port)) {
            login.Send(" SOURCE ");
            std::this_thread::sleep_for(100ms);
            login.Send("pwS0 MPS0\r\nSource-Agent: NTRIP t\r\n\r\n");
            answer = login.Recv(12, 5000);
        }
        trace = capture.Text();
    }
    ASSERT_EQ(relayed, sent);
    for (const char* secret : {"Pw7secret", "Pw8", "ret MP", "Pw9secret", "pwS0"})
        EXPECT_EQ(trace.find(secret), std::string::npos) << secret << " in " << trace;
    EXPECT_NE(trace.find("xx SOURCE"), std::string::npos) << trace;
    EXPECT_NE(trace.find("shown after"), std::string::npos) << trace;
    EXPECT_EQ(answer, "ICY 200 OK\r\n");
}
