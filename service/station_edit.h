// Adding, finding, changing and removing stations of a project, for the station commands
// of the window. Free of widgets; callers hold the lock that guards the project.
#pragma once

#include <string>
#include <vector>

#include "model/records.h"

// What the station dialog takes from the operator: the settings of one station.
struct StationSettings {
    std::string strId;
    bool bGps = false;
    bool bBds = false;
    bool bGalileo = false;
    bool bSbas = false;
    bool bGlonass = false;
    double dXyz[3] = {0.0, 0.0, 0.0};  // reference stations only
    double dSampleInterval = 0.0;
    int iComPort = 0;
    int iCutoffAngle = 0;
    int iReceiverIndex = 0;
    std::string strReceiver;
    int iFormat = 0;
    std::string strFormat;
    int iAntennaIndex = 0;
    std::string strAntenna;
    std::string strPhaseOffset;
    std::string strMountpoint;
    std::string strPassword;
    double dSaveInterval = 0.0;
    std::string strPhone;
};

// The service serves at most this many stations, reference and monitoring together.
constexpr int kMaxStations = 15;

// Reference and monitoring stations of the project together.
inline int StationCount(const ProjectInfo& project) {
    int n = 0;
    for (const RefStation& ref : project.vecRefStations) n += 1 + static_cast<int>(ref.vecRovers.size());
    return n;
}

// A station's settings, for prefilling the dialog of an edit.
StationSettings SettingsOf(const RefStation& st);
StationSettings SettingsOf(const RovStation& st);

// Writes the settings into the record, then its data folder (from the project folder and
// the new ID), its antenna delta (only from a phase offset of exactly three pieces) and
// zero satellite counts and kilobytes. Every other field keeps its value.
void ApplySettings(RefStation& st, const StationSettings& s, const std::string& projectFolder);
void ApplySettings(RovStation& st, const StationSettings& s, const std::string& projectFolder);

// The project folder (ending in the separator), the ID and the separator.
std::string StationDataDir(const std::string& projectFolder, const std::string& id);

// False for an ID that would put the station data folder outside the project folder:
// one holding the path separator, or "..".
bool IsSafeStationId(const std::string& id);

// Index of the first reference station with this ID (exact), -1 when none.
int FindRefStation(const ProjectInfo& project, const std::string& id);

// The place of a monitoring station: its reference station and its position there.
struct RovPlace {
    int ref = -1;
    int rov = -1;
};
// The search ends at the first reference station with refId, whether or not it holds a
// monitoring station with rovId; rov is -1 when it does not, both -1 when no reference
// station has refId.
RovPlace FindRovStation(const ProjectInfo& project, const std::string& refId,
                        const std::string& rovId);

// IDs of the first `max` reference stations in project order.
std::vector<std::string> FirstRefIds(const ProjectInfo& project, size_t max = 10);

// The project functions below take the data folder from the project's own folder.

// Appends a new reference station filled from the settings (no-data ticks 3) and renews
// the station count.
void AddRefStation(ProjectInfo& project, const StationSettings& s);
// Appends a new monitoring station (no-data ticks 1) to reference station `ref` and
// renews its count. False, changing nothing, when there is no such reference station.
bool AddRovStation(ProjectInfo& project, int ref, const StationSettings& s);

// Removing a station drops its record; the caster connection of every dropped record is
// closed, the receiver's connection is left open. False, changing nothing, when the
// station does not exist.
bool RemoveRefStation(ProjectInfo& project, int ref);
bool RemoveRovStation(ProjectInfo& project, int ref, int rov);
// Moves monitoring station `rov` of reference station `from` to the end of reference
// station `to`, with the settings written as an edit in place writes them: the record keeps
// its receiver's connection, its upload and its run-time state, so a connected receiver
// goes on being stored. Both counts are renewed. False, changing nothing, when a place
// does not exist or from equals to.
bool MoveRovStation(ProjectInfo& project, int from, int rov, int to, const StationSettings& s);
