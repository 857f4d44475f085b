// Raw data files and their archive through a running data centre: a station streams a
// real recording over loopback while the test clock steps, the save interval changes and
// the disk fills; every byte taken in ends up stored once, in arrival order.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/fsutil.h"
#include "service/data_centre.h"
#include "service/station_edit.h"
#include "tests/test_support.h"

using namespace std::chrono_literals;
using testsupport::FakeUi;
using testsupport::FreePort;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::UtcTime;
using testsupport::WaitFor;
using Client = testsupport::LoopbackClient;

namespace {

bool CanConnect(int port) {
    Client c;
    return c.Connect(port);
}

// Every raw data file under a station folder by name, archived ones marked.
std::map<std::string, std::string> StationFiles(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const std::string& n : fsutil::ListMatching(dir + "RAW/", "*.??R"))
        files["RAW/" + n] = ReadAll(dir + "RAW/" + n);
    for (const std::string& n : fsutil::ListMatching(dir, "*.??R")) files[n] = ReadAll(dir + n);
    return files;
}

size_t StoredBytes(const std::string& dir) {
    size_t n = 0;
    for (const auto& f : StationFiles(dir)) n += f.second.size();
    return n;
}

// The epochs of a RINEX 3 observation file: each epoch line with its satellites.
std::vector<std::string> ObsEpochs(const std::string& path) {
    std::vector<std::string> epochs;
    const std::vector<std::string> lines = fsutil::SplitLines(ReadAll(path));
    size_t i = 0;
    while (i < lines.size() && lines[i].find("END OF HEADER") == std::string::npos) ++i;
    for (++i; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (l.empty() || l[0] != '>' || l.size() < 35) continue;
        std::string e = l.substr(2, 27);
        int n = std::atoi(l.substr(32, 3).c_str());
        for (int k = 0; k < n && i + 1 < lines.size(); ++k) e += " " + lines[++i].substr(0, 3);
        epochs.push_back(e);
    }
    return epochs;
}

// RTKLIB's own converter on bytes, with the options of a reference station of RTCM 3 with
// every system chosen; the epochs it writes.
std::vector<std::string> ConvbinEpochs(const TempDir& tmp, const std::string& bytes,
                                       const std::string& approxStart) {
    const std::string in = tmp / "convbin.rtcm3", out = tmp / "convbin.obs";
    testsupport::WriteAll(in, bytes);
    std::remove(out.c_str());
    const std::string cmd = "convbin -r rtcm3 -tr " + approxStart +
                            " -od -os -y S -y I -v 3.02 -o '" + out + "' '" + in + "' 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return ObsEpochs(out);
}

// A data centre serving one reference station "A" (RTCM 3, every system) on loopback,
// its clock the test's.
class Centre {
public:
    Centre() {
        m_now = UtcTime(2018, 1, 9, 10, 0, 0);
        vclock::SetNowForTest([this] { return m_now.load(); });
        m_port = FreePort();
        m_dc = std::make_unique<DataCentre>(&m_ui);
        testsupport::HookUp(m_dc.get());
        RefStation ref = testsupport::MakeStationGroup(m_tmp.path() + "/", "A", {});
        ref.iFormat = 1;
        ref.bGps = ref.bBds = ref.bGalileo = ref.bSbas = ref.bGlonass = true;
        std::lock_guard<std::mutex> g(m_dc->m_lock);
        m_dc->m_project.strName = "North";
        m_dc->m_project.strFolder = m_tmp.path() + "/";
        m_dc->m_project.iPort = m_port;
        m_dc->m_project.iRelayPort = FreePort();
        m_dc->m_project.vecRefStations.push_back(ref);
        m_dc->m_bProjectOpen = true;
        m_dc->SetProjectPathLocked(m_tmp / "North.vmr");
    }
    ~Centre() {
        m_client.reset();
        m_dc->Shutdown();
        testsupport::HookUp(nullptr);
        m_dc.reset();
        vclock::SetNowForTest({});
    }

