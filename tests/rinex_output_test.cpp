// The converter's output taken through a pipe: what lands in the target is what the same
// writes would leave in a file (the header written again over the start after a rewind),
// with CR LF line ends; a file the converter never opens, or removes, and a write that
// fails, each leave the target as the converter would, or as it was.
#include "service/rinex_output.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdio_ext.h>

#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/fsutil.h"
#include "tests/test_support.h"
// Last: rtklib.h defines macros that clash with the standard headers.
#include "platform/rtk.h"

using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

namespace {

// The converter's way with a file: header, records, rewind, header again, close.
void WriteAsTheConverter(const std::string& path, const std::string& header,
                         const std::string& body, const std::string& again) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(header.data(), 1, header.size(), f);
    std::fwrite(body.data(), 1, body.size(), f);
    std::rewind(f);
    std::fwrite(again.data(), 1, again.size(), f);
    std::fclose(f);
}

// Every LF without a CR before it becomes CR LF.
std::string CrLf(const std::string& lf) {
    std::string out;
    char prev = '\0';
    for (char c : lf) {
        if (c == '\n' && prev != '\r') out += '\r';
        out += c;
        prev = c;
    }
    return out;
}

std::string Lines(const std::string& prefix, int n, size_t width) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        std::string line = prefix + std::to_string(i);
        line.resize(width, ' ');
        s += line + "\n";
    }
    return s;
}

}  // namespace

TEST(RinexOutput, PipedFileIsWhatAFileWouldHoldWithCrLf) {
    const std::string first = "     3.02           OBSERVATION DATA    M: Mixed            RINEX VERSION / TYPE\n";
    std::mt19937 rng(7);
    std::string big;
    for (int i = 0; i < 120000; ++i) {
        std::string line = "> epoch " + std::to_string(rng());
        line.resize(20 + rng() % 100, 'x');
        big += line + "\n";
    }
    struct Case {
        const char* name;
        std::string header, body, again;
    } cases[] = {
        {"header of the same size", first + Lines("A", 20, 80), Lines("G", 50, 60), first + Lines("B", 20, 80)},
        {"header grown by a line", first + Lines("A", 20, 80), Lines("G", 50, 60), first + Lines("B", 21, 80)},
        {"header shrunk", first + Lines("A", 20, 80), Lines("G", 50, 60), first + Lines("B", 15, 80)},
        {"same size, other lines", first + Lines("A", 20, 80), Lines("G", 50, 60), first + Lines("B", 27, 59)},
        {"header longer than all", first + Lines("A", 2, 80), "G1\n", first + Lines("B", 9, 80)},
        {"records with CR LF of their own", first + Lines("A", 3, 10), "\r\n\nG1\r\n\r\r\n", first + Lines("B", 3, 10)},
        {"CR where the header ends", first + "A\r", "\nG1\n", first + "B\n"},
        {"first line again among the records", first + Lines("A", 5, 80), Lines("G", 5, 60) + first + Lines("G", 5, 60),
         first + Lines("B", 5, 80)},
        {"megabytes of records", first + Lines("A", 40, 80), big, first + Lines("B", 40, 80)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        WriteAsTheConverter(tmp / "file", c.header, c.body, c.again);
        const std::string expected = CrLf(ReadAll(tmp / "file"));

        WriteAll(tmp / "target", "old");
        {
            RinexOutput out(tmp / "target", tmp / "pipe");
            ASSERT_TRUE(out.Start());
            WriteAsTheConverter(out.PipePath(), c.header, c.body, c.again);
            ASSERT_EQ(out.Finish(), RinexOutput::Result::Ready);
            EXPECT_EQ(ReadAll(tmp / "target"), "old");  // not before the commit
            ASSERT_TRUE(out.Commit());
        }
        const std::string got = ReadAll(tmp / "target");
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
        struct stat st {};
        ASSERT_EQ(stat((tmp / "target").c_str(), &st), 0);
        const mode_t mask = umask(0);
        umask(mask);
        EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
    }
}

TEST(RinexOutput, UnopenedRemovedAndFailedFilesLeaveTheTarget) {
    enum What { NeverOpened, OpenedAndRemoved, CutByTheDisk };
    struct Case {
        What what;
        RinexOutput::Result result;
        bool targetAfter;
    } cases[] = {
        {NeverOpened, RinexOutput::Result::Untouched, true},
        {OpenedAndRemoved, RinexOutput::Result::Removed, false},
        {CutByTheDisk, RinexOutput::Result::Failed, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.what));
        TempDir tmp;
        WriteAll(tmp / "target", "old");
        {
            RinexOutput out(tmp / "target", tmp / "pipe");
            ASSERT_TRUE(out.Start());
            if (c.what == OpenedAndRemoved) {
                WriteAsTheConverter(out.PipePath(), "H\n", "", "H\n");
                ASSERT_EQ(std::remove(out.PipePath()), 0);
            }
            if (c.what == CutByTheDisk) {
                struct rlimit old {};
                getrlimit(RLIMIT_FSIZE, &old);
                struct sigaction ignore {}, prev {};
                ignore.sa_handler = SIG_IGN;
                sigaction(SIGXFSZ, &ignore, &prev);
                struct rlimit low = old;
                low.rlim_cur = 100000;
                ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
                WriteAsTheConverter(out.PipePath(), "H\n", Lines("G", 5000, 60), "H\n");
                const RinexOutput::Result r = out.Finish();
                setrlimit(RLIMIT_FSIZE, &old);
                sigaction(SIGXFSZ, &prev, nullptr);
                EXPECT_EQ(r, RinexOutput::Result::Failed);
            }
            EXPECT_EQ(out.Finish(), c.result);
            EXPECT_EQ(out.Commit(), c.result != RinexOutput::Result::Failed);
        }
        EXPECT_EQ(ReadAll(tmp / "target") == "old", c.targetAfter);
        struct stat st {};
        EXPECT_EQ(stat((tmp / "target").c_str(), &st) == 0, c.targetAfter);
        // Nothing half-made is left beside it.
        EXPECT_EQ(fsutil::ListMatching(tmp.path() + "/", ".*"), std::vector<std::string>{});
    }
}

