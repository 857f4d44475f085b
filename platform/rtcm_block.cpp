#include "platform/rtcm_block.h"

#include <cstdlib>
#include <cstring>

// RTKLIB decodes one whole RTCM 3 frame in the record's buffer with this; input_rtcm3
// calls it once a frame is complete and its check holds. Exported by the library, declared
// in none of its headers.
extern "C" int decode_rtcm3(rtcm_t* rtcm);

namespace rtk {

namespace {
constexpr int kSignals = NFREQ + NEXOBS;
constexpr uint8_t kPreamble = 0xD3;  // RTCM3PREAMB
constexpr size_t kHeader = 3;        // preamble, reserved bits and length
constexpr size_t kParity = 3;        // CRC-24Q
}  // namespace

size_t RtcmFrameSize(const uint8_t* data, size_t avail) {
    if (avail < kHeader || data[0] != kPreamble) return 0;
    // The length field: the 10 bits after the preamble and 6 reserved bits.
    return getbitu(data, 14, 10) + kHeader + kParity;
}

bool RtcmFrameChecks(const uint8_t* data, size_t size) {
    if (size < kHeader + kParity) return false;
    const int msgLen = static_cast<int>(size - kParity);
    return rtk_crc24q(data, msgLen) == getbitu(data, msgLen * 8, 24);
}

std::string WithoutRtcmFrames(const char* data, size_t len) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    std::string out;
    out.reserve(len);
    size_t kept = 0;  // bytes before this are in out or dropped
    size_t at = 0;
    // A check costs the frame's length, and a failed one moves on by one byte only: a block
    // dense with 0xD3 bytes would cost its length squared. A real stream checks each frame
    // once and passes it over whole; past this much checking, the rest is kept as it is.
    size_t budget = 8 * len + (64 << 10);
    while (at < len) {
        const void* found = std::memchr(bytes + at, kPreamble, len - at);
        if (!found) break;
        at = static_cast<size_t>(static_cast<const uint8_t*>(found) - bytes);
        const size_t size = RtcmFrameSize(bytes + at, len - at);
        if (size == 0 || size > len - at) {
            ++at;
            continue;
        }
        if (size > budget) break;
        budget -= size;
        if (!RtcmFrameChecks(bytes + at, size)) {
            ++at;  // a 0xD3 in text or in a broken frame: a frame may still begin after it
            continue;
        }
        out.append(data + kept, at - kept);
        at += size;
        kept = at;
    }
    out.append(data + kept, len - kept);
    return out;
}

RtcmBlockDecoder::RtcmBlockDecoder() : m_satSeen(MAXSAT, 0) {
    // About a megabyte: off the stack.
    auto* r = static_cast<rtcm_t*>(std::calloc(1, sizeof(rtcm_t)));
    if (!r) return;
    if (!init_rtcm(r)) {  // it freed what it had
        std::free(r);
        return;
    }
    m_rtcm = r;
    m_sats.reserve(MAXSAT);
}

RtcmBlockDecoder::~RtcmBlockDecoder() {
    if (!m_rtcm) return;
    free_rtcm(m_rtcm);
    std::free(m_rtcm);
}

