// The reference- and monitoring-station commands of the main window: add, edit, delete.
// They change the project in memory only; saving is the save command's work.
#include <QTableWidget>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "service/station_edit.h"
#include "ui/dialog_seam.h"
#include "ui/dlg_station_option.h"
#include "ui/list_pages.h"
#include "ui/veltmoor_dlg.h"

namespace {
const QString kAppName = QStringLiteral("Veltmoor");

// The lowest selected row of a list, -1 when none is selected.
int FirstSelectedRow(const QTableWidget* list) {
    int first = -1;
    for (const QTableWidgetSelectionRange& r : list->selectedRanges())
        if (first < 0 || r.topRow() < first) first = r.topRow();
    return first;
}

std::string CellText(const QTableWidget* list, int row, int column) {
    const QTableWidgetItem* item = list->item(row, column);
    return item ? item->text().toStdString() : std::string();
}

// What a new station's password field proposes: a setting, not a password in the code.
std::string DefaultStationPassword(DataCentre& core) {
    std::lock_guard<std::mutex> lock(core.m_lock);
    return core.m_settings.strStationPassword;
}

// Columns of the list pages that name the stations.
constexpr int kRefListId = 2;
constexpr int kBaselineRefId = 2;
constexpr int kBaselineRovId = 3;

void Prefill(CDlgStationOption& dlg, const StationSettings& s) {
    dlg.m_strId = s.strId;
    dlg.m_bGps = s.bGps;
    dlg.m_bBds = s.bBds;
    dlg.m_bGalileo = s.bGalileo;
    dlg.m_bSbas = s.bSbas;
    dlg.m_bGlonass = s.bGlonass;
    for (int k = 0; k < 3; ++k) dlg.m_dXyz[k] = s.dXyz[k];
    dlg.m_dSampleInterval = s.dSampleInterval;
    dlg.m_iComPort = s.iComPort;
    dlg.m_iCutoffAngle = s.iCutoffAngle;
    dlg.m_iReceiverIndex = s.iReceiverIndex;
    dlg.m_iFormat = s.iFormat;
    dlg.m_iAntennaIndex = s.iAntennaIndex;
    dlg.m_strPhaseOffset = s.strPhaseOffset;
    dlg.m_strMountpoint = s.strMountpoint;
    dlg.m_strPassword = s.strPassword;
    dlg.m_dSaveInterval = s.dSaveInterval;
    dlg.m_strPhone = s.strPhone;
}

StationSettings Entered(const CDlgStationOption& dlg) {
    StationSettings s;
    s.strId = dlg.m_strId;
    s.bGps = dlg.m_bGps;
    s.bBds = dlg.m_bBds;
    s.bGalileo = dlg.m_bGalileo;
    s.bSbas = dlg.m_bSbas;
    s.bGlonass = dlg.m_bGlonass;
    for (int k = 0; k < 3; ++k) s.dXyz[k] = dlg.m_dXyz[k];
    s.dSampleInterval = dlg.m_dSampleInterval;
    s.iComPort = dlg.m_iComPort;
    s.iCutoffAngle = dlg.m_iCutoffAngle;
    s.iReceiverIndex = dlg.m_iReceiverIndex;
    s.strReceiver = dlg.m_strReceiver;
    s.iFormat = dlg.m_iFormat;
    s.strFormat = dlg.m_strFormat;
    s.iAntennaIndex = dlg.m_iAntennaIndex;
    s.strAntenna = dlg.m_strAntenna;
    s.strPhaseOffset = dlg.m_strPhaseOffset;
    s.strMountpoint = dlg.m_strMountpoint;
    s.strPassword = dlg.m_strPassword;
    s.dSaveInterval = dlg.m_dSaveInterval;
    s.strPhone = dlg.m_strPhone;
    return s;
}

// IDs of every station of the project but the one edited (ref, rov; rov -1 for the
// reference station itself, ref -1 to keep them all).
std::vector<std::string> OtherIds(const ProjectInfo& project, int ref, int rov) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < project.vecRefStations.size(); ++i) {
        const RefStation& r = project.vecRefStations[i];
        if (!(static_cast<int>(i) == ref && rov < 0)) ids.push_back(r.strId);
        for (size_t j = 0; j < r.vecRovers.size(); ++j)
            if (!(static_cast<int>(i) == ref && static_cast<int>(j) == rov)) ids.push_back(r.vecRovers[j].strId);
    }
    return ids;
}

