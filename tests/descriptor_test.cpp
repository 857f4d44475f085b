// Descriptors for the stations: under a low descriptor limit, a flood of connections that
// never log in, relayed to a local service that accepts and holds every connection, or of
// logins of one station whose old connections never close, does not cost a station a byte,
// nor a station its login. The flood comes from a process whose own limit is higher, so it
// can open more than the service may hold. Each test lowers its process's limit for good
// (all to the same value, so they may also run in one process; a flood then needs to come
// first, as the lowered hard limit holds for its process too: ctest runs each alone).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/fdlimit.h"
#include "service/data_centre.h"
#include "tests/test_support.h"

using namespace std::chrono_literals;
using testsupport::LateLogin;
using testsupport::WaitFor;

namespace {

constexpr int kLimit = 256;

// Standard output goes nowhere while alive: the receive trace of the flood's bytes would be
// most of what the test writes (gtest's own reports come after).
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }

private:
    int saved_ = -1;
};

// Open descriptors of this process; the limit itself when not even one more can be had.
int OpenDescriptors() {
    const int n = testsupport::OpenDescriptorCount();
    return n < 0 ? kLimit : n;
}

// Connects and logs in as mountpoint "MP"+id with password "pw"+id; true once answered.
bool LogIn(testsupport::LoopbackClient& c, int port, const std::string& id) {
    return c.Connect(port) && c.Send(testsupport::LoginHeader("pw" + id, "MP" + id)) &&
           c.Recv(12, 10000) == "ICY 200 OK\r\n";
}

// The number that status-tick rows beginning with head give, added up.
int CountInRows(const testsupport::FakeUi& ui, const std::string& head) {
    int n = 0;
    for (const std::string& m : ui.Messages())
        if (m.rfind(head, 0) == 0) n += std::atoi(m.c_str() + head.size());
    return n;
}

std::string Stored(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        files.push_back(it->path().string());
    std::sort(files.begin(), files.end());
    std::string stored;
    for (auto& f : files) stored += testsupport::ReadAll(f);
    return stored;
}

// A flood process (testsupport::RunFlood), started before this process lowers its limit:
// with the low limit as its hard limit, the child could not raise its own.
class Flood {
public:
    explicit Flood(int count, const std::string& login = {})
        : pid_(testsupport::StartFlood(count, toChild_, fromChild_, login)) {
        if (pid_ > 0 && !testsupport::ReadValue(fromChild_, &relayPort_, sizeof relayPort_, 10000))
            relayPort_ = 0;
    }
    ~Flood() { End(); }
    // The relay service's port; 0 when the flood did not start.
    int relayPort() const { return relayPort_; }
    // The flood goes at the service's port.
    bool Begin(int port) { return ::write(toChild_, &port, sizeof port) == static_cast<ssize_t>(sizeof port); }
    // Ends the flood and says what it did, beside the service's peak of open descriptors;
    // false when it sent no tally.
    bool End(int peak = 0, testsupport::FloodTally* tally = nullptr) {
        if (pid_ <= 0) return false;
        ::close(toChild_);
        testsupport::FloodTally t;
        const bool told = testsupport::ReadValue(fromChild_, &t, sizeof t, 30000);
        ::close(fromChild_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        std::fprintf(stderr, "flood: %d connections opened, %d up at once at most, %d relayed and "
                             "held, %d logins answered; peak %d descriptors of %d\n",
                     t.floodOpened, t.floodPeakOpen, t.relayAccepted, t.loginsAnswered, peak, kLimit);
        if (tally) *tally = t;
        return told;
    }

private:
    int toChild_ = -1, fromChild_ = -1, relayPort_ = 0;
    pid_t pid_ = -1;
};

// RunTraffic in a child process, started before this process lowers its limit.
class Traffic {
public:
    Traffic() {
        int down[2], up[2];
        if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) return;
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(down[1]);
            ::close(up[0]);
            ::_exit(testsupport::RunTraffic(down[0], up[1]));
        }
        ::close(down[0]);
        ::close(up[1]);
        toChild_ = down[1];
        fromChild_ = up[0];
        if (pid_ > 0 && !testsupport::ReadValue(fromChild_, &relayPort_, sizeof relayPort_, 10000))
            relayPort_ = 0;
    }
    ~Traffic() { End(); }
    int relayPort() const { return relayPort_; }
    bool Begin(const testsupport::TrafficPlan& plan) {
        return ::write(toChild_, &plan, sizeof plan) == static_cast<ssize_t>(sizeof plan);
    }
    // Ends the flood and the senders; once others (the test's own connections) had
    // othersRelayed bytes relayed, and every byte arrived or the wait ran out, what happened.
    bool End(long long othersRelayed = 0, testsupport::TrafficTally* tally = nullptr) {
        if (pid_ <= 0) return false;
        ::write(toChild_, &othersRelayed, sizeof othersRelayed);
        ::close(toChild_);
        testsupport::TrafficTally t;
        const bool told = testsupport::ReadValue(fromChild_, &t, sizeof t, 60000);
        ::close(fromChild_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        std::fprintf(stderr, "traffic: flood %d opened, %d ended; senders %d ended, %lld bytes "
                             "sent; relay service %d connections, %lld bytes\n",
                     t.floodOpened, t.floodEnded, t.sendersEnded, t.sent, t.relayAccepted, t.relayed);
        if (tally) *tally = t;
        return told;
    }

private:
    int toChild_ = -1, fromChild_ = -1, relayPort_ = 0;
    pid_t pid_ = -1;
};

