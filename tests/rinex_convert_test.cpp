#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/codec.h"
#include "platform/fsutil.h"
#include "service/data_centre.h"
#include "service/raw_file.h"
#include "service/rinex_convert.h"
#include "tests/test_support.h"

using testsupport::ReadAll;
using testsupport::RecordingPath;
using testsupport::RtklibDataPath;
using testsupport::TempDir;
using testsupport::WriteAll;

namespace {

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// A station folder under the temporary folder, as the service start makes it.
std::string StationDir(const TempDir& tmp, const std::string& id) {
    std::string dir = tmp / id + "/";
    EXPECT_TRUE(fsutil::CreateDir(dir));
    return dir;
}

RefStation MakeRef(const std::string& id, const std::string& dir, int format, double interval) {
    RefStation ref;
    ref.strId = id;
    ref.strDataDir = dir;
    ref.iFormat = format;
    ref.dSaveInterval = interval;
    ref.bGps = ref.bBds = ref.bGalileo = ref.bSbas = ref.bGlonass = true;
    return ref;
}

ProjectInfo ProjectOf(std::vector<RefStation> refs, const std::string& name = "Proj") {
    ProjectInfo p;
    p.strName = name;
    p.vecRefStations = std::move(refs);
    return p;
}

// The parts of a RINEX 3 observation file the tests compare.
struct RinexObs {
    std::multimap<std::string, std::string> header;  // label -> first 60 columns
    std::vector<std::pair<std::string, std::vector<std::string>>> epochs;  // time, satellites
    bool crlf = true;  // every line ends in CR LF

    std::string First(const std::string& label) const {
        auto it = header.find(label);
        return it == header.end() ? std::string("<none>") : it->second;
    }
    // System letter -> its observation types.
    std::map<char, std::vector<std::string>> ObsTypes() const {
        std::map<char, std::vector<std::string>> types;
        char sys = ' ';
        auto range = header.equal_range("SYS / # / OBS TYPES");
        for (auto it = range.first; it != range.second; ++it) {
            const std::string& c = it->second;
            if (c[0] != ' ') sys = c[0];
            for (size_t pos = 7; pos + 3 <= c.size(); pos += 4) {
                std::string t = c.substr(pos, 3);
                if (t != "   ") types[sys].push_back(t);
            }
        }
        return types;
    }
};

std::string TrimRight(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
}

RinexObs ReadRinexObs(const std::string& path) {
    RinexObs r;
    const std::string text = ReadAll(path);
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) r.crlf = false;
    const std::vector<std::string> lines = fsutil::SplitLines(text);
    size_t i = 0;
    for (; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        std::string label = l.size() > 60 ? TrimRight(l.substr(60)) : "";
        if (label == "END OF HEADER") break;
        r.header.emplace(label, TrimRight(l.substr(0, std::min<size_t>(60, l.size()))));
    }
    for (++i; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (l.empty() || l[0] != '>') continue;
        int n = std::atoi(l.substr(32, 3).c_str());
        std::vector<std::string> sats;
        for (int k = 0; k < n && i + 1 < lines.size(); ++k) sats.push_back(lines[++i].substr(0, 3));
        r.epochs.emplace_back(l.substr(2, 27), sats);
    }
    return r;
}

// RTKLIB's own converter on the same bytes, writing RINEX 3.02 to out.
void Convbin(const std::string& args, const std::string& in, const std::string& out) {
    std::string cmd = "convbin " + args + " -v 3.02 -o '" + out + "' '" + in + "' 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    ASSERT_TRUE(Exists(out)) << cmd;
}

void ExpectSameEpochs(const RinexObs& ours, const RinexObs& ref) {
    ASSERT_FALSE(ref.epochs.empty());
    ASSERT_EQ(ours.epochs.size(), ref.epochs.size());
    for (size_t i = 0; i < ref.epochs.size(); ++i) {
        EXPECT_EQ(ours.epochs[i].first, ref.epochs[i].first) << "epoch " << i;
        EXPECT_EQ(ours.epochs[i].second, ref.epochs[i].second) << "epoch " << i;
    }
}

}  // namespace

TEST(DoyToMonthDay, LeapYearsAndDaysOutsideTheYear) {
    struct Case { int year, doy, month, day; } cases[] = {
        {2024, 59, 2, 28}, {2024, 60, 2, 29}, {2024, 61, 3, 1},  {2023, 60, 3, 1},
        {2023, 59, 2, 28}, {2024, 1, 1, 1},   {2024, 366, 12, 31}, {2023, 365, 12, 31},
        {2000, 60, 2, 29}, {1900, 60, 3, 1},  {2024, 0, 12, -334}, {2023, 400, 12, 66},
    };
    for (const auto& c : cases) {
        int m = -1, d = -1;
        doy_to_month_day(c.year, c.doy, &m, &d);
        EXPECT_EQ(m, c.month) << c.year << " day " << c.doy;
        EXPECT_EQ(d, c.day) << c.year << " day " << c.doy;
    }
}

TEST(RawFileName, ReadsDayHourAndYear) {
    struct Case { const char* name; const char* id; int doy, hour, year; } cases[] = {
        {"STN001064c.24R", "STN001", 64, 2, 2024},
        {"STA1064x.24R", "STA1", 64, 23, 2024},
        {"STA1366a.20R", "STA1", 366, 0, 2020},
        {"STA1064y.24R", "STA1", 64, -1, 2024},  // not an hour letter
        {"STA1064C.24R", "STA1", 64, -1, 2024},  // letters are lower case
        {"STA1.24R", "STA1", 0, -1, 2024},       // no day digits
        {"ab.cdR", "STA1", 0, -1, 2000},         // shorter than the ID
        {"STA19xcc.1zR", "STA1", 9, 2, 2001},    // leading digits only
    };
    for (const auto& c : cases) {
        RawFileStart s = ReadRawFileName(c.name, c.id);
        EXPECT_EQ(s.doy, c.doy) << c.name;
        EXPECT_EQ(s.hour, c.hour) << c.name;
        EXPECT_EQ(s.year, c.year) << c.name;
    }
}

