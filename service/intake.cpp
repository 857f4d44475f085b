// Intake of the blocks of a station: liveness, period bytes, upload, satellite counts,
// echo on the send-command page and the raw data file of the current period.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/clock.h"
#include "platform/codec.h"
#include "service/data_centre.h"
#include "service/ntrip_upload.h"
#include "service/raw_file.h"
#include "service/timer_rules.h"
// Last: rtklib.h defines macros (lock, ...) that clash with the standard headers.
#include "platform/rtcm_block.h"

namespace {

// The decoder of this loop thread, set up once: it decodes every block as a fresh one.
rtk::RtcmBlockDecoder& ThreadDecoder() {
    thread_local rtk::RtcmBlockDecoder decoder;
    return decoder;
}

// The decoder input of one block. The intake decodes RTCM 3 only (format code 1), with
// its thread's decoder; the observations are those of the block's last epoch.
struct ChunkDecoder {
    int iBufferSize = 0;
    int iFormat = STRFMT_RTCM3;
    int iCount = 0;
    const unsigned char* pBuffer = nullptr;
    rtk::RtcmBlockDecoder* rtcm = nullptr;
    gtime_t time{};
    const obs_t* obs = nullptr;
};

int decode_chunk(ChunkDecoder& cd) {
    if (cd.iFormat == STRFMT_RTCM3 && cd.rtcm && cd.iCount > 0) {
        rtk::CNumericLocale cLocale;
        cd.obs = &cd.rtcm->Decode(cd.pBuffer, static_cast<size_t>(cd.iCount), cd.time);
    }
    cd.iCount = 0;
    return 0;
}

}  // namespace

// Satellites of the last epoch a block carries, in the order G, C, R, E. Nothing carries
// over from one block to the next.
void CountSatellites(const char* data, int len, int counts[4]) {
    counts[0] = counts[1] = counts[2] = counts[3] = 0;
    rtk::RtcmBlockDecoder& decoder = ThreadDecoder();
    if (!decoder.ok()) return;  // no decoder could be had: counts stay 0
    ChunkDecoder cd;
    cd.iBufferSize = len;
    cd.iCount = len;
    cd.pBuffer = reinterpret_cast<const unsigned char*>(data);
    cd.rtcm = &decoder;
    // Week numbers resolve around the decoder's time: now.
    gtime_t utc{};
    utc.time = vclock::Now();
    cd.time = utc2gpst(utc);
    decode_chunk(cd);
    if (!cd.obs) return;
    for (int i = 0; i < cd.obs->n; ++i) {
        switch (satsys(cd.obs->data[i].sat, nullptr)) {
        case SYS_GPS: ++counts[0]; break;
        case SYS_CMP: ++counts[1]; break;
        case SYS_GLO: ++counts[2]; break;
        case SYS_GAL: ++counts[3]; break;
        default: break;  // SBAS, QZSS and the rest are not shown
        }
    }
}

std::string DataCentre::IntakeLocked(StationSlot slot, const char* data, int len,
                                     const int counts[4], bool seen) {
    const std::time_t now = vclock::Now();
    const vclock::DateTime local = vclock::ToLocal(now);
    const vclock::DateTime fileClock = raw_file::FileClock(now);
    char lastTime[64];
    std::snprintf(lastTime, sizeof lastTime, "%02d/%02d %02d:%02d:%02d", local.month, local.day,
                  local.hour, local.minute, local.second);

    RefStation& ref = m_project.vecRefStations[slot.ref];
    std::string id;
    auto take = [&](auto& st) {
        if (seen) {
            st.strLastTime = lastTime;
            st.iNoDataTicks = 0;
            for (int i = 0; i < 4; ++i) st.iSatCount[i] = counts[i];
        }
        id = st.strId;
        if (len <= 0) return;  // a login header alone: nothing to send or store
        if (m_settings.bNtripUpload) writentrip(st.ntrip, data, len);
        // Stored under the lock, in the same step as the look-up: a new login of the
        // station on another connection cannot slip a block in before this one.
        const std::string path = st.strDataDir + st.strId + raw_file::Suffix(fileClock, st.dSaveInterval);
        if (!m_rawFiles.Append(st.strDataDir, path, std::string_view(data, static_cast<size_t>(len)),
                               st.strRawFile)) {
            // Once per station until storing works again; kilobytes count stored bytes only.
            if (!st.bStoreFailed) AddLog(st.strId + "数据保存失败");
            st.bStoreFailed = true;
            return;
        }
        st.bStoreFailed = false;
        const int n = timer_rules::SaveIntervalHours(st.dSaveInterval);
        st.iFileStartHour = (fileClock.hour / n) * n;
        // A new file starts the count, also when the last block went to the file of the same
        // hour on another day.
        if (path != st.strRawFile) {
            st.dDataKB = len / 1024.0;
            st.strRawFile = path;
        } else {
            st.dDataKB += len / 1024.0;
        }
    };
    if (slot.rov < 0) take(ref);
    else take(ref.vecRovers[slot.rov]);
    return id;
}

void DataCentre::EchoBlock(const std::string& id, const char* data, int len) {
    if (len <= 0 || CurrentTab() != 3 || SendCmdStation() != id || !m_ui) return;
    // Whole RTCM frames are data, not text: as GBK their byte pairs read as random
    // characters around a receiver's answer. They go before the cut at the first zero
    // byte, which the second byte of most frames is, so text after a frame still shows.
    const std::string shown = rtk::WithoutRtcmFrames(data, static_cast<size_t>(len));
    // A block of frames only has nothing to show: a line for it at every epoch would
    // scroll a receiver's answer out of the box within seconds.
    if (shown.empty()) return;
    const size_t textLen = strnlen(shown.data(), shown.size());
    m_ui->AppendReceive(codec::GbkToUtf8(std::string_view(shown.data(), textLen)) + "\r\n");
}
