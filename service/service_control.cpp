// Service start and stop and the two service timers (UI thread).
#include <climits>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/fdlimit.h"
#include "platform/fsutil.h"
#include "service/data_centre.h"
#include "service/ntrip_upload.h"
#include "service/station_edit.h"
#include "service/station_rules.h"
#include "service/timer_rules.h"

namespace {

// A window timer holds an int of milliseconds.
int TimerMs(long long ms) { return ms > INT_MAX ? INT_MAX : static_cast<int>(ms); }
constexpr int kLoopThreads = 4;

// Run-time state of one station at a service start; its data folder is made before.
// False when its upload could not be prepared: its mountpoint or the caster password has no
// GBK form, and the upload stays off rather than log in with '?' in them.
template <typename Station>
bool ResetStation(Station& st, const AppSettings& settings, const std::string& projectName) {
    st.iNoDataTicks = 9999;
    st.iReportState = 9999;
    st.dDataKB = 0.0;
    st.iFileStartHour = 0;
    st.strRawFile.clear();
    st.bStoreFailed = false;
    bool prepared = true;
    if (settings.bNtripUpload) {
        InitNtripUpload(st.ntrip, settings.strCasterHost);
        // Both go out on the wire, so in GBK.
        std::string mountpoint, password;
        if (codec::ToGbk(projectName + st.strId, mountpoint) &&
            codec::ToGbk(settings.strCasterPassword, password)) {
            std::snprintf(st.ntrip.szMountpoint, sizeof st.ntrip.szMountpoint, "%s", mountpoint.c_str());
            std::snprintf(st.ntrip.szPassword, sizeof st.ntrip.szPassword, "%s", password.c_str());
        } else {
            st.ntrip.iState = -1;  // no login is tried
            prepared = false;
        }
    }
    return prepared;
}

// Makes the station's data folder with the folders missing above it inside the project
// folder (without one, its own level only). The refusal when it cannot be made.
template <typename Station>
std::string MakeDataDir(const Station& st, const std::string& projectFolder) {
    const bool made = projectFolder.empty() ? fsutil::CreateDir(st.strDataDir)
                                            : fsutil::CreateDirs(projectFolder, st.strDataDir);
    return made ? std::string() : "测站“" + st.strId + "”设置有误：数据文件夹无法建立";
}
}  // namespace

void DataCentre::OnStartService() {
    bool running;
    {
        std::lock_guard<std::mutex> g(m_lock);
        running = m_project.bServiceRunning != 0;
    }
    if (running) {
        StopService();
        RefreshStatus();
        return;
    }

    // What the service writes and sends crosses into GBK; without the tables it would go
    // out with '?' in it, and the station rules below would take every Chinese text for
    // one GBK cannot hold. Made before the listening socket: once connections have filled
    // the descriptor table the C library cannot load its module any more.
    if (!PrepareTextCodec()) return;

    int stations = 0, port;
    std::string stationFault;
    {
        std::lock_guard<std::mutex> g(m_lock);
        stations = StationCount(m_project);
        port = m_project.iPort;
        stationFault = ProjectPortFault(m_project);
        if (stationFault.empty()) stationFault = ProjectStationFault(m_project);
    }

    if (stations > kMaxStations) {
        AddLog("超过测站最大数目限制");
        return;
    }
    // A project file may hold stations the station dialog would refuse, or a port no
    // station can be set to reach; none is served until the operator mends it. The text
    // carries the station's ID, which must not pass for an event-log line.
    if (!stationFault.empty()) {
        AddLog(stationFault, false);
        return;
    }

    // The callbacks never change; they are set once, before the first loop thread runs.
    if (!m_server.onConnection) m_server.onConnection = on_connection;
    if (!m_server.onMessage) m_server.onMessage = on_message;
    m_server.setThreadNum(kLoopThreads);
    if (!m_server.onAcceptShort) m_server.onAcceptShort = [this] { OnAcceptShort(); };
    // The limit is raised before anything of the service is made under it.
    PrepareDescriptors();
    if (m_server.createsocket(port & 0xFFFF, "0.0.0.0") < 0) {
        StartFailed();
        return;
    }

    bool hasRefs;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_project.iRefStationCount = static_cast<int>(m_project.vecRefStations.size());
        hasRefs = m_project.iRefStationCount > 0;
    }
    if (!hasRefs) {
        ui()->ShowMessage("还没有打开测站数据！");
        m_server.closesocket();
        return;
    }

    // A station whose blocks could not be stored is not served: the start is refused.
    std::string folderFault;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (const RefStation& ref : m_project.vecRefStations) {
            if (folderFault.empty()) folderFault = MakeDataDir(ref, m_project.strFolder);
            for (const RovStation& rov : ref.vecRovers)
                if (folderFault.empty()) folderFault = MakeDataDir(rov, m_project.strFolder);
        }
    }
    if (!folderFault.empty()) {
        m_server.closesocket();
        AddLog(folderFault, false);
        return;
    }

    // Everything the service needs to serve is made before it says it runs: the server's
    // loops with their descriptors and threads, and the relay's client loops, not by the
    // first connection relayed, which may come in a flood; and room is left for every
    // station's connection and raw file and for the event log, beside the reserve kept
    // back for what stations and the window open later (connections that never log in end
    // before they reach into it, and a reserve that is not there could not be kept), or no
    // station could be served. Short of descriptors or threads the start fails as one whose
    // socket cannot be made, and what it made goes with it.
    if (!m_server.prepare() || !hv::TcpClient::prepareLoops() ||
        !fdlimit::FreeAtLeast(2 * stations + 1 + m_fdReserve.load())) {
        m_server.stop(true);
        m_server.closesocket();
        hv::TcpClient::releaseLoops();
        StartFailed();
        return;
    }
    MeasureDescriptors();  // what the loops hold, before connections are counted against it

    std::vector<std::string> notUploading;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (RefStation& ref : m_project.vecRefStations) {
            if (!ResetStation(ref, m_settings, m_project.strName)) notUploading.push_back(ref.strId);
            ref.iRoverCount = static_cast<int>(ref.vecRovers.size());
            for (RovStation& rov : ref.vecRovers)
                if (!ResetStation(rov, m_settings, m_project.strName)) notUploading.push_back(rov.strId);
        }
    }
    for (const std::string& id : notUploading) AddLog(kNoGbkText + id + "不上传", false);

    AddLog("服务启动成功");
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_project.bServiceRunning = 1;
    }
    ui()->SetTimer(TIMER_STATUS_REPORT, StatusTimerPeriodMs());
    ui()->SetTimer(TIMER_RINEX, TimerMs(RinexDelayMs()));
    ui()->SetMenuItemText(ID_START_SERVICE, "关闭");
    auto started = std::make_shared<std::promise<void>>();
    m_serverStarted = started->get_future().share();
    // Without a thread for this, the loops made above are let run from here: only the wait
    // for them moves to this thread.
    if (!m_workers.Start([this, started] {
            StartServer();
            started->set_value();
        })) {
        StartServer();
        started->set_value();
    }
    RefreshStatus();
}