// Each test lowers this process's descriptor limit and runs a centre with its stations,
// their data in dir/ID/.
class Descriptors : public ::testing::Test {
protected:
    // Stations S0 to S(count-1), each logging in with mountpoint "MP"+ID and password "pw"+ID.
    std::vector<RefStation> Stations(int count) const {
        std::vector<RefStation> refs;
        for (int i = 0; i < count; ++i) {
            const std::string id = "S" + std::to_string(i);
            refs.push_back(testsupport::MakeRefStation(id, "MP" + id, "pw" + id, Folder(id)));
        }
        return refs;
    }
    std::string Folder(const std::string& id) const { return dir.path() + "/" + id + "/"; }
    // Lowers the limit for good and starts the service with the stations; its port, or 0.
    int Serve(std::vector<RefStation> refs, int relayPort, const std::string& projectPath = {}) {
        rlimit low{kLimit, kLimit};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 0;
        dc = std::make_unique<DataCentre>(&ui);
        testsupport::HookUp(dc.get());
        {
            std::lock_guard<std::mutex> g(dc->m_lock);
            dc->m_project.vecRefStations = std::move(refs);
            dc->m_project.iPort = testsupport::FreePort();
            dc->m_project.iRelayPort = relayPort;
            if (!projectPath.empty()) dc->SetProjectPathLocked(projectPath);
        }
        dc->OnStartService();
        return dc->m_server.port();
    }
    // With every descriptor taken but one, for its socket, station S0 connects, logs in and
    // stores a block: the service has to make room for its accept and its raw file.
    void LogInWithTheTableFull(int port) {
        std::vector<int> filler;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
        ASSERT_FALSE(filler.empty());
        ::close(filler.back());
        filler.pop_back();
        testsupport::LoopbackClient station;
        const bool answered = LogIn(station, port, "S0");
        const bool sent = answered && station.Send("block after the login");
        const bool stored =
            sent && WaitFor([&] { return Stored(Folder("S0")) == "block after the login"; }, 10s);
        for (int fd : filler) ::close(fd);
        EXPECT_TRUE(answered) << "the station's login was not answered";
        EXPECT_TRUE(stored) << "the station's block was not stored";
    }
    // What a flood may not cost stations S(first) on: a connection, the login of one that
    // logs in for the first time, a login again, a byte of what they sent; nor the reserve
    // (peak: the most descriptors seen open).
    void ExpectStationsWhole(int first, const std::vector<int>& lostInRound, bool loggedInFirst,
                             bool relogged, const std::vector<std::string>& sent, int peak) {
        for (size_t i = static_cast<size_t>(first); i < sent.size(); ++i)
            EXPECT_EQ(lostInRound[i], -1) << "station " << i << " lost its connection in that round";
        EXPECT_TRUE(loggedInFirst) << "a station logging in for the first time";
        EXPECT_TRUE(relogged) << "a station logging in again";
        for (size_t i = static_cast<size_t>(first); i < sent.size(); ++i) {
            const std::string folder = Folder("S" + std::to_string(i));
            EXPECT_TRUE(WaitFor([&] { return Stored(folder) == sent[i]; }, 10s))
                << "station " << i << ": " << Stored(folder).size() << " of " << sent[i].size()
                << " bytes stored";
        }
        for (const std::string& m : ui.Messages())
            EXPECT_EQ(m.find("数据保存失败"), std::string::npos) << m;
        // The reserve stayed free: a quarter of the table at least, whatever the flood did.
        EXPECT_LE(peak, kLimit - kLimit / 4) << "descriptors reached into the reserve";
    }
    void RunLateLogins(int port, std::vector<LateLogin>& logins) {
        testsupport::RunLateLogins(port, logins, [&](const std::string& id) { return Stored(Folder(id)); });
    }
    void ExpectAnswered(const std::vector<LateLogin>& logins) {
        for (const LateLogin& l : logins) {
            EXPECT_EQ(l.reply, "ICY 200 OK\r\n")
                << l.id << " from " << l.from << ", login sent " << l.delayMs << " ms after its connect";
            EXPECT_TRUE(l.stored) << l.id << " from " << l.from << ": its block was not stored";
        }
    }
    // Connections ended to make room so far: the status tick says how many since the last.
    int EndedForRoom() {
        std::this_thread::sleep_for(100ms);
        dc->ReportStationStatus();
        return CountInRows(ui, "描述符不足，已关闭未登录连接 ");
    }
    // Stops the service and lets the centre go; the stop's log row.
    std::string Stop() {
        if (!dc) return {};
        dc->OnStartService();  // stops it
        const std::vector<std::string> rows = ui.Messages();
        dc.reset();
        testsupport::HookUp(nullptr);
        return rows.empty() ? std::string() : rows.back();
    }
    void TearDown() override { Stop(); }

    testsupport::TempDir dir;
    testsupport::FakeUi ui;
    std::unique_ptr<DataCentre> dc;
};

TEST_F(Descriptors, StationsKeepEveryByteAndLogInWhileAFloodWouldTakeEveryDescriptor) {
    Flood flood(3 * kLimit);
    ASSERT_GT(flood.relayPort(), 0);
    const int kStations = 6;  // the last logs in for the first time during the flood
    const int port = Serve(Stations(kStations), flood.relayPort());
    ASSERT_GT(port, 0);

    auto login = [&](testsupport::LoopbackClient& c, int i) {
        return LogIn(c, port, "S" + std::to_string(i));
    };
    std::vector<testsupport::LoopbackClient> stations(kStations);
    std::vector<bool> online(kStations, false);
    for (int i = 0; i + 1 < kStations; ++i) {
        ASSERT_TRUE(login(stations[i], i)) << i;
        online[i] = true;
    }

    std::vector<std::string> sent(kStations);
    std::vector<int> lostInRound(kStations, -1);
    int peak = 0;
    bool relogged = false;
    ASSERT_TRUE(flood.Begin(port));
    auto quiet = std::make_unique<QuietStdout>();
    for (int round = 0; round < 100; ++round) {
        for (int i = 0; i < kStations; ++i) {
            if (!online[i]) continue;
            std::string block = "S" + std::to_string(i) + " block " + std::to_string(round) + ";";
            if (!stations[i].Send(block)) {
                lostInRound[i] = round;
                online[i] = false;
                continue;
            }
            sent[i] += block;
        }
        if (round == 20) online[kStations - 1] = login(stations[kStations - 1], kStations - 1);
        if (round == 50) {  // a station comes back on a new connection
            // Once its blocks are stored: a block the old connection still brings after the
            // new login is no longer the station's, and is relayed.
            const std::string folder = Folder("S0");
            EXPECT_TRUE(WaitFor([&] { return Stored(folder) == sent[0]; }, 10s));
            stations[0].Close();
            testsupport::LoopbackClient again;
            relogged = login(again, 0);
            stations[0].Swap(again);
        }
        peak = std::max(peak, OpenDescriptors());
        std::this_thread::sleep_for(50ms);
    }
    quiet.reset();
    ExpectStationsWhole(0, lostInRound, online[kStations - 1], relogged, sent, peak);

    testsupport::FloodTally tally;
    EXPECT_TRUE(flood.End(peak, &tally));
    // The flood was real: it opened more than the service may hold, and was relayed.
    EXPECT_GE(tally.floodOpened, 2 * kLimit);
    EXPECT_GT(tally.relayAccepted, 0);
}

