#include "service/rinex_convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "model/text_rules.h"
#include "platform/codec.h"
#include "platform/fsutil.h"
#include "platform/rtk.h"
#include "service/data_centre.h"
#include "service/raw_file.h"
#include "service/rinex_output.h"
#include "service/station_rules.h"

namespace {

const char kHourLetters[] = "abcdefghijklmnopqrstuvwx";

// Allowed observation codes per row of RTKLIB's mask (GPS, GLONASS, Galileo, QZSS, SBAS,
// BeiDou, IRNSS), as they appear in the RINEX 3.02 output. IRNSS is never selected, so
// everything stays allowed there.
const char* const kAllowedCodes[7] = {
    "1C 1P 1W 1Y 1M 1N 1S 1L 2C 2D 2S 2L 2X 2P 2W 2Y 2M 2N 5I 5Q 5X",
    "1C 1P 2C 2P 3I 3Q 3X",
    "1C 1A 1B 1X 1Z 5I 5Q 5X 7I 7Q 7X 6A 6B 6C 6X 6Z 8I 8Q 8X",
    "1C 1S 1L 1X 1Z 2S 2L 2X 5I 5Q 5X 6X 6S 6L 5A 5B 5C 9A 9B 9C 9X",
    "1C 5I 5Q 5X",
    "1I 1Q 1X 6I 6Q 6X 7I 7Q 7X",
    nullptr,
};
constexpr int kBeiDouRow = 5;

// RTKLIB's converter formats times in static buffers of its own (time_str, gmtime in
// timeget): overlapping runs take turns inside it.
std::mutex g_convrnxMutex;

std::mutex g_claimMutex;
std::set<std::string> g_claimed;

class RawFileClaim {
public:
    explicit RawFileClaim(std::string path) : m_path(std::move(path)), m_held(TryClaimRawFile(m_path)) {}
    ~RawFileClaim() {
        if (m_held) ReleaseRawFile(m_path);
    }
    RawFileClaim(const RawFileClaim&) = delete;
    RawFileClaim& operator=(const RawFileClaim&) = delete;
    bool held() const { return m_held; }

private:
    std::string m_path;
    bool m_held;
};

// Leading decimal digits of the count characters from pos on; none read as 0.
int LeadingNumber(const std::string& s, size_t pos, size_t count) {
    int value = 0;
    for (size_t i = pos; i < pos + count && i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') break;
        value = value * 10 + (s[i] - '0');
    }
    return value;
}

// Texts leave the process in GBK; a slot takes what fits without splitting a character.
// False, with the slot empty, when the text has no GBK form: the header would carry '?'.
template <size_t N>
bool CopySlot(char (&slot)[N], size_t maxBytes, const std::string& utf8) {
    static_assert(N > 0, "slot");
    if (maxBytes > N - 1) maxBytes = N - 1;
    std::string gbk;
    if (!codec::ToGbk(utf8, gbk)) {
        slot[0] = '\0';
        return false;
    }
    size_t n = 0;
    while (n < gbk.size()) {
        size_t len = (static_cast<unsigned char>(gbk[n]) >= 0x81 && n + 1 < gbk.size()) ? 2 : 1;
        if (n + len > maxBytes) break;
        n += len;
    }
    std::memcpy(slot, gbk.data(), n);
    slot[n] = '\0';
    return true;
}

void AllowCode(char* row, size_t rowSize, const char* obs) {
    uint8_t code = obs2code(obs);
    if (code >= 1 && code <= rowSize) row[code - 1] = '1';
}

void SetSignalMasks(rnxopt_t* opt) {
    const size_t rowSize = sizeof opt->mask[0];
    for (int row = 0; row < 7; ++row) {
        const char* codes = kAllowedCodes[row];
        std::memset(opt->mask[row], codes ? '0' : '1', rowSize);
        if (!codes) continue;
        for (size_t i = 0; codes[i] && codes[i + 1]; i += codes[i + 2] ? 3 : 2) {
            char obs[3] = {codes[i], codes[i + 1], '\0'};
            AllowCode(opt->mask[row], rowSize, obs);
            // RTKLIB keeps BeiDou B1 as band 2 and writes it as band 1 in RINEX 3.02.
            if (row == kBeiDouRow && obs[0] == '1') {
                obs[0] = '2';
                AllowCode(opt->mask[row], rowSize, obs);
            }
        }
    }
}

// False when a text of the station has no GBK form (see CopySlot).
bool SetReferenceOptions(rnxopt_t* opt, const RefStation& ref) {
    std::memset(opt, 0, sizeof *opt);
    opt->tint = 0.0;
    opt->tunit = 86400.0;
    opt->rnxver = 302;
    int navsys = 0;
    if (ref.bGps) navsys |= SYS_GPS;
    if (ref.bBds) navsys |= SYS_CMP;
    if (ref.bGalileo) navsys |= SYS_GAL;
    if (ref.bSbas) navsys |= SYS_QZS;
    if (ref.bGlonass) navsys |= SYS_GLO;
    opt->navsys = navsys;
    opt->obstype = OBSTYPE_PR | OBSTYPE_CP | OBSTYPE_DOP | OBSTYPE_SNR;
    opt->freqtype = 0x7f;
    opt->outiono = 0;
    opt->outtime = 0;
    bool texts = CopySlot(opt->marker, 63, ref.strId);
    CopySlot(opt->markertype, 31, "Ref");
    CopySlot(opt->name[1], 31, "TQM");
    texts = CopySlot(opt->rec[1], 31, ref.strReceiver) && texts;
    texts = CopySlot(opt->ant[1], 31, ref.strAntenna) && texts;
    for (int i = 0; i < 3; ++i) opt->antdel[i] = ref.dAntennaDelta[i];
    return texts;
}

// False when a text of the station has no GBK form (see CopySlot).
bool SetRoverOptions(rnxopt_t* opt, const RovStation& rov) {
    opt->obstype = OBSTYPE_PR | OBSTYPE_CP | OBSTYPE_SNR;
    // Bands 1, 2 and 7. This RTKLIB reads the option as frequency indexes, not bands: index 0
    // and 1 are L1/E1/B1 and L2/E5b/B2I, while 0x10 would add E5a+b and B2a+b (band 8).
    opt->freqtype = FREQTYPE_L1 | FREQTYPE_L2;
    SetSignalMasks(opt);
    bool texts = CopySlot(opt->marker, 63, rov.strId);
    CopySlot(opt->markertype, 31, "Rov");
    CopySlot(opt->name[1], 31, "TQM");
    texts = CopySlot(opt->rec[1], 31, rov.strReceiver) && texts;
    texts = CopySlot(opt->ant[1], 31, rov.strAntenna) && texts;
    for (int i = 0; i < 3; ++i) opt->antdel[i] = rov.dAntennaDelta[i];
    return texts;
}

const char* RawPattern(int format) {
    if (format < 0) return nullptr;  // no raw files are written for such a code
    return format <= 1 ? "*.??R" : "*.??E";
}

std::string ArchivedPath(const std::string& dataDir, const std::string& name) {
    return dataDir + "RAW" + fsutil::kSep + name;
}

// A period already archived has come again (the clock stepped back, a clock that ran ahead
// was put right, the save interval grew): its archived bytes go back in front of the new
// ones, so the period is converted and archived whole. False when they could not be
// joined; both files are then as they were.
bool TakeBackArchivedBytes(const std::string& dataDir, const std::string& name) {
    const std::string archived = ArchivedPath(dataDir, name);
    if (!fsutil::FileExists(archived)) return true;
    const std::string input = dataDir + name;
    if (!fsutil::ConcatFiles({archived, input}, input, &raw_file::StoreGuard())) return false;
    // Its bytes are in the raw file now, synced; should it stay, the move replaces it.
    fsutil::RemoveFile(archived);
    return true;
}

void ArchiveRawFile(const std::string& dataDir, const std::string& name) {
    fsutil::CreateDir(dataDir + "RAW" + fsutil::kSep);
    // A failed move leaves the raw file where it is, for the next run.
    fsutil::MoveFile(dataDir + name, ArchivedPath(dataDir, name), &raw_file::StoreGuard());
}

struct RunContext {
    const std::string& projectName;
    const std::string& projectFolder;
    gtime_t now;
    rnxopt_t* opt;
    const std::function<void(const std::string&)>& log;
    bool refTexts = true;  // the reference station's texts are in opt whole
};

// Raw files that could not be converted and archived for want of room to write (their
// RINEX files, or their bytes joined to the archived ones), each said once in the event
// log until its conversion succeeds. Process-wide, as runs may overlap.
std::mutex g_unwrittenMutex;
std::set<std::string> g_unwritten;

void ReportUnwritten(RunContext& run, const std::string& input, const std::string& message) {
    {
        std::lock_guard<std::mutex> g(g_unwrittenMutex);
        if (!g_unwritten.insert(input).second) return;
    }
    if (run.log) run.log(message);
}

void ForgetUnwritten(const std::string& input) {
    std::lock_guard<std::mutex> g(g_unwrittenMutex);
    g_unwritten.erase(input);
}

template <class Station>
void ConvertRawFile(RunContext& run, const Station& st, const RovStation* rover,
                    const std::string& name) {
    const RawFileStart s = ReadRawFileName(name, st.strId);
    int month = 0, day = 0;
    doy_to_month_day(s.year, s.doy, &month, &day);
    const double ep[6] = {double(s.year), double(month), double(day), double(s.hour), 0.0, 0.0};
    const gtime_t start = epoch2time(ep);
    if (timediff(run.now, start) < st.dSaveInterval * 3600.0 + 100.0) return;

    const std::string input = st.strDataDir + name;
    RawFileClaim claim(input);
    if (!claim.held()) return;  // another run is converting it
    // Another run may have archived it since this run listed the folder. Converting a
    // missing input would still open the outputs, emptying that run's RINEX files.
    if (!fsutil::FileExists(input)) return;

    rnxopt_t* opt = run.opt;
    opt->trtcm = start;
    bool texts = run.refTexts;
    if (rover) {
        texts = SetRoverOptions(opt, *rover);
    } else if (st.iFormat == 1) {
        SetSignalMasks(opt);
    }
    texts = CopySlot(opt->comment[0], 63, run.projectName + st.strId + "  Powered by Korvane") && texts;
    if (!texts) {
        // Its headers would name it with '?': it stays for a run that can name it.
        ReportUnwritten(run, input, kNoGbkText + name + " RINEX文件未写入,原始数据保留");
        return;
    }
    if (!TakeBackArchivedBytes(st.strDataDir, name)) {
        ReportUnwritten(run, input, name + " 归档失败,原始数据保留");
        return;
    }

    const std::string base = st.strDataDir + name.substr(0, name.size() - 1);
    std::string obsPath = base + "O";
    std::string navPath = base + "P";

    // RTKLIB expands keywords and patterns in the paths it is given into buffers of a fixed
    // size: only paths it takes as they are go to it. A name dropped into the folder may
    // hold anything.
    if (textrule::FitsConvertPath(input) && textrule::FitsConvertPath(obsPath) &&
        textrule::FitsConvertPath(navPath)) {
        // The converter writes into pipes; the files are put in place only when written whole.
        RinexPipeFolder pipes(st.strDataDir);
        RinexOutput obs(obsPath, pipes.Path("O")), nav(navPath, pipes.Path("P"));
        // The pipes' own paths are bounded as well (a long TMPDIR).
        const bool started = textrule::FitsConvertPath(obs.PipePath()) &&
                             textrule::FitsConvertPath(nav.PipePath()) && obs.Start() && nav.Start();
        if (started) {
            char none[7][1] = {};
            char* ofile[9] = {obs.PipePath(), nav.PipePath(), none[0], none[1], none[2],
                              none[3],        none[4],        none[5], none[6]};
            std::lock_guard<std::mutex> g(g_convrnxMutex);
            // The files it opens are this thread's until it returns.
            rtk::PrivateStreams streams;
            convrnx(st.iFormat, opt, input.c_str(), ofile);
        }
        const bool whole = obs.Finish() != RinexOutput::Result::Failed &&
                           nav.Finish() != RinexOutput::Result::Failed;
        if (!started || !whole || !obs.Commit() || !nav.Commit()) {
            // The raw file stays for a later run, which writes them anew.
            ReportUnwritten(run, input, name + " RINEX文件写入失败,原始数据保留");
            return;
        }
        fsutil::SyncFolder(st.strDataDir);
        ForgetUnwritten(input);
    }
    ArchiveRawFile(st.strDataDir, name);
}

template <class Station>
void ConvertStationFiles(RunContext& run, const Station& st, const RovStation* rover) {
    const char* pattern = RawPattern(st.iFormat);
    if (!pattern) return;
    // A project file may name any folder; the run reads, writes and moves files inside
    // the project folder only.
    if (!StaysInProjectFolder(st.strDataDir, st.strId, run.projectFolder)) return;
    for (const std::string& name : fsutil::ListMatching(st.strDataDir, pattern)) {
        ConvertRawFile(run, st, rover, name);
    }
}

}  // namespace

