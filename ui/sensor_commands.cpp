// The sensor menus: add, edit, delete and the remote-DTU item of each of the three kinds.
// All run on the UI thread; the project changes under the data centre's lock and the
// window is refreshed after it is released.
#include <QMessageBox>
#include <QTableWidget>
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ui/dialog_seam.h"
#include "ui/dlg_sensor.h"
#include "ui/list_pages.h"
#include "ui/veltmoor_dlg.h"

namespace {

struct SensorKind {
    int type;  // the dialog's kind
    std::vector<SensorInfo> ProjectInfo::*list;
    const char* kindText;  // column 3 of the sensor list
    const char* wrongKind;
    const char* notFound;
    const char* deleteFormat;
};

const SensorKind kTemp = {0, &ProjectInfo::vecTempSensors, "温湿度",
                          "当前选择不是的温湿度传感器", "没有找到对应的温湿度传感器",
                          "确认要删除温湿度传感器:%s?"};
const SensorKind kSoil = {1, &ProjectInfo::vecSoilSensors, "土壤湿度",
                          "当前选择不是的土壤湿度传感器", "没有找到对应的土壤湿度传感器",
                          "确认要删除土壤湿度传感器:%s?"};
const SensorKind kRain = {2, &ProjectInfo::vecRainSensors, "降雨量",
                          "当前选择不是的降雨量传感器", "没有找到对应的降雨量传感器",
                          "确认要删除降雨量传感器:%s?"};

const QString kAppName = QStringLiteral("Veltmoor");

std::string CellText(QTableWidget* list, int row, int col) {
    const QTableWidgetItem* item = list->item(row, col);
    return item ? item->text().toStdString() : std::string();
}

// The first of the kind's sensors with exactly this ID. Caller holds m_lock.
SensorInfo* FindLocked(ProjectInfo& project, const SensorKind& kind, const std::string& id) {
    std::vector<SensorInfo>& list = project.*kind.list;
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const SensorInfo& s) { return s.strId == id; });
    return it == list.end() ? nullptr : &*it;
}

// The sensor behind the first selected row of the sensor list, as it is now. Empty when no
// row is selected (silently), or, with the reason logged, when the row is of another kind
// (checkKind) or no sensor of the kind has its ID.
std::optional<SensorInfo> SelectedSensor(CVeltmoorDlg& dlg, const SensorKind& kind,
                                         bool checkKind) {
    QTableWidget* list = dlg.m_pageSensor->m_listSensor;
    int row = -1;
    for (const QModelIndex& index : list->selectionModel()->selectedIndexes())
        if (row < 0 || index.row() < row) row = index.row();
    if (row < 0) return std::nullopt;

    if (checkKind && CellText(list, row, 3) != kind.kindText) {
        dlg.m_core.AddLog(kind.wrongKind);
        return std::nullopt;
    }
    const std::string id = CellText(list, row, 2);
    std::optional<SensorInfo> found;
    {
        std::lock_guard<std::mutex> g(dlg.m_core.m_lock);
        if (const SensorInfo* s = FindLocked(dlg.m_core.m_project, kind, id)) found = *s;
    }
    if (!found) dlg.m_core.AddLog(kind.notFound);
    return found;
}

std::string ProjectFolder(CVeltmoorDlg& dlg) {
    std::lock_guard<std::mutex> g(dlg.m_core.m_lock);
    return dlg.m_core.m_project.strFolder;
}

void AddSensor(CVeltmoorDlg& dlg, const SensorKind& kind) {
    DlgSensor sensorDlg(&dlg);
    sensorDlg.m_bEdit = false;
    sensorDlg.m_iType = kind.type;
    sensorDlg.m_strProjectFolder = ProjectFolder(dlg);
    if (sensorDlg.DoModal() == QDialog::Accepted) {
        SensorInfo s;
        s.strId = sensorDlg.m_strId;
        s.strDtuId = sensorDlg.m_strDtuId;
        s.strPassword = sensorDlg.m_strPassword;
        s.strFile = sensorDlg.m_strDataDir;
        s.iAddress = sensorDlg.m_iAddress;
        std::lock_guard<std::mutex> g(dlg.m_core.m_lock);
        (dlg.m_core.m_project.*kind.list).push_back(std::move(s));
    }
    dlg.m_core.RefreshStatus();
}

