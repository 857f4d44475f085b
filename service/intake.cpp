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

struct FreeDeleter {
    void operator()(rtcm_t* r) const { std::free(r); }
};

// The decoder record of this loop thread. rtcm_t is about a megabyte: allocating and
// clearing one for every block cost more than the decoding. init_rtcm and free_rtcm still
// run per block, so every block decodes as from a fresh decoder.
rtcm_t* ThreadDecoder() {
    thread_local std::unique_ptr<rtcm_t, FreeDeleter> rec(
        static_cast<rtcm_t*>(std::calloc(1, sizeof(rtcm_t))));
    return rec.get();
}

// init_rtcm resets everything the RTCM 3 decoder reads but these, which a block's
// GLONASS and ephemeris messages leave behind: clear them as a fresh record has them.
void ClearWhatInitKeeps(rtcm_t* r) {
    std::memset(r->nav.glo_fcn, 0, sizeof r->nav.glo_fcn);
    r->ephset = 0;
    r->sta.glo_cp_align = 0;
    std::memset(r->sta.glo_cp_bias, 0, sizeof r->sta.glo_cp_bias);
}

}  // namespace

// Satellites of the last epoch a block carries, in the order G, C, R, E. Nothing carries
// over from one block to the next.
void CountSatellites(const char* data, int len, int counts[4]) {
    counts[0] = counts[1] = counts[2] = counts[3] = 0;
    rtcm_t* rtcm = ThreadDecoder();
    if (!rtcm) return;
    if (!init_rtcm(rtcm)) return;  // its arrays could not be had: counts stay 0 (it freed them)
    ClearWhatInitKeeps(rtcm);
    // Week numbers resolve around the decoder's time: now.
    gtime_t utc{};
    utc.time = vclock::Now();
    rtcm->time = utc2gpst(utc);

    {
        rtk::CNumericLocale cLocale;
        ChunkDecoder cd;
        cd.iBufferSize = len;
        cd.iCount = len;
        cd.iFormat = STRFMT_RTCM3;
        cd.pBuffer = reinterpret_cast<const unsigned char*>(data);
        cd.rtcm = rtcm;
        decode_chunk(cd);
    }

    for (int i = 0; i < rtcm->obs.n; ++i) {
        switch (satsys(rtcm->obs.data[i].sat, nullptr)) {
        case SYS_GPS: ++counts[0]; break;
        case SYS_CMP: ++counts[1]; break;
        case SYS_GLO: ++counts[2]; break;
        case SYS_GAL: ++counts[3]; break;
        default: break;  // SBAS, QZSS and the rest are not shown
        }
    }
    free_rtcm(rtcm);
}

namespace {

// Appends a block to the station's raw data file, making the station data folder when it
// is missing (a station added or renamed while the service runs has none yet).
bool StoreBlock(const std::string& dataDir, const std::string& path, std::string_view block) {
    if (fsutil::AppendFile(path, block)) return true;
    return fsutil::CreateDir(dataDir) && fsutil::AppendFile(path, block);
}

}  // namespace

std::string DataCentre::IntakeLocked(StationSlot slot, const char* data, int len,
                                     const int counts[4]) {
    const std::time_t now = vclock::Now();
    const vclock::DateTime local = vclock::ToLocal(now);
    const vclock::DateTime fileClock = raw_file::FileClock(now);
    char lastTime[64];
    std::snprintf(lastTime, sizeof lastTime, "%02d/%02d %02d:%02d:%02d", local.month, local.day,
                  local.hour, local.minute, local.second);

    RefStation& ref = m_project.vecRefStations[slot.ref];
    std::string id;
    auto take = [&](auto& st) {
        st.strLastTime = lastTime;
        st.iNoDataTicks = 0;
        for (int i = 0; i < 4; ++i) st.iSatCount[i] = counts[i];
        id = st.strId;
        if (len <= 0) return;  // a login header alone: nothing to send or store
        if (m_settings.bNtripUpload) writentrip(st.ntrip, data, len);
        // Stored under the lock, in the same step as the look-up: a new login of the
        // station on another connection cannot slip a block in before this one.
        const std::string path = st.strDataDir + st.strId + raw_file::Suffix(fileClock, st.dSaveInterval);
        if (!StoreBlock(st.strDataDir, path, std::string_view(data, static_cast<size_t>(len)))) {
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
    size_t textLen = strnlen(data, static_cast<size_t>(len));
    m_ui->AppendReceive(codec::GbkToUtf8(std::string_view(data, textLen)) + "\r\n");
}