void doy_to_month_day(int year, int doy, int* month, int* day) {
    static const int before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (leap) {
        if (doy == 60) {
            *month = 2;
            *day = 29;
            return;
        }
        if (doy >= 61) --doy;
    }
    int m = 12;
    for (int i = 1; i <= 11; ++i) {
        if (before[i - 1] < doy && doy <= before[i]) {
            m = i;
            break;
        }
    }
    *month = m;
    *day = doy - before[m - 1];
}

RawFileStart ReadRawFileName(const std::string& name, const std::string& stationId) {
    RawFileStart s;
    const size_t l = stationId.size();
    s.doy = LeadingNumber(name, l, 3);
    if (l + 3 < name.size()) {
        const char* p = std::strchr(kHourLetters, name[l + 3]);
        if (p && *p) s.hour = static_cast<int>(p - kHourLetters);
    }
    // The two characters before the last one.
    if (!name.empty()) {
        const size_t last = name.size() - 1;
        const size_t from = last >= 2 ? last - 2 : 0;
        s.year = 2000 + LeadingNumber(name, from, last - from);
    }
    return s;
}

bool TryClaimRawFile(const std::string& path) {
    std::lock_guard<std::mutex> g(g_claimMutex);
    return g_claimed.insert(path).second;
}

void ReleaseRawFile(const std::string& path) {
    std::lock_guard<std::mutex> g(g_claimMutex);
    g_claimed.erase(path);
}

