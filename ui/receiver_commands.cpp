// The main window's commands that address one station's receiver: send a command line,
// initialise, and the two stations' remote-DTU items.
#include <QTableWidget>
#include <algorithm>
#include <mutex>
#include <string>

#include "platform/codec.h"
#include "ui/dialog_seam.h"
#include "ui/list_pages.h"
#include "ui/other_pages.h"
#include "ui/veltmoor_dlg.h"

namespace {
const QString kAppName = QStringLiteral("Veltmoor");

const char* const kDeviceOffline = "设备可能不在线";
const char* const kSentOk = "发送成功";
const char* const kNoRefStation = "没有找到对应的参考站";
const char* const kNoRovStation = "没有找到对应的监测站";
const char* const kCaution =
    "请 谨 慎 操 作 !\r\r如果列表没文字先文件导入。\r更改设置后点复位设备重启生效果。";

// The lowest selected row of a list, -1 without one.
int FirstSelectedRow(const QTableWidget* list) {
    int first = -1;
    for (const QModelIndex& index : list->selectionModel()->selectedIndexes())
        if (first < 0 || index.row() < first) first = index.row();
    return first;
}

std::string CellText(const QTableWidget* list, int row, int col) {
    const QTableWidgetItem* item = list->item(row, col);
    return item ? item->text().toStdString() : std::string();
}

// The command edit holds one line: pasted text can carry line breaks, and each one would
// make the receiver run another command. Only the first line goes, as a single-line edit
// keeps only the first line of what is pasted into it.
QString FirstLine(const QString& text) {
    int end = text.size();
    for (QChar stop : {QChar('\r'), QChar('\n'), QChar(u'\0')}) {
        const int at = text.indexOf(stop);
        if (at >= 0) end = std::min(end, at);
    }
    return text.left(end);
}
}  // namespace

void CVeltmoorDlg::OnSendCommand() {
    const std::string receiver = m_pageSendCmd->m_comboReceiver->currentText().toStdString();
    const QString command = FirstLine(m_pageSendCmd->m_editCommand->text());
    if (command.isEmpty()) return;
    // A receiver takes a '?' in place of a character as a command of its own.
    std::string line;
    if (!codec::ToGbk(command.toStdString(), line)) {
        m_core.AddLog(kNoGbkText + std::string("命令未发送"));
        return;
    }
    line += "\r\n";

    // The first station with this ID, in list order; the search ends there even when it
    // has no connection and a later one of the same ID has.
    bool found = false;
    ChannelPtr channel;
    {
        std::lock_guard<std::mutex> lock(m_core.m_lock);
        for (const RefStation& ref : m_core.m_project.vecRefStations) {
            if (ref.strId == receiver) {
                found = true;
                channel = ref.channel;
                break;
            }
            for (const RovStation& rov : ref.vecRovers)
                if (rov.strId == receiver) {
                    found = true;
                    channel = rov.channel;
                    break;
                }
            if (found) break;
        }
    }
    if (!found || !channel) {
        m_core.AddLog(kDeviceOffline);
        return;
    }
    // Written outside the lock: the loop thread that owns the channel may need it.
    if (channel->write(line) > 0) m_core.AddLog(receiver + kSentOk);
}

// Reaches no receiver in this system: nothing is sent, logged or changed.
void CVeltmoorDlg::OnInitReceiver() {}

void CVeltmoorDlg::OnSetRefDtu() {
    const QTableWidget* list = m_pageRef->m_listRef;
    const int row = FirstSelectedRow(list);
    if (row < 0) return;
    const std::string id = CellText(list, row, 2);
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(m_core.m_lock);
        for (const RefStation& ref : m_core.m_project.vecRefStations)
            if (ref.strId == id) {
                found = true;
                break;
            }
    }
    if (!found) {
        m_core.AddLog(kNoRefStation);
        return;
    }
    seam::Message(this, QString::fromUtf8(kCaution), kAppName);
}

void CVeltmoorDlg::OnSetRovDtu() {
    const QTableWidget* list = m_pageBaseline->m_listBaseline;
    const int row = FirstSelectedRow(list);
    if (row < 0) return;
    const std::string refId = CellText(list, row, 2);
    const std::string rovId = CellText(list, row, 3);
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(m_core.m_lock);
        const auto& refs = m_core.m_project.vecRefStations;
        // Only the first reference station of that ID is searched for the monitoring station.
        auto ref = std::find_if(refs.begin(), refs.end(),
                                [&](const RefStation& r) { return r.strId == refId; });
        if (ref != refs.end())
            found = std::any_of(ref->vecRovers.begin(), ref->vecRovers.end(),
                                [&](const RovStation& r) { return r.strId == rovId; });
    }
    if (!found) {
        m_core.AddLog(kNoRovStation);
        return;
    }
    seam::Message(this, QString::fromUtf8(kCaution), kAppName);
}