// Raw files without data: a conversion writes nothing, so whether a file was taken shows
// only in its move to RAW/.
TEST(RinexConvert, ConvertsOnlyFilesWhosePeriodIsOver) {
    struct Case { const char* name; double interval; vclock::DateTime now; bool taken; } cases[] = {
        {"STA1064c.24R", 2.0, {2024, 3, 4, 4, 2, 0}, true},    // 7320 s old
        {"STA1064e.24R", 2.0, {2024, 3, 4, 4, 2, 0}, false},   // 120 s old
        {"STA1064c.24R", 2.0, {2024, 3, 4, 4, 1, 40}, true},   // exactly 2 h + 100 s
        {"STA1064c.24R", 2.0, {2024, 3, 4, 4, 1, 39}, false},
        {"STA1064c.24R", 2.5, {2024, 3, 4, 4, 31, 40}, true},  // the fraction counts
        {"STA1064c.24R", 2.5, {2024, 3, 4, 4, 31, 39}, false},
        {"STA1064x.24R", 2.0, {2024, 3, 5, 1, 1, 40}, true},   // 23:00 the day before
        {"STA1064x.24R", 2.0, {2024, 3, 5, 1, 1, 39}, false},
        {"STA1060a.24R", 2.0, {2024, 2, 29, 2, 1, 40}, true},  // day 60 of 2024 is 29 Feb
        {"STA1060a.24R", 2.0, {2024, 2, 29, 2, 1, 39}, false},
        {"STA1064y.24R", 2.0, {2024, 3, 4, 1, 1, 40}, true},   // bad letter: 23:00 the day before
        {"STA1064y.24R", 2.0, {2024, 3, 4, 1, 1, 39}, false},
        {"junk.24R", 2.0, {2024, 3, 4, 4, 2, 0}, true},        // start lies in the past
    };
    for (const auto& c : cases) {
        TempDir tmp;
        std::string dir = StationDir(tmp, "STA1");
        WriteAll(dir + c.name, "");
        RinexConvertRun(ProjectOf({MakeRef("STA1", dir, 1, c.interval)}), c.now);
        EXPECT_EQ(Exists(dir + "RAW/" + c.name), c.taken) << c.name << " " << c.interval << " h";
        EXPECT_EQ(Exists(dir + c.name), !c.taken) << c.name << " " << c.interval << " h";
    }
}

TEST(RinexConvert, PatternFollowsTheFormatCode) {
    TempDir tmp;
    const vclock::DateTime now{2024, 3, 4, 12, 0, 0};
    std::string dir3 = StationDir(tmp, "STA3");
    WriteAll(dir3 + "STA3064c.24R", "r");
    WriteAll(dir3 + "STA3064c.24E", "e");
    std::string dirNeg = StationDir(tmp, "STAN");
    WriteAll(dirNeg + "STAN064c.24R", "r");
    std::string dir0 = StationDir(tmp, "STA0");
    WriteAll(dir0 + "STA0064c.24R", "r");
    WriteAll(dir0 + "STA0064c.24E", "e");

    RinexConvertRun(ProjectOf({MakeRef("STA3", dir3, 3, 2.0), MakeRef("STAN", dirNeg, -1, 2.0),
                               MakeRef("STA0", dir0, 0, 2.0)}),
                    now);

    EXPECT_TRUE(Exists(dir3 + "STA3064c.24R"));
    EXPECT_FALSE(Exists(dir3 + "RAW/STA3064c.24R"));
    EXPECT_TRUE(Exists(dir3 + "RAW/STA3064c.24E"));
    EXPECT_TRUE(Exists(dirNeg + "STAN064c.24R"));
    EXPECT_TRUE(Exists(dir0 + "RAW/STA0064c.24R"));
    EXPECT_TRUE(Exists(dir0 + "STA0064c.24E"));
}