void EditSensor(CVeltmoorDlg& dlg, const SensorKind& kind) {
    const std::optional<SensorInfo> sensor = SelectedSensor(dlg, kind, true);
    if (!sensor) return;
    DlgSensor sensorDlg(&dlg);
    sensorDlg.m_bEdit = true;
    sensorDlg.m_iType = kind.type;
    sensorDlg.m_strProjectFolder = ProjectFolder(dlg);
    sensorDlg.m_strId = sensor->strId;
    sensorDlg.m_strDtuId = sensor->strDtuId;
    sensorDlg.m_strPassword = sensor->strPassword;
    sensorDlg.m_strDataDir = sensor->strFile;
    sensorDlg.m_iAddress = sensor->iAddress;
    if (sensorDlg.DoModal() != QDialog::Accepted) return;
    {
        // Found again by its ID: the lock was not held while the dialog ran.
        std::lock_guard<std::mutex> g(dlg.m_core.m_lock);
        if (SensorInfo* s = FindLocked(dlg.m_core.m_project, kind, sensor->strId)) {
            s->strId = sensorDlg.m_strId;
            s->strDtuId = sensorDlg.m_strDtuId;
            s->strPassword = sensorDlg.m_strPassword;
            s->strFile = sensorDlg.m_strDataDir;
            s->iAddress = sensorDlg.m_iAddress;
        }
    }
    dlg.m_core.RefreshStatus();
}

void DeleteSensor(CVeltmoorDlg& dlg, const SensorKind& kind) {
    const std::optional<SensorInfo> sensor = SelectedSensor(dlg, kind, true);
    if (!sensor) return;
    const QString question =
        QString::fromUtf8(kind.deleteFormat).replace(QStringLiteral("%s"), QString::fromStdString(sensor->strId));
    if (seam::Message(&dlg, question, kAppName, QMessageBox::Ok | QMessageBox::Cancel) !=
        QMessageBox::Ok)
        return;
    {
        std::lock_guard<std::mutex> g(dlg.m_core.m_lock);
        std::vector<SensorInfo>& list = dlg.m_core.m_project.*kind.list;
        if (SensorInfo* s = FindLocked(dlg.m_core.m_project, kind, sensor->strId))
            list.erase(list.begin() + (s - list.data()));
    }
    dlg.m_core.RefreshStatus();
}

// The DTU is configured elsewhere; this only warns the operator.
void SetDtu(CVeltmoorDlg& dlg, const SensorKind& kind) {
    if (!SelectedSensor(dlg, kind, false)) return;
    seam::Message(&dlg,
                  QStringLiteral("请 谨 慎 操 作 !\r\r如果列表没文字先文件导入。\r更改设置后点复位设备重启生效果。"),
                  kAppName, QMessageBox::Ok, QMessageBox::NoIcon);
}

}  // namespace

void CVeltmoorDlg::OnAddTempSensor() { AddSensor(*this, kTemp); }
void CVeltmoorDlg::OnEditTempSensor() { EditSensor(*this, kTemp); }
void CVeltmoorDlg::OnDeleteTempSensor() { DeleteSensor(*this, kTemp); }
void CVeltmoorDlg::OnSetTempDtu() { SetDtu(*this, kTemp); }
void CVeltmoorDlg::OnAddSoilSensor() { AddSensor(*this, kSoil); }
void CVeltmoorDlg::OnEditSoilSensor() { EditSensor(*this, kSoil); }
void CVeltmoorDlg::OnDeleteSoilSensor() { DeleteSensor(*this, kSoil); }
void CVeltmoorDlg::OnSetSoilDtu() { SetDtu(*this, kSoil); }
void CVeltmoorDlg::OnAddRainSensor() { AddSensor(*this, kRain); }
void CVeltmoorDlg::OnEditRainSensor() { EditSensor(*this, kRain); }
void CVeltmoorDlg::OnDeleteRainSensor() { DeleteSensor(*this, kRain); }
void CVeltmoorDlg::OnSetRainDtu() { SetDtu(*this, kRain); }
