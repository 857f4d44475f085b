/*
 * Turns the project and settings into a StatusView: the window title, whether each menu command is
 * enabled, rows for the reference station list, the baseline list of monitoring stations and the
 * sensor list, and the IDs (and, on tab 4, the phones) for the chooser. BuildStatusView reads only
 * its arguments. DataCentre::RefreshStatus renews the station counts and builds the view under
 * m_lock, then hands it to the window after releasing that lock, while m_viewLock keeps refreshes
 * in order. Rows are numbered from 1 in each list, and that number sets an online row's colour.
 */
#include "service/status_view.h"

#include <cstdio>

#include "platform/numtext.h"
#include "service/data_centre.h"

namespace {

using numtext::Fixed;  // the window switches the process locale; numbers keep their dot

std::string Int(int v) { return std::to_string(v); }

// Signal text of a monitoring station or a sensor from its signal value.
std::string SignalText(int v) {
    // Negative values and values above 32 give an empty text, so an online row then shows only "在线
    // ". For example, 9 gives 0 (weak), 25 gives 2 (strong) and 32 gives 3, which falls to the
    // default (strong).
    if (v > 32 || v < 0) return {};
    switch (v / 10) {
    case 0: return "信号弱";
    case 1: return "信号中";
    default: return "信号强";
    }
}

// Sets the state cell and the row colour together: the colour of an online row follows
// its number in the list.
void SetState(ListRow& row, int n, bool online, const std::string& signal, size_t column) {
    if (online) {
        row.cells[column] = "在线 " + signal;
        // Online rows alternate by their number: row 1 gets colour 1 and row 2 gets colour 0.
        // Offline rows always get colour 2.
        row.colour = n % 2;
    } else {
        row.cells[column] = "离线";
        row.colour = 2;
    }
}

template <typename Station>
std::string Counts(const Station& st, const char* format) {
    char buf[96];
    // A system that is not enabled for the station shows 0, whatever its count holds. The counts
    // go in the order GPS, BeiDou, GLONASS, Galileo.
    std::snprintf(buf, sizeof buf, format, st.iSatCount[0] * (st.bGps ? 1 : 0),
                  st.iSatCount[1] * (st.bBds ? 1 : 0), st.iSatCount[2] * (st.bGlonass ? 1 : 0),
                  st.iSatCount[3] * (st.bGalileo ? 1 : 0));
    return buf;
}

// The three menu columns: project open with reference stations, open without, none.
struct MenuRule {
    int cmd;
    bool withRefs, noRefs, noProject;
};

const MenuRule kMenuRules[] = {
    {ID_NEW_PROJECT, false, false, true},
    {ID_CLOSE_PROJECT, true, true, false},
    {ID_SAVE_PROJECT, true, true, false},
    {ID_ADD_REF, true, true, false},
    {ID_EDIT_REF, true, false, false},
    {ID_DELETE_REF, true, false, false},
    {ID_SET_REF_DTU, true, true, false},
    {ID_ADD_ROV, true, false, false},
    {ID_EDIT_ROV, true, false, false},
    {ID_DELETE_ROV, true, false, false},
    {ID_SET_ROV_DTU, true, true, false},
    {ID_ADD_TEMP, true, true, true},
    {ID_EDIT_TEMP, true, true, true},
    {ID_DELETE_TEMP, true, true, true},
    {ID_SET_TEMP_DTU, true, true, true},
    {ID_ADD_SOIL, true, true, false},
    {ID_EDIT_SOIL, true, true, false},
    {ID_DELETE_SOIL, true, true, false},
    {ID_SET_SOIL_DTU, true, true, false},
    {ID_ADD_RAIN, true, true, false},
    {ID_EDIT_RAIN, true, true, false},
    {ID_DELETE_RAIN, true, true, false},
    {ID_SET_RAIN_DTU, true, true, false},
};

}  // namespace

