#include "service/data_centre.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "model/project_file.h"
#include "model/text_rules.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/fsutil.h"
#include "service/ntrip_upload.h"
#include "service/station_edit.h"

DataCentre::DataCentre(UiPort* ui) : m_ui(ui) {}

DataCentre::~DataCentre() { Shutdown(); }

void DataCentre::Shutdown() {
    // A start thread still in flight would start the loops after the stop.
    if (m_serverStarted.valid()) m_serverStarted.wait();
    m_server.stop(true);
    RelayList relays;
    {
        std::lock_guard<std::mutex> g(m_lock);
        relays.swap(m_project.vecRelays);
        CloseUploadsLocked();
    }
    for (const RelayClient& r : relays)
        if (r.client) r.client->stop(true);
    relays.clear();
    m_workers.JoinAll();
}

void DataCentre::CloseUploadsLocked() {
    for (RefStation& ref : m_project.vecRefStations) {
        CloseNtripUpload(ref.ntrip);
        for (RovStation& rov : ref.vecRovers) CloseNtripUpload(rov.ntrip);
    }
}

void DataCentre::CloseProject() {
    std::lock_guard<std::mutex> g(m_lock);
    CloseUploadsLocked();
    m_project = m_projectDefault;
    m_bProjectOpen = false;
}

namespace {
// Every station's binding, for a change that may drop some of them.
std::vector<ChannelPtr> Bindings(const ProjectInfo& project) {
    std::vector<ChannelPtr> bound;
    for (const RefStation& ref : project.vecRefStations) {
        bound.push_back(ref.channel);
        for (const RovStation& rov : ref.vecRovers) bound.push_back(rov.channel);
    }
    return bound;
}
}  // namespace

bool DataCentre::RemoveRefStationLocked(int ref) {
    const std::vector<ChannelPtr> former = Bindings(m_project);
    if (!RemoveRefStation(m_project, ref)) return false;
    ReleaseBindingsLocked(former, 0);
    return true;
}

bool DataCentre::RemoveRovStationLocked(int ref, int rov) {
    const std::vector<ChannelPtr> former = Bindings(m_project);
    if (!RemoveRovStation(m_project, ref, rov)) return false;
    ReleaseBindingsLocked(former, 0);
    return true;
}

void DataCentre::SetSendCmdStation(const std::string& id) {
    std::lock_guard<std::mutex> g(m_mirrorLock);
    m_strSendCmdStation = id;
}

std::string DataCentre::SendCmdStation() const {
    std::lock_guard<std::mutex> g(m_mirrorLock);
    return m_strSendCmdStation;
}

// ---------------------------------------------------------------- event log

const char* const kNoGbkText = "文字无法转为GBK编码，";
const char* const kNoGbkTablesText = "GBK编码转换表无法建立，服务不能启动";

namespace {
const std::string kOnline = "上线";
const std::string kOffline = "掉线";

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
}  // namespace

void DataCentre::AddLog(const std::string& msg, bool stationEvent) {
    std::lock_guard<std::mutex> g(m_logLock);
    vclock::DateTime now = vclock::LocalNow();
    char timeText[64];
    std::snprintf(timeText, sizeof timeText, "%04d/%02d/%02d %02d:%02d:%02d", now.year, now.month,
                  now.day, now.hour, now.minute, now.second);
    auto addRow = [&](const std::string& text) {
        bool clearFirst = false;
        if (m_iLogRows > 1000) {
            clearFirst = true;
            m_iLogRows = 0;
        }
        if (m_ui) m_ui->OnLogRow(clearFirst, timeText, text);
        ++m_iLogRows;
    };
    addRow(msg);

    if (!stationEvent) return;
    const std::string* word = nullptr;
    if (EndsWith(msg, kOnline)) word = &kOnline;
    else if (EndsWith(msg, kOffline)) word = &kOffline;
    if (!word) return;

    std::string base = DropLastGbkBytes(m_strLogProjectPath, 4);
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "_%4d%02d.csv", now.year, now.month);
    std::string line = std::string(timeText) + "," + msg.substr(0, msg.size() - word->size()) + "," +
                       *word + "\r\n";
    std::string bytes;
    if (!codec::ToGbk(line, bytes)) {
        // A line with '?' for its words or its station would be no event of that station.
        addRow(kNoGbkText + std::string("事件日志文件未写入"));
        return;
    }
    fsutil::AppendFile(base + suffix, bytes);
}

