// What one RINEX conversion costs against RTKLIB's own convbin: the same raw file, the same
// options (a reference station of RTCM 3 with every system chosen: pseudorange, phase,
// Doppler and signal strength, RINEX 3.02 observation and mixed navigation files), side
// by side in one run, CPU time (user + system) of each, several rounds.
//
// Ours is one conversion run over a station folder holding the raw file, as the service
// runs it: measured by getrusage(RUSAGE_SELF) around the run, which counts every thread of
// this process, the two threads that read the converter's pipes included (they have ended
// by the time the run returns; no other thread lives in this process, checked each
// round). It includes all the service's own work: the pipes, the CR LF line ends, the
// checked writes, the sync of both RINEX files and of their folder, and the move of the
// raw file into the archive. convbin does none of the syncs; nothing is taken out of ours
// for them. convbin is a child process, measured by wait4, its start (exec, loading)
// included. The ratio is ours over convbin's; the target is at most 1.1. After the last
// round the observation records of both are compared (CR removed, header aside): they
// must be the same, or the two did not do the same work.
//
// Debian's convbin carries its own RTKLIB built into the program, while the service calls
// the shared library: the third column, the shared library's converter called here with
// the same options writing its files directly (stdio as any program with threads has it,
// locking every call), shows what is the library's and what is the service's own.
//
// Both run on one core (this process is pinned, convbin inherits it), one after the
// other, alternating which goes first, after one round of each that is not counted.
//
// Usage: convert_bench [rounds] [raw file] [--cpu N] [--keep DIR]
//   rounds    default 9
//   --cpu     the core to run on (default the one the benchmark starts on)
//   raw file  default the recording dropped-packets-STR24.rtcm3 (2018-06-28 23:37-23:59);
//             another must hold that day's 22:00-24:00 too (the station's period, convbin's
//             -tr), or the two convert it otherwise: the check of the records says so
//   --keep    copies the last round's observation and navigation files into DIR
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fsutil.h"
#include "service/rinex_convert.h"
#include "tests/test_support.h"
// Last: rtklib.h defines macros that clash with the standard headers.
#include "platform/rtk.h"

extern char** environ;