// The table filled by descriptors the service knows nothing of: an accept that fails for
// want of one still makes room (connections that never logged in go), so a station logs in
// and its blocks are stored.
TEST_F(Descriptors, AnAcceptThatFindsTheTableFullMakesRoom) {
    const int port = Serve(Stations(1), testsupport::FreePort());
    ASSERT_GT(port, 0);
    std::vector<int> idle;  // accepted, never a byte
    for (int i = 0; i < 20; ++i) idle.push_back(testsupport::ConnectRaw(port));
    ASSERT_TRUE(WaitFor([&] { return dc->m_server.connectionNum() == idle.size(); }, 5s));
    LogInWithTheTableFull(port);
    int ended = 0;
    for (int fd : idle) {
        bool eof = false;
        testsupport::ReadFor(fd, 100ms, &eof);
        ended += eof;
        ::close(fd);
    }
    EXPECT_GT(ended, 0) << "no connection that never logged in made room";
    dc->ReportStationStatus();  // says so once, with the count
    int said = 0;
    for (const std::string& m : ui.Messages())
        said += m.rfind("描述符不足，已关闭未登录连接 ", 0) == 0 &&
                m.compare(m.size() - 4, 4, " 个") == 0;
    EXPECT_EQ(said, 1);
}

// A receiver that logs in again and again while its old connections never close (behind a
// modem or a NAT that reconnects): far more logins to one mountpoint, each holding on,
// than the service may hold descriptors, from a process whose own limit is higher. The old
// connections make room, so the other stations keep every byte and log in, the table never
// fills, and every online row reaches the event-log file.
TEST_F(Descriptors, OldConnectionsOfAStationLoggingInAgainAndAgainMakeRoom) {
    Flood flood(3 * kLimit, testsupport::LoginHeader("pwS0", "MPS0"));
    ASSERT_GT(flood.relayPort(), 0);
    // S0 is the flood's; S1 to S4 stream throughout, S1 also logs in again on a new
    // connection; S5 logs in for the first time during the flood.
    const int kStations = 6;
    const int port = Serve(Stations(kStations), flood.relayPort(), dir / "North.vmr");
    ASSERT_GT(port, 0);

    std::vector<testsupport::LoopbackClient> stations(kStations);
    std::vector<bool> online(kStations, false);
    for (int i = 1; i + 1 < kStations; ++i) {
        ASSERT_TRUE(LogIn(stations[i], port, "S" + std::to_string(i))) << i;
        online[i] = true;
    }
    const std::string recording = testsupport::ReadAll(testsupport::RecordingPath("sept.rtcm"));
    const size_t kBlock = 400;
    ASSERT_GT(recording.size(), 4 * kBlock);
    auto folder = [&](int i) { return Folder("S" + std::to_string(i)); };

    std::vector<std::string> sent(kStations);
    std::vector<int> lostInRound(kStations, -1);
    int peak = 0;
    bool relogged = false;
    testsupport::LoopbackClient oldS1;  // left open, silent, as a modem leaves it
    const std::string oldHead = "描述符不足，已关闭测站旧连接 ";
    ASSERT_TRUE(flood.Begin(port));
    auto quiet = std::make_unique<QuietStdout>();
    // Until the service has ended twice the limit of old connections (so it answered that
    // many logins at least), for 100 rounds at least and 60 s at most.
    for (int round = 0; round < 1200; ++round) {
        if (round >= 100 && CountInRows(ui, oldHead) >= 2 * kLimit) break;
        for (int i = 1; i < kStations; ++i) {
            if (!online[i]) continue;
            const size_t at = (static_cast<size_t>(round) * 7 + static_cast<size_t>(i) * 131) * kBlock %
                              (recording.size() - kBlock);
            const std::string block = recording.substr(at, kBlock);
            if (!stations[i].Send(block)) {
                lostInRound[i] = round;
                online[i] = false;
                continue;
            }
            sent[i] += block;
        }
        if (round == 20) online[kStations - 1] = LogIn(stations[kStations - 1], port, "S5");
        if (round == 50) {
            // What the old connection sent is stored before the station moves on.
            WaitFor([&] { return Stored(folder(1)) == sent[1]; }, 10s);
            testsupport::LoopbackClient again;
            relogged = LogIn(again, port, "S1");
            stations[1].Swap(again);
            oldS1.Swap(again);
        }
        if (round % 20 == 19) dc->ReportStationStatus();  // the status tick
        peak = std::max(peak, OpenDescriptors());
        std::this_thread::sleep_for(50ms);
    }
    quiet.reset();
    ExpectStationsWhole(1, lostInRound, online[kStations - 1], relogged, sent, peak);
    EXPECT_GE(CountInRows(ui, oldHead), 2 * kLimit) << "old connections ended to make room";

    // Every online row of the log is a line of the month's event-log file, in GBK.
    std::vector<std::string> wentOnline;
    const std::string expected = testsupport::EventLogLines(ui, &wentOnline);
    std::sort(wentOnline.begin(), wentOnline.end());
    EXPECT_EQ(wentOnline, (std::vector<std::string>{"S0", "S1", "S2", "S3", "S4", "S5"}));
    EXPECT_EQ(testsupport::EventLogText(dir / "North.vmr"), expected);

    testsupport::FloodTally tally;
    EXPECT_TRUE(flood.End(peak, &tally));
    EXPECT_GE(tally.loginsAnswered, 2 * kLimit);

    // Ended connections are not counted at the stop: the five stations' own are left, once
    // the flood's last connections (some still waiting to be accepted when it closed them)
    // have come and gone.
    oldS1.Close();
    auto steadySince = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitFor(
        [&] {
            const auto now = std::chrono::steady_clock::now();
            if (dc->m_server.connectionNum() != kStations - 1) steadySince = now;
            return now - steadySince > 1s;
        },
        30s))
        << dc->m_server.connectionNum() << " connections open";
    EXPECT_EQ(Stop(), "服务关闭 5 连接");
}