    // Starts the service and logs station A in from a loopback client.
    void StartAndLogIn() {
        m_dc->OnStartService();
        ASSERT_TRUE(WaitFor([&] { return CanConnect(m_port); }, 5s));
        m_client = std::make_unique<Client>();
        ASSERT_TRUE(m_client->Connect(m_port));
        ASSERT_TRUE(m_client->Send("SOURCE pwA MPA\r\nSource-Agent: NTRIP RTKLIB/2.4.3\r\n\r\n"));
        ASSERT_EQ(m_client->Recv(12, 3000), "ICY 200 OK\r\n");
    }

    void SetInterval(double hours) {
        std::lock_guard<std::mutex> g(m_dc->m_lock);
        RefStation& ref = m_dc->m_project.vecRefStations[0];
        StationSettings s = SettingsOf(ref);
        s.dSaveInterval = hours;
        ApplySettings(ref, s, m_dc->m_project.strFolder);
    }

    // Sends a block and waits until the station folder holds want bytes.
    bool SendAndWait(const std::string& block, size_t want) {
        if (!m_client->Send(block)) return false;
        return WaitFor([&] { return StoredBytes(Dir()) == want; }, 5s);
    }

    // One conversion run, as timer 2 starts it, waited for.
    void ConversionRun() {
        m_dc->OnTimer(TIMER_RINEX);
        m_dc->JoinWorkers();
    }

    std::string Dir() const { return m_tmp.path() + "/A/"; }

    TempDir m_tmp;
    FakeUi m_ui;
    std::unique_ptr<DataCentre> m_dc;
    std::unique_ptr<Client> m_client;
    int m_port = 0;
    std::atomic<std::time_t> m_now{0};
};

// What a file holds, told as the blocks it is made of ("0 1 3"), or its size when it is no
// sequence of whole blocks.
std::string Describe(const std::string& bytes, const std::vector<std::string>& blocks) {
    std::string text;
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t i = 0;
        while (i < blocks.size() && bytes.compare(pos, blocks[i].size(), blocks[i]) != 0) ++i;
        if (i == blocks.size()) return std::to_string(bytes.size()) + " bytes, not whole blocks";
        text += (text.empty() ? "" : " ") + std::to_string(i);
        pos += blocks[i].size();
    }
    return text;
}

// A recording cut into n blocks of nearly the same size (cuts fall inside frames).
std::vector<std::string> Blocks(const std::string& data, size_t n) {
    std::vector<std::string> blocks;
    for (size_t i = 0; i < n; ++i)
        blocks.push_back(data.substr(data.size() * i / n, data.size() * (i + 1) / n - data.size() * i / n));
    return blocks;
}

}  // namespace

