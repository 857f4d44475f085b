// Intake of the blocks of a station: liveness, period bytes, upload, satellite counts,
// echo on the send-command page and the raw data file of the current period.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/fsutil.h"
#include "service/data_centre.h"
#include "service/ntrip_upload.h"
#include "service/raw_file.h"
#include "service/timer_rules.h"
// Last: rtklib.h defines macros (lock, ...) that clash with the standard headers.
#include "platform/rtk.h"

namespace {

// The decoder input of one block. Only RTCM is ever decoded by the intake, so the
// receiver decoder is there for the other format codes but is not set up.
struct ChunkDecoder {
    int iBufferSize = 0;
    int iFormat = STRFMT_RTCM3;
    int iCount = 0;
    const unsigned char* pBuffer = nullptr;
    raw_t* raw = nullptr;
    rtcm_t* rtcm = nullptr;
};

int decode_chunk(ChunkDecoder& cd) {
    for (int i = 0; i < cd.iCount; ++i) {
        uint8_t b = cd.pBuffer[i];
        if (cd.iFormat == STRFMT_RTCM2) {
            if (cd.rtcm) input_rtcm2(cd.rtcm, b);
        } else if (cd.iFormat == STRFMT_RTCM3) {
            if (cd.rtcm) input_rtcm3(cd.rtcm, b);
        } else if (cd.raw) {
            input_raw(cd.raw, cd.iFormat, b);
        }
    }
    cd.iCount = 0;
    return 0;
}

struct RtcmDeleter {
    void operator()(rtcm_t* r) const {
        free_rtcm(r);
        std::free(r);
    }
};

// Satellites of the last epoch a block carries, in the order G, C, R, E. A fresh
// decoder per block: nothing carries over from one block to the next.
void CountSatellites(const char* data, int len, int counts[4]) {
    counts[0] = counts[1] = counts[2] = counts[3] = 0;
    // rtcm_t is about a megabyte: it lives on the heap.
    auto* mem = static_cast<rtcm_t*>(std::calloc(1, sizeof(rtcm_t)));
    if (!mem) return;
    if (!init_rtcm(mem)) {  // its arrays could not be had: counts stay 0
        free_rtcm(mem);
        std::free(mem);
        return;
    }
    std::unique_ptr<rtcm_t, RtcmDeleter> rtcm(mem);
    // Week numbers resolve around the decoder's time: now.
    gtime_t utc{};
    utc.time = vclock::Now();
    rtcm->time = utc2gpst(utc);

    rtk::CNumericLocale cLocale;
    ChunkDecoder cd;
    cd.iBufferSize = len;
    cd.iCount = len;
    cd.iFormat = STRFMT_RTCM3;
    cd.pBuffer = reinterpret_cast<const unsigned char*>(data);
    cd.rtcm = rtcm.get();
    decode_chunk(cd);

    for (int i = 0; i < rtcm->obs.n; ++i) {
        switch (satsys(rtcm->obs.data[i].sat, nullptr)) {
        case SYS_GPS: ++counts[0]; break;
        case SYS_CMP: ++counts[1]; break;
        case SYS_GLO: ++counts[2]; break;
        case SYS_GAL: ++counts[3]; break;
        default: break;  // SBAS, QZSS and the rest are not shown
        }
    }
}

}  // namespace

void DataCentre::Intake(uint32_t channelId, const char* data, int len) {
    // Decoding touches only the block: no lock.
    int counts[4];
    CountSatellites(data, len, counts);

    const std::time_t now = vclock::Now();
    const vclock::DateTime local = vclock::ToLocal(now);
    const vclock::DateTime fileClock = raw_file::FileClock(now);
    char lastTime[64];
    std::snprintf(lastTime, sizeof lastTime, "%02d/%02d %02d:%02d:%02d", local.month, local.day,
                  local.hour, local.minute, local.second);

    std::string id, path;
    {
        std::lock_guard<std::mutex> g(m_lock);
        StationSlot slot = FindStationLocked(channelId);
        if (slot.ref < 0) return;  // the stop cleared the binding meanwhile
        RefStation& ref = m_project.vecRefStations[slot.ref];
        auto update = [&](auto& st) {
            st.strLastTime = lastTime;
            st.iNoDataTicks = 0;
            int n = timer_rules::SaveIntervalHours(st.dSaveInterval);
            int first = (fileClock.hour / n) * n;
            if (st.iFileStartHour == first) {
                st.dDataKB += len / 1024.0;
            } else {
                st.dDataKB = len / 1024.0;
                st.iFileStartHour = first;
            }
            // The upload record belongs to the station record, so it is used under its lock.
            if (m_settings.bNtripUpload && len > 0) writentrip(st.ntrip, data, len);
            for (int i = 0; i < 4; ++i) st.iSatCount[i] = counts[i];
            id = st.strId;
            path = st.strDataDir + st.strId + raw_file::Suffix(fileClock, st.dSaveInterval);
        };
        if (slot.rov < 0) update(ref);
        else update(ref.vecRovers[slot.rov]);
    }
    if (len <= 0) return;  // a login header alone: nothing to show or store

    if (CurrentTab() == 3 && SendCmdStation() == id && m_ui) {
        size_t textLen = strnlen(data, static_cast<size_t>(len));
        m_ui->AppendReceive(codec::GbkToUtf8(std::string_view(data, textLen)) + "\r\n");
    }
    // One connection's blocks arrive in order on one loop thread, so appending here,
    // outside the lock, keeps the station's order. A missing folder loses the block silently.
    fsutil::AppendFile(path, std::string_view(data, static_cast<size_t>(len)));
}