// Every kind of connection that no station is bound to any more (its station logged in
// again elsewhere, was deleted, or was a monitoring station that was deleted) goes when an
// accept finds the table full, so a station logs in and stores; a connection that still
// carries a station stays, also one that shared a mountpoint with a station that moved.
TEST_F(Descriptors, ConnectionsNoStationIsBoundToAnyMoreMakeRoomAndTheBoundOnesStay) {
    std::vector<RefStation> refs = Stations(6);
    // S2 with a monitoring station V2; S4 and S5 on one mountpoint and password, so one
    // login binds both.
    RovStation v2;
    v2.strId = "V2";
    v2.strMountpoint = "MPV2";
    v2.strPassword = "pwV2";
    v2.dSaveInterval = 1.0;
    v2.strDataDir = Folder("V2");
    refs[2].vecRovers.push_back(v2);
    for (int i : {4, 5}) {
        refs[static_cast<size_t>(i)].strMountpoint = "MPX";
        refs[static_cast<size_t>(i)].strPassword = "pwX";
    }
    const int port = Serve(refs, testsupport::FreePort());
    ASSERT_GT(port, 0);
    auto logIn = [&](testsupport::LoopbackClient& c, const std::string& pw, const std::string& mp) {
        return c.Connect(port) && c.Send(testsupport::LoginHeader(pw, mp)) &&
               c.Recv(12, 10000) == "ICY 200 OK\r\n";
    };
    testsupport::LoopbackClient refGone, rovGone, newS3, shared, newS4;
    // S3 reconnects a few times, its old connections left open: with the two above they
    // make room for the station's socket and raw file, and for the test's own reads.
    std::vector<testsupport::LoopbackClient> oldS3(4);
    ASSERT_TRUE(LogIn(refGone, port, "S1"));
    ASSERT_TRUE(LogIn(rovGone, port, "V2"));
    for (auto& c : oldS3) ASSERT_TRUE(LogIn(c, port, "S3"));
    ASSERT_TRUE(LogIn(newS3, port, "S3"));
    ASSERT_TRUE(logIn(shared, "pwX", "MPX"));
    {
        // S5 moves to a mountpoint of its own (an edit keeps its connection) ...
        std::lock_guard<std::mutex> g(dc->m_lock);
        dc->m_project.vecRefStations[5].strMountpoint = "MPY";
    }
    // ... so a new login on the shared one takes S4 alone, and S5 keeps its connection.
    ASSERT_TRUE(logIn(newS4, "pwX", "MPX"));
    {
        std::lock_guard<std::mutex> g(dc->m_lock);
        ASSERT_TRUE(dc->RemoveRefStationLocked(1));     // S1
        ASSERT_TRUE(dc->RemoveRovStationLocked(1, 0));  // V2 of S2, now at 1
        EXPECT_FALSE(dc->RemoveRovStationLocked(1, 1));
        EXPECT_FALSE(dc->RemoveRefStationLocked(9));
    }
    LogInWithTheTableFull(port);
    EXPECT_TRUE(refGone.ClosedWithin(5000)) << "the deleted station's connection";
    EXPECT_TRUE(rovGone.ClosedWithin(5000)) << "the deleted monitoring station's connection";
    for (auto& c : oldS3)
        EXPECT_TRUE(c.ClosedWithin(5000)) << "an old connection of a station that logged in again";
    // The bound ones carry their stations on.
    const std::pair<testsupport::LoopbackClient*, std::string> bound[] = {
        {&newS3, "S3"}, {&newS4, "S4"}, {&shared, "S5"}};
    for (const auto& b : bound) {
        testsupport::LoopbackClient* connection = b.first;
        const std::string& id = b.second;
        const std::string block = id + " on the connection bound to it now";
        EXPECT_TRUE(connection->Send(block)) << id;
        EXPECT_TRUE(WaitFor([&] { return Stored(Folder(id)) == block; }, 10s))
            << id << ": " << Stored(Folder(id));
        EXPECT_FALSE(connection->ClosedWithin(100)) << id;
    }

    dc->ReportStationStatus();  // says so once, with the count
    EXPECT_EQ(CountInRows(ui, "描述符不足，已关闭测站旧连接 "), 6);
    EXPECT_EQ(CountInRows(ui, "描述符不足，已关闭未登录连接 "), 0);
    // The ended ones are not counted at the stop, nor S0's, closed by now: S3, S4 and S5's.
    EXPECT_TRUE(WaitFor([&] { return dc->m_server.connectionNum() == 3; }, 10s));
    EXPECT_EQ(Stop(), "服务关闭 3 连接");
}

// Connections that relay data, from the flood's own address, each sending a chunk every 1
// to 3 s, beside a burst of silent connections far beyond what the service may hold: the
// silent ones make room, every relayed connection stays open and every byte it sent
// reaches the local service.
TEST_F(Descriptors, RelayedConnectionsOutliveABurstOfSilentOnesFromTheirOwnAddress) {
    Traffic traffic;
    ASSERT_GT(traffic.relayPort(), 0);
    const int port = Serve(Stations(1), traffic.relayPort());
    ASSERT_GT(port, 0);
    testsupport::TrafficPlan plan;
    plan.servicePort = port;
    plan.flood = 3 * kLimit;
    plan.senders = 16;
    plan.floodAfterMs = 2000;
    ASSERT_TRUE(traffic.Begin(plan));
    {
        QuietStdout quiet;
        for (int tick = 0; tick < 14; ++tick) {  // the flood holds on for about 12 s
            std::this_thread::sleep_for(1s);
            dc->ReportStationStatus();
        }
    }
    testsupport::TrafficTally t;
    ASSERT_TRUE(traffic.End(0, &t));
    EXPECT_GE(t.floodOpened, 2 * kLimit) << "the burst was not real";
    EXPECT_GE(t.floodEnded, kLimit) << "silent connections did not make room";
    EXPECT_EQ(t.sendersEnded, 0) << "relayed connections were ended while silent ones stayed";
    EXPECT_GE(t.sent, static_cast<long long>(plan.senders * 4 * testsupport::kTrafficChunk));
    EXPECT_EQ(t.relayed, t.sent) << "relayed bytes lost";
    EXPECT_EQ(t.relayAccepted, plan.senders);
    EXPECT_EQ(CountInRows(ui, "描述符不足，未能转发连接 "), 0);
}

