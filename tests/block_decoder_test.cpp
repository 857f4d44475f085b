// The intake keeps one RTCM decoder per thread and resets it before each block: every block
// must still decode exactly as by a decoder fresh from init_rtcm. The recordings are cut
// into blocks of many sizes (cuts inside messages and epochs included) and each block is
// decoded both ways: the same observations (satellites, values, flags), the same result of
// every message (an ephemeris stored or found unchanged) and the same satellite counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/fsutil.h"
#include "service/data_centre.h"
#include "tests/test_support.h"
// Last: rtklib.h defines macros that clash with the standard headers.
#include "platform/rtcm_block.h"

using testsupport::ReadAll;
using testsupport::RecordingPath;

namespace {

// Under a sanitizer every fresh decoder (a megabyte allocated and cleared per block) costs
// a hundred times more: fewer cuts there, the same recordings and checks.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Near the recordings (2009 to 2024); both decoders get the same time.
constexpr std::time_t kNow = 1530230000;  // 2018-06-28 23:53:20 UTC

struct Outcome {
    std::vector<obsd_t> obs;
    std::vector<int> results;
    int counts[4] = {0, 0, 0, 0};
};

gtime_t GpsNow() {
    gtime_t utc{};
    utc.time = kNow;
    return utc2gpst(utc);
}

void Count(Outcome& o) {
    for (const obsd_t& d : o.obs) {
        switch (satsys(d.sat, nullptr)) {
        case SYS_GPS: ++o.counts[0]; break;
        case SYS_CMP: ++o.counts[1]; break;
        case SYS_GLO: ++o.counts[2]; break;
        case SYS_GAL: ++o.counts[3]; break;
        default: break;
        }
    }
}

// The block as a decoder fresh from init_rtcm decodes it: a record all zero, as calloc gives
// it (one place, cleared for every block), prepared by init_rtcm.
Outcome Fresh(const std::string& block) {
    Outcome o;
    static rtcm_t* const r = static_cast<rtcm_t*>(std::malloc(sizeof(rtcm_t)));
    if (!r) return o;
    std::memset(r, 0, sizeof *r);
    EXPECT_TRUE(init_rtcm(r));
    r->time = GpsNow();
    {
        rtk::CNumericLocale cLocale;
        for (unsigned char c : block) {
            const bool inFrame = r->nbyte > 0;
            const int result = input_rtcm3(r, c);
            if (inFrame && r->nbyte == 0 && result != 0) o.results.push_back(result);
        }
    }
    o.obs.assign(r->obs.data, r->obs.data + r->obs.n);
    free_rtcm(r);
    Count(o);
    return o;
}

Outcome Reused(rtk::RtcmBlockDecoder& decoder, const std::string& block) {
    Outcome o;
    rtk::CNumericLocale cLocale;
    const obs_t& obs = decoder.Decode(reinterpret_cast<const uint8_t*>(block.data()), block.size(),
                                      GpsNow(), &o.results);
    o.obs.assign(obs.data, obs.data + obs.n);
    Count(o);
    return o;
}

bool SameObservation(const obsd_t& a, const obsd_t& b) {
    if (a.sat != b.sat || a.rcv != b.rcv || a.time.time != b.time.time || a.time.sec != b.time.sec)
        return false;
    for (int j = 0; j < NFREQ + NEXOBS; ++j) {
        // Bit for bit: the same bytes through the same arithmetic.
        if (a.SNR[j] != b.SNR[j] || a.LLI[j] != b.LLI[j] || a.code[j] != b.code[j] ||
            std::memcmp(&a.L[j], &b.L[j], sizeof a.L[j]) != 0 ||
            std::memcmp(&a.P[j], &b.P[j], sizeof a.P[j]) != 0 ||
            std::memcmp(&a.D[j], &b.D[j], sizeof a.D[j]) != 0)
            return false;
    }
    return true;
}

// Cuts a stream into blocks: first a piece of `first` bytes (0: none), then blocks of size.
std::vector<std::string> Cut(const std::string& s, size_t first, size_t size) {
    std::vector<std::string> blocks;
    size_t off = 0;
    if (first > 0) {
        blocks.push_back(s.substr(0, first));
        off = first;
    }
    for (; off < s.size(); off += size) blocks.push_back(s.substr(off, size));
    return blocks;
}

std::vector<std::string> CutRandomly(const std::string& s, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> blocks;
    for (size_t off = 0; off < s.size();) {
        const size_t size = 200 + rng() % (16384 - 200 + 1);
        blocks.push_back(s.substr(off, size));
        off += size;
    }
    return blocks;
}

// A legacy GPS message (1004) of one satellite whose carrier phase lies `offset` cycles
// from its pseudorange, made by RTKLIB's own encoder.
std::string Legacy1004(gtime_t time, double offset) {
    auto* enc = static_cast<rtcm_t*>(std::calloc(1, sizeof(rtcm_t)));
    EXPECT_TRUE(enc && init_rtcm(enc));
    if (!enc) return {};
    enc->time = time;
    enc->staid = 1;
    enc->obs.n = 1;
    obsd_t& d = enc->obs.data[0];
    d.time = time;
    d.sat = static_cast<uint8_t>(satno(SYS_GPS, 5));
    d.code[0] = CODE_L1C;
    d.P[0] = 21000000.0;
    d.L[0] = d.P[0] / (CLIGHT / FREQ1) + offset;
    d.SNR[0] = static_cast<uint16_t>(45.0 / SNR_UNIT);
    std::string bytes;
    if (gen_rtcm3(enc, 1004, 0, 0)) bytes.assign(reinterpret_cast<char*>(enc->buff), enc->nbyte);
    free_rtcm(enc);
    std::free(enc);
    return bytes;
}

class BlockDecoder : public ::testing::Test {
protected:
    void SetUp() override { vclock::SetNowForTest([] { return kNow; }); }
    void TearDown() override { vclock::SetNowForTest(nullptr); }