// The clock steps back over a period that was archived, a clock that ran ahead is put
// right, the save interval is raised while the service runs: a raw file of a name already
// in RAW/ appears again. The archive keeps the archived bytes followed by the new ones,
// and the period's RINEX is made from all of them.
TEST(Archive, ArchivedPeriodThatComesAgainKeepsEveryByte) {
    struct Step {
        enum Kind { Block, Run, Interval } kind;
        int hour, minute;
        double interval = 0.0;
    };
    struct Case {
        const char* name;
        double interval;
        std::vector<Step> steps;
        // File under the station folder -> the blocks it holds, in order.
        std::map<std::string, std::vector<int>> files;
        std::string merged;       // the period that came again
        std::string approxStart;  // its start, for convbin
    };
    const Case cases[] = {
        {"clock stepped back",
         1.0,
         {{Step::Block, 10, 30}, {Step::Block, 10, 59}, {Step::Run, 11, 2}, {Step::Block, 11, 5},
          {Step::Block, 10, 50}, {Step::Block, 10, 55}, {Step::Run, 12, 2}},
         {{"RAW/A009k.18R", {0, 1, 3, 4}}, {"RAW/A009l.18R", {2}}},
         "A009k.18",
         "2018/01/09 10:00:00"},
        {"clock ahead corrected",
         1.0,
         {{Step::Block, 11, 30}, {Step::Run, 12, 2}, {Step::Block, 12, 10}, {Step::Block, 10, 15},
          {Step::Run, 11, 2}, {Step::Block, 11, 40}, {Step::Run, 12, 2}, {Step::Block, 12, 30},
          {Step::Run, 13, 2}},
         {{"RAW/A009k.18R", {2}}, {"RAW/A009l.18R", {0, 3}}, {"RAW/A009m.18R", {1, 4}}},
         "A009l.18",
         "2018/01/09 11:00:00"},
        {"save interval raised",
         2.0,
         {{Step::Block, 0, 30}, {Step::Block, 1, 50}, {Step::Run, 2, 2}, {Step::Block, 2, 10},
          {Step::Interval, 2, 20, 4.0}, {Step::Block, 2, 40}, {Step::Block, 3, 50},
          {Step::Run, 4, 2}, {Step::Run, 6, 2}},
         {{"RAW/A009a.18R", {0, 1, 3, 4}}, {"RAW/A009c.18R", {2}}},
         "A009a.18",
         "2018/01/09 00:00:00"},
    };
    const std::vector<std::string> blocks = Blocks(ReadAll(testsupport::RecordingPath("sept.rtcm")), 5);
    ASSERT_GT(blocks[0].size(), 10000u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Centre centre;
        centre.SetInterval(c.interval);
        centre.StartAndLogIn();
        if (::testing::Test::HasFatalFailure()) return;
        size_t sent = 0, stored = 0;
        for (const Step& s : c.steps) {
            centre.m_now = UtcTime(2018, 1, 9, s.hour, s.minute, 0);
            if (s.kind == Step::Run) {
                centre.ConversionRun();
            } else if (s.kind == Step::Interval) {
                centre.SetInterval(s.interval);
            } else {
                stored += blocks[sent].size();
                ASSERT_TRUE(centre.SendAndWait(blocks[sent++], stored)) << "block " << sent - 1;
            }
        }
        std::map<std::string, std::string> expected, expectedText, found;
        for (const auto& [file, indexes] : c.files)
            for (int i : indexes) expected[file] += blocks[static_cast<size_t>(i)];
        for (const auto& [file, bytes] : expected) expectedText[file] = Describe(bytes, blocks);
        for (const auto& [file, bytes] : StationFiles(centre.Dir())) found[file] = Describe(bytes, blocks);
        EXPECT_EQ(found, expectedText);

        // The RINEX of the period that came again holds the epochs of all its bytes.
        const std::vector<std::string> ours = ObsEpochs(centre.Dir() + c.merged + "O");
        const std::vector<std::string> all =
            ConvbinEpochs(centre.m_tmp, expected["RAW/" + c.merged + "R"], c.approxStart);
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(ours, all);
    }
}

// A disk that fills in the middle of a block: the block is taken back, so the raw file
// holds whole blocks only, and the event log says so once. A file size limit stands in
// for the full disk (its signal ignored, the write stops short as on a full disk).
TEST(Archive, BlockCutByAFullDiskIsTakenBack) {
    const std::vector<std::string> blocks = Blocks(ReadAll(testsupport::RecordingPath("sept.rtcm")), 8);
    Centre centre;
    centre.StartAndLogIn();
    if (HasFatalFailure()) return;
    const std::string raw = centre.Dir() + "A009k.18R";
    centre.m_now = UtcTime(2018, 1, 9, 10, 30, 0);
    ASSERT_TRUE(centre.SendAndWait(blocks[0], blocks[0].size()));
    ASSERT_TRUE(centre.SendAndWait(blocks[1], blocks[0].size() + blocks[1].size()));

    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct sigaction ignore {}, prev {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &prev), 0);
    struct rlimit full = old;
    full.rlim_cur = blocks[0].size() + blocks[1].size() + blocks[2].size() / 2;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);

    auto failures = [&] {
        auto msgs = centre.m_ui.Messages();
        return std::count(msgs.begin(), msgs.end(), std::string("A数据保存失败"));
    };
    EXPECT_TRUE(centre.m_client->Send(blocks[2]));
    const bool logged = WaitFor([&] { return failures() == 1; }, 5s);
    const std::string afterFailure = ReadAll(raw);

    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    ASSERT_EQ(sigaction(SIGXFSZ, &prev, nullptr), 0);
    EXPECT_TRUE(logged);
    EXPECT_EQ(Describe(afterFailure, blocks), "0 1");

    // Room again: the next block follows the last whole one.
    const size_t want = blocks[0].size() + blocks[1].size() + blocks[3].size();
    ASSERT_TRUE(centre.SendAndWait(blocks[3], want));
    EXPECT_EQ(Describe(ReadAll(raw), blocks), "0 1 3");
    EXPECT_EQ(failures(), 1);
}