// A station on a slow link (its login comes 0.3, 1 or 2 s after it connected) from
// another address, 127.0.0.2, while 127.0.0.1 opens silent connections as fast as it can:
// the flood ends its own connections, and every login is answered and its data stored.
TEST_F(Descriptors, SlowLoginsFromAnotherAddressAreAnsweredBesideAOneAddressFlood) {
    Traffic traffic;
    ASSERT_GT(traffic.relayPort(), 0);
    const int port = Serve(Stations(1), traffic.relayPort());
    ASSERT_GT(port, 0);
    testsupport::TrafficPlan plan;
    plan.servicePort = port;
    plan.flood = 3 * kLimit;
    ASSERT_TRUE(traffic.Begin(plan));
    std::this_thread::sleep_for(2s);  // the flood fills what the service may hold

    struct Case { int delayMs; std::string reply; bool stored = false; };
    std::vector<Case> cases = {{300, {}}, {1000, {}}, {2000, {}}, {300, {}}, {1000, {}}, {2000, {}}};
    std::string sent;
    {
        QuietStdout quiet;
        for (size_t i = 0; i < cases.size(); ++i) {
            Case& c = cases[i];
            const int fd = testsupport::ConnectFrom("127.0.0.2", port);
            if (fd < 0) continue;
            std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));
            if (testsupport::SendAll(fd, testsupport::LoginHeader("pwS0", "MPS0")))
                c.reply = testsupport::ReadFor(fd, 10s, nullptr, 12);
            const std::string block = "slow link block " + std::to_string(i) + ";";
            if (c.reply == "ICY 200 OK\r\n" && testsupport::SendAll(fd, block)) {
                sent += block;
                c.stored = WaitFor([&] { return Stored(Folder("S0")) == sent; }, 10s);
            }
            ::close(fd);
        }
    }
    for (const Case& c : cases) {
        EXPECT_EQ(c.reply, "ICY 200 OK\r\n") << "login sent " << c.delayMs << " ms after the connect";
        EXPECT_TRUE(c.stored) << "data of the login sent " << c.delayMs << " ms after the connect";
    }
    testsupport::TrafficTally t;
    ASSERT_TRUE(traffic.End(0, &t));
    EXPECT_GE(t.floodOpened, 2 * kLimit) << "the flood was not real";
}

// A flood from one address whose connections each send one byte and then nothing (relayed
// to a local service that reads) beside nine stations from other addresses, three behind
// one, sending their login 0.3 to 2 s after connecting: the flood's address holds far more
// than its share, so it ends its own connections, whatever they sent.
TEST_F(Descriptors, LateLoginsFromOtherAddressesAreAnsweredBesideAOneAddressFloodOfOneByte) {
    Traffic traffic;
    ASSERT_GT(traffic.relayPort(), 0);
    const int port = Serve(Stations(9), traffic.relayPort());
    ASSERT_GT(port, 0);
    testsupport::TrafficPlan plan;
    plan.servicePort = port;
    plan.flood = 3 * kLimit;
    plan.sends[0] = 'x';
    ASSERT_TRUE(traffic.Begin(plan));
    std::vector<LateLogin> logins = {
        {"127.0.0.2", 300, "S0"},  {"127.0.0.2", 1000, "S1"}, {"127.0.0.2", 2000, "S2"},
        {"127.0.0.3", 300, "S3"},  {"127.0.0.4", 700, "S4"},  {"127.0.0.5", 1000, "S5"},
        {"127.0.0.6", 1500, "S6"}, {"127.0.0.7", 2000, "S7"}, {"127.0.9.9", 2000, "S8"}};
    {
        QuietStdout quiet;
        // The flood fills what the service may hold and presses on.
        EXPECT_TRUE(WaitFor([&] { return EndedForRoom() >= kLimit; }, 20s));
        RunLateLogins(port, logins);
    }
    ExpectAnswered(logins);
    testsupport::TrafficTally t;
    ASSERT_TRUE(traffic.End(0, &t));
    EXPECT_GE(t.floodOpened, 2 * kLimit) << "the flood was not real";
}

// A burst of silent connections from 150 addresses, three each, far more than the service
// may hold, then stations: ten behind one address (receivers behind one NAT; six of them
// have old connections open, left when they logged in again), and two alone, on 127.0.0.3
// and on 127.0.9.9, each sending its login 0 to 2 s after connecting. No address holds
// more than its share, so the least recently active go: the burst's connections and the
// old ones, never a station's new connection, and the address text decides nothing.
TEST_F(Descriptors, StationsBehindOneAddressOrAloneAreAnsweredAfterASilentBurstFromManyAddresses) {
    Traffic traffic;
    ASSERT_GT(traffic.relayPort(), 0);
    const int port = Serve(Stations(12), traffic.relayPort());
    ASSERT_GT(port, 0);
    const char* nat = "127.0.0.5";
    std::vector<int> old;  // the six old connections, open
    for (int i = 0; i < 6; ++i) {
        const std::string id = "S" + std::to_string(i);
        old.push_back(testsupport::LogInFrom(nat, port, id));
        const int again = testsupport::LogInFrom(nat, port, id);
        ASSERT_GE(old.back(), 0) << id;
        ASSERT_GE(again, 0) << id;
        ::close(again);
    }
    testsupport::TrafficPlan plan;
    plan.servicePort = port;
    plan.flood = 150 * 3;
    plan.once = true;
    plan.addresses = 150;
    ASSERT_TRUE(traffic.Begin(plan));
    std::vector<LateLogin> logins = {{"127.0.9.9", 1000, "S10"}, {"127.0.0.3", 1000, "S11"}};
    for (int i = 0; i < 10; ++i) logins.push_back({nat, i * 2000 / 9, "S" + std::to_string(i)});
    {
        QuietStdout quiet;
        // The burst is in: each of its connections was accepted, and is ended or open
        // beside the old ones not ended.
        EXPECT_TRUE(WaitFor(
            [&] {
                const int ended = EndedForRoom();
                const int oldOpen = static_cast<int>(old.size()) - CountInRows(ui, "描述符不足，已关闭测站旧连接 ");
                return ended + static_cast<int>(dc->m_server.connectionNum()) - oldOpen >= plan.flood;
            },
            30s));
        RunLateLogins(port, logins);
    }
    ExpectAnswered(logins);
    for (int fd : old) ::close(fd);
    testsupport::TrafficTally t;
    ASSERT_TRUE(traffic.End(0, &t));
    EXPECT_EQ(t.floodOpened, plan.flood) << "the burst was not real";
}