// What the dialog checks the ID against: where the data folder goes and the other IDs.
void FillProjectContext(CDlgStationOption& dlg, DataCentre& core, int ref, int rov) {
    std::lock_guard<std::mutex> lock(core.m_lock);
    dlg.m_strProjectFolder = core.m_project.strFolder;
    dlg.m_strOtherIds = OtherIds(core.m_project, ref, rov);
}

// A station beyond what the service serves would keep the next start from starting.
bool RefuseBeyondLimit(QWidget* parent, DataCentre& core) {
    int stations = 0;
    {
        std::lock_guard<std::mutex> lock(core.m_lock);
        stations = StationCount(core.m_project);
    }
    if (stations < kMaxStations) return false;
    seam::Message(parent,
                  QStringLiteral("超过测站最大数目限制：服务最多支持%1个测站（参考站和监测站合计），"
                                 "现有%2个")
                      .arg(kMaxStations)
                      .arg(stations),
                  kAppName);
    return true;
}

// The reference chooser of a monitoring-station dialog: the first ten reference stations.
void FillRefNames(CDlgStationOption& dlg, const std::vector<std::string>& ids) {
    dlg.m_iRefCount = static_cast<int>(std::min<size_t>(ids.size(), 10));
    for (int i = 0; i < dlg.m_iRefCount; ++i) dlg.m_strRefNames[i] = ids[i];
}
}  // namespace

void CVeltmoorDlg::OnAddRefStation() {
    {
        std::lock_guard<std::mutex> lock(m_core.m_lock);
        m_core.m_project.iRefStationCount = static_cast<int>(m_core.m_project.vecRefStations.size());
    }
    if (RefuseBeyondLimit(this, m_core)) return;
    CDlgStationOption dlg(this);
    dlg.m_bReference = true;
    dlg.m_bEdit = false;
    dlg.m_strPassword = DefaultStationPassword(m_core);
    FillProjectContext(dlg, m_core, -1, -1);
    if (dlg.DoModal() != QDialog::Accepted) return;
    {
        std::lock_guard<std::mutex> lock(m_core.m_lock);
        AddRefStation(m_core.m_project, Entered(dlg));
    }
    EnableMenuItem(ID_EDIT_REF, true);
    EnableMenuItem(ID_DELETE_REF, true);
    EnableMenuItem(ID_ADD_ROV, true);
    m_core.RefreshStatus();
}

void CVeltmoorDlg::OnAddRovStation() {
    std::vector<std::string> refIds;
    {
        std::lock_guard<std::mutex> lock(m_core.m_lock);
        if (m_core.m_project.iRefStationCount >= 1) refIds = FirstRefIds(m_core.m_project);
    }
    if (refIds.empty()) {
        seam::Message(this, QStringLiteral("还没有设置参考站!"), kAppName);
        return;
    }
    if (RefuseBeyondLimit(this, m_core)) return;
    CDlgStationOption dlg(this);
    dlg.m_bReference = false;
    dlg.m_bEdit = false;
    dlg.m_strPassword = DefaultStationPassword(m_core);
    FillProjectContext(dlg, m_core, -1, -1);
    FillRefNames(dlg, refIds);
    if (dlg.DoModal() == QDialog::Accepted) {
        std::lock_guard<std::mutex> lock(m_core.m_lock);
        AddRovStation(m_core.m_project, dlg.m_iRefIndex, Entered(dlg));
    }
    EnableMenuItem(ID_EDIT_ROV, true);
    EnableMenuItem(ID_DELETE_ROV, true);
    m_core.RefreshStatus();
}

void CVeltmoorDlg::OnDeleteRefStation() {
    const int row = FirstSelectedRow(m_pageRef->m_listRef);
    if (row < 0) return;
    const std::string id = CellText(m_pageRef->m_listRef, row, kRefListId);
    int ref = -1;
    int rovers = 0;
    {
        std::lock_guard<std::mutex> lock(m_core.m_lock);
        ref = FindRefStation(m_core.m_project, id);
        if (ref >= 0) rovers = m_core.m_project.vecRefStations[ref].iRoverCount;
    }
    if (ref < 0) {
        seam::Message(this, QStringLiteral("没有找到对应的参考站"), kAppName);
        return;
    }
    // Joined, not substituted: an ID from a file may hold "%1", which a second .arg would fill.
    const QString question = QString::fromStdString("确认要删除参考站:" + id + "及" +
                                                    std::to_string(rovers) + "个监测站?");
    if (seam::Message(this, question, kAppName, QMessageBox::Ok | QMessageBox::Cancel) !=
        QMessageBox::Ok)
        return;
    {
        // The receivers' connections stay open; the service just finds no station for them.
        std::lock_guard<std::mutex> lock(m_core.m_lock);
        m_core.RemoveRefStationLocked(ref);
    }
    m_core.RefreshStatus();
}

