// RTCM 3 frames in blocks: where the whole frames are, and a decoder for blocks that must
// each decode as by a decoder fresh from init_rtcm, without paying for one: init_rtcm
// clears about half a megabyte (the SSR tables, the ephemeris tables, the carrier-phase and
// lock tables) and allocates the observation and ephemeris arrays. This one is set up
// once; before each block it puts back only what RTKLIB's RTCM 3 decoders read, and of the
// large tables only the entries the last block wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/rtk.h"

namespace rtk {

// The size of the RTCM 3 frame (preamble, 6 reserved bits and 10-bit length, message,
// CRC-24Q) whose preamble is data[0], as its header gives it; 0 when data[0] is no
// preamble or the header is not all in the avail bytes. The frame may run past them.
size_t RtcmFrameSize(const uint8_t* data, size_t avail);
// True when the size bytes at data are one frame whose CRC-24Q holds.
bool RtcmFrameChecks(const uint8_t* data, size_t size);
// The block without its whole frames whose CRC-24Q holds, the other bytes in order. A
// preamble whose frame does not check, or runs past the block, is kept as a byte like any
// other, and a frame may begin right after it. The checking is bounded by a few times the
// block's length: a block of binary data dense with preambles may keep frames at its end.
std::string WithoutRtcmFrames(const char* data, size_t len);

class RtcmBlockDecoder {
public:
    RtcmBlockDecoder();
    ~RtcmBlockDecoder();
    RtcmBlockDecoder(const RtcmBlockDecoder&) = delete;
    RtcmBlockDecoder& operator=(const RtcmBlockDecoder&) = delete;

    // False when the decoder's arrays could not be had; Decode then yields no observation.
    bool ok() const { return m_rtcm != nullptr; }

    // Decodes a block as a fresh decoder whose time is `time` would, fed the block byte by
    // byte through input_rtcm3, and returns the observations of the last epoch it carries
    // (n 0: none). results, when given, gets the non-zero result of input_rtcm3 for every
    // message, in order.
    const obs_t& Decode(const uint8_t* data, size_t len, gtime_t time,
                        std::vector<int>* results = nullptr);

private:
    void Reset(gtime_t time);
    void NoteMessage(int result);

    rtcm_t* m_rtcm = nullptr;
    obs_t m_none{};
    // Entries of the large tables written since the last reset.
    std::vector<uint8_t> m_satSeen;     // by satellite number - 1: cp and lock
    std::vector<int> m_sats;
    std::vector<int> m_ephs;            // nav.eph indexes
    std::vector<int> m_gephs;           // nav.geph indexes
};

}  // namespace rtk