// What the RTCM 3 decoders (input_rtcm3, decode_rtcm3 and the message decoders under it)
// read before they write it, set as init_rtcm leaves it:
// - the frame: nbyte, len and the message buffer (a malformed message may read past its
//   own length, where a fresh record holds zeros or earlier messages of the same block);
// - the station id and the epoch state: staid, obsflag, obs.n, and the time of the first
//   observation (compared with the message time even when obs.n is 0);
// - the time, which resolves week and day numbers: the caller's, set afresh;
// - GLONASS frequency numbers (nav.glo_fcn) and the GLONASS ephemerides (geph sat, frq,
//   toe, svh), which MSM 4 and 6 take their wavelengths from;
// - the ephemerides (iode, iodc, toe), against which a new one counts as changed;
// - the carrier phase (cp) and lock time (lock) per satellite and signal, which set the
//   phase roll-over and the loss-of-lock flags of legacy and MSM observations.
// opt, outtype and msgtype stay as init_rtcm left them (empty, off): no decoder writes
// them while outtype is off. What the decoders only write (the SSR table, the station
// record, the text message, msmtype, ephsat and ephset) and the message tallies (nmsg3,
// counted up, never decided on) need nothing.
void RtcmBlockDecoder::Reset(gtime_t time) {
    rtcm_t* r = m_rtcm;
    r->nbyte = r->len = 0;
    r->nbit = 0;
    r->word = 0;
    std::memset(r->buff, 0, sizeof r->buff);
    r->staid = 0;
    r->obsflag = 0;
    r->obs.n = 0;
    r->obs.data[0].time = gtime_t{};
    r->time = time;
    std::memset(r->nav.glo_fcn, 0, sizeof r->nav.glo_fcn);
    for (int i : m_ephs) {
        r->nav.eph[i] = eph_t{};
        r->nav.eph[i].iode = r->nav.eph[i].iodc = -1;
    }
    m_ephs.clear();
    for (int i : m_gephs) {
        r->nav.geph[i] = geph_t{};
        r->nav.geph[i].iode = -1;
    }
    m_gephs.clear();
    for (int s : m_sats) {
        for (int j = 0; j < kSignals; ++j) {
            r->cp[s][j] = 0.0;
            r->lock[s][j] = 0;
        }
        m_satSeen[s] = 0;
    }
    m_sats.clear();
}

// After each complete message: which table entries it may have written. An ephemeris is
// stored only with result 2, and then ephsat and ephset name it. cp and lock are written
// only for satellites that the message put into the observation list, which holds them
// until the next message.
void RtcmBlockDecoder::NoteMessage(int result) {
    rtcm_t* r = m_rtcm;
    if (result == 2 && r->ephsat > 0 && r->ephsat <= MAXSAT) {
        int prn = 0;
        if (satsys(r->ephsat, &prn) == SYS_GLO) {
            if (prn >= 1 && prn <= MAXPRNGLO) m_gephs.push_back(prn - 1);
        } else {
            m_ephs.push_back(r->ephsat - 1 + (r->ephset ? MAXSAT : 0));
        }
    }
    for (int i = 0; i < r->obs.n; ++i) {
        const int s = r->obs.data[i].sat - 1;
        if (s < 0 || s >= MAXSAT || m_satSeen[s]) continue;
        m_satSeen[s] = 1;
        m_sats.push_back(s);
    }
}

const obs_t& RtcmBlockDecoder::Decode(const uint8_t* data, size_t len, gtime_t time,
                                      std::vector<int>* results) {
    if (!m_rtcm) return m_none;
    Reset(time);
    rtcm_t* r = m_rtcm;
    // A frame at a time, as input_rtcm3 takes one byte at a time: bytes outside a frame are
    // passed over up to the next preamble; a frame runs for its length whatever it holds
    // (preambles inside it included) and fills the message buffer from its start, leaving
    // what lies past it as the earlier messages left it; a frame whose check fails yields 0
    // and is passed over whole. A frame the block ends inside yields nothing: a fresh
    // decoder would wait for the rest, which the next block's reset throws away.
    size_t at = 0;
    while (at < len) {
        const void* found = std::memchr(data + at, kPreamble, len - at);
        if (!found) break;
        at = static_cast<size_t>(static_cast<const uint8_t*>(found) - data);
        const size_t frameLen = RtcmFrameSize(data + at, len - at);
        if (frameLen == 0 || len - at < frameLen) break;
        std::memcpy(r->buff, data + at, frameLen);
        r->len = static_cast<int>(frameLen - kParity);
        r->nbyte = 0;
        at += frameLen;
        int result = 0;
        if (RtcmFrameChecks(r->buff, frameLen)) result = decode_rtcm3(r);
        if (results && result != 0) results->push_back(result);
        NoteMessage(result);
    }
    return r->obs;
}

}  // namespace rtk
