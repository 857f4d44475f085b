// Proves the RTKLIB header matches Debian's library: decoding a recording through the
// library gives the same epochs and satellites as the library's own convbin tool.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "platform/rtk.h"
#include "tests/test_support.h"

using testsupport::ReadAll;
using testsupport::RecordingPath;
using testsupport::TempDir;

namespace {

using EpochSats = std::map<std::string, std::set<std::string>>;  // "yyyy mm dd hh mm ss" -> sats

// Builds the key that lets both decodes be compared. time2epoch splits the time into year, month,
// day, hour, minute and seconds. The seconds are printed with no decimals, so 19:58:00.0 becomes
// "2018 01 09 19 58 00". The format must stay the same as the one in ReadRinexObs, or no epoch
// keys would match.
std::string EpochKey(gtime_t t) {
    double ep[6];
    time2epoch(t, ep);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d %02d %02d %02d %02d %02.0f", static_cast<int>(ep[0]),
                  static_cast<int>(ep[1]), static_cast<int>(ep[2]), static_cast<int>(ep[3]),
                  static_cast<int>(ep[4]), ep[5]);
    return buf;
}

// Feeds the recording to the RTKLIB RTCM 3 decoder one byte at a time. Each time input_rtcm3
// returns 1, an epoch of observations is complete, and each of its satellites is added under its
// epoch key. approx is a UTC date and time, converted to GPS time to seed rtcm->time. This lets
// the decoder place the week and day of each message near the recording's date.
EpochSats DecodeWithLibrary(const std::string& bytes, const double approx[6]) {
    rtk::CNumericLocale cLocale;
    auto rtcm = std::make_unique<rtcm_t>();
    EXPECT_EQ(init_rtcm(rtcm.get()), 1);
    rtcm->time = utc2gpst(epoch2time(approx));
    EpochSats out;
    for (unsigned char c : bytes) {
        // Any other return value, such as a partial frame or a non-observation message, adds
        // nothing.
        if (input_rtcm3(rtcm.get(), c) != 1) continue;
        for (int i = 0; i < rtcm->obs.n; ++i) {
            char id[8];
            satno2id(rtcm->obs.data[i].sat, id);
            int sys = satsys(rtcm->obs.data[i].sat, nullptr);
            // A decoded satellite number with no known system fails the test, but its id is still
            // recorded.
            EXPECT_NE(sys, SYS_NONE);
            out[EpochKey(rtcm->obs.data[i].time)].insert(id);
        }
    }
    // free_rtcm releases what init_rtcm set up inside the struct; the unique_ptr then frees the
    // struct itself.
    free_rtcm(rtcm.get());
    return out;
}

// Reads convbin's RINEX 3 observation text into the same shape as DecodeWithLibrary's result. A
// line starting with '>' opens an epoch and is keyed like EpochKey. Each later line adds its first
// three characters, the satellite id, to that epoch.
EpochSats ReadRinexObs(const std::string& text) {
    EpochSats out;
    std::istringstream in(text);
    std::string line, key;
    bool header = true;
    while (std::getline(in, line)) {
        if (header) {
            // header stays true up to and including the END OF HEADER line; the continue also
            // skips that line itself.
            header = line.find("END OF HEADER") == std::string::npos;
            continue;
        }
        if (!line.empty() && line[0] == '>') {
            int y, mo, d, h, mi;
            double s;
            std::sscanf(line.c_str() + 1, "%d %d %d %d %d %lf", &y, &mo, &d, &h, &mi, &s);
            char buf[64];
            std::snprintf(buf, sizeof buf, "%04d %02d %02d %02d %02d %02.0f", y, mo, d, h, mi, s);
            key = buf;
        } else if (line.size() >= 3 && !key.empty()) {
            out[key].insert(line.substr(0, 3));
        }
    }
    return out;
}

}  // namespace

// approx seeds the library decoder, and tr is the same instant in the form convbin's -tr option
// takes.
TEST(RtklibDecode, AgreesWithConvbinOnRecordings) {
    struct Case {
        const char* file;
        double approx[6];
        const char* tr;
    };
    const Case cases[] = {
        {"sept.rtcm", {2018, 1, 9, 19, 58, 0}, "2018/01/09 19:58:00"},
        {"dropped-packets-STR24.rtcm3", {2018, 6, 28, 23, 40, 0}, "2018/06/28 23:40:00"},
        {"rtcm3-2.rtcm3", {2011, 3, 1, 5, 56, 0}, "2011/03/01 05:56:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string bytes = ReadAll(RecordingPath(c.file));
        ASSERT_FALSE(bytes.empty()) << "recording missing: " << RecordingPath(c.file);
        EpochSats mine = DecodeWithLibrary(bytes, c.approx);
        ASSERT_FALSE(mine.empty());

        TempDir dir;
        std::string obs = dir / "out.obs";
        // convbin writes RINEX 3.02 observations to out.obs and navigation to out.nav in the
        // temporary folder. Its output is discarded and only an exit status of 0 is accepted.
        std::string cmd = std::string("convbin -r rtcm3 -v 3.02 -tr ") + c.tr + " -o " + obs + " -n " +
                          (dir / "out.nav") + " " + RecordingPath(c.file) + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        EpochSats theirs = ReadRinexObs(ReadAll(obs));
        ASSERT_FALSE(theirs.empty());
        // A recording starts and ends part way through an epoch; the tool and a plain decode
        // treat those partial epochs differently, so the first and last are left out.
        auto interior = [](EpochSats e) {
            // A map of two epochs or fewer is compared whole, which is why EXPECT_GT below asks
            // for more than two decoded epochs.
            if (e.size() > 2) {
                e.erase(e.begin());
                e.erase(std::prev(e.end()));
            }
            return e;
        };
        EXPECT_GT(mine.size(), 2u);
        // interior takes each map by value, so mine and theirs are compared trimmed but are not
        // changed themselves.
        EXPECT_EQ(interior(mine), interior(theirs));
    }
}
