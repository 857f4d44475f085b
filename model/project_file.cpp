#include "model/project_file.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "platform/codec.h"
#include "platform/fsutil.h"
#include "platform/numtext.h"

int Split(std::string text, char delim, std::vector<std::string>& out) {
    out.clear();
    size_t start = 0;
    for (size_t pos = text.find(delim); pos != std::string::npos; pos = text.find(delim, start)) {
        out.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return static_cast<int>(out.size());
}

void ParseAntennaDelta(const std::string& phaseOffset, double delta[3]) {
    std::vector<std::string> parts;
    if (Split(phaseOffset, ' ', parts) != 3) return;
    for (int i = 0; i < 3; ++i) delta[i] = numtext::Atof(parts[i]);
}

namespace {

using numtext::Fixed;

std::string I(int v) { return std::to_string(v); }
std::string B(bool v) { return v ? "1" : "0"; }

// Fields 1 to 21 of a station line; the same for both kinds of station.
template <typename Station>
std::string CommonFields(const Station& s) {
    std::string line;
    line += s.strId + "," + Fixed(s.dSampleInterval, 1) + "," + I(s.iComPort) + "," +
            I(s.iCutoffAngle) + "," + s.strMountpoint + "," + s.strPassword + "," + s.strAntenna +
            "," + I(s.iAntennaIndex) + "," + s.strFormat + "," + I(s.iFormat) + "," +
            s.strReceiver + "," + I(s.iReceiverIndex) + "," + s.strPhaseOffset + "," +
            Fixed(s.dSaveInterval, 1) + "," + s.strDataDir + "," + s.strPhone + "," + B(s.bGps) +
            "," + B(s.bBds) + "," + B(s.bGalileo) + "," + B(s.bGlonass) + "," + B(s.bSbas);
    return line;
}

// The sensor kinds in the order of their lines in the file.
const struct {
    const char* prefix;
    std::vector<SensorInfo> ProjectInfo::*list;
} kSensorKinds[] = {{"temp:", &ProjectInfo::vecTempSensors},
                    {"soil:", &ProjectInfo::vecSoilSensors},
                    {"rain:", &ProjectInfo::vecRainSensors}};

std::string SensorLine(const char* prefix, const SensorInfo& s) {
    return std::string(prefix) + s.strId + "," + s.strDtuId + "," + s.strPassword + "," + s.strFile +
           "," + I(s.iAddress) + "\r\n";
}

// Reads fields from index `first` on (1 for a reference station, 0 for a monitoring one).
template <typename Station>
void ReadCommonFields(Station& s, const std::vector<std::string>& f, size_t first) {
    auto at = [&](size_t i) -> const std::string& { return f[first + i]; };
    s.strId = at(0);
    s.dSampleInterval = numtext::Atof(at(1));
    s.iComPort = numtext::Atoi(at(2));
    s.iCutoffAngle = numtext::Atoi(at(3));
    s.strMountpoint = at(4);
    s.strPassword = at(5);
    s.strAntenna = at(6);
    s.iAntennaIndex = numtext::Atoi(at(7));
    s.strFormat = at(8);
    s.iFormat = numtext::Atoi(at(9));
    s.strReceiver = at(10);
    s.iReceiverIndex = numtext::Atoi(at(11));
    s.strPhaseOffset = at(12);
    ParseAntennaDelta(s.strPhaseOffset, s.dAntennaDelta);
    s.dSaveInterval = numtext::Atof(at(13));
    // Periods are whole hours of at least one; a smaller value would leave the raw-file
    // period and the conversion schedule without a length.
    if (!(s.dSaveInterval >= 1.0) || !std::isfinite(s.dSaveInterval)) s.dSaveInterval = 1.0;
    s.strDataDir = at(14);
    s.strPhone = at(15);
    s.bGps = numtext::Atoi(at(16)) != 0;
    s.bBds = numtext::Atoi(at(17)) != 0;
    s.bGalileo = numtext::Atoi(at(18)) != 0;
    s.bGlonass = numtext::Atoi(at(19)) != 0;
    s.bSbas = numtext::Atoi(at(20)) != 0;
    s.iNoDataTicks = 9999;
    s.strLastTime.clear();
    s.dDataKB = 0.0;
    for (int& c : s.iSatCount) c = 0;
}

}  // namespace

std::string FormatProjectFile(const ProjectInfo& p) {
    std::string out;
    out += I(p.iPort) + "," + I(static_cast<int>(p.vecRefStations.size())) + "," + I(p.iRelayPort) + "\r\n";
    for (const RefStation& ref : p.vecRefStations) {
        out += I(static_cast<int>(ref.vecRovers.size())) + "," + CommonFields(ref) + "," +
               Fixed(ref.dXyz[0], 4) + "," + Fixed(ref.dXyz[1], 4) + "," + Fixed(ref.dXyz[2], 4) + "\r\n";
        for (const RovStation& rov : ref.vecRovers) out += CommonFields(rov) + "\r\n";
    }
    for (const auto& kind : kSensorKinds)
        for (const SensorInfo& s : p.*kind.list) out += SensorLine(kind.prefix, s);
    return out;
}

bool WriteProjectFile(const std::string& path, const ProjectInfo& project) {
    std::string bytes;
    return codec::ToGbk(FormatProjectFile(project), bytes) && fsutil::WriteFileAtomic(path, bytes);
}

namespace {

// A data folder written by the Windows program: a drive letter or back slashes.
bool IsWindowsPath(const std::string& dir) {
    const bool drive = dir.size() >= 2 && dir[1] == ':' &&
                       ((dir[0] >= 'A' && dir[0] <= 'Z') || (dir[0] >= 'a' && dir[0] <= 'z'));
    return drive || dir.find('\\') != std::string::npos;
}

// A project moved over from Windows keeps its data where this program would have put it:
// beside the project file, in a folder named after the station or sensor.
void PlaceWindowsDataDir(const std::string& id, std::string& dir, const std::string& projectFolder) {
    if (IsWindowsPath(dir)) dir = projectFolder + id + fsutil::kSep;
}

// The address as the writer writes it; leading zeros aside, what reads saves back as it was.
bool ParseAddress(const std::string& text, int& address) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, address);
    return ec == std::errc() && ptr == end;
}