// A period archived before comes again: the archive keeps its bytes, the new ones after them.
TEST(RinexConvert, ArchivedFileOfTheSameNameKeepsItsBytesFirst) {
    TempDir tmp;
    std::string dir = StationDir(tmp, "STA1");
    ASSERT_TRUE(fsutil::CreateDir(dir + "RAW/"));
    WriteAll(dir + "RAW/STA1064c.24R", "old archived bytes");
    ASSERT_EQ(chmod((dir + "RAW/STA1064c.24R").c_str(), 0640), 0);
    WriteAll(dir + "STA1064c.24R", "new");
    RinexConvertRun(ProjectOf({MakeRef("STA1", dir, 1, 2.0)}), {2024, 3, 4, 4, 2, 0});
    EXPECT_EQ(ReadAll(dir + "RAW/STA1064c.24R"), "old archived bytesnew");
    EXPECT_FALSE(Exists(dir + "STA1064c.24R"));
    struct stat st {};
    ASSERT_EQ(stat((dir + "RAW/STA1064c.24R").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Nothing half-made is left behind, hidden or not.
    EXPECT_EQ(fsutil::ListMatching(dir, "*"), std::vector<std::string>{});
    EXPECT_EQ(fsutil::ListMatching(dir, ".*"), std::vector<std::string>{});
    EXPECT_EQ(fsutil::ListMatching(dir + "RAW/", ".*"), std::vector<std::string>{});
}

// One folder named twice by a project file (a station's data folder in another's archive
// folder, or a link to another's data folder): the run converts and moves nothing, so no
// station's files are taken for another's, and says why.
TEST(RinexConvert, StationsSharingAFolderConvertNothing) {
    TempDir tmp;
    const std::string dirA = StationDir(tmp, "STAA");
    ASSERT_TRUE(fsutil::CreateDir(dirA + "RAW/"));
    ASSERT_EQ(symlink(dirA.c_str(), (tmp / "LINK").c_str()), 0);
    const struct {
        const char* what;
        std::string dirB;
    } cases[] = {{"in the archive", dirA + "RAW/"}, {"a link", tmp / "LINK/"}};
    for (const auto& c : cases) {
        WriteAll(dirA + "RAW/STAA064c.24R", "archived");
        WriteAll(dirA + "STAA064c.24R", "raw");
        std::vector<std::string> rows;
        RinexConvertRun(ProjectOf({MakeRef("STAA", dirA, 1, 2.0), MakeRef("STAB", c.dirB, 1, 2.0)}),
                        {2024, 3, 4, 4, 2, 0}, [&](const std::string& m) { rows.push_back(m); });
        EXPECT_EQ(ReadAll(dirA + "RAW/STAA064c.24R"), "archived") << c.what;
        EXPECT_EQ(ReadAll(dirA + "STAA064c.24R"), "raw") << c.what;
        EXPECT_EQ(fsutil::ListMatching(dirA + "RAW/", "*"), std::vector<std::string>{"STAA064c.24R"}) << c.what;
        EXPECT_EQ(fsutil::ListMatching(dirA, "*.24?"), std::vector<std::string>{"STAA064c.24R"}) << c.what;
        ASSERT_EQ(rows.size(), 1u) << c.what;
        EXPECT_NE(rows[0].find("STAB"), std::string::npos) << rows[0];
    }
    // A link to a folder the service will make: the run takes it for that folder already.
    ASSERT_EQ(symlink("NEWA", (tmp / "LNEWA").c_str()), 0);
    std::vector<std::string> rows;
    RinexConvertRun(ProjectOf({MakeRef("STAA", tmp / "NEWA/", 1, 2.0), MakeRef("STAB", tmp / "LNEWA/", 1, 2.0)}),
                    {2024, 3, 4, 4, 2, 0}, [&](const std::string& m) { rows.push_back(m); });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].find("STAB"), std::string::npos) << rows[0];
}

// A block that arrives while the conversion copies the raw file (the clock stepped back
// into its period during the run): joining it to the archived bytes, or moving it to RAW/
// on another file system, takes that block too.
TEST(RinexConvert, BlockArrivingWhileTheRawFileIsCopiedIsKept) {
    struct Case { const char* name; bool archivedBefore; bool otherFileSystem; } cases[] = {
        {"joined to the archived bytes", true, false},
        {"moved to another file system", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        std::string dir = StationDir(tmp, "STA1");
        if (c.archivedBefore) {
            ASSERT_TRUE(fsutil::CreateDir(dir + "RAW/"));
            WriteAll(dir + "RAW/STA1064c.24R", "archived,");
        }
        WriteAll(dir + "STA1064c.24R", "new,");
        if (c.otherFileSystem) {
            fsutil::SetRenameForTest([](const char*, const char*) {
                errno = EXDEV;
                return -1;
            });
        }
        bool arrived = false;
        fsutil::SetCopiedHookForTest([&] {
            if (arrived) return;
            arrived = true;
            // As the intake stores a block.
            std::lock_guard<std::mutex> g(raw_file::StoreGuard());
            EXPECT_TRUE(fsutil::AppendFile(dir + "STA1064c.24R", "late"));
        });
        RinexConvertRun(ProjectOf({MakeRef("STA1", dir, 1, 2.0)}), {2024, 3, 4, 4, 2, 0});
        fsutil::SetCopiedHookForTest({});
        fsutil::SetRenameForTest({});
        EXPECT_TRUE(arrived);
        EXPECT_EQ(ReadAll(dir + "RAW/STA1064c.24R"), std::string(c.archivedBefore ? "archived," : "") + "new,late");
        EXPECT_FALSE(Exists(dir + "STA1064c.24R"));
    }
}

// Lowers the file size limit of the process while alive, its signal ignored, so a write
// past it stops short as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &m_old);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &m_prev);
        struct rlimit low = m_old;
        low.rlim_cur = bytes;
        m_set = setrlimit(RLIMIT_FSIZE, &low) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_old);
        sigaction(SIGXFSZ, &m_prev, nullptr);
    }
    bool set() const { return m_set; }

private:
    struct rlimit m_old {};
    struct sigaction m_prev {};
    bool m_set = false;
};