void RinexConvertRun(const ProjectInfo& copy, const vclock::DateTime& nowUtc,
                     const std::function<void(const std::string&)>& log) {
    // A project file may make one station's data folder another's, or another's archive
    // folder: the service does not start on it, and no run converts (and moves) one
    // station's files as another's until it is mended.
    if (const std::string fault = SharedFolderFault(copy); !fault.empty()) {
        if (log) log(fault + "，本次不转换RINEX文件");
        return;
    }
    rtk::CNumericLocale cLocale;
    const double ep[6] = {double(nowUtc.year), double(nowUtc.month), double(nowUtc.day),
                          double(nowUtc.hour), double(nowUtc.minute), double(nowUtc.second)};
    auto opt = std::make_unique<rnxopt_t>();
    RunContext run{copy.strName, copy.strFolder, epoch2time(ep), opt.get(), log};

    for (const RefStation& ref : copy.vecRefStations) {
        run.refTexts = SetReferenceOptions(opt.get(), ref);
        ConvertStationFiles(run, ref, nullptr);
        for (const RovStation& rov : ref.vecRovers) {
            ConvertStationFiles(run, rov, &rov);
        }
    }
}

// Called on the UI thread (timer 2, about command). The copy is taken here, under the
// lock; the conversion itself runs on a tracked worker without it.
void DataCentre::StartRinexConvertThread() {
    auto copy = std::make_shared<ProjectInfo>();
    {
        std::lock_guard<std::mutex> g(m_lock);
        *copy = m_project;
    }
    m_workers.Start([this, copy] {
        RinexConvertRun(*copy, vclock::UtcNow(), [this](const std::string& msg) { AddLog(msg, false); });
    });
}