void CVeltmoorDlg::OnDeleteRovStation() {
    QTableWidget* list = m_pageBaseline->m_listBaseline;
    const int row = FirstSelectedRow(list);
    if (row < 0) return;
    const std::string refId = CellText(list, row, kBaselineRefId);
    const std::string rovId = CellText(list, row, kBaselineRovId);
    const QString question = QString::fromStdString("确定要删除基线：" + refId + "-" + rovId + "?");
    if (seam::Message(this, question, kAppName, QMessageBox::Ok | QMessageBox::Cancel) !=
        QMessageBox::Ok)
        return;
    if (!refId.empty()) {
        std::lock_guard<std::mutex> lock(m_core.m_lock);
        const RovPlace place = FindRovStation(m_core.m_project, refId, rovId);
        m_core.RemoveRovStationLocked(place.ref, place.rov);  // nothing when not found
    }
    m_core.RefreshStatus();
}

void CVeltmoorDlg::OnEditRefStation() {
    const int row = FirstSelectedRow(m_pageRef->m_listRef);
    if (row < 0) return;
    const std::string id = CellText(m_pageRef->m_listRef, row, kRefListId);
    int ref = -1;
    StationSettings current;
    {
        std::lock_guard<std::mutex> lock(m_core.m_lock);
        ref = FindRefStation(m_core.m_project, id);
        if (ref >= 0) current = SettingsOf(m_core.m_project.vecRefStations[ref]);
    }
    if (ref < 0) {
        seam::Message(this, QStringLiteral("没有找到对应的参考站"), kAppName);
        return;
    }
    CDlgStationOption dlg(this);
    dlg.m_bReference = true;
    dlg.m_bEdit = true;
    Prefill(dlg, current);
    FillProjectContext(dlg, m_core, ref, -1);
    if (dlg.DoModal() != QDialog::Accepted) return;
    {
        // No command runs while the dialog is open, so the index found before still holds.
        std::lock_guard<std::mutex> lock(m_core.m_lock);
        if (ref < static_cast<int>(m_core.m_project.vecRefStations.size()))
            ApplySettings(m_core.m_project.vecRefStations[ref], Entered(dlg),
                          m_core.m_project.strFolder);
    }
    m_core.RefreshStatus();
}

void CVeltmoorDlg::OnEditRovStation() {
    QTableWidget* list = m_pageBaseline->m_listBaseline;
    const int row = FirstSelectedRow(list);
    if (row < 0) return;
    const std::string refId = CellText(list, row, kBaselineRefId);
    const std::string rovId = CellText(list, row, kBaselineRovId);
    if (refId.empty()) {
        m_core.RefreshStatus();
        return;
    }
    RovPlace place;
    StationSettings current;
    std::vector<std::string> refIds;
    {
        std::lock_guard<std::mutex> lock(m_core.m_lock);
        place = FindRovStation(m_core.m_project, refId, rovId);
        if (place.rov >= 0) {
            current = SettingsOf(m_core.m_project.vecRefStations[place.ref].vecRovers[place.rov]);
            refIds = FirstRefIds(m_core.m_project);
        }
    }
    if (place.rov < 0) {
        // The list is out of step with the project, or an earlier reference station with
        // the same ID hides this one: no dialog on a station that was not found.
        seam::Message(this, QStringLiteral("没有找到对应的流动站"), kAppName);
        m_core.RefreshStatus();
        return;
    }
    CDlgStationOption dlg(this);
    dlg.m_bReference = false;
    dlg.m_bEdit = true;
    Prefill(dlg, current);
    FillProjectContext(dlg, m_core, place.ref, place.rov);
    FillRefNames(dlg, refIds);
    dlg.m_iRefIndex = place.ref;
    if (dlg.DoModal() == QDialog::Accepted) {
        const StationSettings entered = Entered(dlg);
        std::lock_guard<std::mutex> lock(m_core.m_lock);
        ProjectInfo& project = m_core.m_project;
        const int target = dlg.m_iRefIndex;
        // No reference station chosen (its own lies beyond the chooser's ten): it stays
        // where it is.
        if (target < 0 || target == place.ref) {
            if (place.ref < static_cast<int>(project.vecRefStations.size())) {
                RefStation& ref = project.vecRefStations[place.ref];
                if (place.rov < static_cast<int>(ref.vecRovers.size()))
                    ApplySettings(ref.vecRovers[place.rov], entered, project.strFolder);
            }
        } else {
            MoveRovStation(project, place.ref, place.rov, target, entered);
        }
    }
    m_core.RefreshStatus();
}