namespace {

double Seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

double SelfCpu() {
    rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
}

// Runs convbin on the file; its CPU time, or -1 when it failed.
double ConvbinCpu(const std::string& in, const std::string& obs, const std::string& nav) {
    std::vector<std::string> args = {"convbin", "-r", "rtcm3", "-tr", "2018/06/28 22:00:00",
                                     "-od", "-os", "-y", "S", "-y", "I", "-v", "3.02",
                                     "-o", obs, "-n", nav, in};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "convbin", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    rusage ru {};
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
}

// Threads of this process now.
int Threads() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// The observation records (CR removed, from the line after END OF HEADER on).
std::string Records(const std::string& path) {
    std::string text = testsupport::ReadAll(path);
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    const size_t end = text.find("END OF HEADER");
    const size_t from = end == std::string::npos ? std::string::npos : text.find('\n', end);
    return from == std::string::npos ? std::string() : text.substr(from + 1);
}

double Ours(const std::string& raw, const testsupport::TempDir& tmp, int round) {
    const std::string dir = tmp / ("r" + std::to_string(round)) + "/";
    fsutil::CreateDir(dir);
    testsupport::WriteAll(dir + "STA1179w.18R", raw);
    RefStation ref;
    ref.strId = "STA1";
    ref.strDataDir = dir;
    ref.iFormat = 1;
    ref.dSaveInterval = 2.0;
    ref.bGps = ref.bBds = ref.bGalileo = ref.bSbas = ref.bGlonass = true;
    ProjectInfo p;
    p.strName = "Bench";
    p.vecRefStations.push_back(ref);
    if (Threads() != 1) {
        std::fprintf(stderr, "convert_bench: other threads run in this process\n");
        std::exit(1);
    }
    const double before = SelfCpu();
    RinexConvertRun(p, {2018, 6, 29, 6, 0, 0});
    const double cpu = SelfCpu() - before;
    if (Threads() != 1 || !fsutil::FileExists(dir + "RAW/STA1179w.18R")) {
        std::fprintf(stderr, "convert_bench: the conversion left threads, or did not archive\n");
        std::exit(1);
    }
    return cpu;
}

// The shared library's converter alone, options as the service sets them for this station.
double Library(const std::string& in, const std::string& obs, const std::string& nav) {
    rtk::CNumericLocale cLocale;
    static rnxopt_t opt;
    std::memset(&opt, 0, sizeof opt);
    opt.tunit = 86400.0;
    opt.rnxver = 302;
    opt.navsys = SYS_GPS | SYS_CMP | SYS_GAL | SYS_QZS | SYS_GLO;
    opt.obstype = OBSTYPE_PR | OBSTYPE_CP | OBSTYPE_DOP | OBSTYPE_SNR;
    opt.freqtype = 0x7f;
    for (auto& row : opt.mask) std::memset(row, '1', sizeof row);
    const double ep[6] = {2018, 6, 28, 22, 0, 0};
    opt.trtcm = epoch2time(ep);
    std::string o = obs, n = nav;
    char none[7][1] = {};
    char* ofile[9] = {o.data(), n.data(), none[0], none[1], none[2], none[3], none[4], none[5], none[6]};
    const double before = SelfCpu();
    convrnx(STRFMT_RTCM3, &opt, in.c_str(), ofile);
    return SelfCpu() - before;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 9;
    std::string path = testsupport::RecordingPath("dropped-packets-STR24.rtcm3");
    std::string keep;
    int cpu = sched_getcpu();
    std::vector<std::string> pos;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--keep") == 0 && i + 1 < argc) keep = argv[++i];
        else if (std::strcmp(argv[i], "--cpu") == 0 && i + 1 < argc) cpu = std::atoi(argv[++i]);
        else pos.push_back(argv[i]);
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) std::fprintf(stderr, "convert_bench: not pinned\n");
    if (!pos.empty()) rounds = std::max(1, std::atoi(pos[0].c_str()));
    if (pos.size() > 1) path = pos[1];
    const std::string raw = testsupport::ReadAll(path);
    if (raw.empty()) {
        std::fprintf(stderr, "convert_bench: cannot read %s\n", path.c_str());
        return 1;
    }
    testsupport::TempDir tmp;
    testsupport::WriteAll(tmp / "in.rtcm3", raw);
    std::printf("conversion of %s (%zu bytes), %d rounds on core %d, CPU seconds (user + system)\n",
                path.c_str(), raw.size(), rounds, cpu);
    std::printf("ours:    every thread of the service's conversion run (converter, both pipe readers):\n"
                "         pipes, CR LF, checked writes, fsync of both files and the folder, archive move\n"
                "convbin: the child process, its start included; it syncs nothing\n"
                "         (neither counts the kernel's own threads: writeback, journal)\n"
                "library: RTKLIB's converter called here, same options, writing its files itself\n");
    // One round of each, not counted: first use of the library, the file cache.
    Ours(raw, tmp, -1);
    ConvbinCpu(tmp / "in.rtcm3", tmp / "c-1.obs", tmp / "c-1.nav");
    Library(tmp / "in.rtcm3", tmp / "l-1.obs", tmp / "l-1.nav");
    std::printf("ours and convbin: the mean of two runs each in the round\n");
    std::printf("%6s %10s %10s %8s %10s %8s\n", "round", "ours", "convbin", "ratio", "library", "ratio");
    std::vector<double> ratios, libRatios;
    for (int r = 0; r < rounds; ++r) {
        // Each writes new files every time, as ours does (no old file to cut short). A round
        // is two of each, the second pair in the other order (ours, convbin, convbin,
        // ours, and the other way round in the next round), so a machine that slows down
        // or speeds up within the round weighs on both alike.
        const std::string n = std::to_string(r);
        auto convbin = [&](int k) {
            const std::string name = tmp / ("c" + n + "-" + std::to_string(k));
            const double cpu = ConvbinCpu(tmp / "in.rtcm3", name + ".obs", name + ".nav");
            if (cpu < 0) {
                std::fprintf(stderr, "convert_bench: convbin failed\n");
                std::exit(1);
            }
            return cpu;
        };
        double ours, theirs;
        if (r % 2 == 0) {
            ours = Ours(raw, tmp, 2 * r);
            theirs = convbin(0) + convbin(1);
            ours += Ours(raw, tmp, 2 * r + 1);
        } else {
            theirs = convbin(0);
            ours = Ours(raw, tmp, 2 * r) + Ours(raw, tmp, 2 * r + 1);
            theirs += convbin(1);
        }
        ours /= 2;
        theirs /= 2;
        const double lib = Library(tmp / "in.rtcm3", tmp / ("l" + n + ".obs"), tmp / ("l" + n + ".nav"));
        ratios.push_back(ours / theirs);
        libRatios.push_back(ours / lib);
        std::printf("%6d %10.3f %10.3f %8.3f %10.3f %8.3f\n", r + 1, ours, theirs, ours / theirs, lib,
                    ours / lib);
    }
    const std::string lastDir = tmp / ("r" + std::to_string(2 * rounds - 1)) + "/";
    const std::string convbinObs = tmp / ("c" + std::to_string(rounds - 1) + "-1.obs");
    const std::string records = Records(lastDir + "STA1179w.18O");
    const bool same = !records.empty() && records == Records(convbinObs);
    std::printf("observation records the same as convbin's: %s (%zu bytes)\n", same ? "yes" : "NO",
                records.size());
    std::vector<double> sorted = ratios;
    std::sort(sorted.begin(), sorted.end());
    std::printf("ratio ours/convbin: min %.3f  median %.3f  max %.3f  (target at most 1.1)\n",
                sorted.front(), sorted[sorted.size() / 2], sorted.back());
    std::sort(libRatios.begin(), libRatios.end());
    std::printf("ratio ours/library: min %.3f  median %.3f  max %.3f\n", libRatios.front(),
                libRatios[libRatios.size() / 2], libRatios.back());
    if (!keep.empty()) {
        const std::string& dir = lastDir;
        for (const char* ext : {"O", "P"}) {
            std::string bytes = testsupport::ReadAll(dir + "STA1179w.18" + ext);
            testsupport::WriteAll(keep + "/STA1179w.18" + ext, bytes);
        }
        testsupport::WriteAll(keep + "/convbin.obs", testsupport::ReadAll(convbinObs));
    }
    return same ? 0 : 1;
}