// The raw file a station writes to is held open between its blocks. Whatever happens to
// its name between two blocks (removed, renamed, replaced, its folder gone, moved or
// replaced by the conversion after the clock stepped back into its period), the next
// blocks go to the file the name names then, after what it holds, and the file that went
// away keeps what it had.
TEST(Archive, BlocksFollowTheRawFileNameWhateverHappensToTheFileBetweenThem) {
    const std::vector<std::string> blocks = Blocks(ReadAll(testsupport::RecordingPath("sept.rtcm")), 8);
    const std::string name = "A009k.18R";
    struct Case {
        const char* name;
        // Between block 0 and block 1; false when the step itself failed.
        std::function<bool(Centre&)> between;
        std::map<std::string, std::string> files;  // raw files of the station folder
        std::string moved;                         // what "moved.bin" holds, if anything
    };
    const Case cases[] = {
        {"removed",
         [&](Centre& c) { return ::unlink((c.Dir() + name).c_str()) == 0; },
         {{name, "1 2"}},
         ""},
        {"renamed",
         [&](Centre& c) { return std::rename((c.Dir() + name).c_str(), (c.Dir() + "moved.bin").c_str()) == 0; },
         {{name, "1 2"}},
         "0"},
        {"replaced by a file renamed over it",
         [&](Centre& c) {
             testsupport::WriteAll(c.Dir() + "new.tmp", blocks[3]);
             return std::rename((c.Dir() + "new.tmp").c_str(), (c.Dir() + name).c_str()) == 0;
         },
         {{name, "3 1 2"}},
         ""},
        {"folder removed",
         [&](Centre& c) {
             return ::unlink((c.Dir() + name).c_str()) == 0 && ::rmdir(c.Dir().c_str()) == 0;
         },
         {{name, "1 2"}},
         ""},
        {"archived by the conversion, then the clock stepped back",
         [&](Centre& c) {
             c.m_now = UtcTime(2018, 1, 9, 11, 2, 0);
             c.ConversionRun();
             c.m_now = UtcTime(2018, 1, 9, 10, 40, 0);
             return fsutil::FileExists(c.Dir() + "RAW/" + name) && !fsutil::FileExists(c.Dir() + name);
         },
         {{"RAW/" + name, "0"}, {name, "1 2"}},
         ""},
        {"replaced by the conversion joining it to its archived bytes",
         [&](Centre& c) {
             c.m_now = UtcTime(2018, 1, 9, 11, 2, 0);
             c.ConversionRun();
             c.m_now = UtcTime(2018, 1, 9, 10, 40, 0);
             // A block into the period again, then a run that joins it to the archived
             // bytes (a new file under the name) and archives them.
             if (!c.SendAndWait(blocks[3], blocks[0].size() + blocks[3].size())) return false;
             c.m_now = UtcTime(2018, 1, 9, 11, 5, 0);
             c.ConversionRun();
             c.m_now = UtcTime(2018, 1, 9, 10, 45, 0);
             return !fsutil::FileExists(c.Dir() + name);
         },
         {{"RAW/" + name, "0 3"}, {name, "1 2"}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Centre centre;
        centre.SetInterval(1.0);
        centre.StartAndLogIn();
        if (::testing::Test::HasFatalFailure()) return;
        centre.m_now = UtcTime(2018, 1, 9, 10, 30, 0);
        ASSERT_TRUE(centre.SendAndWait(blocks[0], blocks[0].size()));
        ASSERT_TRUE(c.between(centre));
        size_t stored = StoredBytes(centre.Dir());
        for (size_t i : {1u, 2u}) {
            stored += blocks[i].size();
            ASSERT_TRUE(centre.SendAndWait(blocks[i], stored)) << "block " << i;
        }
        std::map<std::string, std::string> found;
        for (const auto& [file, bytes] : StationFiles(centre.Dir())) found[file] = Describe(bytes, blocks);
        EXPECT_EQ(found, c.files);
        if (!c.moved.empty()) {
            EXPECT_EQ(Describe(ReadAll(centre.Dir() + "moved.bin"), blocks), c.moved);
        }
        const std::vector<std::string> messages = centre.m_ui.Messages();
        EXPECT_EQ(std::count(messages.begin(), messages.end(), std::string("A数据保存失败")), 0);
    }
}