int DataCentre::LogRows() const {
    std::lock_guard<std::mutex> g(m_logLock);
    return m_iLogRows;
}

void DataCentre::SetProjectPathLocked(const std::string& path) {
    m_strProjectPath = path;
    std::lock_guard<std::mutex> g(m_logLock);
    m_strLogProjectPath = path;
}

bool DataCentre::PrepareTextCodec() {
    if (codec::Prepare()) return true;
    AddLog(kNoGbkTablesText);
    return false;
}

// ---------------------------------------------------------------- settings and project file

void DataCentre::ReadSettings(const std::string& path) {
    AppSettings s = ReadSettingsFile(path);
    std::lock_guard<std::mutex> g(m_lock);
    m_settings = std::move(s);
}

void DataCentre::SaveProject() {
    std::string path;
    std::string text;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_project.strFolder.empty()) return;
        path = m_strProjectPath;
        text = FormatProjectFile(m_project);
    }
    // The file keeps what it held rather than take '?' for an ID or a password.
    std::string bytes;
    if (!codec::ToGbk(text, bytes)) {
        AddLog(kNoGbkText + std::string("工程文件未保存"));
        return;
    }
    // The file keeps what it held; the operator must learn that the changes are not in it,
    // since neither a close nor the end of the program saves. The path is outside text.
    if (!fsutil::WriteFileAtomic(path, bytes)) AddLog("保存工程文件失败：" + path, false);
}

bool DataCentre::LoadProject(const std::string& path) {
    size_t sep = path.rfind(fsutil::kSep);
    if (sep == std::string::npos) {
        AddLog("打开工程文件失败!");
        return false;
    }
    // The folder becomes part of every station's data folder in the file and in the
    // conversion's paths: what they cannot carry unchanged is refused here.
    const textrule::Fault fault = textrule::StoredText(path, true);
    if (fault != textrule::Fault::None) {
        AddLog("打开工程文件失败! " + textrule::Message(fault, "工程路径"));
        return false;
    }
    // Read into a record of our own, so a failed read leaves the live project untouched.
    ProjectInfo read;
    {
        std::lock_guard<std::mutex> g(m_lock);
        read.iPort = m_project.iPort;
        read.iRelayPort = m_project.iRelayPort;
        read.iRefStationCount = m_project.iRefStationCount;
    }
    std::vector<UnreadSensorLine> unread;
    switch (ReadProjectFile(path, read, &unread)) {
        case ProjectReadResult::OpenFailed:
            AddLog("打开工程文件失败!");
            return false;
        case ProjectReadResult::FormatError:
            AddLog("工程文件格式错误!");
            return false;
        case ProjectReadResult::Ok:
            break;
    }

    // The stations about to be replaced may have live connections: stop the service first,
    // so that the running flag and the service agree and every station logs in again.
    bool running;
    {
        std::lock_guard<std::mutex> g(m_lock);
        running = m_project.bServiceRunning != 0;
    }
    if (running) StopService();

    std::string file = path.substr(sep + 1);
    {
        std::lock_guard<std::mutex> g(m_lock);
        SetProjectPathLocked(path);
        m_strProjectFolder = path.substr(0, sep + 1);
        m_strProjectFile = file;
        m_strProjectName = DropLastGbkBytes(file, 4);
        m_project.strFolder = m_strProjectFolder;
        m_project.strName = m_strProjectName;
        m_project.iPort = read.iPort;
        m_project.iRelayPort = read.iRelayPort;
        m_project.iRefStationCount = read.iRefStationCount;
        CloseUploadsLocked();
        m_project.vecRefStations = std::move(read.vecRefStations);
        m_project.vecTempSensors = std::move(read.vecTempSensors);
        m_project.vecSoilSensors = std::move(read.vecSoilSensors);
        m_project.vecRainSensors = std::move(read.vecRainSensors);
        m_project.bServiceRunning = 0;
        m_bProjectOpen = true;
    }
    RefreshStatus();
    AddLog("打开工程: " + file);
    // The next save leaves these lines out: the operator learns which, and can mend them
    // in the file first. Past a screenful the rest are counted in one row.
    constexpr size_t kNamedLines = 100;
    for (size_t i = 0; i < unread.size() && i < kNamedLines; ++i)
        AddLog(UnreadSensorLineMessage(unread[i]), false);
    if (unread.size() > kNamedLines)
        AddLog("另有" + std::to_string(unread.size() - kNamedLines) + "行传感器行无法读取，保存时不写入", false);
    return true;
}
