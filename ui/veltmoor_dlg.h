// The main window: menu, six tabbed pages and the event-log list. It owns the data
// centre and is its window (UiPort).
#pragma once

#include <QDialog>
#include <QFont>
#include <QIcon>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "service/data_centre.h"
#include "service/ui_port.h"

class QAction;
class QMenu;
class QMenuBar;
class QTableWidget;
class QTimer;
class CTabCtrl;
class CDlgRef;
class CDlgBaseline;
class DlgSensorList;
class DlgSendCMD;
class CCheckPhone;
class CDlgIniRec;

// The system-menu command of the about item.
constexpr int IDM_ABOUTBOX = 16;

class CVeltmoorDlg : public QDialog, public UiPort {
    Q_OBJECT
public:
    explicit CVeltmoorDlg(QWidget* parent = nullptr);
    ~CVeltmoorDlg() override;

    // ---- menu, by command id ----
    void EnableMenuItem(int id, bool enabled);
    bool IsMenuItemEnabled(int id) const;
    QString MenuItemText(int id) const;
    QAction* MenuAction(int id) const;
    // Runs the command as if chosen from the menu.
    void RunCommand(int id);

    // ---- UiPort ----
    void OnLogRow(bool clearFirst, const std::string& time, const std::string& msg) override;
    void OnStatusView(const StatusView& view) override;
    void AppendReceive(const std::string& text) override;
    void ShowMessage(const std::string& text) override;
    void SetMenuItemText(int cmd, const std::string& text) override;
    void SetTimer(int id, int ms) override;
    void KillTimer(int id) override;

    // ---- command handlers ----
    void OnNewProject();
    void OnOpenProject();
    void OnSaveProject();
    void OnCloseProject();
    void OnExit();
    void OnAddRefStation();
    void OnEditRefStation();
    void OnDeleteRefStation();
    void OnSetRefDtu();
    void OnAddRovStation();
    void OnEditRovStation();
    void OnDeleteRovStation();
    void OnSetRovDtu();
    void OnAddTempSensor();
    void OnEditTempSensor();
    void OnDeleteTempSensor();
    void OnSetTempDtu();
    void OnAddSoilSensor();
    void OnEditSoilSensor();
    void OnDeleteSoilSensor();
    void OnSetSoilDtu();
    void OnAddRainSensor();
    void OnEditRainSensor();
    void OnDeleteRainSensor();
    void OnSetRainDtu();
    void OnStartService();
    void OnInitReceiver();
    void OnSendCommand();
    void OnAbout();

    void OnSysCommand(int id);
    void OnSelchangeTab();
    void OnOK() {}

    // ---- members ----
    QIcon m_hIcon;
    QMenuBar* m_menu = nullptr;
    QWidget* m_client = nullptr;  // the client area under the menu bar
    CTabCtrl* m_tab = nullptr;    // 1000
    CDlgRef* m_pageRef = nullptr;
    DlgSensorList* m_pageSensor = nullptr;
    CDlgBaseline* m_pageBaseline = nullptr;
    CCheckPhone* m_pageSim = nullptr;
    DlgSendCMD* m_pageSendCmd = nullptr;
    CDlgIniRec* m_pageIniRec = nullptr;
    QTableWidget* m_listLog = nullptr;  // 1050
    QFont m_fontLog;
    QAction* m_actSysAbout = nullptr;

public slots:
    // Enter never ends the window.
    void accept() override { OnOK(); }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;  // OnClose
    void keyPressEvent(QKeyEvent* e) override;

private:
    void OnInitDialog();
    void BuildMenu();
    QAction* AddItem(QMenu* menu, int id, const char* text, void (CVeltmoorDlg::*handler)());
    void OnSize(int w, int h);
    bool OnUiThread() const;
    void DrainLogRows();
    void ApplyPendingView();
    void ApplyStatusView(const StatusView& view);

    // The client size the initialisation laid the window out for. Qt delivers that size's
    // resize only when the window first shows; it is no resize by the user, so the pages
    // stay where the initialisation put them.
    std::optional<QSize> m_initClientSize;

    std::map<int, QAction*> m_actions;
    std::map<int, QTimer*> m_timers;

    struct LogRow {
        bool clearFirst;
        std::string time;
        std::string msg;
    };
    std::mutex m_queueLock;
    std::deque<LogRow> m_logQueue;
    std::optional<StatusView> m_pendingView;
    std::atomic<bool> m_logDrainPosted{false};
    std::atomic<bool> m_viewPosted{false};

public:
    // Declared last so that it goes first: its threads end while the widgets and the
    // queues above, which they may still call into, exist.
    DataCentre m_core;
};