// Floods kept going at 50 new connections a second from 200 addresses, each connection
// sending one byte, or the first letter of a login, then nothing; beside them a station
// sends its login 1 s after connecting, three times, and five relayed connections send a
// chunk every 0.2 s. Recent activity protects a connection whatever it sent: the flood's
// connections live long enough, so every login is answered, every relayed connection stays
// open and every byte it sent reaches the local service.
TEST_F(Descriptors, ALateLoginAndBusyRelaysOutliveAFloodFromManyAddressesKeptGoing) {
    const char* kinds[] = {"x", "S"};
    Traffic traffic[2];
    ASSERT_GT(traffic[0].relayPort(), 0);
    ASSERT_GT(traffic[1].relayPort(), 0);
    const int port = Serve(Stations(1), traffic[0].relayPort());
    ASSERT_GT(port, 0);
    std::string stored;
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(std::string("flood connections sending \"") + kinds[k] + "\"");
        {
            std::lock_guard<std::mutex> g(dc->m_lock);
            dc->m_project.iRelayPort = traffic[k].relayPort();
        }
        testsupport::TrafficPlan plan;
        plan.servicePort = port;
        plan.flood = 50 * 60;  // at most a minute of it
        plan.once = true;
        plan.perSecond = 50;
        plan.addresses = 200;
        plan.sends[0] = kinds[k][0];
        plan.senders = 5;
        plan.senderEveryMs = 200;
        const int endedBefore = EndedForRoom();
        ASSERT_TRUE(traffic[k].Begin(plan));
        std::vector<LateLogin> tries;
        {
            QuietStdout quiet;
            // The flood fills what the service may hold and presses on.
            EXPECT_TRUE(WaitFor([&] { return EndedForRoom() >= endedBefore + 50; }, 20s));
            for (int i = 0; i < 3; ++i) {
                std::vector<LateLogin> one = {{"127.0.0.2", 1000, "S0"}};
                RunLateLogins(port, one);
                tries.push_back(one[0]);
            }
        }
        ExpectAnswered(tries);
        testsupport::TrafficTally t;
        ASSERT_TRUE(traffic[k].End(0, &t));
        EXPECT_EQ(t.sendersEnded, 0) << "relayed connections were ended";
        EXPECT_GE(t.sent, static_cast<long long>(plan.senders * 10 * testsupport::kTrafficChunk));
        EXPECT_EQ(t.relayedOfSenders, t.sent) << "relayed bytes lost";
        EXPECT_GE(t.floodOpened, 150) << "the flood was not real";
    }
}

// Near the limit, with silent connections holding what the service may hold, two stations
// log in again (their old connections are relayed from then on) and two strangers connect:
// each of the four relayed connections stays open and delivers every byte to the local
// service, which listens; silent connections made room for their relay connections.
TEST_F(Descriptors, RelayedConnectionsDeliverEveryByteNearTheLimit) {
    Traffic traffic;
    ASSERT_GT(traffic.relayPort(), 0);
    const int port = Serve(Stations(2), traffic.relayPort());
    ASSERT_GT(port, 0);
    testsupport::LoopbackClient old0, old1, new0, new1, stranger0, stranger1;
    ASSERT_TRUE(LogIn(old0, port, "S0"));
    ASSERT_TRUE(LogIn(old1, port, "S1"));
    testsupport::TrafficPlan plan;
    plan.servicePort = port;
    plan.flood = 400;
    ASSERT_TRUE(traffic.Begin(plan));
    std::this_thread::sleep_for(3s);  // the flood fills what the service may hold

    const size_t kBytes = 8000, kPiece = 1000;
    bool loggedInAgain = false, connected = false;
    std::vector<testsupport::LoopbackClient*> relayed = {&old0, &old1, &stranger0, &stranger1};
    std::vector<size_t> sent(relayed.size(), 0);
    std::vector<bool> open(relayed.size(), false);
    {
        QuietStdout quiet;
        loggedInAgain = LogIn(new0, port, "S0") && LogIn(new1, port, "S1");
        connected = stranger0.Connect(port) && stranger1.Connect(port);
        for (size_t at = 0; at < kBytes; at += kPiece) {
            for (size_t i = 0; i < relayed.size(); ++i)
                if (relayed[i]->Send(std::string(kPiece, static_cast<char>('a' + i)))) sent[i] += kPiece;
            std::this_thread::sleep_for(100ms);
        }
        std::this_thread::sleep_for(1s);
        for (size_t i = 0; i < relayed.size(); ++i) open[i] = !relayed[i]->ClosedWithin(100);
        dc->ReportStationStatus();
    }
    EXPECT_TRUE(loggedInAgain);
    EXPECT_TRUE(connected);
    for (size_t i = 0; i < relayed.size(); ++i) {
        EXPECT_EQ(sent[i], kBytes) << "relayed connection " << i;
        EXPECT_TRUE(open[i]) << "relayed connection " << i << " was ended";
    }
    testsupport::TrafficTally t;
    ASSERT_TRUE(traffic.End(static_cast<long long>(relayed.size() * kBytes), &t));
    EXPECT_EQ(t.relayed, static_cast<long long>(relayed.size() * kBytes))
        << "bytes of the relayed connections lost";
    EXPECT_GE(t.floodEnded, 1) << "the flood never pressed on the service";
    EXPECT_EQ(CountInRows(ui, "描述符不足，未能转发连接 "), 0);
}

// With the table all but full of descriptors the service knows nothing of, and no
// connection that could make room, a stranger's relay connection is not to be had out of
// the reserve: the stranger is ended rather than left open with its bytes going nowhere,
// and the status tick counts it.
TEST_F(Descriptors, AConnectionWhoseRelayConnectionCannotBeHadIsEndedAndCounted) {
    int relayPort = 0;
    const int relayService = testsupport::ListenLoopback(16, 0, &relayPort);
    ASSERT_GE(relayService, 0);
    const int port = Serve(Stations(1), relayPort);
    ASSERT_GT(port, 0);
    testsupport::LoopbackClient station;  // answered: the service's loops all run
    ASSERT_TRUE(LogIn(station, port, "S0"));
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    ASSERT_GE(filler.size(), 4u);
    // Free: the stranger's socket, its accept, and two so that no accept finds none.
    for (int i = 0; i < 4; ++i) {
        ::close(filler.back());
        filler.pop_back();
    }
    // The service measures what it does not count at an accept once a second has passed.
    std::this_thread::sleep_for(1500ms);
    testsupport::LoopbackClient stranger;
    const bool connected = stranger.Connect(port);
    const bool sent = connected && stranger.Send("bytes for the local service");
    const bool ended = sent && stranger.ClosedWithin(20000);
    for (int fd : filler) ::close(fd);
    EXPECT_TRUE(connected);
    EXPECT_TRUE(sent);
    EXPECT_TRUE(ended) << "left open while its bytes went nowhere";
    dc->ReportStationStatus();
    EXPECT_EQ(CountInRows(ui, "描述符不足，未能转发连接 "), 1);
    ::close(relayService);
}