// RINEX files that cannot be written whole (the observation file outgrows what the disk
// takes): the raw file stays for a later run, the RINEX files of the folder stay as they
// were, and the event log says so once per file. A raw file without decodable data is no
// write error: it is archived all the same, without a word.
TEST(RinexConvertRecorded, RinexThatCannotBeWrittenWholeKeepsTheRawFile) {
    TempDir tmp;
    std::string dir = StationDir(tmp, "STA1");
    const std::string raw = ReadAll(RecordingPath("sept.rtcm"));
    ASSERT_GT(raw.size(), 1000u);
    WriteAll(dir + "STA1009u.18R", raw);
    WriteAll(dir + "STA1009u.18O", "observations of an earlier run\r\n");
    WriteAll(dir + "STA1009s.18R", std::string(5000, 'x'));  // nothing to decode
    const std::time_t now = testsupport::UtcTime(2018, 1, 10, 6, 0, 0);
    vclock::SetNowForTest([now] { return now; });
    testsupport::FakeUi ui;
    {
        DataCentre dc(&ui);
        {
            std::lock_guard<std::mutex> g(dc.m_lock);
            dc.m_project = ProjectOf({MakeRef("STA1", dir, 1, 2.0)});
        }
        for (int run = 0; run < 2; ++run) {
            // The observation file of this recording is about 550 kB, its navigation file 3 kB.
            FileSizeLimit full(200 * 1024);
            ASSERT_TRUE(full.set());
            dc.StartRinexConvertThread();
            dc.JoinWorkers();
        }
    }
    vclock::SetNowForTest({});
    EXPECT_EQ(ui.Messages(), std::vector<std::string>{"STA1009u.18R RINEX文件写入失败,原始数据保留"});
    EXPECT_TRUE(ReadAll(dir + "STA1009u.18R") == raw);
    EXPECT_FALSE(Exists(dir + "RAW/STA1009u.18R"));
    EXPECT_EQ(ReadAll(dir + "STA1009u.18O"), "observations of an earlier run\r\n");
    EXPECT_FALSE(Exists(dir + "STA1009u.18P"));
    EXPECT_EQ(fsutil::ListMatching(dir, ".*"), std::vector<std::string>{});
    EXPECT_EQ(ReadAll(dir + "RAW/STA1009s.18R"), std::string(5000, 'x'));

    // Room again: the next run converts it whole and archives it.
    std::vector<std::string> later;
    RinexConvertRun(ProjectOf({MakeRef("STA1", dir, 1, 2.0)}), {2018, 1, 10, 8, 0, 0},
                    [&](const std::string& msg) { later.push_back(msg); });
    EXPECT_TRUE(later.empty());
    EXPECT_TRUE(ReadAll(dir + "RAW/STA1009u.18R") == raw);
    EXPECT_FALSE(Exists(dir + "STA1009u.18R"));
    WriteAll(tmp / "ref.rtcm3", raw);
    Convbin("-r rtcm3 -tr 2018/01/09 20:00:00 -od -os -y S -y I", tmp / "ref.rtcm3", tmp / "ref.obs");
    RinexObs ours = ReadRinexObs(dir + "STA1009u.18O");
    EXPECT_TRUE(ours.crlf);
    ExpectSameEpochs(ours, ReadRinexObs(tmp / "ref.obs"));
    EXPECT_NE(ReadAll(dir + "STA1009u.18P").find("N: GNSS NAV DATA"), std::string::npos);

    // A period that came again whose bytes cannot be joined to the archived ones: both stay.
    ASSERT_TRUE(fsutil::CreateDir(dir + "RAW/"));
    const std::string early = raw.substr(0, 60000), late = raw.substr(60000);
    WriteAll(dir + "RAW/STA1009w.18R", early);
    WriteAll(dir + "STA1009w.18R", late);
    std::vector<std::string> joined;
    for (int run = 0; run < 2; ++run) {
        FileSizeLimit full(80000);
        ASSERT_TRUE(full.set());
        RinexConvertRun(ProjectOf({MakeRef("STA1", dir, 1, 2.0)}), {2018, 1, 10, 8, 0, 0},
                        [&](const std::string& msg) { joined.push_back(msg); });
    }
    EXPECT_EQ(joined, std::vector<std::string>{"STA1009w.18R 归档失败,原始数据保留"});
    EXPECT_TRUE(ReadAll(dir + "RAW/STA1009w.18R") == early);
    EXPECT_TRUE(ReadAll(dir + "STA1009w.18R") == late);
    EXPECT_EQ(fsutil::ListMatching(dir, ".*"), std::vector<std::string>{});
    EXPECT_EQ(fsutil::ListMatching(dir + "RAW/", ".*"), std::vector<std::string>{});
}

// RAW/ on another file system, where a rename cannot reach: the raw file is copied, the
// copy made durable, the original removed. Where /dev/shm is another file system than the
// temporary folder, RAW/ is a link to a folder there; the failing rename stands in for it
// everywhere.
TEST(RinexConvertRecorded, RawFolderOnAnotherFileSystemIsFilled) {
    struct stat tmpSt {}, shmSt {};
    const bool shmApart = stat("/tmp", &tmpSt) == 0 && stat("/dev/shm", &shmSt) == 0 &&
                          S_ISDIR(shmSt.st_mode) && tmpSt.st_dev != shmSt.st_dev &&
                          access("/dev/shm", W_OK) == 0;
    const std::string raw = ReadAll(RecordingPath("sept.rtcm"));
    ASSERT_GT(raw.size(), 1000u);
    const std::string first = raw.substr(0, raw.size() / 2), second = raw.substr(raw.size() / 2);
    struct Case { bool realFileSystem; bool archivedBefore; } cases[] = {
        {false, false}, {false, true}, {true, false}, {true, true},
    };
    for (const Case& c : cases) {
        if (c.realFileSystem && !shmApart) continue;  // the failing rename covers it
        SCOPED_TRACE(std::string(c.realFileSystem ? "/dev/shm" : "rename fails") +
                     (c.archivedBefore ? ", archived before" : ""));
        TempDir tmp;
        std::string dir = StationDir(tmp, "STA1");
        std::string shm;
        if (c.realFileSystem) {
            shm = "/dev/shm/veltmoor-raw-XXXXXX";
            ASSERT_NE(mkdtemp(shm.data()), nullptr);
            ASSERT_EQ(symlink(shm.c_str(), (dir + "RAW").c_str()), 0);
        } else {
            fsutil::SetRenameForTest([](const char*, const char*) {
                errno = EXDEV;
                return -1;
            });
        }
        if (c.archivedBefore) {
            ASSERT_TRUE(fsutil::CreateDir(dir + "RAW/"));
            WriteAll(dir + "RAW/STA1009u.18R", first);
        }
        WriteAll(dir + "STA1009u.18R", c.archivedBefore ? second : raw);
        RinexConvertRun(ProjectOf({MakeRef("STA1", dir, 1, 2.0)}), {2018, 1, 10, 6, 0, 0});
        fsutil::SetRenameForTest({});

        EXPECT_TRUE(ReadAll(dir + "RAW/STA1009u.18R") == raw)
            << ReadAll(dir + "RAW/STA1009u.18R").size() << " of " << raw.size() << " bytes";
        EXPECT_FALSE(Exists(dir + "STA1009u.18R"));
        EXPECT_EQ(fsutil::ListMatching(dir + "RAW/", "*"), std::vector<std::string>{"STA1009u.18R"});
        EXPECT_EQ(fsutil::ListMatching(dir + "RAW/", ".*"), std::vector<std::string>{});
        EXPECT_EQ(fsutil::ListMatching(dir, ".*"), std::vector<std::string>{});
        WriteAll(tmp / "ref.rtcm3", raw);
        Convbin("-r rtcm3 -tr 2018/01/09 20:00:00 -od -os -y S -y I", tmp / "ref.rtcm3", tmp / "ref.obs");
        ExpectSameEpochs(ReadRinexObs(dir + "STA1009u.18O"), ReadRinexObs(tmp / "ref.obs"));

        // Converted once: the next run finds nothing to do.
        RinexConvertRun(ProjectOf({MakeRef("STA1", dir, 1, 2.0)}), {2018, 1, 10, 8, 0, 0});
        EXPECT_TRUE(ReadAll(dir + "RAW/STA1009u.18R") == raw);
        if (!shm.empty()) {
            std::remove((shm + "/STA1009u.18R").c_str());
            rmdir(shm.c_str());
        }
    }
}

