/*
 * Copies station settings between the reference and rover records and a StationSettings value, and
 * finds, adds, removes and moves stations inside a ProjectInfo. Both record kinds share one copy
 * path through templates; only reference stations also carry dXyz. Every change that adds or
 * erases a station keeps iRefStationCount or iRoverCount equal to its vector's size. Index-taking
 * calls check bounds first and return false, leaving the project unchanged, when an index is out
 * of range.
 */
#include "service/station_edit.h"

#include "model/project_file.h"
#include "platform/fsutil.h"
#include "service/ntrip_upload.h"

namespace {

// Takes only the fields both record kinds share; SettingsOf adds the reference station's
// coordinates on top.
template <typename Station>
StationSettings CommonSettingsOf(const Station& st) {
    StationSettings s;
    s.strId = st.strId;
    s.bGps = st.bGps;
    s.bBds = st.bBds;
    s.bGalileo = st.bGalileo;
    s.bSbas = st.bSbas;
    s.bGlonass = st.bGlonass;
    s.dSampleInterval = st.dSampleInterval;
    s.iComPort = st.iComPort;
    s.iCutoffAngle = st.iCutoffAngle;
    s.iReceiverIndex = st.iReceiverIndex;
    s.strReceiver = st.strReceiver;
    s.iFormat = st.iFormat;
    s.strFormat = st.strFormat;
    s.iAntennaIndex = st.iAntennaIndex;
    s.strAntenna = st.strAntenna;
    s.strPhaseOffset = st.strPhaseOffset;
    s.strMountpoint = st.strMountpoint;
    s.strPassword = st.strPassword;
    s.dSaveInterval = st.dSaveInterval;
    s.strPhone = st.strPhone;
    return s;
}

// Besides the copy, derives what hangs on the settings. The data folder comes from the new ID, so
// a renamed station gets a new folder. dAntennaDelta is parsed from the phase offset text. The
// satellite counts and data size start again from zero.
template <typename Station>
void ApplyCommon(Station& st, const StationSettings& s, const std::string& projectFolder) {
    st.strId = s.strId;
    st.bGps = s.bGps;
    st.bBds = s.bBds;
    st.bGalileo = s.bGalileo;
    st.bSbas = s.bSbas;
    st.bGlonass = s.bGlonass;
    st.dSampleInterval = s.dSampleInterval;
    st.iComPort = s.iComPort;
    st.iCutoffAngle = s.iCutoffAngle;
    st.iReceiverIndex = s.iReceiverIndex;
    st.strReceiver = s.strReceiver;
    st.iFormat = s.iFormat;
    st.strFormat = s.strFormat;
    st.iAntennaIndex = s.iAntennaIndex;
    st.strAntenna = s.strAntenna;
    st.strPhaseOffset = s.strPhaseOffset;
    st.strMountpoint = s.strMountpoint;
    st.strPassword = s.strPassword;
    st.dSaveInterval = s.dSaveInterval;
    st.strPhone = s.strPhone;
    st.strDataDir = StationDataDir(projectFolder, s.strId);
    ParseAntennaDelta(s.strPhaseOffset, st.dAntennaDelta);
    for (int& n : st.iSatCount) n = 0;
    st.dDataKB = 0.0;
}

// A negative index is rejected as well as one past the end, so callers may pass -1 from a failed
// lookup.
bool ValidRef(const ProjectInfo& project, int ref) {
    return ref >= 0 && ref < static_cast<int>(project.vecRefStations.size());
}

bool ValidRov(const ProjectInfo& project, int ref, int rov) {
    return ValidRef(project, ref) && rov >= 0 &&
           rov < static_cast<int>(project.vecRefStations[ref].vecRovers.size());
}

}  // namespace

StationSettings SettingsOf(const RefStation& st) {
    StationSettings s = CommonSettingsOf(st);
    for (int k = 0; k < 3; ++k) s.dXyz[k] = st.dXyz[k];
    return s;
}

StationSettings SettingsOf(const RovStation& st) { return CommonSettingsOf(st); }

void ApplySettings(RefStation& st, const StationSettings& s, const std::string& projectFolder) {
    ApplyCommon(st, s, projectFolder);
    for (int k = 0; k < 3; ++k) st.dXyz[k] = s.dXyz[k];
}

void ApplySettings(RovStation& st, const StationSettings& s, const std::string& projectFolder) {
    ApplyCommon(st, s, projectFolder);
}

// Joined without adding anything between the two, so projectFolder must already end in the
// separator. For example, "/p/" and "A1" give "/p/A1" followed by the separator.
std::string StationDataDir(const std::string& projectFolder, const std::string& id) {
    return projectFolder + id + fsutil::kSep;
}

