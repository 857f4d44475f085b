// Upload of station streams to an upstream caster, end to end: a data centre with
// uploading on (A, in this process) takes station streams from socket clients and passes
// them on to a second data centre (B) that knows A's stations as its own NTRIP sources
// ("North" + ID, password "s3cret"). The program's uploads go to port 9999; B listens on a
// free port instead, and the test points A's uploads there.
//
// B runs in a child process. The network callbacks reach a data centre only through the
// one process-wide g_pMainDlg, so two centres cannot serve in one process. The child is
// this test binary run again with VELTMOOR_UPLOAD_CASTER_DIR set, which makes its main
// serve as B instead of running the tests, until the parent writes a stop file (or a time
// limit passes). A fresh exec rather than a fork keeps the child clear of the parent's
// threads and locks, and its standard output, which carries B's receive trace, goes to a
// file the parent reads.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "service/data_centre.h"
#include "service/ntrip_upload.h"
#include "tests/test_support.h"

using namespace std::chrono_literals;
using testsupport::FakeUi;
using testsupport::FreePort;
using testsupport::OutputCapture;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WaitFor;
using testsupport::WriteAll;
using Client = testsupport::LoopbackClient;

extern char** environ;

namespace {

constexpr char kCasterDirEnv[] = "VELTMOOR_UPLOAD_CASTER_DIR";
constexpr char kCasterPassword[] = "s3cret";
// 2024-03-05 06:22:10 UTC for both centres, so no raw-file period ends during a test.
constexpr std::time_t kNow = 1709619730;

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The station's raw data file: the one file in its data folder, or "" while there is none.
std::string RawFile(const std::string& folder) {
    std::string found;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') found = folder + "/" + e->d_name;
        closedir(d);
    }
    return found;
}