TEST(RinexConvert, RawFileStaysWhenItCannotBeMoved) {
    TempDir tmp;
    // RAW is a plain file: the archive folder cannot be made.
    std::string dirA = StationDir(tmp, "STAA");
    WriteAll(dirA + "RAW", "not a folder");
    WriteAll(dirA + "STAA064c.24R", "bytes A");
    // RAW/<name> is a folder: nothing can be moved over it.
    std::string dirB = StationDir(tmp, "STAB");
    ASSERT_TRUE(fsutil::CreateDir(dirB + "RAW/"));
    ASSERT_TRUE(fsutil::CreateDir(dirB + "RAW/STAB064c.24R"));
    WriteAll(dirB + "STAB064c.24R", "bytes B");

    ProjectInfo p = ProjectOf({MakeRef("STAA", dirA, 1, 2.0), MakeRef("STAB", dirB, 1, 2.0)});
    RinexConvertRun(p, {2024, 3, 4, 4, 2, 0});
    EXPECT_EQ(ReadAll(dirA + "STAA064c.24R"), "bytes A");
    EXPECT_EQ(ReadAll(dirB + "STAB064c.24R"), "bytes B");

    // Once the obstacle is gone the next run archives it.
    ASSERT_TRUE(fsutil::RemoveFile(dirA + "RAW"));
    RinexConvertRun(p, {2024, 3, 4, 4, 2, 0});
    EXPECT_EQ(ReadAll(dirA + "RAW/STAA064c.24R"), "bytes A");
    EXPECT_FALSE(Exists(dirA + "STAA064c.24R"));
}

TEST(RinexConvert, FileHeldByAnotherRunIsSkipped) {
    TempDir tmp;
    std::string dir = StationDir(tmp, "STA1");
    WriteAll(dir + "STA1064c.24R", "x");
    ProjectInfo p = ProjectOf({MakeRef("STA1", dir, 1, 2.0)});

    ASSERT_TRUE(TryClaimRawFile(dir + "STA1064c.24R"));
    EXPECT_FALSE(TryClaimRawFile(dir + "STA1064c.24R"));
    RinexConvertRun(p, {2024, 3, 4, 4, 2, 0});
    EXPECT_TRUE(Exists(dir + "STA1064c.24R"));
    EXPECT_FALSE(Exists(dir + "RAW/STA1064c.24R"));

    ReleaseRawFile(dir + "STA1064c.24R");
    RinexConvertRun(p, {2024, 3, 4, 4, 2, 0});
    EXPECT_TRUE(Exists(dir + "RAW/STA1064c.24R"));
    // The run released its own hold.
    EXPECT_TRUE(TryClaimRawFile(dir + "STA1064c.24R"));
    ReleaseRawFile(dir + "STA1064c.24R");
}

TEST(RinexConvert, OverlongPathIsArchivedWithoutConversion) {
    TempDir tmp;
    std::string dir = tmp.path() + "/";
    for (int i = 0; i < 5; ++i) {
        dir += std::string(200, 'd') + "/";
        ASSERT_TRUE(fsutil::CreateDir(dir));
    }
    ASSERT_GT(dir.size(), 1024u);
    WriteAll(dir + "STA1179w.18R", ReadAll(RecordingPath("dropped-packets-STR24.rtcm3")));
    RinexConvertRun(ProjectOf({MakeRef("STA1", dir, 1, 2.0)}), {2018, 6, 29, 6, 0, 0});
    EXPECT_TRUE(Exists(dir + "RAW/STA1179w.18R"));
    EXPECT_FALSE(Exists(dir + "STA1179w.18O"));
}