// The converter runs with its files private to its thread: they take no lock and a large
// buffer of their own. What it writes still lands whole and in order, through a pipe and
// in a file, the rewind included; files opened by other threads meanwhile, or by this one
// afterwards, are as always.
TEST(RinexOutput, ConverterFilesArePrivateToItsThreadOnly) {
    const std::string first = "     3.02           OBSERVATION DATA    M: Mixed            RINEX VERSION / TYPE\n";
    struct Case {
        const char* name;
        std::string header, body, again;
    } cases[] = {
        {"header grown by a line, records past several buffers", first + Lines("A", 20, 80),
         Lines("G", 30000, 70), first + Lines("B", 21, 80)},
        {"all inside one buffer", first + Lines("A", 5, 80), Lines("G", 50, 60), first + Lines("B", 5, 80)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        WriteAsTheConverter(tmp / "plain", c.header, c.body, c.again);
        const std::string expected = ReadAll(tmp / "plain");
        ASSERT_GT(expected.size(), c.again.size());
        {
            RinexOutput out(tmp / "target", tmp / "pipe");
            ASSERT_TRUE(out.Start());
            {
                rtk::PrivateStreams streams;
                WriteAsTheConverter(tmp / "file", c.header, c.body, c.again);
                WriteAsTheConverter(out.PipePath(), c.header, c.body, c.again);
            }
            ASSERT_EQ(out.Finish(), RinexOutput::Result::Ready);
            ASSERT_TRUE(out.Commit());
        }
        EXPECT_TRUE(ReadAll(tmp / "file") == expected);
        EXPECT_TRUE(ReadAll(tmp / "target") == CrLf(expected));
    }

    TempDir tmp;
    auto locking = [](FILE* f) { return __fsetlocking(f, FSETLOCKING_QUERY); };
    int mine = 0, other = 0, after = 0;
    {
        rtk::PrivateStreams streams;
        FILE* f = std::fopen((tmp / "mine").c_str(), "w");
        ASSERT_NE(f, nullptr);
        mine = locking(f);
        std::fclose(f);
        std::thread([&] {
            FILE* g = std::fopen((tmp / "other").c_str(), "w");
            if (!g) return;
            other = locking(g);
            std::fclose(g);
        }).join();
    }
    FILE* f = std::fopen((tmp / "after").c_str(), "w");
    ASSERT_NE(f, nullptr);
    after = locking(f);
    std::fclose(f);
    EXPECT_EQ(mine, FSETLOCKING_BYCALLER);
    EXPECT_EQ(other, FSETLOCKING_INTERNAL);
    EXPECT_EQ(after, FSETLOCKING_INTERNAL);
}