size_t RawSize(const std::string& folder) {
    std::string f = RawFile(folder);
    struct stat st {};
    return !f.empty() && stat(f.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

std::string RawBytes(const std::string& folder) {
    std::string f = RawFile(folder);
    return f.empty() ? std::string() : ReadAll(f);
}

std::string Join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// ------------------------------------------------------------------ B, the upstream caster

// The caster child's whole run (see the top of the file). The folder in the environment
// holds "stations" (one ID a line); the child serves on a free port, writes its number to
// "port" and then makes "ready" (or makes "failed" when it cannot serve), serves until
// "stop" appears and leaves its log rows in "b_log.txt". Raw data files go to
// <folder>/B/<ID>/. Exit status 0 when it served.
int ServeAsCaster(const std::string& dir) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test that started it
    vclock::SetNowForTest([] { return kNow; });
    mkdir((dir + "/B").c_str(), 0700);

    FakeUi ui;
    auto b = std::make_unique<DataCentre>(&ui);
    testsupport::HookUp(b.get());
    {
        std::lock_guard<std::mutex> g(b->m_lock);
        b->m_project.strName = "Upstream";
        b->m_project.strFolder = dir + "/B/";
        b->m_project.iRelayPort = FreePort();
        b->m_bProjectOpen = true;
        b->m_settings.bNtripUpload = false;
        std::string ids = ReadAll(dir + "/stations");
        for (size_t pos = 0, nl; (nl = ids.find('\n', pos)) != std::string::npos; pos = nl + 1) {
            RefStation st;
            st.strId = ids.substr(pos, nl - pos);
            st.strMountpoint = "North" + st.strId;
            st.strPassword = kCasterPassword;
            st.dSaveInterval = 2.0;
            st.dSampleInterval = 1.0;
            st.strDataDir = dir + "/B/" + st.strId + "/";
            b->m_project.vecRefStations.push_back(st);
        }
    }
    auto running = [&] {
        std::lock_guard<std::mutex> g(b->m_lock);
        return b->m_project.bServiceRunning != 0;
    };
    // Another process may take a port found free before the service binds it: then the
    // next free one is tried.
    int port = 0;
    for (int attempt = 0; attempt < 20 && !running(); ++attempt) {
        port = FreePort();
        {
            std::lock_guard<std::mutex> g(b->m_lock);
            b->m_project.iPort = port;
        }
        b->OnStartService();
    }
    const bool served = running();
    if (served) {
        WriteAll(dir + "/port", std::to_string(port));
        WriteAll(dir + "/ready", "");
        WaitFor([&] { return Exists(dir + "/stop"); }, 240s);
        b->OnStartService();  // stops
    } else {
        WriteAll(dir + "/failed", "");
    }
    b->Shutdown();
    testsupport::HookUp(nullptr);
    b.reset();
    WriteAll(dir + "/b_log.txt", Join(ui.Messages()));
    std::fflush(stdout);
    return served ? 0 : 1;
}

// ------------------------------------------------------------------ A, the centre uploading

class UploadService : public ::testing::Test {
protected:
    void SetUp() override {
        vclock::SetNowForTest([] { return kNow; });
        m_port = FreePort();
        m_dc = std::make_unique<DataCentre>(&m_ui);
        testsupport::HookUp(m_dc.get());
        mkdir((m_dir / "A").c_str(), 0700);
        std::lock_guard<std::mutex> g(m_dc->m_lock);
        m_dc->m_project.strName = "North";
        m_dc->m_project.strFolder = m_dir / "A/";
        m_dc->m_project.iPort = m_port;
        m_dc->m_project.iRelayPort = FreePort();  // nothing listens there
        m_dc->m_bProjectOpen = true;
        m_dc->SetProjectPathLocked(m_dir / "A/North.vmr");
        m_dc->m_settings.bNtripUpload = true;
        m_dc->m_settings.strCasterHost = "127.0.0.1";
        m_dc->m_settings.strCasterPassword = kCasterPassword;
    }

    void TearDown() override {
        StopA();
        testsupport::HookUp(nullptr);
        m_dc.reset();
        StopCaster();
        SetNtripCasterPortForTest(0);
        vclock::SetNowForTest({});
    }

    // Reference station ID with its monitoring stations; each logs in to A as "MP"+ID
    // with password "pw"+ID.
    void AddRef(const std::string& id, const std::vector<std::string>& rovers) {
        RefStation ref = testsupport::MakeStationGroup(m_dir / "A/", id, rovers);
        m_ids.push_back(id);
        m_ids.insert(m_ids.end(), rovers.begin(), rovers.end());
        std::lock_guard<std::mutex> g(m_dc->m_lock);
        m_dc->m_project.vecRefStations.push_back(ref);
    }

    // Starts B with every station added so far and points the uploads A prepares from now
    // on at B's port. Empty when B serves, else why not.
    std::string StartCaster() {
        WriteAll(m_dir / "stations", Join(m_ids));
        std::string self = "/proc/self/exe";
        char* argv[] = {self.data(), nullptr};
        std::vector<std::string> envText;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, kCasterDirEnv, sizeof kCasterDirEnv - 1) != 0)
                envText.push_back(*e);
        envText.push_back(std::string(kCasterDirEnv) + "=" + m_dir.path());
        std::vector<char*> envp;
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string out = m_dir / "b_out.txt";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        int rc = posix_spawn(&m_caster, self.c_str(), &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            m_caster = -1;
            return "the caster child could not be started";
        }
        bool ended = false;
        WaitFor([&] {
            if (waitpid(m_caster, nullptr, WNOHANG) == m_caster) ended = true;
            return ended || Exists(m_dir / "ready") || Exists(m_dir / "failed");
        }, 40s);
        if (ended) m_caster = -1;  // reaped: its pid is no longer ours
        if (Exists(m_dir / "ready") && !ended) {
            int port = std::atoi(ReadAll(m_dir / "port").c_str());
            if (port <= 0) return "the caster child named no port";
            SetNtripCasterPortForTest(port);
            return "";
        }
        if (Exists(m_dir / "failed"))
            return "the caster child could not serve:\n" + ReadAll(m_dir / "b_out.txt");
        return ended ? "the caster child ended early:\n" + ReadAll(out)
                     : "the caster child did not answer in 40 s";
    }

    // Stops B and waits for it (bounded); true when it ended by itself with success.
    bool StopCaster() {
        if (m_caster <= 0) return false;
        WriteAll(m_dir / "stop", "");
        int status = -1;
        bool ended = WaitFor([&] {
            pid_t r = waitpid(m_caster, &status, WNOHANG);
            if (r < 0) status = -1;  // already gone: no exit status to judge
            return r == m_caster || r < 0;
        }, 30s);
        if (!ended) {
            kill(m_caster, SIGKILL);
            waitpid(m_caster, &status, 0);
        }
        m_caster = -1;
        return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    void StartA() {
        m_dc->OnStartService();
        std::lock_guard<std::mutex> g(m_dc->m_lock);
        ASSERT_TRUE(m_dc->m_project.bServiceRunning);
    }

    // Stops A's service and ends its loop threads, so no more traces follow.
    void StopA() {
        if (!m_dc) return;
        bool running;
        {
            std::lock_guard<std::mutex> g(m_dc->m_lock);
            running = m_dc->m_project.bServiceRunning != 0;
        }
        if (running) m_dc->OnStartService();
        m_dc->Shutdown();
    }

    // True once A's upload of station id has been accepted by the caster.
    bool UploadAccepted(const std::string& id) {
        std::lock_guard<std::mutex> g(m_dc->m_lock);
        for (const auto& ref : m_dc->m_project.vecRefStations) {
            if (ref.strId == id) return ref.ntrip.iState == 2;
            for (const auto& rov : ref.vecRovers)
                if (rov.strId == id) return rov.ntrip.iState == 2;
        }
        return false;
    }

    // Logs a source in to A as station id and sends blocks cut from source (from offset
    // `from`, sizes drawn with `seed`), each once A has stored the one before. Blocks go on
    // until A's upload has been accepted, then `after` more. Checks that A stored every
    // block and that B holds exactly the blocks from the one with which the upload was
    // accepted. Returns what went wrong, or "". No gtest assertions: output may be captured.
    std::string Stream(const std::string& id, const std::string& source, size_t from,
                       unsigned seed, int after) {
        const std::string aDir = m_dir / ("A/" + id), bDir = m_dir / ("B/" + id);
        Client c;
        if (!c.Connect(m_port)) return id + ": cannot connect to the centre";
        c.Send("SOURCE pw" + id + " MP" + id + "\r\nSource-Agent: NTRIP x\r\n\r\n");
        std::string reply = c.Recv(12, 5000);
        if (reply != "ICY 200 OK\r\n") return id + ": login answered \"" + reply + "\"";

        std::mt19937 rng(seed);
        std::string stored, uploaded;
        int first = -1;  // the block with which the caster's answer was found
        size_t off = from;
        for (int i = 0; i < 400 && (first < 0 || i <= first + after); ++i) {
            size_t n = 100 + rng() % 1900;
            if (off + n > source.size()) off = 0;
            std::string block = source.substr(off, n);
            off += n;
            if (!c.Send(block))
                return id + ": send to the centre failed at block " + std::to_string(i);
            stored += block;
            if (!WaitFor([&] { return RawSize(aDir) >= stored.size(); }, 10s))
                return id + ": the centre did not store block " + std::to_string(i);
            if (first < 0 && UploadAccepted(id)) first = i;
            if (first >= 0) uploaded += block;
            else std::this_thread::sleep_for(5ms);  // room for the caster's answer
        }
        if (first < 0) return id + ": the upload was never accepted";
        // The first block only starts the connect, so at least one is dropped.
        if (first < 1) return id + ": block 0 went upstream before the login";
        if (RawBytes(aDir) != stored)
            return id + ": the centre's raw file differs from what was sent";

        WaitFor([&] { return RawSize(bDir) >= uploaded.size(); }, 20s);
        std::string atB = RawBytes(bDir);
        if (atB == uploaded) return "";
        size_t same = 0;
        while (same < atB.size() && same < uploaded.size() && atB[same] == uploaded[same]) ++same;
        bool suffix = atB.size() <= stored.size() &&
                      stored.compare(stored.size() - atB.size(), atB.size(), atB) == 0;
        return id + ": the caster holds " + std::to_string(atB.size()) + " bytes, expected " +
               std::to_string(uploaded.size()) + " (blocks " + std::to_string(first) +
               " on); first difference at byte " + std::to_string(same) +
               (suffix ? "; it is a tail of what was sent" : "; not a tail of what was sent");
    }

    TempDir m_dir;
    FakeUi m_ui;
    std::unique_ptr<DataCentre> m_dc;
    int m_port = 0;
    pid_t m_caster = -1;
    std::vector<std::string> m_ids;
};