// A relayed connection's first block comes while the descriptor table is full, though the
// service's count of what it holds says there is room (the limit was lowered to what the
// program holds): its relay connection really finds no descriptor (EMFILE). It is tried
// again. A descriptor free a second later: every byte, those sent while it waited too,
// reaches the local service in order and the connection stays open. None free within the
// connect time: the connection is ended and counted as not relayed. Ended to make room
// meanwhile (an accept found the table full): counted once, as ended for room.
TEST_F(Descriptors, ARelayConnectionShortOfADescriptorIsTriedAgainAndEndedAndCountedOnce) {
    enum Then { FreeOneAfterASecond, FreeNone, AcceptFindsTheTableFull };
    struct Case {
        Then then;
        bool relayed, open;
        int notRelayed, endedForRoom;
    };
    const Case cases[] = {
        {FreeOneAfterASecond, true, true, 0, 0},
        {FreeNone, false, false, 1, 0},
        {AcceptFindsTheTableFull, false, false, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.then);
        int relayPort = 0;
        // Accepted from only once the table has room again: the kernel queues the connection.
        const int relayService = testsupport::ListenLoopback(16, 0, &relayPort);
        ASSERT_GE(relayService, 0);
        const int port = Serve(Stations(1), relayPort);
        ASSERT_GT(port, 0);
        testsupport::LoopbackClient stranger;
        ASSERT_TRUE(stranger.Connect(port));
        ASSERT_TRUE(WaitFor([&] { return dc->m_server.connectionNum() == 1; }, 5s));
        // Made while there is room; it connects later, when none is.
        const int knocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(knocker, 0);
        std::vector<int> filler;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
        ASSERT_FALSE(filler.empty());

        const std::string blocks[3] = {std::string(70, 'a'), std::string(70, 'b'),
                                       std::string(70, 'c')};
        bool sent = stranger.Send(blocks[0]);
        std::this_thread::sleep_for(500ms);
        sent = sent && stranger.Send(blocks[1]);  // while the relay connection waits
        std::this_thread::sleep_for(500ms);
        pollfd queued{relayService, POLLIN, 0};
        if (c.then == FreeOneAfterASecond) {
            ::close(filler.back());
            filler.pop_back();
            if (::poll(&queued, 1, 10000) == 1) sent = sent && stranger.Send(blocks[2]);
        } else if (c.then == AcceptFindsTheTableFull) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            EXPECT_EQ(::connect(knocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        }
        const bool open = !stranger.ClosedWithin(c.open ? 500 : 15000);
        for (int fd : filler) ::close(fd);
        ::close(knocker);

        EXPECT_TRUE(sent);
        EXPECT_EQ(open, c.open);
        std::string relayed;
        const int got = ::poll(&queued, 1, c.relayed ? 10000 : 200) == 1
                            ? ::accept4(relayService, nullptr, nullptr, SOCK_CLOEXEC)
                            : -1;
        if (got >= 0) {
            relayed = testsupport::ReadFor(got, 10s, nullptr, 3 * 70);
            ::close(got);
        }
        EXPECT_EQ(relayed, c.relayed ? blocks[0] + blocks[1] + blocks[2] : std::string())
            << relayed.size() << " bytes reached the local service";
        dc->ReportStationStatus();
        EXPECT_EQ(CountInRows(ui, "描述符不足，未能转发连接 "), c.notRelayed);
        EXPECT_EQ(CountInRows(ui, "描述符不足，已关闭未登录连接 "), c.endedForRoom);
        Stop();
        ::close(relayService);
        std::lock_guard<std::mutex> g(ui.mutex);
        ui.rows.clear();
    }
}

// Six stations connect together and log in at once, round after round, with no more
// descriptors free than a start of them needs: accepts make room by ending connections
// that have not logged in yet, at times one whose login another loop thread is judging. A
// station whose new connection was ended gets no answer, is not bound to it and is not
// seen online through it, and keeps the live connection it had; one answered is bound to
// the connection it was answered on and is seen online.
TEST_F(Descriptors, AConnectionEndedWhileItsLoginIsJudgedBindsNoStation) {
    const int kStations = 6;
    const int port = Serve(Stations(kStations), testsupport::FreePort());
    ASSERT_GT(port, 0);
    // A block of data after each login makes the judging take a while.
    const std::string data = testsupport::ReadAll(testsupport::RecordingPath("sept.rtcm")).substr(0, 8000);
    ASSERT_EQ(data.size(), 8000u);
    // Free: the reserve, a connection and a raw file for each station, and the event log.
    std::vector<int> taken;
    for (int free = kLimit - OpenDescriptors(); free > fdlimit::Reserve(kLimit) + 2 * kStations + 1; --free) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        taken.push_back(fd);
    }
    dc->MeasureDescriptors();
    auto localAddress = [](int fd) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    };
    // The address of the peer of each station's connection ("" when none is bound).
    auto boundPeers = [&] {
        std::vector<std::string> peers;
        std::lock_guard<std::mutex> g(dc->m_lock);
        for (const RefStation& ref : dc->m_project.vecRefStations)
            peers.push_back(ref.channel ? ref.channel->peeraddr() : std::string());
        return peers;
    };
    std::vector<int> live(kStations, -1);  // the connection each station was last answered on
    std::vector<std::string> liveAddress(kStations);
    int answered = 0, ended = 0;
    // Standard output is quiet meanwhile, where gtest writes its failures: they wait.
    std::vector<std::string> faults;
    auto fault = [&](const std::string& id, int round, const char* what) {
        faults.push_back(id + " in round " + std::to_string(round) + ": " + what);
    };
    {
        QuietStdout quiet;
        for (int round = 0; round < 200 && (round < 10 || ended < 3); ++round) {
            {
                // Every station offline again: the tick tells which ones were seen.
                std::lock_guard<std::mutex> g(dc->m_lock);
                for (RefStation& ref : dc->m_project.vecRefStations) ref.iNoDataTicks = ref.iReportState = 9999;
            }
            // Each login goes out once its connection was accepted (or a moment has passed:
            // an accept that ends another connection leaves the count as it was), and the
            // next connection comes right after it: its accept, which makes room, meets the
            // login being judged, however fast the service goes.
            std::vector<int> fds(kStations, -1);
            for (int i = 0; i < kStations; ++i) {
                const std::string id = "S" + std::to_string(i);
                const size_t before = dc->m_server.connectionNum();
                fds[i] = testsupport::ConnectRaw(port);
                WaitFor([&] { return dc->m_server.connectionNum() != before; }, 200ms);
                if (fds[i] >= 0) testsupport::SendAll(fds[i], testsupport::LoginHeader("pw" + id, "MP" + id) + data);
            }
            std::vector<bool> ok(kStations, false);
            for (int i = 0; i < kStations; ++i)
                ok[i] = fds[i] >= 0 && testsupport::ReadFor(fds[i], 10s, nullptr, 12) == "ICY 200 OK\r\n";
            // Judged by now: a connection is answered, or ended, after its login was judged.
            const std::vector<std::string> peers = boundPeers();
            const size_t rows = ui.Messages().size();
            dc->ReportStationStatus();
            const std::vector<std::string> all = ui.Messages();
            for (int i = 0; i < kStations; ++i) {
                const std::string id = "S" + std::to_string(i);
                const bool online = std::find(all.begin() + static_cast<long>(rows), all.end(), id + "上线") != all.end();
                if (ok[i]) {
                    ++answered;
                    if (live[i] >= 0) ::close(live[i]);
                    live[i] = fds[i];
                    liveAddress[i] = localAddress(fds[i]);
                    if (peers[i] != liveAddress[i]) fault(id, round, "answered, bound elsewhere");
                    if (!online) fault(id, round, "answered, not seen online");
                    continue;
                }
                ++ended;
                const std::string endedAddress = fds[i] >= 0 ? localAddress(fds[i]) : std::string();
                if (fds[i] >= 0) ::close(fds[i]);
                if (peers[i] == endedAddress) fault(id, round, "bound to its ended connection");
                else if (peers[i] != liveAddress[i]) fault(id, round, "lost its live connection");
                if (online) fault(id, round, "seen online through its ended connection");
            }
        }
    }
    for (int fd : live)
        if (fd >= 0) ::close(fd);
    for (int fd : taken) ::close(fd);
    for (const std::string& f : faults) ADD_FAILURE() << f;
    // Both happened: stations were answered and connections were ended under their logins.
    EXPECT_GT(answered, 0);
    EXPECT_GE(ended, 3);
    std::fprintf(stderr, "%d logins answered, %d connections ended\n", answered, ended);
}