// Rejects the IDs that StationDataDir would turn into a path outside its own level: any with a
// separator, and "..".
bool IsSafeStationId(const std::string& id) {
    return id.find(fsutil::kSep) == std::string::npos && id != "..";
}

// Returns the index of the first station with this ID, or -1 when there is none.
int FindRefStation(const ProjectInfo& project, const std::string& id) {
    for (size_t i = 0; i < project.vecRefStations.size(); ++i)
        if (project.vecRefStations[i].strId == id) return static_cast<int>(i);
    return -1;
}

// rov is set only when a rover matches. Otherwise it keeps RovPlace's default, and ref stays -1
// when the reference itself is not found.
RovPlace FindRovStation(const ProjectInfo& project, const std::string& refId,
                        const std::string& rovId) {
    RovPlace place;
    place.ref = FindRefStation(project, refId);
    if (place.ref < 0) return place;
    const std::vector<RovStation>& rovers = project.vecRefStations[place.ref].vecRovers;
    for (size_t j = 0; j < rovers.size(); ++j)
        if (rovers[j].strId == rovId) {
            place.rov = static_cast<int>(j);
            break;
        }
    return place;
}

// Returns IDs in project order, at most max of them; a max of 0 gives an empty list.
std::vector<std::string> FirstRefIds(const ProjectInfo& project, size_t max) {
    std::vector<std::string> ids;
    for (const RefStation& ref : project.vecRefStations) {
        if (ids.size() >= max) break;
        ids.push_back(ref.strId);
    }
    return ids;
}

// The new record starts with iNoDataTicks at 3; a rover starts at 1.
void AddRefStation(ProjectInfo& project, const StationSettings& s) {
    RefStation st;
    ApplySettings(st, s, project.strFolder);
    st.iNoDataTicks = 3;
    project.vecRefStations.push_back(std::move(st));
    project.iRefStationCount = static_cast<int>(project.vecRefStations.size());
}

bool AddRovStation(ProjectInfo& project, int ref, const StationSettings& s) {
    if (!ValidRef(project, ref)) return false;
    RovStation st;
    ApplySettings(st, s, project.strFolder);
    st.iNoDataTicks = 1;
    RefStation& r = project.vecRefStations[ref];
    r.vecRovers.push_back(std::move(st));
    r.iRoverCount = static_cast<int>(r.vecRovers.size());
    return true;
}

// The caster connections of the reference station and of all its rovers are closed.
bool RemoveRefStation(ProjectInfo& project, int ref) {
    if (!ValidRef(project, ref)) return false;
    RefStation& r = project.vecRefStations[ref];
    // Closed before the erase: the records behind take over this slot by copy.
    CloseNtripUpload(r.ntrip);
    for (RovStation& rov : r.vecRovers) CloseNtripUpload(rov.ntrip);
    project.vecRefStations.erase(project.vecRefStations.begin() + ref);
    project.iRefStationCount = static_cast<int>(project.vecRefStations.size());
    return true;
}

bool RemoveRovStation(ProjectInfo& project, int ref, int rov) {
    if (!ValidRov(project, ref, rov)) return false;
    RefStation& r = project.vecRefStations[ref];
    CloseNtripUpload(r.vecRovers[rov].ntrip);
    r.vecRovers.erase(r.vecRovers.begin() + rov);
    r.iRoverCount = static_cast<int>(r.vecRovers.size());
    return true;
}

// Moving a rover to the reference it already belongs to is refused.
bool MoveRovStation(ProjectInfo& project, int from, int rov, int to, const StationSettings& s) {
    if (!ValidRov(project, from, rov) || !ValidRef(project, to) || from == to) return false;
    // The record itself moves, as an edit in place keeps it: its receiver's connection, its
    // caster connection and its run-time state stay with it.
    RefStation& source = project.vecRefStations[from];
    RovStation moved = std::move(source.vecRovers[rov]);
    ApplySettings(moved, s, project.strFolder);
    // The moved-from slot is erased only after its contents are taken, so rov still names the
    // right element. push_back on the target's rovers leaves the outer vector, and so the source
    // reference, untouched.
    source.vecRovers.erase(source.vecRovers.begin() + rov);
    source.iRoverCount = static_cast<int>(source.vecRovers.size());
    RefStation& target = project.vecRefStations[to];
    target.vecRovers.push_back(std::move(moved));
    target.iRoverCount = static_cast<int>(target.vecRovers.size());
    return true;
}