    // Decodes each block both ways, and through the intake's own count, and compares.
    void Compare(const std::string& what, const std::vector<std::string>& blocks) {
        for (size_t i = 0; i < blocks.size(); ++i) {
            const Outcome want = Fresh(blocks[i]);
            const Outcome got = Reused(decoder, blocks[i]);
            int counted[4];
            CountSatellites(blocks[i].data(), static_cast<int>(blocks[i].size()), counted);
            SCOPED_TRACE(what + ", block " + std::to_string(i) + " of " +
                         std::to_string(blocks[i].size()) + " bytes");
            ASSERT_EQ(got.results, want.results);
            ASSERT_EQ(got.obs.size(), want.obs.size());
            for (size_t j = 0; j < want.obs.size(); ++j)
                ASSERT_TRUE(SameObservation(got.obs[j], want.obs[j])) << "observation " << j;
            for (int k = 0; k < 4; ++k) {
                ASSERT_EQ(got.counts[k], want.counts[k]) << "system " << k;
                ASSERT_EQ(counted[k], want.counts[k]) << "system " << k;
            }
            if (!want.obs.empty()) ++blocksWithObservations;
            for (int r : want.results) messageResults.push_back(r);
        }
    }

    static std::vector<std::string> Recordings() {
        std::vector<std::string> names = fsutil::ListMatching(RecordingPath(""), "*.rtcm*");
        std::sort(names.begin(), names.end());
        return names;
    }