// A sensor line's text after its prefix: ID, DTU ID, password, data folder, address.
bool ReadSensorFields(const std::string& text, const std::string& projectFolder, SensorInfo& s,
                      SensorLineFault& fault) {
    // Counted at the commas: Split stores no empty last field, which a save would not give back.
    if (std::count(text.begin(), text.end(), ',') != 4) {
        fault = SensorLineFault::FieldCount;
        return false;
    }
    std::vector<std::string> f;
    Split(text, ',', f);
    f.resize(5);  // an empty address is no number
    if (!ParseAddress(f[4], s.iAddress)) {
        fault = SensorLineFault::Address;
        return false;
    }
    s.strId = f[0];
    s.strDtuId = f[1];
    s.strPassword = f[2];
    s.strFile = f[3];
    PlaceWindowsDataDir(s.strId, s.strFile, projectFolder);
    return true;
}

// Appends the line's sensor to the list of its kind.
bool ReadSensorLine(const std::string& line, const std::string& projectFolder, ProjectInfo& project,
                    SensorLineFault& fault) {
    for (const auto& kind : kSensorKinds) {
        const size_t n = std::strlen(kind.prefix);
        if (line.compare(0, n, kind.prefix) != 0) continue;
        SensorInfo s;
        if (!ReadSensorFields(line.substr(n), projectFolder, s, fault)) return false;
        (project.*kind.list).push_back(std::move(s));
        return true;
    }
    fault = SensorLineFault::NoKind;
    return false;
}

}  // namespace

std::string UnreadSensorLineMessage(const UnreadSensorLine& line) {
    std::string why;
    switch (line.fault) {
        case SensorLineFault::NoKind: why = "行首不是temp:、soil:或rain:"; break;
        case SensorLineFault::FieldCount: why = "字段数不是5"; break;
        case SensorLineFault::Address: why = "设备地址不是整数或超出范围"; break;
    }
    return "传感器行无法读取：第" + std::to_string(line.number) + "行，" + why + "，保存时不写入";
}

