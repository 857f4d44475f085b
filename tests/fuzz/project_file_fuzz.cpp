// The project file reader: a project read from any bytes saves to a file that reads back
// as the same project, and saving that again writes the same bytes.
#include <cstdint>
#include <string>

#include "model/project_file.h"
#include "platform/codec.h"
#include "tests/fuzz/fuzz_check.h"

namespace {
const std::string kFolder = "/srv/projects/";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    ProjectInfo read;
    read.iPort = 7;
    if (ReadProjectBytes(in, kFolder, read) != ProjectReadResult::Ok) {
        FUZZ_CHECK(read.iPort == 7);  // a failed read changes nothing
        return 0;
    }
    FUZZ_CHECK(read.vecRefStations.size() <= static_cast<size_t>(read.iRefStationCount));
    const std::string text = FormatProjectFile(read);
    const std::string saved = codec::Utf8ToGbk(text);
    FUZZ_CHECK(codec::FitsGbk(text));

    ProjectInfo again;
    FUZZ_CHECK(ReadProjectBytes(saved, kFolder, again) == ProjectReadResult::Ok);
    FUZZ_CHECK(FormatProjectFile(again) == text);
    FUZZ_CHECK(again.vecRefStations.size() == read.vecRefStations.size());
    for (size_t i = 0; i < read.vecRefStations.size(); ++i) {
        const RefStation& a = read.vecRefStations[i];
        const RefStation& b = again.vecRefStations[i];
        FUZZ_CHECK(a.strId == b.strId && a.strMountpoint == b.strMountpoint &&
                   a.strPassword == b.strPassword && a.strDataDir == b.strDataDir);
        FUZZ_CHECK(a.vecRovers.size() == b.vecRovers.size());
        for (size_t j = 0; j < a.vecRovers.size(); ++j) {
            FUZZ_CHECK(a.vecRovers[j].strMountpoint == b.vecRovers[j].strMountpoint &&
                       a.vecRovers[j].strPassword == b.vecRovers[j].strPassword);
        }
        // A password read from the file is the bytes its station sends.
        FUZZ_CHECK(in.find("," + codec::Utf8ToGbk(a.strPassword) + ",") != std::string::npos);
    }
    const auto lists = {&ProjectInfo::vecTempSensors, &ProjectInfo::vecSoilSensors,
                        &ProjectInfo::vecRainSensors};
    size_t sensors = 0;
    for (auto list : lists) {
        FUZZ_CHECK((again.*list).size() == (read.*list).size());
        sensors += (read.*list).size();
        // A sensor's DTU password read from the file is the bytes the file held.
        for (const SensorInfo& s : read.*list)
            FUZZ_CHECK(in.find("," + codec::Utf8ToGbk(s.strPassword) + ",") != std::string::npos);
    }
    FUZZ_CHECK(sensors <= kMaxProjectSensorLines);
    return 0;
}
