// The status tick: online and offline bookkeeping per station, the event log lines and
// the HTTP reports to the monitoring platform.
#include "service/status_report.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/codec.h"
#include "service/data_centre.h"

size_t CurlWriteCallback(void* data, size_t size, size_t nmemb, void* userdata) {
    size_t n = size * nmemb;
    auto* body = static_cast<std::string*>(userdata);
    if (body->size() < kReplyBytesKept)
        body->append(static_cast<const char*>(data), std::min(n, kReplyBytesKept - body->size()));
    return n;  // the rest is taken and dropped, so the transfer still completes
}

std::string CStringToStdString(const std::string& text) { return codec::Utf8ToGbk(text); }

std::string EncodeUrlField(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    static const std::string kKept = "-._~!$'()*,:@/";
    std::string out;
    for (unsigned char c : CStringToStdString(text)) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    (c != 0 && kKept.find(static_cast<char>(c)) != std::string::npos);
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string BuildReportUrl(const std::string& prefix, const std::string& project,
                           const std::string& stationId, const char* status,
                           const vclock::DateTime& t, int gps, int bds) {
    // The other parts are ASCII.
    std::string gbk;
    if (!codec::ToGbk(prefix, gbk) || !codec::ToGbk(project, gbk) || !codec::ToGbk(stationId, gbk))
        return {};
    const std::string name = EncodeUrlField(project);
    const std::string id = EncodeUrlField(stationId);
    std::vector<char> part(name.size() + 2 * id.size() + 256);
    std::snprintf(part.data(), part.size(),
                  "%s&datum_station=%s&monitoring_station=%s&type=GNSS&status=%s&time=%4d-%02d-%02d",
                  name.c_str(), id.c_str(), id.c_str(), status, t.year, t.month, t.day);
    char tail[128];
    std::snprintf(tail, sizeof tail, "%02d:%02d:%02d&gnss_status=gnss:G%02d,C%02d", t.hour,
                  t.minute, t.second, gps, bds);
    return CStringToStdString(prefix + part.data()) + "%20" + CStringToStdString(tail);
}

bool ReportAccepted(const std::string& body) { return body.size() >= 9 && body[8] == '1'; }

namespace {

// One HTTP GET. True when the transfer completed; body holds the reply.
bool HttpGet(const std::string& url, std::string& body) {
    // Report threads may start together: the global set-up happens once, first.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (!curl) return false;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 2L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CurlWriteCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    CURLcode res = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return res == CURLE_OK;
}

// What one station step decided, carried out after the lock is released.
struct StepAction {
    enum Kind { Log, Report } kind;
    std::string text;  // Log: the message; Report: the URL
    std::string id;    // Report: the station ID for the outcome line
};

}  // namespace

void DataCentre::ReportStationStatus() {
    // What the window and the loops hold beside the service's own count changes slowly.
    MeasureDescriptors();
    LogEndedConnections();
    const vclock::DateTime now = vclock::LocalNow();

    // One lock hold per station step keeps a step's tests and updates of t and s together,
    // so overlapping ticks announce a change once. The HTTP transfers wait outside it.
    auto step = [&](auto& st, const std::string& project, const AppSettings& set,
                    std::vector<StepAction>& actions) {
        const int off0 = set.iOfflineTicks;
        const int off1 = set.iReportOfflineTicks;
        int& t = st.iNoDataTicks;
        int& s = st.iReportState;
        auto report = [&](const char* status) {
            if (!set.bReportStatus) return;
            actions.push_back({StepAction::Report,
                               BuildReportUrl(set.strReportUrl, project, st.strId, status, now,
                                              st.iSatCount[0], st.iSatCount[1]),
                               st.strId});
        };
        if (t == off0) {
            s = off0;
            actions.push_back({StepAction::Log, st.strId + "掉线", {}});
        } else if (s == off0 && t == 0) {
            s = 0;
            actions.push_back({StepAction::Log, st.strId + "上线", {}});
        }
        if (s > off0 && t == 0) {
            report("Online");
            actions.push_back({StepAction::Log, st.strId + "上线", {}});
            s = 0;
        } else if (t == off1) {
            s = 9999;
            report("Offline");
        }
        if (t > 9999) t = off1 + 1;
        t = t + 1;
    };

    auto carryOut = [&](const std::vector<StepAction>& actions) {
        for (const StepAction& a : actions) {
            if (a.kind == StepAction::Log) {
                AddLog(a.text);
                continue;
            }
            if (a.text.empty()) {
                AddLog(kNoGbkText + a.id + "状态未提交", false);
                continue;
            }
            std::string body;
            if (!HttpGet(a.text, body)) continue;  // a failed transfer is not reported
            AddLog(a.id + (ReportAccepted(body) ? "状态提交成功" : "状态提交失败"));
        }
    };

    {
        std::lock_guard<std::mutex> g(m_lock);
        m_project.iRefStationCount = static_cast<int>(m_project.vecRefStations.size());
    }
    // Walk by position, taking the lock per step: the lists may change in between
    // (stations added or deleted on the UI thread); a step that finds the list shorter
    // ends the walk.
    for (size_t i = 0;; ++i) {
        std::vector<StepAction> actions;
        size_t rovers = 0;
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (i >= m_project.vecRefStations.size()) break;
            RefStation& ref = m_project.vecRefStations[i];
            step(ref, m_project.strName, m_settings, actions);
            rovers = ref.vecRovers.size();
        }
        carryOut(actions);
        for (size_t j = 0; j < rovers; ++j) {
            actions.clear();
            {
                std::lock_guard<std::mutex> g(m_lock);
                if (i >= m_project.vecRefStations.size()) break;
                auto& rovs = m_project.vecRefStations[i].vecRovers;
                if (j >= rovs.size()) break;
                step(rovs[j], m_project.strName, m_settings, actions);
            }
            carryOut(actions);
        }
    }
    RefreshStatus();
}

void DataCentre::StartStatusReportThread() {
    m_workers.Start([this] { ReportStationStatus(); });
}