bool HasPassword(const std::string& text) {
    return text.find(kCasterPassword) != std::string::npos;
}

// B served and refused no login of the upload; its rows never show the password.
void ExpectCasterLogClean(const std::string& log) {
    EXPECT_NE(log.find("服务启动成功\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("挂载点密码错误"), std::string::npos) << log;
    EXPECT_EQ(log.find("未知测站"), std::string::npos) << log;
    EXPECT_FALSE(HasPassword(log)) << log;
}

// One reference station and its monitoring stations, one after another: each stream
// reaches the caster byte-exact from the accepted login on, and the caster password shows
// nowhere in the log rows or the traces of either centre.
TEST_F(UploadService, StationsReachTheCasterByteExactAndThePasswordStaysHidden) {
    AddRef("ABCD", {"ABCD1", "ABCD2"});
    ASSERT_EQ(StartCaster(), "");
    StartA();
    const std::string source = ReadAll(testsupport::RecordingPath("dropped-packets-STR24.rtcm3"));
    ASSERT_GT(source.size(), 300000u);

    std::vector<std::string> errors;
    {
        OutputCapture capture(m_dir / "a_out.txt", OutputCapture::StdoutAndStderr);
        for (size_t i = 0; i < m_ids.size(); ++i)
            errors.push_back(Stream(m_ids[i], source, i * 100000, static_cast<unsigned>(i), 40));
        StopA();
    }
    for (const auto& e : errors) EXPECT_EQ(e, "");
    ASSERT_TRUE(StopCaster());

    const std::string aOut = ReadAll(m_dir / "a_out.txt"), bOut = ReadAll(m_dir / "b_out.txt");
    const std::string aLog = Join(m_ui.Messages()), bLog = ReadAll(m_dir / "b_log.txt");
    // The traces are there: A's of the stations' logins, B's of the upload's logins.
    EXPECT_NE(aOut.find("< [login header, "), std::string::npos);
    // SOURCE, Source-Agent and STR lines and the empty line of NorthABCD: 67 bytes.
    EXPECT_NE(bOut.find("< [login header, 67 bytes]"), std::string::npos) << bOut.substr(0, 2000);
    EXPECT_FALSE(HasPassword(aOut)) << "A's output shows the caster password";
    EXPECT_FALSE(HasPassword(bOut)) << "B's output shows the caster password";
    EXPECT_FALSE(HasPassword(aLog)) << aLog;
    ExpectCasterLogClean(bLog);
}

// Fifteen stations (five reference stations with two monitoring stations each) upload at
// once: every caster file holds exactly its station's blocks from the accepted login on.
TEST_F(UploadService, FifteenStationsUploadAtOnceWithoutLossOrMixing) {
    for (int i = 0; i < 5; ++i) {
        std::string id = "S" + std::to_string(i);
        AddRef(id, {id + "a", id + "b"});
    }
    ASSERT_EQ(m_ids.size(), 15u);
    ASSERT_EQ(StartCaster(), "");
    StartA();
    const std::string source = ReadAll(testsupport::RecordingPath("dropped-packets-STR24.rtcm3"));
    ASSERT_GT(source.size(), 15u * 80000);

    std::vector<std::string> errors(m_ids.size());
    {
        OutputCapture capture(m_dir / "a_out.txt", OutputCapture::StdoutAndStderr);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < m_ids.size(); ++i)
            threads.emplace_back([&, i] {
                errors[i] = Stream(m_ids[i], source, i * 80000, static_cast<unsigned>(100 + i), 40);
            });
        for (auto& t : threads) t.join();
        StopA();
    }
    for (const auto& e : errors) EXPECT_EQ(e, "");
    EXPECT_TRUE(StopCaster());
    EXPECT_FALSE(HasPassword(ReadAll(m_dir / "a_out.txt")));
    EXPECT_FALSE(HasPassword(ReadAll(m_dir / "b_out.txt")));
    ExpectCasterLogClean(ReadAll(m_dir / "b_log.txt"));
}

}  // namespace

// Runs the tests, or serves as the caster child when the environment names its folder.
int main(int argc, char** argv) {
    if (const char* dir = std::getenv(kCasterDirEnv)) return ServeAsCaster(dir);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