// A file dropped into a station folder may be named with what RTKLIB reads as keywords
// ("%r" becomes four characters): it is never handed over, however short the path looks.
TEST(RinexConvert, NameWithKeywordsIsNeverHandedToTheConverter) {
    TempDir tmp;
    std::string dir = tmp.path() + "/";
    while (dir.size() < 700) {
        dir += std::string(100, 'd') + "/";
        ASSERT_TRUE(fsutil::CreateDir(dir));
    }
    const std::string name = "STA1" + std::string(120 * 2, '%') + "064c.24R";
    std::string keywords = name;
    for (size_t i = 5; i < 4 + 240; i += 2) keywords[i] = 'r';
    ASSERT_LT(dir.size() + keywords.size(), 1000u);
    for (const std::string& n : {keywords, std::string("STA1*064c.24R"), std::string("STA1?064c.24R")})
        WriteAll(dir + n, ReadAll(RecordingPath("dropped-packets-STR24.rtcm3")));
    RinexConvertRun(ProjectOf({MakeRef("STA1", dir, 1, 2.0)}), {2024, 3, 5, 6, 0, 0});
    // Nothing was written beside them, under any name; they are archived as they are.
    EXPECT_EQ(fsutil::ListMatching(dir, "*"), std::vector<std::string>{});
    EXPECT_EQ(fsutil::ListMatching(dir + "RAW/", "*").size(), 3u);
}

// The converter writes into pipes in the temporary folder: their paths are bounded too.
TEST(RinexConvert, PipesInAnOverlongTemporaryFolderAreNotHandedOver) {
    TempDir tmp;
    std::string longTmp = tmp.path();
    while (longTmp.size() < 1030) {
        longTmp += "/" + std::string(200, 't');
        ASSERT_TRUE(fsutil::CreateDir(longTmp));
    }
    const std::string dir = StationDir(tmp, "STA1");
    const std::string bytes = ReadAll(RecordingPath("dropped-packets-STR24.rtcm3"));
    WriteAll(dir + "STA1179w.18R", bytes);
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    setenv("TMPDIR", longTmp.c_str(), 1);
    RinexConvertRun(ProjectOf({MakeRef("STA1", dir, 1, 2.0)}), {2018, 6, 29, 6, 0, 0});
    if (old) setenv("TMPDIR", saved.c_str(), 1);
    else unsetenv("TMPDIR");
    // Not converted: the raw file stays for a later run.
    EXPECT_EQ(ReadAll(dir + "STA1179w.18R"), bytes);
    EXPECT_FALSE(Exists(dir + "STA1179w.18O"));
}

// A reference station of RTCM 3 against convbin on the same bytes: the recording ran
// 2018-06-28 23:37-23:59 GPS time, so the 2 h period of hour 22 (letter w) holds it.
TEST(RinexConvertRecorded, ReferenceStationMatchesConvbin) {
    TempDir tmp;
    std::string dir = StationDir(tmp, "STA1");
    const std::string raw = ReadAll(RecordingPath("dropped-packets-STR24.rtcm3"));
    ASSERT_FALSE(raw.empty());
    WriteAll(dir + "STA1179w.18R", raw);
    RefStation ref = MakeRef("STA1", dir, 1, 2.0);
    ref.strReceiver = "TRIMBLE NETR9";
    ref.strAntenna = "LEIAR25.R3      NONE";
    ref.dAntennaDelta[0] = 1.234;
    ref.dAntennaDelta[1] = 0.5;
    ref.dAntennaDelta[2] = -0.25;
    const std::string projectName = "监测项目";
    RinexConvertRun(ProjectOf({ref}, projectName), {2018, 6, 29, 6, 0, 0});

    EXPECT_EQ(ReadAll(dir + "RAW/STA1179w.18R"), raw);
    EXPECT_FALSE(Exists(dir + "STA1179w.18R"));
    ASSERT_TRUE(Exists(dir + "STA1179w.18O"));
    const std::string nav = ReadAll(dir + "STA1179w.18P");
    EXPECT_NE(nav.find("N: GNSS NAV DATA    M: Mixed"), std::string::npos);
    EXPECT_GT(nav.size(), 10000u);

    WriteAll(tmp / "ref.rtcm3", raw);
    Convbin("-r rtcm3 -tr 2018/06/28 22:00:00 -od -os -y S -y I", tmp / "ref.rtcm3", tmp / "ref.obs");
    RinexObs ours = ReadRinexObs(dir + "STA1179w.18O");
    RinexObs theirs = ReadRinexObs(tmp / "ref.obs");
    EXPECT_TRUE(ours.crlf);
    EXPECT_EQ(ours.First("RINEX VERSION / TYPE").substr(0, 9), "     3.02");
    EXPECT_EQ(ours.First("MARKER NAME"), "STA1");
    EXPECT_EQ(ours.First("MARKER TYPE"), "Ref");
    EXPECT_EQ(ours.First("OBSERVER / AGENCY"), std::string(20, ' ') + "TQM");
    EXPECT_EQ(ours.First("REC # / TYPE / VERS"), std::string(20, ' ') + "TRIMBLE NETR9");
    EXPECT_EQ(ours.First("ANT # / TYPE"), std::string(20, ' ') + "LEIAR25.R3      NONE");
    EXPECT_EQ(ours.First("ANTENNA: DELTA H/E/N"), "        1.2340        0.5000       -0.2500");
    EXPECT_EQ(ours.First("COMMENT"), codec::Utf8ToGbk(projectName) + "STA1  Powered by Korvane");
    // Every signal of this receiver is allowed, BeiDou B1 included.
    EXPECT_EQ(ours.ObsTypes(), theirs.ObsTypes());
    EXPECT_EQ(ours.ObsTypes().count('C'), 1u);
    ExpectSameEpochs(ours, theirs);
}

