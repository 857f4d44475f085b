#include "service/station_rules.h"

#include <map>
#include <set>

#include "model/text_rules.h"
#include "platform/fsutil.h"

namespace {

StationFault Fault(StationField field, std::string message) { return {field, std::move(message)}; }

// A raw data file's name after the station ID: "001a.24R".
const char* const kRawSuffixSample = "001a.24R";

bool HasParentStep(const std::string& path) {
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find(fsutil::kSep, pos);
        if (end == std::string::npos) end = path.size();
        if (path.compare(pos, end - pos, "..") == 0) return true;
        pos = end + 1;
    }
    return false;
}

// "输出格式只能是RTCM 2、...或u-blox": the dialog's list, where the station is mended.
std::string FormatRule() {
    std::string text = "输出格式只能是";
    for (int i = 0; i < kFormatCount; ++i) {
        if (i > 0) text += i + 1 == kFormatCount ? "或" : "、";
        text += kFormatNames[i];
    }
    return text;
}

template <typename Station>
StationFault CheckCommon(const Station& st, const std::string& projectFolder) {
    StationFault fault = CheckStationSettings(SettingsOf(st));
    if (!fault) fault = CheckDataDir(st.strDataDir, st.strId, projectFolder);
    // The conversion reads the raw files with the format code; another code converts nothing.
    if (!fault && (st.iFormat < 0 || st.iFormat >= kFormatCount))
        fault = Fault(StationField::Format, FormatRule());
    return fault;
}

}  // namespace

const char* const kFormatNames[kFormatCount] = {"RTCM 2", "RTCM 3", "NovAtel OEM6", "NovAtel OEM3", "u-blox"};

StationFault CheckStationSettings(const StationSettings& s) {
    // Every text is a field of the project file; the ID is also part of the station's
    // data folder and file names, which the conversion reads as paths.
    // A refusal names the setting as the station dialog's label reads.
    const struct {
        StationField field;
        const std::string& text;
        bool inPath;
        const char* label;
    } stored[] = {{StationField::Id, s.strId, true, "测站ID"},
                  {StationField::PhaseOffset, s.strPhaseOffset, false, "相位偏差"},
                  {StationField::Mountpoint, s.strMountpoint, false, "挂载点"},
                  {StationField::Password, s.strPassword, false, "密码"},
                  {StationField::Phone, s.strPhone, false, "手机号"}};
    for (const auto& t : stored) {
        const textrule::Fault fault = textrule::StoredText(t.text, t.inPath);
        if (fault == textrule::Fault::None) continue;
        return Fault(t.field, textrule::Message(fault, t.label));
    }
    // The ID names the station's data folder inside the project folder.
    if (!IsSafeStationId(s.strId)) return Fault(StationField::Id, "测站ID不能包含“/”，也不能是“..”");
    // Raw data files are named with the ID and eight more characters ("001a.24R").
    const size_t rawSuffix = std::string(kRawSuffixSample).size();
    if (!textrule::FitsFileName(s.strId, rawSuffix))
        return Fault(StationField::Id, textrule::TooLongForFileName("测站ID", s.strId, rawSuffix));
    // The login reads each field up to a blank and at most 63 bytes of it.
    if (!textrule::IsLoginField(s.strMountpoint))
        return Fault(StationField::Mountpoint, "挂载点不能包含空格，也不能超过63个字节");
    if (!textrule::IsLoginField(s.strPassword))
        return Fault(StationField::Password, "密码不能包含空格，也不能超过63个字节");
    // Raw data files are cut by whole hours.
    if (!(s.dSaveInterval >= 1.0)) return Fault(StationField::SaveInterval, "保存间隔不能小于1小时");
    return {};
}

bool StaysInProjectFolder(const std::string& dataDir, const std::string& id,
                          const std::string& projectFolder) {
    return IsSafeStationId(id) && dataDir.compare(0, projectFolder.size(), projectFolder) == 0 &&
           !HasParentStep(dataDir.substr(projectFolder.size()));
}

StationFault CheckDataDir(const std::string& dataDir, const std::string& id,
                          const std::string& projectFolder) {
    const textrule::Fault fault = textrule::StoredText(dataDir, true);
    if (fault != textrule::Fault::None)
        return Fault(StationField::DataDir, textrule::Message(fault, "数据文件夹"));
    // Whatever a file says, the station's bytes stay inside the project folder.
    if (!StaysInProjectFolder(dataDir, id, projectFolder))
        return Fault(StationField::DataDir, "数据文件夹不在工程文件夹内");
    // The raw data files and the RINEX files beside them are handed to the conversion.
    if (!textrule::FitsConvertPath(dataDir + id + kRawSuffixSample))
        return Fault(StationField::DataDir, "数据文件夹路径太长");
    return {};
}

StationFault CheckStation(const RefStation& st, const std::string& projectFolder) {
    return CheckCommon(st, projectFolder);
}

StationFault CheckStation(const RovStation& st, const std::string& projectFolder) {
    return CheckCommon(st, projectFolder);
}

namespace {

// The first station, in list order, that breaks a station rule (when asked) or would share
// an ID or a folder with one before it.
std::string FirstStationFault(const ProjectInfo& project, bool stationRules) {
    std::set<std::string> ids;
    // Folders as the file system names them -> the ID of the station whose data folder,
    // or whose archive folder, each is.
    std::map<std::string, std::string> folders, archives;
    std::string out;
    auto check = [&](const auto& st) {
        if (!out.empty()) return;
        auto refuse = [&](const std::string& why) { out = "测站“" + st.strId + "”设置有误：" + why; };
        if (stationRules)
            if (StationFault fault = CheckStation(st, project.strFolder)) return refuse(fault.message);
        // Two stations with one ID, or one data folder, would write into the same raw files;
        // one station's data folder in the other's archive folder would convert the other's
        // archived files again as its own.
        if (!ids.insert(st.strId).second) return refuse(kIdInUseText);
        const std::string folder = fsutil::FolderIdentity(st.strDataDir);
        const std::string archive = fsutil::FolderIdentity(st.strDataDir + "RAW" + fsutil::kSep);
        for (const auto* taken : {&folders, &archives}) {
            auto it = taken->find(folder);
            if (it != taken->end()) return refuse("数据文件夹与测站“" + it->second + "”相同");
        }
        auto it = folders.find(archive);
        if (it != folders.end()) return refuse("数据文件夹与测站“" + it->second + "”相同");
        folders.emplace(folder, st.strId);
        archives.emplace(archive, st.strId);
    };
    for (const RefStation& ref : project.vecRefStations) {
        check(ref);
        for (const RovStation& rov : ref.vecRovers) check(rov);
    }
    return out;
}

}  // namespace

std::string ProjectStationFault(const ProjectInfo& project) { return FirstStationFault(project, true); }

std::string SharedFolderFault(const ProjectInfo& project) { return FirstStationFault(project, false); }

std::string PortFault(int port) {
    if (IsServicePort(port)) return {};
    return "端口号" + std::to_string(port) + "的低16位为0，无法监听";
}

std::string ProjectPortFault(const ProjectInfo& project) {
    const std::string fault = PortFault(project.iPort);
    return fault.empty() ? fault : "工程设置有误：" + fault;
}