void DataCentre::StartFailed() {
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_project.bServiceRunning = 0;
    }
    AddLog("服务启动失败");
}

void DataCentre::StopService() {
    // A stop right after a start must find the loop threads running, or they would start
    // after it and outlive the service.
    if (m_serverStarted.valid()) m_serverStarted.wait();
    m_server.shutdownListen();
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_project.bServiceRunning = 0;
    }
    char text[64];
    std::snprintf(text, sizeof text, "服务关闭 %d 连接", static_cast<int>(m_server.connectionNum()));
    m_server.stop(false);
    m_server.closesocket();
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (RefStation& ref : m_project.vecRefStations) {
            ref.channel.reset();
            for (RovStation& rov : ref.vecRovers) rov.channel.reset();
        }
    }
    m_rawFiles.CloseAll();
    AddLog(text);
    ui()->KillTimer(TIMER_STATUS_REPORT);
    ui()->KillTimer(TIMER_RINEX);
    ui()->SetMenuItemText(ID_START_SERVICE, "启动");
}

void DataCentre::StartServer() { m_server.start(); }

int DataCentre::StatusTimerPeriodMs() {
    std::lock_guard<std::mutex> g(m_lock);
    double sample = m_project.vecRefStations.empty()
                        ? 0.0
                        : m_project.vecRefStations.front().dSampleInterval;
    if (m_settings.iOfflineTicksAtStart == 1) m_settings.iOfflineTicks = 2;
    return timer_rules::StatusTimerPeriodMs(sample, m_settings.iOfflineTicksAtStart);
}

long long DataCentre::RinexDelayMs() {
    int hours;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Without reference stations (all deleted while running) the run stays hourly.
        hours = m_project.vecRefStations.empty()
                    ? 1
                    : timer_rules::SaveIntervalHours(m_project.vecRefStations.front().dSaveInterval);
    }
    vclock::DateTime utc = vclock::UtcNow();
    return timer_rules::RinexDelayMs(hours, utc.hour, utc.minute, utc.second);
}

void DataCentre::OnTimer(int id) {
    if (id == TIMER_STATUS_REPORT) {
        StartStatusReportThread();
    } else if (id == TIMER_RINEX) {
        StartRinexConvertThread();
        ui()->KillTimer(TIMER_RINEX);
        ui()->SetTimer(TIMER_RINEX, TimerMs(RinexDelayMs()));
    }
}