// A text of a station or the project that GBK cannot hold would stand in the RINEX headers
// as '?': the raw file is not converted and stays where it is, the event log says so once,
// and a run that can name it converts it.
TEST(RinexConvertRecorded, TextGbkCannotHoldKeepsTheRawFileUnconverted) {
    const std::string raw = ReadAll(RecordingPath("dropped-packets-STR24.rtcm3"));
    ASSERT_FALSE(raw.empty());
    const struct {
        const char* what;
        std::string project, receiver, roverAntenna;
        bool rover;
    } cases[] = {
        {"reference station's receiver", "Proj", "接收机😀", "ANT", false},
        {"monitoring station's antenna", "Proj", "RX", "天线😀", true},
        {"project name", "Straße", "RX", "ANT", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const std::string refDir = StationDir(tmp, "REF1"), rovDir = StationDir(tmp, "ROV1");
        const std::string dir = c.rover ? rovDir : refDir;
        const std::string name = (c.rover ? "ROV1" : "REF1") + std::string("179w.18R");
        WriteAll(dir + name, raw);
        RefStation ref = MakeRef("REF1", refDir, 1, 2.0);
        ref.strReceiver = c.receiver;
        RovStation rov;
        rov.strId = "ROV1";
        rov.strDataDir = rovDir;
        rov.iFormat = 1;
        rov.dSaveInterval = 2.0;
        rov.strAntenna = c.roverAntenna;
        ref.vecRovers.push_back(rov);
        std::vector<std::string> log;
        for (int run = 0; run < 2; ++run)
            RinexConvertRun(ProjectOf({ref}, c.project), {2018, 6, 29, 6, 0, 0},
                            [&](const std::string& msg) { log.push_back(msg); });
        EXPECT_EQ(log, std::vector<std::string>{"文字无法转为GBK编码，" + name + " RINEX文件未写入,原始数据保留"});
        EXPECT_TRUE(ReadAll(dir + name) == raw);
        EXPECT_EQ(fsutil::ListMatching(dir, "*"), std::vector<std::string>{name});
        EXPECT_FALSE(Exists(dir + "RAW"));

        // Named with texts GBK holds, the next run converts and archives it.
        ref.strReceiver = "接收机";
        ref.vecRovers[0].strAntenna = "天线";
        RinexConvertRun(ProjectOf({ref}, "监测项目"), {2018, 6, 29, 6, 0, 0});
        EXPECT_TRUE(ReadAll(dir + "RAW/" + name) == raw);
        const RinexObs obs = ReadRinexObs(dir + name.substr(0, name.size() - 1) + "O");
        EXPECT_EQ(obs.First("COMMENT"), codec::Utf8ToGbk("监测项目") + name.substr(0, 4) + "  Powered by Korvane");
        EXPECT_EQ(obs.First(c.rover ? "ANT # / TYPE" : "REC # / TYPE / VERS"),
                  std::string(20, ' ') + codec::Utf8ToGbk(c.rover ? "天线" : "接收机"));
    }
}

// A monitoring station takes its reference station's systems, three observation types
// and bands 1, 2 and 7 (never Galileo's or BeiDou's E5a+b, band 8, which the recording
// holds), with its own marker, receiver and antenna.
TEST(RinexConvertRecorded, MonitoringStationUsesItsReferenceSystems) {
    struct Case {
        bool galileoAndGlonass;
        std::set<char> systems;
        const char* convbinLeftOut;
    } cases[] = {
        {false, {'G', 'C'}, "-y R -y E -y J -y S -y I"},
        {true, {'G', 'C', 'E', 'R'}, "-y J -y S -y I"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.convbinLeftOut);
        TempDir tmp;
        std::string refDir = StationDir(tmp, "REF1");
        std::string rovDir = StationDir(tmp, "ROV1");
        const std::string raw = ReadAll(RecordingPath("dropped-packets-STR24.rtcm3"));
        WriteAll(rovDir + "ROV1179w.18R", raw);
        RefStation ref = MakeRef("REF1", refDir, 1, 2.0);
        ref.bSbas = false;
        ref.bGalileo = ref.bGlonass = c.galileoAndGlonass;
        ref.strReceiver = "REF RECEIVER";
        RovStation rov;
        rov.strId = "ROV1";
        rov.strDataDir = rovDir;
        rov.iFormat = 1;
        rov.dSaveInterval = 2.0;
        rov.bGps = rov.bBds = rov.bGalileo = rov.bSbas = rov.bGlonass = true;
        rov.strReceiver = "ROV RECEIVER";
        rov.strAntenna = "ROV ANTENNA";
        rov.dAntennaDelta[0] = 0.1;
        ref.vecRovers.push_back(rov);
        ref.iRoverCount = 1;
        RinexConvertRun(ProjectOf({ref}), {2018, 6, 29, 6, 0, 0});

        ASSERT_TRUE(Exists(rovDir + "RAW/ROV1179w.18R"));
        RinexObs ours = ReadRinexObs(rovDir + "ROV1179w.18O");
        EXPECT_EQ(ours.First("MARKER NAME"), "ROV1");
        EXPECT_EQ(ours.First("MARKER TYPE"), "Rov");
        EXPECT_EQ(ours.First("OBSERVER / AGENCY"), std::string(20, ' ') + "TQM");
        EXPECT_EQ(ours.First("REC # / TYPE / VERS"), std::string(20, ' ') + "ROV RECEIVER");
        EXPECT_EQ(ours.First("ANT # / TYPE"), std::string(20, ' ') + "ROV ANTENNA");
        EXPECT_EQ(ours.First("ANTENNA: DELTA H/E/N"), "        0.1000        0.0000        0.0000");
        EXPECT_EQ(ours.First("COMMENT"), "ProjROV1  Powered by Korvane");

        auto types = ours.ObsTypes();
        std::set<char> systems;
        for (const auto& [sys, list] : types) {
            systems.insert(sys);
            for (const std::string& t : list) {
                EXPECT_NE(t[0], 'D') << sys << " " << t;
                EXPECT_NE(std::string("127").find(t[1]), std::string::npos) << sys << " " << t;
            }
        }
        EXPECT_EQ(systems, c.systems);

        WriteAll(tmp / "rov.rtcm3", raw);
        // convbin's "-f 2" keeps RTKLIB's first two frequencies of each system: bands 1, 2 and 7.
        Convbin(std::string("-r rtcm3 -tr 2018/06/28 22:00:00 -f 2 -os ") + c.convbinLeftOut,
                tmp / "rov.rtcm3", tmp / "rov.obs");
        RinexObs theirs = ReadRinexObs(tmp / "rov.obs");
        EXPECT_EQ(types, theirs.ObsTypes());
        ExpectSameEpochs(ours, theirs);
    }
}

// RTKLIB's own RTCM 2 recording (GLONASS, hour 22 of 2009-12-25 by the approximate time
// convbin is given too), for a station whose output format is RTCM 2.
TEST(RinexConvertRecorded, Rtcm2StationMatchesConvbin) {
    TempDir tmp;
    std::string dir = StationDir(tmp, "STA2");
    const std::string raw = ReadAll(RtklibDataPath("testglo.rtcm2"));
    ASSERT_FALSE(raw.empty());
    WriteAll(dir + "STA2359w.09R", raw);
    RinexConvertRun(ProjectOf({MakeRef("STA2", dir, 0, 2.0)}), {2009, 12, 26, 6, 0, 0});

    ASSERT_TRUE(Exists(dir + "RAW/STA2359w.09R"));
    WriteAll(tmp / "ref.rtcm2", raw);
    Convbin("-r rtcm2 -tr 2009/12/25 22:00:00 -od -os -y S -y I", tmp / "ref.rtcm2", tmp / "ref.obs");
    RinexObs ours = ReadRinexObs(dir + "STA2359w.09O");
    RinexObs theirs = ReadRinexObs(tmp / "ref.obs");
    EXPECT_EQ(ours.First("MARKER NAME"), "STA2");
    EXPECT_EQ(ours.ObsTypes(), theirs.ObsTypes());
    EXPECT_EQ(ours.epochs.front().first.substr(0, 13), "2009 12 25 22");
    ExpectSameEpochs(ours, theirs);
}

// Two runs over the same folders at once (timer and about command): every file is
// converted whole and archived once.
TEST(RinexConvertRecorded, OverlappingRunsShareTheFiles) {
    TempDir tmp;
    const std::string raw = ReadAll(RecordingPath("sept.rtcm"));
    ASSERT_FALSE(raw.empty());
    std::vector<RefStation> refs;
    const char* ids[] = {"SA", "SB"};
    for (const char* id : ids) {
        std::string dir = StationDir(tmp, id);
        for (const char* hour : {"m", "o", "q", "s", "u", "w"})
            WriteAll(dir + id + "009" + hour + ".18R", raw);
        refs.push_back(MakeRef(id, dir, 1, 2.0));
    }
    WriteAll(tmp / "ref.rtcm3", raw);
    // The recording is of 2018-01-09 19:58; every file name here says a period before it.
    Convbin("-r rtcm3 -tr 2018/01/09 20:00:00 -od -os -y S -y I", tmp / "ref.rtcm3", tmp / "ref.obs");
    RinexObs expected = ReadRinexObs(tmp / "ref.obs");

    ProjectInfo p = ProjectOf(refs);
    const vclock::DateTime now{2018, 1, 10, 6, 0, 0};
    std::thread a([&] { RinexConvertRun(p, now); });
    std::thread b([&] { RinexConvertRun(p, now); });
    a.join();
    b.join();

    for (const auto& ref : p.vecRefStations) {
        EXPECT_TRUE(fsutil::ListMatching(ref.strDataDir, "*.??R").empty()) << ref.strId;
        EXPECT_EQ(fsutil::ListMatching(ref.strDataDir + "RAW/", "*.??R").size(), 6u) << ref.strId;
        for (const std::string& name : fsutil::ListMatching(ref.strDataDir, "*.??O")) {
            RinexObs ours = ReadRinexObs(ref.strDataDir + name);
            SCOPED_TRACE(name);
            ExpectSameEpochs(ours, expected);
        }
        EXPECT_EQ(fsutil::ListMatching(ref.strDataDir, "*.??O").size(), 6u) << ref.strId;
    }
}

// The timer and the about command start a run through the data centre: it copies the
// project under the lock, reads the UTC clock and converts without holding the lock.
TEST(RinexConvertThread, RunsOnACopyByTheUtcClockWithoutTheLock) {
    TempDir tmp;
    std::string dir = StationDir(tmp, "STA1");
    WriteAll(dir + "STA1064c.24R", "c");
    WriteAll(dir + "STA1064e.24R", "e");
    const std::time_t now = testsupport::UtcTime(2024, 3, 4, 4, 2, 0);
    vclock::SetNowForTest([now] { return now; });

    testsupport::FakeUi ui;
    {
        DataCentre dc(&ui);
        {
            std::lock_guard<std::mutex> g(dc.m_lock);
            dc.m_project = ProjectOf({MakeRef("STA1", dir, 1, 2.0)});
        }
        dc.StartRinexConvertThread();
        {
            std::lock_guard<std::mutex> g(dc.m_lock);
            dc.m_project.vecRefStations.clear();  // the run has its own copy
            EXPECT_TRUE(testsupport::WaitFor([&] { return Exists(dir + "RAW/STA1064c.24R"); },
                                             std::chrono::seconds(30)));
        }
        dc.JoinWorkers();
    }
    vclock::SetNowForTest({});
    EXPECT_FALSE(Exists(dir + "STA1064c.24R"));
    EXPECT_TRUE(Exists(dir + "STA1064e.24R"));  // 120 s old
}