StatusView BuildStatusView(const ProjectInfo& project, const AppSettings& settings,
                           bool projectOpen, int currentTab) {
    StatusView view;
    const bool hasRefs = !project.vecRefStations.empty();
    if (projectOpen) {
        char title[512];
        std::snprintf(title, sizeof title, "%s : %d", project.strName.c_str(), project.iPort);
        view.title = title;
    } else {
        view.title = "Veltmoor";
    }
    for (const MenuRule& r : kMenuRules) {
        // With no project open, only rules whose noProject is true are enabled. With a project
        // open but no reference stations, the noRefs column decides, so ID_ADD_ROV is disabled.
        bool enabled = !projectOpen ? r.noProject : hasRefs ? r.withRefs : r.noRefs;
        view.menuStates.emplace_back(r.cmd, enabled);
    }

    // Only tabs 3 to 5 fill the chooser; any other tab leaves chooserTab at -1 and the lists
    // empty. On tab 4, chooserPhones matches chooserIds one for one.
    const bool chooser = currentTab >= 3 && currentTab <= 5;
    view.chooserTab = chooser ? currentTab : -1;
    auto addChoice = [&](const std::string& id, const std::string& phone) {
        if (!chooser) return;
        view.chooserIds.push_back(id);
        if (currentTab == 4) view.chooserPhones.push_back(phone);
    };

    const int off0 = settings.iOfflineTicks;
    for (const RefStation& ref : project.vecRefStations) {
        ListRow row;
        row.cells.resize(11);
        // This number counts reference rows only, so it starts at 1 and rises by one per reference
        // station.
        int n = static_cast<int>(view.refRows.size()) + 1;
        row.cells[0] = Int(n);
        row.cells[1] = project.strName;
        row.cells[2] = ref.strId;
        // A reference station is online while its no-data ticks are below the offline threshold.
        // Its signal text is always "信号中".
        SetState(row, n, ref.iNoDataTicks < off0, "信号中", 3);
        row.cells[4] = ref.strLastTime;
        row.cells[5] = Counts(ref, "G:%d C:%d R:%d E:%d");
        for (int i = 0; i < 3; ++i) row.cells[6 + i] = Fixed(ref.dXyz[i], 3);
        row.cells[9] = Fixed(ref.dDataKB, 1);
        row.cells[10] = ref.strDataDir;
        view.refRows.push_back(std::move(row));
        addChoice(ref.strId, ref.strPhone);

        for (const RovStation& rov : ref.vecRovers) {
            ListRow brow;
            brow.cells.resize(9);
            // Monitoring stations are numbered across every reference station, not from 1 under
            // each one.
            int m = static_cast<int>(view.baselineRows.size()) + 1;
            brow.cells[0] = Int(m);
            brow.cells[1] = project.strName;
            brow.cells[2] = ref.strId;
            brow.cells[3] = rov.strId;
            SetState(brow, m, rov.iNoDataTicks < off0, SignalText(rov.iSignal), 4);
            brow.cells[5] = rov.strLastTime;
            brow.cells[6] = Counts(rov, "G:%d C%d R:%d E:%d");
            brow.cells[7] = Fixed(rov.dDataKB, 1);
            brow.cells[8] = rov.strDataDir;
            view.baselineRows.push_back(std::move(brow));
            addChoice(rov.strId, rov.strPhone);
        }
    }

    auto addSensors = [&](const std::vector<SensorInfo>& sensors, const char* kind) {
        for (const SensorInfo& s : sensors) {
            ListRow row;
            row.cells.resize(8);
            int n = static_cast<int>(view.sensorRows.size()) + 1;
            row.cells[0] = Int(n);
            row.cells[1] = project.strName;
            row.cells[2] = s.strId;
            row.cells[3] = kind;
            // A sensor is online only at zero no-data ticks, whereas stations are online anywhere
            // below the offline threshold.
            SetState(row, n, s.iNoDataTicks == 0, SignalText(s.iSignal), 4);
            row.cells[5] = s.strLastTime;
            row.cells[6] = s.strValue;
            row.cells[7] = s.strFile;
            view.sensorRows.push_back(std::move(row));
        }
    };
    // All three sensor kinds share one list and one numbering, in the order temperature and
    // humidity, soil, rain.
    addSensors(project.vecTempSensors, "温湿度");
    addSensors(project.vecSoilSensors, "土壤湿度");
    addSensors(project.vecRainSensors, "降雨量");
    return view;
}

void DataCentre::RefreshStatus() {
    // Held over building and handing over, so two refreshes reach the window in order.
    std::lock_guard<std::mutex> order(m_viewLock);
    StatusView view;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // The counts are renewed from the lists first, so the view and the records agree even
        // after stations were added or removed on the UI thread.
        m_project.iRefStationCount = static_cast<int>(m_project.vecRefStations.size());
        for (RefStation& ref : m_project.vecRefStations)
            ref.iRoverCount = static_cast<int>(ref.vecRovers.size());
        // CurrentTab() is read while m_lock is held, so the chooser reflects the tab at build
        // time.
        view = BuildStatusView(m_project, m_settings, m_bProjectOpen, CurrentTab());
    }
    // The window queues the view; it is handed over outside the lock so the UI thread,
    // which takes the lock for its commands, never waits on this thread.
    if (m_ui) m_ui->OnStatusView(view);
}
