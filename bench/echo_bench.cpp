// Cost of leaving the whole RTCM 3 frames out of a block before the send-command page shows
// it: real recordings in blocks of the given size, and blocks of binary data dense with
// preambles that are no frames (each costs a check of up to 1029 bytes), the worst case
// the bound on checking is there for. Not a test: run it by hand (build target echo_bench).
//
//   echo_bench [block bytes=65536] [rounds=20]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/test_support.h"
// Last: rtklib.h defines macros that clash with the standard headers.
#include "platform/rtcm_block.h"

namespace {

// Milliseconds per block, stripping every block of bytes `rounds` times; kept: bytes left.
double MsPerBlock(const std::vector<std::string>& blocks, int rounds, size_t* kept) {
    *kept = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r)
        for (const std::string& b : blocks) *kept += rtk::WithoutRtcmFrames(b.data(), b.size()).size();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    *kept /= static_cast<size_t>(rounds);
    return ms / static_cast<double>(rounds * blocks.size());
}

}  // namespace

int main(int argc, char** argv) {
    const size_t block = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 65536;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
    if (block == 0 || rounds < 1) {
        std::fprintf(stderr, "block > 0, rounds > 0\n");
        return 2;
    }
    struct Input {
        std::string what;
        std::string bytes;
    };
    std::vector<Input> inputs;
    for (const char* name : {"sept.rtcm", "ublox-zed-f9t-rtcm3.rtcm3", "dropped-packets-STR24.rtcm3"}) {
        const std::string bytes = testsupport::ReadAll(testsupport::RecordingPath(name));
        if (bytes.empty()) {
            std::fprintf(stderr, "recording not found: %s\n", testsupport::RecordingPath(name).c_str());
            return 2;
        }
        inputs.push_back({name, bytes});
    }
    const size_t denseSize = 1 << 20;
    inputs.push_back({"0xD3 only", std::string(denseSize, '\xD3')});
    std::string pairs(denseSize, '\0');
    for (size_t i = 0; i < pairs.size(); i += 2) pairs[i] = '\xD3';
    inputs.push_back({"0xD3 0x00 pairs", pairs});

    for (const Input& in : inputs) {
        std::vector<std::string> blocks;
        for (size_t at = 0; at < in.bytes.size(); at += block) blocks.push_back(in.bytes.substr(at, block));
        size_t kept = 0;
        const double ms = MsPerBlock(blocks, rounds, &kept);
        std::printf("%-28s %zu blocks of %zu bytes: %.3f ms a block, %zu of %zu bytes kept\n", in.what.c_str(),
                    blocks.size(), block, ms, kept, in.bytes.size());
    }
    return 0;
}