ProjectReadResult ReadProjectFile(const std::string& path, ProjectInfo& project,
                                  std::vector<UnreadSensorLine>* unread) {
    std::string bytes;
    if (!fsutil::ReadFile(path, bytes, kMaxProjectFileBytes + 1)) return ProjectReadResult::OpenFailed;
    const size_t slash = path.rfind(fsutil::kSep);
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    return ReadProjectBytes(bytes, folder, project, unread);
}

ProjectReadResult ReadProjectBytes(const std::string& bytes, const std::string& folder,
                                   ProjectInfo& project, std::vector<UnreadSensorLine>* unread) {
    if (bytes.size() > kMaxProjectFileBytes) return ProjectReadResult::FormatError;
    const std::string text = codec::GbkToUtf8(bytes);

    // Lines are taken one at a time.
    size_t pos = 0;
    size_t lineNumber = 0;
    auto readLine = [&](std::string& line) {
        if (pos >= text.size()) return false;
        ++lineNumber;
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl;
        line.assign(text, pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pos = nl == std::string::npos ? text.size() : nl + 1;
        return true;
    };
    auto atEnd = [&] { return pos >= text.size(); };

    ProjectInfo read = project;
    std::vector<std::string> f;
    std::string line;
    if (readLine(line)) {
        int n = Split(line, ',', f);
        if (n < 2) return ProjectReadResult::FormatError;
        read.iPort = numtext::Atoi(f[0]);
        read.iRefStationCount = numtext::Atoi(f[1]);
        read.iRelayPort = n >= 3 ? numtext::Atoi(f[2]) : 123456;
    }

    read.vecRefStations.clear();
    size_t stations = 0;
    // Past the end of the file every remaining repetition would find no line; stopping
    // there gives the same result without walking a huge announced count.
    for (int i = 0; i < read.iRefStationCount && !atEnd(); ++i) {
        if (!readLine(line)) continue;
        if (Split(line, ',', f) < 25) continue;
        // Each station record is large; a file naming more than any network has is refused
        // before it can exhaust memory.
        if (++stations > kMaxProjectStations) return ProjectReadResult::FormatError;
        read.vecRefStations.emplace_back();
        RefStation& ref = read.vecRefStations.back();
        ref.iRoverCount = numtext::Atoi(f[0]);
        ReadCommonFields(ref, f, 1);
        PlaceWindowsDataDir(ref.strId, ref.strDataDir, folder);
        ref.dXyz[0] = numtext::Atof(f[22]);
        ref.dXyz[1] = numtext::Atof(f[23]);
        ref.dXyz[2] = numtext::Atof(f[24]);
        for (int j = 0; j < ref.iRoverCount && !atEnd(); ++j) {
            if (!readLine(line)) continue;
            if (Split(line, ',', f) < 21) continue;
            if (++stations > kMaxProjectStations) return ProjectReadResult::FormatError;
            ref.vecRovers.emplace_back();
            RovStation& rov = ref.vecRovers.back();
            ReadCommonFields(rov, f, 0);
            PlaceWindowsDataDir(rov.strId, rov.strDataDir, folder);
        }
    }

    // The rest of the file is the sensors, each kind's in file order. A line that gives
    // no sensor is named, not dropped without a word at the next save.
    for (const auto& kind : kSensorKinds) (read.*kind.list).clear();
    std::vector<UnreadSensorLine> notRead;
    size_t sensorLines = 0;
    while (readLine(line)) {
        if (line.empty()) continue;  // nothing that a save would lose
        // As for stations: the lists and the rows naming lines stay bounded.
        if (++sensorLines > kMaxProjectSensorLines) return ProjectReadResult::FormatError;
        SensorLineFault fault;
        if (!ReadSensorLine(line, folder, read, fault)) notRead.push_back({lineNumber, fault});
    }
    read.bServiceRunning = 0;
    project = std::move(read);
    if (unread) *unread = std::move(notRead);
    return ProjectReadResult::Ok;
}

std::string DropLastGbkBytes(const std::string& utf8, size_t n) {
    size_t end = utf8.size();
    size_t dropped = 0;
    while (end > 0 && dropped < n) {
        size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
        // As many bytes as the character takes in the GBK file: one for ASCII and for a
        // byte kept from a file, two for every other character.
        dropped += codec::Utf8ToGbk(std::string_view(utf8).substr(start, end - start)).size();
        end = start;
    }
    return utf8.substr(0, end);
}