// A start held to its open descriptors and spare more, as a program started under a low
// limit meets it: it either serves (a login is answered while the limit holds) or fails as
// a start whose socket cannot be made, with nothing of it left (no thread, no descriptor,
// the port not listening) and the program going on; then, descriptors free again, a start
// serves. It serves only with the reserve free beside the station's connection and file
// and the event log, and it does serve with that and room for its loops. The child's exit
// code names the first thing that went wrong (0: none).
int StartWithSpareDescriptors(int spare) {
    testsupport::TempDir dir;
    testsupport::FakeUi ui;
    auto dc = std::make_unique<DataCentre>(&ui);
    testsupport::HookUp(dc.get());
    const int port = testsupport::FreePort();
    {
        std::lock_guard<std::mutex> g(dc->m_lock);
        dc->m_project.vecRefStations = {
            testsupport::MakeRefStation("S0", "MPS0", "pwS0", dir.path() + "/S0/")};
        dc->m_project.iPort = port;
        dc->m_project.iRelayPort = testsupport::FreePort();
    }
    if (!dc->PrepareTextCodec()) return 2;  // as the window does at its start
    // The station's socket, made before: it stands for a station on another machine.
    const int station = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int threads = testsupport::ThreadBaseline();
    const int open = testsupport::OpenDescriptorCount();
    // The hard limit too, as a shell's limit sets it: the start cannot raise it.
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max = std::min<rlim_t>(r.rlim_max, static_cast<rlim_t>(open + 512));
    if (station < 0 || ::setrlimit(RLIMIT_NOFILE, &r) != 0) return 3;
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    for (int i = 0; i < spare && !taken.empty(); ++i) {
        ::close(taken.back());
        taken.pop_back();
    }
    auto freeTaken = [&] {
        for (int fd : taken) ::close(fd);
        taken.clear();
    };
    dc->OnStartService();
    dc->JoinWorkers();  // the loops run, or never will

    const std::vector<std::string> rows = ui.Messages();
    const bool served = std::count(rows.begin(), rows.end(), "服务启动成功") == 1;
    const bool failed = std::count(rows.begin(), rows.end(), "服务启动失败") == 1;
    auto running = [&] {
        std::lock_guard<std::mutex> g(dc->m_lock);
        return dc->m_project.bServiceRunning;
    };
    if (served == failed) return 4;
    // Descriptors the loops take, at most (the server's four, the relay's).
    constexpr int kLoopDescriptors = 64;
    const int needs = fdlimit::Reserve(static_cast<int>(r.rlim_cur)) + 2 * 1 + 1;
    if (served && spare < needs) return 11;
    if (failed && spare >= needs + kLoopDescriptors) return 12;
    if (failed) {
        freeTaken();
        if (running() != 0) return 5;
        // A joined thread leaves the process's task list a moment after the join returns.
        if (!WaitFor([&] { return testsupport::ThreadCount() == threads; }, 10s)) return 6;
        if (testsupport::OpenDescriptorCount() != open) return 7;
        const int fd = testsupport::ConnectRaw(port);
        if (fd >= 0) {
            ::close(fd);
            return 8;
        }
        dc->OnStartService();
    }
    if (running() != 1) return 9;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool answered =
        ::connect(station, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        testsupport::SendAll(station, testsupport::LoginHeader("pwS0", "MPS0")) &&
        testsupport::ReadFor(station, 10s, nullptr, 12) == "ICY 200 OK\r\n";
    ::close(station);
    freeTaken();
    if (!answered) return 10;
    dc->OnStartService();  // stops it
    dc.reset();  // its loops end before the hook goes
    testsupport::HookUp(nullptr);
    return 0;
}

TEST(StartShortOfDescriptors, FailsCleanlyOrServesAndServesOnceDescriptorsAreFree) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no loops made yet
    for (int spare : {0, 2, 4, 8, 12, 16, 20, 24, 28, 32, 48, 96, 128, 130, 256, 512}) {
        EXPECT_EXIT(std::_Exit(StartWithSpareDescriptors(spare)), ::testing::ExitedWithCode(0), "")
            << spare << " descriptors spare";
    }
}

}  // namespace
