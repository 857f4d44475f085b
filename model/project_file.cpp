#include "model/project_file.h"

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

bool IsStorableField(const std::string& text) {
    return text.find_first_of(",\r\n") == std::string::npos;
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
    if (!(s.dSaveInterval >= 1.0)) s.dSaveInterval = 1.0;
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
    for (const SensorInfo& s : p.vecTempSensors) out += SensorLine("temp:", s);
    for (const SensorInfo& s : p.vecSoilSensors) out += SensorLine("soil:", s);
    for (const SensorInfo& s : p.vecRainSensors) out += SensorLine("rain:", s);
    return out;
}

bool WriteProjectFile(const std::string& path, const ProjectInfo& project) {
    return fsutil::WriteFileAtomic(path, codec::Utf8ToGbk(FormatProjectFile(project)));
}

ProjectReadResult ReadProjectFile(const std::string& path, ProjectInfo& project) {
    std::string bytes;
    if (!fsutil::ReadFile(path, bytes)) return ProjectReadResult::OpenFailed;
    std::vector<std::string> lines = fsutil::SplitLines(codec::GbkToUtf8(bytes));
    size_t next = 0;
    auto readLine = [&](std::string& line) {
        if (next >= lines.size()) return false;
        line = lines[next++];
        return true;
    };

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
    // Past the end of the file every remaining repetition would find no line; stopping
    // there gives the same result without walking a huge announced count.
    for (int i = 0; i < read.iRefStationCount && next < lines.size(); ++i) {
        if (!readLine(line)) continue;
        if (Split(line, ',', f) < 25) continue;
        read.vecRefStations.emplace_back();
        RefStation& ref = read.vecRefStations.back();
        ref.iRoverCount = numtext::Atoi(f[0]);
        ReadCommonFields(ref, f, 1);
        ref.dXyz[0] = numtext::Atof(f[22]);
        ref.dXyz[1] = numtext::Atof(f[23]);
        ref.dXyz[2] = numtext::Atof(f[24]);
        for (int j = 0; j < ref.iRoverCount && next < lines.size(); ++j) {
            if (!readLine(line)) continue;
            if (Split(line, ',', f) < 21) continue;
            ref.vecRovers.emplace_back();
            ReadCommonFields(ref.vecRovers.back(), f, 0);
        }
    }
    read.vecTempSensors.clear();
    read.vecSoilSensors.clear();
    read.vecRainSensors.clear();
    read.bServiceRunning = 0;
    project = std::move(read);
    return ProjectReadResult::Ok;
}