    rtk::RtcmBlockDecoder decoder;
    int blocksWithObservations = 0;
    std::vector<int> messageResults;
};

TEST_F(BlockDecoder, EveryRecordingCutIntoBlocksDecodesAsWithAFreshDecoderPerBlock) {
    ASSERT_TRUE(decoder.ok());
    const std::vector<std::string> names = Recordings();
    ASSERT_GE(names.size(), 10u);
    for (const std::string& name : names) {
        const std::string bytes = ReadAll(RecordingPath(name));
        ASSERT_FALSE(bytes.empty()) << name;
        const std::vector<size_t> sizes = kSanitized ? std::vector<size_t>{1000, 16384}
                                                     : std::vector<size_t>{200, 1000, 1024, 4096, 16384};
        for (size_t size : sizes) {
            // Whole blocks from the start, and shifted by a piece that ends inside a message.
            for (size_t first : {size_t{0}, size / 3 + 7}) {
                Compare(name + " in " + std::to_string(size) + "-byte blocks after " +
                            std::to_string(first),
                        Cut(bytes, first, size));
                if (HasFatalFailure()) return;
            }
        }
    }
    // Not vacuous: observations, ephemerides stored (2) and found unchanged (0 is not
    // listed, but stored ones are) went through the comparison.
    EXPECT_GT(blocksWithObservations, kSanitized ? 300 : 1000);
    EXPECT_NE(std::count(messageResults.begin(), messageResults.end(), 2), 0);
    EXPECT_NE(std::count(messageResults.begin(), messageResults.end(), 1), 0);
}

TEST_F(BlockDecoder, RecordingsOfDifferentStationsBackToBackOnOneThread) {
    ASSERT_TRUE(decoder.ok());
    std::string stream;
    for (const std::string& name : Recordings()) stream += ReadAll(RecordingPath(name));
    ASSERT_GT(stream.size(), 1000000u);
    const std::vector<size_t> sizes = kSanitized ? std::vector<size_t>{1500}
                                                 : std::vector<size_t>{211, 1500, 8192};
    for (size_t size : sizes) {
        Compare("stream in " + std::to_string(size) + "-byte blocks", Cut(stream, 0, size));
        if (HasFatalFailure()) return;
    }
    for (unsigned seed : kSanitized ? std::vector<unsigned>{1} : std::vector<unsigned>{1, 2}) {
        Compare("stream in random blocks, seed " + std::to_string(seed), CutRandomly(stream, seed));
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(blocksWithObservations, 100);
}

// A stream damaged as a poor link damages it, from a seed: bytes changed (a length field
// or a check gone wrong), stray preambles with noise after them, runs of bytes lost (a
// frame cut short and the next one read into it).
std::string Damaged(const std::string& s, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out;
    out.reserve(s.size() + s.size() / 64);
    for (size_t i = 0; i < s.size(); ++i) {
        switch (rng() % 400) {
        case 0: out += static_cast<char>(rng()); break;                    // changed
        case 1:                                                            // stray preamble
            out += '\xd3';
            for (unsigned n = rng() % 6; n > 0; --n) out += static_cast<char>(rng());
            out += s[i];
            break;
        case 2: i += rng() % 300; break;                                   // lost
        default: out += s[i]; break;
        }
    }
    return out;
}

TEST_F(BlockDecoder, DamagedStreamsDecodeAsWithAFreshDecoderPerBlock) {
    ASSERT_TRUE(decoder.ok());
    std::string stream;
    for (const std::string& name : Recordings()) stream += ReadAll(RecordingPath(name));
    stream.resize(std::min<size_t>(stream.size(), kSanitized ? 300000 : 3000000));
    for (unsigned seed : {1u, 2u}) {
        const std::string damaged = Damaged(stream, seed);
        for (size_t size : {size_t{200}, size_t{1024}, size_t{16384}}) {
            Compare("damaged stream " + std::to_string(seed) + " in " + std::to_string(size) +
                        "-byte blocks",
                    Cut(damaged, 0, size));
            if (HasFatalFailure()) return;
        }
    }
    EXPECT_GT(blocksWithObservations, kSanitized ? 50 : 500);
}

}  // namespace

namespace {

// The carrier phase of a legacy message is unrolled against the satellite's last one: a
// fresh decoder has none, so the phase of a block stands as sent even when the block before
// left one 1,400 cycles away.
TEST_F(BlockDecoder, LegacyPhaseIsNotUnrolledAgainstTheBlockBefore) {
    ASSERT_TRUE(decoder.ok());
    gtime_t t = GpsNow();
    const std::string first = Legacy1004(t, 700.0);
    t.time += 1;
    const std::string second = Legacy1004(t, -700.0);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    Compare("legacy phase", {first, second, first, second + first});
    EXPECT_EQ(blocksWithObservations, 4);
}

}  // namespace
