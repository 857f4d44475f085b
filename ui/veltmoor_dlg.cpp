/*
 * Builds and runs the main window: a menu bar, a six-tab control whose pages are placed by hand
 * inside a client widget, and a log list below it, all sized from the dialog template's units.
 * Menu actions are kept in a map by command ID, so m_core and its status views can enable, rename
 * or trigger them by ID. UiPort calls from other threads are queued onto the window's thread. Log
 * rows pile up in a queue, status views collapse to the newest one, and each of the two is drained
 * by at most one posted call at a time. Commands take m_core.m_lock only to read or write its
 * fields, and run dialogs and refreshes outside it.
 */
#include "ui/veltmoor_dlg.h"

#include <QAction>
#include <QCloseEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/about_dlg.h"
#include "ui/dialog_seam.h"
#include "ui/dialog_units.h"
#include "ui/dlg_prjnew.h"
#include "ui/list_pages.h"
#include "ui/other_pages.h"
#include "ui/tab_ctrl.h"
#include "ui/veltmoor_app.h"

namespace {
const QString kAppName = QStringLiteral("Veltmoor");

// std::string texts are taken as UTF-8.
QString Q(const std::string& s) { return QString::fromStdString(s); }

// The table owns the item once it is set into a cell or a header.
QTableWidgetItem* CentredItem(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setTextAlignment(Qt::AlignCenter);
    return item;
}

// Unzips the rows into the parallel vectors SetRows takes, index for index. Both outputs are
// cleared first, so one pair can be reused for each page.
void SplitRows(const std::vector<ListRow>& rows, std::vector<std::vector<std::string>>& cells,
               std::vector<int>& colours) {
    cells.clear();
    colours.clear();
    for (const ListRow& r : rows) {
        cells.push_back(r.cells);
        colours.push_back(r.colour);
    }
}
}  // namespace

CVeltmoorDlg::CVeltmoorDlg(QWidget* parent)
    : QDialog(parent), m_hIcon(AppIcon()), m_core(this) {
    setObjectName(QStringLiteral("CVeltmoorDlg"));
    setWindowTitle(kAppName);
    setFont(TemplateFont(9));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    setSizeGripEnabled(false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_menu = new QMenuBar(this);
    m_menu->setObjectName(QStringLiteral("131"));
    layout->setMenuBar(m_menu);
    m_client = new QWidget(this);
    m_client->setObjectName(QStringLiteral("client"));
    layout->addWidget(m_client);
    // Through this filter the tabs, pages and log follow every later resize of the client (see
    // eventFilter).
    m_client->installEventFilter(this);

    // The template's size, in dialog units of its 9-point font, is the client area's.
    const QSize client = DialogUnits(font()).Size(504, 283);
    m_client->resize(client);

    m_tab = new CTabCtrl(m_client);
    m_tab->setObjectName(QStringLiteral("1000"));
    m_listLog = new QTableWidget(m_client);
    m_listLog->setObjectName(QStringLiteral("1050"));

    // OnInitDialog needs m_tab, m_listLog and the client's size already in place. The resize that
    // follows adds the menu bar's height, so the client keeps the template's size.
    OnInitDialog();
    resize(client.width(), client.height() + m_menu->sizeHint().height());
}

CVeltmoorDlg::~CVeltmoorDlg() {
    // Stopped first, so no timer fires into m_core while it shuts down.
    for (auto& [id, timer] : m_timers) timer->stop();
    // The service's threads call back into this window: end them while it is whole.
    m_core.Shutdown();
}

// The UiPort methods use this to choose between acting at once and queuing the call onto this
// thread.
bool CVeltmoorDlg::OnUiThread() const { return QThread::currentThread() == thread(); }

// ---- initialisation ----

void CVeltmoorDlg::OnInitDialog() {
    // The system menu belongs to the window manager here; its about item is offered by
    // the menu bar's context menu instead.
    m_actSysAbout = new QAction(QStringLiteral("关于 Veltmoor(&A)..."), this);
    // The ID goes through OnSysCommand's mask test like any system command.
    connect(m_actSysAbout, &QAction::triggered, this, [this] { OnSysCommand(IDM_ABOUTBOX); });
    m_menu->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_menu, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        QMenu menu(this);
        menu.addAction(m_actSysAbout);
        menu.exec(m_menu->mapToGlobal(pos));
    });

    setWindowIcon(m_hIcon);
    BuildMenu();

    const int w = m_client->width();
    const int h = m_client->height();
    // Remembered so that the client's first resize event, which only reports this same size, does
    // not run OnSize.
    m_initClientSize = m_client->size();
    // RectLTRB takes left, top, right, bottom. A client 756 wide and 460 high gives the tab
    // (5,5)-(751,310) and the log (5,320)-(751,455), with a 10-pixel gap between them.
    m_tab->setGeometry(RectLTRB(5, 5, w - 5, h - 150));
    m_listLog->setGeometry(RectLTRB(5, h - 140, w - 5, h - 5));

    const char* const tabs[] = {"基准站", "基线列表", "传感器", "发送命令", "SIM卡状态", "初始化接收机"};
    // Tab indices follow the pages array in OnSelchangeTab: 0 is m_pageRef and 5 is m_pageIniRec.
    for (int i = 0; i < 6; ++i) m_tab->InsertItem(i, QString::fromUtf8(tabs[i]));

    m_pageRef = new CDlgRef(m_tab);
    m_pageBaseline = new CDlgBaseline(m_tab);
    m_pageSensor = new DlgSensorList(m_tab);
    m_pageSendCmd = new DlgSendCMD(m_tab);
    m_pageSim = new CCheckPhone(m_tab);
    m_pageIniRec = new CDlgIniRec(m_tab);
    // The pages are children of the tab control made after its bar, so they would stack above it.
    // Raising the bar keeps the strip clickable where a page reaches into it.
    m_tab->RaiseBar();

    const QRect page = RectLTRB(1, 20, m_tab->width() - 1, m_tab->height() - 1);
    m_pageRef->setGeometry(page);
    m_pageRef->show();
    for (QWidget* p : std::initializer_list<QWidget*>{m_pageBaseline, m_pageSensor, m_pageSendCmd,
                                                      m_pageSim}) {
        p->setGeometry(page);
        p->hide();
    }
    // m_pageIniRec gets no geometry here; it gets one on the first change of tab or the first
    // resize.
    m_pageIniRec->hide();
    // Selected quietly, before the handler is connected; the set-up above stands in for the first
    // OnSelchangeTab.
    m_tab->SetCurSel(0);
    connect(m_tab, &CTabCtrl::SelChange, this, &CVeltmoorDlg::OnSelchangeTab);
    connect(m_pageSendCmd->m_comboReceiver, &QComboBox::currentTextChanged, this,
            [this](const QString& text) { m_core.SetSendCmdStation(text.toStdString()); });

    {
        // Starts with no project open and empty station lists, in both the project and its default
        // copy.
        std::lock_guard<std::mutex> lock(m_core.m_lock);
        m_core.m_bProjectOpen = false;
        m_core.m_project.iRefStationCount = 0;
        m_core.m_project.vecRefStations.clear();
        m_core.m_projectDefault.iRefStationCount = 0;
        m_core.m_projectDefault.vecRefStations.clear();
    }

    m_fontLog.setFamily(QStringLiteral("Times New Roman"));
    m_fontLog.setStyleHint(QFont::Serif);
    m_fontLog.setWeight(QFont::Normal);
    m_fontLog = CellHeightFont(m_fontLog, 16);

    m_listLog->setShowGrid(true);
    // Tab goes on to the next control; the arrow keys move inside the list.
    m_listLog->setTabKeyNavigation(false);
    m_listLog->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_listLog->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_listLog->setWordWrap(false);
    m_listLog->verticalHeader()->setVisible(false);
    m_listLog->horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
    m_listLog->setColumnCount(3);
    const struct {
        const char* heading;
        int width;
    } columns[] = {{"", 0}, {"时间", 200}, {"消息", 600}};
    for (int c = 0; c < 3; ++c) {
        m_listLog->setHorizontalHeaderItem(c, CentredItem(QString::fromUtf8(columns[c].heading)));
        m_listLog->setColumnWidth(c, columns[c].width);
    }
    m_listLog->setFont(m_fontLog);
    // Placed again after the font and columns are set, in the same rectangle as before.
    m_listLog->setGeometry(RectLTRB(5, h - 140, w - 5, h - 5));

    EnableMenuItem(ID_NEW_PROJECT, true);
    // At start only New project is offered among these. The others wait for a project, a status
    // view or a tab that needs them.
    for (int id : {ID_CLOSE_PROJECT, ID_SAVE_PROJECT, ID_ADD_REF, ID_EDIT_REF, ID_DELETE_REF,
                   ID_ADD_ROV, ID_SEND_COMMAND, ID_INIT_RECEIVER})
        EnableMenuItem(id, false);

    {
        std::lock_guard<std::mutex> lock(m_core.m_lock);
        m_core.m_settings.bReportStatus = false;
    }

    // Process-wide hooks for received data and closed connections point at this window's
    // dispatchers, and g_pMainDlg at m_core. They are set before the settings are read.
    g_pfnRecvHook = DispatchRecv;
    g_pfnCloseHook = DispatchClose;
    g_pMainDlg = &m_core;

    // Before any text is read or written, and before anything can fill the descriptor table.
    m_core.PrepareTextCodec();
    m_core.ReadSettings("Veltmoor.ini");
    {
        std::lock_guard<std::mutex> lock(m_core.m_lock);
        // The SIM page takes its host from the settings just read, under the lock.
        m_pageSim->SetSimHost(Q(m_core.m_settings.strSimHost));
    }
}

// Adds to the given popup, or straight onto the bar when menu is null. The action's object name is
// its ID, and m_actions keeps it for lookups by ID. A second item with the same ID replaces the
// first in the map.
QAction* CVeltmoorDlg::AddItem(QMenu* menu, int id, const char* text,
                               void (CVeltmoorDlg::*handler)()) {
    QAction* action = menu ? menu->addAction(QString::fromUtf8(text))
                           : m_menu->addAction(QString::fromUtf8(text));
    action->setObjectName(QString::number(id));
    connect(action, &QAction::triggered, this, handler);
    m_actions[id] = action;
    return action;
}

void CVeltmoorDlg::BuildMenu() {
    struct Item {
        int id;
        const char* text;
        void (CVeltmoorDlg::*handler)();
    };
    struct Popup {
        const char* title;
        // false leaves a popup's items disabled until EnableMenuItem or a status view's menuStates
        // turns them on.
        bool enabled;  // the items' state before the window sets its own
        std::vector<Item> items;
    };
    const std::vector<Popup> popups = {
        {"项目管理", true,
         {{ID_NEW_PROJECT, "新建项目", &CVeltmoorDlg::OnNewProject},
          {ID_OPEN_PROJECT, "打开项目", &CVeltmoorDlg::OnOpenProject},
          {ID_SAVE_PROJECT, "保存项目", &CVeltmoorDlg::OnSaveProject},
          {ID_CLOSE_PROJECT, "关闭项目", &CVeltmoorDlg::OnCloseProject},
          {ID_EXIT, "退出程序", &CVeltmoorDlg::OnExit}}},
        {"参考站", false,
         {{ID_ADD_REF, "新增参考站", &CVeltmoorDlg::OnAddRefStation},
          {ID_EDIT_REF, "编辑参考站", &CVeltmoorDlg::OnEditRefStation},
          {ID_DELETE_REF, "删除参考站", &CVeltmoorDlg::OnDeleteRefStation},
          {ID_SET_REF_DTU, "远程设置DTU", &CVeltmoorDlg::OnSetRefDtu}}},
        {"流动站", false,
         {{ID_ADD_ROV, "新增流动站", &CVeltmoorDlg::OnAddRovStation},
          {ID_EDIT_ROV, "编辑流动站", &CVeltmoorDlg::OnEditRovStation},
          {ID_DELETE_ROV, "删除流动站", &CVeltmoorDlg::OnDeleteRovStation},
          {ID_SET_ROV_DTU, "远程设置DTU", &CVeltmoorDlg::OnSetRovDtu}}},
        {"温湿度", false,
         {{ID_ADD_TEMP, "新增传感器", &CVeltmoorDlg::OnAddTempSensor},
          {ID_EDIT_TEMP, "编辑传感器", &CVeltmoorDlg::OnEditTempSensor},
          {ID_DELETE_TEMP, "删除传感器", &CVeltmoorDlg::OnDeleteTempSensor},
          {ID_SET_TEMP_DTU, "远程配置DTU", &CVeltmoorDlg::OnSetTempDtu}}},
        {"土壤湿度", false,
         {{ID_ADD_SOIL, "新增传感器", &CVeltmoorDlg::OnAddSoilSensor},
          {ID_EDIT_SOIL, "编辑传感器", &CVeltmoorDlg::OnEditSoilSensor},
          {ID_DELETE_SOIL, "删除传感器", &CVeltmoorDlg::OnDeleteSoilSensor},
          {ID_SET_SOIL_DTU, "远程设置DTU", &CVeltmoorDlg::OnSetSoilDtu}}},
        {"雨量计", false,
         {{ID_ADD_RAIN, "新增传感器", &CVeltmoorDlg::OnAddRainSensor},
          {ID_EDIT_RAIN, "编辑传感器", &CVeltmoorDlg::OnEditRainSensor},
          {ID_DELETE_RAIN, "删除传感器", &CVeltmoorDlg::OnDeleteRainSensor},
          {ID_SET_RAIN_DTU, "远程设置DTU", &CVeltmoorDlg::OnSetRainDtu}}},
    };
    // These sit directly on the bar as buttons, each after a separator.
    const std::vector<Item> barItems = {
        {ID_START_SERVICE, "启动", &CVeltmoorDlg::OnStartService},
        {ID_INIT_RECEIVER, "初始化", &CVeltmoorDlg::OnInitReceiver},
        {ID_SEND_COMMAND, "发送命令", &CVeltmoorDlg::OnSendCommand},
        {ID_ABOUT, "  关于  ", &CVeltmoorDlg::OnAbout},
    };

    // Keeps a separator from coming before the first popup; inside a popup, separators go only
    // between items.
    bool firstEntry = true;
    for (const Popup& popup : popups) {
        if (!firstEntry) m_menu->addSeparator();
        firstEntry = false;
        QMenu* menu = m_menu->addMenu(QString::fromUtf8(popup.title));
        for (size_t i = 0; i < popup.items.size(); ++i) {
            if (i > 0) menu->addSeparator();
            const Item& it = popup.items[i];
            AddItem(menu, it.id, it.text, it.handler)->setEnabled(popup.enabled);
        }
    }
    for (const Item& it : barItems) {
        m_menu->addSeparator();
        AddItem(nullptr, it.id, it.text, it.handler);
    }
}

// ---- menu by id ----

void CVeltmoorDlg::EnableMenuItem(int id, bool enabled) {
    // Unknown IDs are ignored.
    if (QAction* a = MenuAction(id)) a->setEnabled(enabled);
}

bool CVeltmoorDlg::IsMenuItemEnabled(int id) const {
    const QAction* a = MenuAction(id);
    // False for an unknown ID as well as for a disabled item.
    return a && a->isEnabled();
}

QString CVeltmoorDlg::MenuItemText(int id) const {
    const QAction* a = MenuAction(id);
    return a ? a->text() : QString();
}

QAction* CVeltmoorDlg::MenuAction(int id) const {
    auto it = m_actions.find(id);
    return it == m_actions.end() ? nullptr : it->second;
}

void CVeltmoorDlg::RunCommand(int id) {
    // Runs the item's handler as a click would; an unknown ID does nothing.
    if (QAction* a = MenuAction(id)) a->trigger();
}

// ---- layout and tabs ----

bool CVeltmoorDlg::eventFilter(QObject* watched, QEvent* e) {
    if (watched == m_client && e->type() == QEvent::Resize) {
        // Only the first resize is compared with the remembered size, and the memory is dropped at
        // that first resize either way. Every later resize runs OnSize, even one back to that same
        // size.
        const bool initial = m_initClientSize && *m_initClientSize == m_client->size();
        m_initClientSize.reset();
        if (!initial) OnSize(m_client->width(), m_client->height());
    }
    return QDialog::eventFilter(watched, e);
}

void CVeltmoorDlg::OnSize(int w, int h) {
    // Guards against resizes that come before the tab control exists.
    if (!m_tab) return;
    QRect r = RectLTRB(5, 5, w - 5, h - 150);
    m_tab->setGeometry(r);
    // The same rectangle, taken in the tab control's own coordinates, then inset once
    // for the send-command page and once more for the others.
    r.adjust(1, 20, -1, -1);
    if (m_pageSendCmd) m_pageSendCmd->setGeometry(r);
    r.adjust(1, 20, -1, -1);
    for (QWidget* p : std::initializer_list<QWidget*>{m_pageSensor, m_pageSim, m_pageRef,
                                                      m_pageBaseline, m_pageIniRec})
        if (p) p->setGeometry(r);
    // The log keeps 5 pixels from the bottom edge and stays 135 high; e.g. h 460 gives rows 320 to
    // 455.
    if (m_listLog) m_listLog->setGeometry(RectLTRB(5, h - 140, w - 5, h - 5));
}

void CVeltmoorDlg::OnSelchangeTab() {
    const int tab = m_tab->GetCurSel();
    // m_core learns the tab even when the index is out of range and no page changes.
    m_core.SetCurrentTab(tab);
    const QRect page = RectLTRB(1, 25, m_tab->width() - 1, m_tab->height() - 1);
    QWidget* const pages[] = {m_pageRef, m_pageBaseline, m_pageSensor,
                              m_pageSendCmd, m_pageSim, m_pageIniRec};
    if (tab < 0 || tab > 5) return;
    // Every page gets the same rectangle, and only the chosen one is shown.
    for (int i = 0; i < 6; ++i) {
        pages[i]->setGeometry(page);
        pages[i]->setVisible(i == tab);
    }
    // Send command is offered only on tabs 2 and 3, and receiver initialisation only on tab 5.
    EnableMenuItem(ID_SEND_COMMAND, tab == 2 || tab == 3);
    EnableMenuItem(ID_INIT_RECEIVER, tab == 5);
    // From tab 2 on, a fresh view is asked for. ApplyStatusView fills a chooser only when the
    // view's chooserTab is the current tab.
    if (tab >= 2) m_core.RefreshStatus();
}

// ---- ending ----

void CVeltmoorDlg::OnExit() { close(); }

void CVeltmoorDlg::closeEvent(QCloseEvent* e) {
    if (seam::Message(this, QStringLiteral("您正在关闭Veltmoor , 确定要关闭吗 ?"), kAppName,
                      QMessageBox::Ok | QMessageBox::Cancel) != QMessageBox::Ok) {
        // Cancel keeps the window open.
        e->ignore();
        return;
    }
    bool running = false;
    {
        std::lock_guard<std::mutex> lock(m_core.m_lock);
        running = m_core.m_project.bServiceRunning != 0;
    }
    // A running service is handed to m_core.OnStartService before the window closes, as
    // OnCloseProject also does.
    if (running) m_core.OnStartService();
    KillTimer(TIMER_STATUS_REPORT);
    QDialog::closeEvent(e);
}

void CVeltmoorDlg::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        // Consumed here, so QDialog's default-button handling never sees Return or Enter.
        OnOK();
        e->accept();
        return;
    }
    // Esc ends the window at once, without the question.
    QDialog::keyPressEvent(e);
}

void CVeltmoorDlg::OnSysCommand(int id) {
    // The low four bits are left out of the comparison, so IDM_ABOUTBOX with any of them set also
    // opens the box.
    if ((id & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg dlg(this);
        seam::Exec(&dlg);
    }
}

// ---- UiPort ----

void CVeltmoorDlg::OnLogRow(bool clearFirst, const std::string& time, const std::string& msg) {
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        // Any thread may queue; m_queueLock guards only the queue, never the table.
        m_logQueue.push_back({clearFirst, time, msg});
    }
    if (OnUiThread()) {
        DrainLogRows();
    } else if (!m_logDrainPosted.exchange(true)) {
        QMetaObject::invokeMethod(this, [this] { DrainLogRows(); }, Qt::QueuedConnection);
    }
}

void CVeltmoorDlg::DrainLogRows() {
    // Cleared before the queue is taken, so a row added after the swap posts a new drain instead
    // of waiting in the queue.
    m_logDrainPosted = false;
    std::deque<LogRow> rows;
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        // Taken whole under the lock; the table work below runs without it.
        rows.swap(m_logQueue);
    }
    for (const LogRow& r : rows) {
        // The list is emptied before this row goes in, so the row starts the fresh list.
        if (r.clearFirst) m_listLog->setRowCount(0);
        const int row = m_listLog->rowCount();
        m_listLog->insertRow(row);
        m_listLog->setItem(row, 0, CentredItem(Q(r.time)));
        m_listLog->setItem(row, 1, CentredItem(Q(r.time)));
        m_listLog->setItem(row, 2, CentredItem(Q(r.msg)));
    }
    // The newest row is brought wholly into view. It is the last row, and the bottom is
    // found only once the list has laid the new rows out (scrolling to the item itself
    // would be measured against the list before them, and stop short or cut it in half).
    if (!rows.empty() && m_listLog->rowCount() > 0) m_listLog->scrollToBottom();
}

void CVeltmoorDlg::OnStatusView(const StatusView& view) {
    {
        // Each view is whole, so only the newest one waiting needs to be shown.
        std::lock_guard<std::mutex> lock(m_queueLock);
        m_pendingView = view;
    }
    if (OnUiThread()) {
        ApplyPendingView();
    } else if (!m_viewPosted.exchange(true)) {
        QMetaObject::invokeMethod(this, [this] { ApplyPendingView(); }, Qt::QueuedConnection);
    }
}

void CVeltmoorDlg::ApplyPendingView() {
    m_viewPosted = false;
    std::optional<StatusView> view;
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        // The swap leaves nothing pending. A drain posted earlier that runs after a direct apply
        // on the UI thread finds it empty and shows nothing.
        view.swap(m_pendingView);
    }
    if (view) ApplyStatusView(*view);
}

void CVeltmoorDlg::ApplyStatusView(const StatusView& view) {
    setWindowTitle(Q(view.title));
    for (const auto& [id, enabled] : view.menuStates) EnableMenuItem(id, enabled);

    QComboBox* const choosers[] = {m_pageSendCmd->m_comboReceiver, m_pageSim->m_comboReceiver,
                                   m_pageIniRec->m_comboReceiver};
    // Positions are remembered before the clear and restored after it while still in range. A
    // chooser on index 3 that is refilled with 2 entries ends with none selected (-1).
    int remembered[3];
    for (int i = 0; i < 3; ++i) {
        remembered[i] = choosers[i]->currentIndex();
        // Blocked so that clearing and refilling do not send each intermediate text to
        // SetSendCmdStation.
        choosers[i]->blockSignals(true);
        if (choosers[i]->count() > 0) {
            choosers[i]->clear();
            // The phone list is cleared with the SIM chooser, so the two stay index for index.
            if (i == 1) m_pageSim->m_comboPhone->clear();
        }
    }

    std::vector<std::vector<std::string>> cells;
    std::vector<int> colours;
    // Repaints are held off while the three lists are refilled, then allowed again at once.
    for (QWidget* p : std::initializer_list<QWidget*>{m_pageRef, m_pageBaseline, m_pageSensor})
        p->setUpdatesEnabled(false);
    SplitRows(view.refRows, cells, colours);
    m_pageRef->SetRows(cells, colours);
    SplitRows(view.baselineRows, cells, colours);
    m_pageBaseline->SetRows(cells, colours);
    SplitRows(view.sensorRows, cells, colours);
    m_pageSensor->SetRows(cells, colours);

    // A view built before the tab changed fills no chooser; the change refreshes anew.
    const int chooser = view.chooserTab - 3;
    // Tabs 3, 4 and 5 map to the send-command, SIM and receiver-initialisation choosers.
    if (chooser >= 0 && chooser < 3 && view.chooserTab == m_tab->GetCurSel()) {
        for (size_t i = 0; i < view.chooserIds.size(); ++i) {
            choosers[chooser]->addItem(Q(view.chooserIds[i]));
            if (chooser == 1)
                m_pageSim->m_comboPhone->addItem(
                    i < view.chooserPhones.size() ? Q(view.chooserPhones[i]) : QString());
        }
    }
    for (QWidget* p : std::initializer_list<QWidget*>{m_pageRef, m_pageBaseline, m_pageSensor})
        p->setUpdatesEnabled(true);

    for (int i = 0; i < 3; ++i) {
        const bool keep = remembered[i] >= 0 && remembered[i] < choosers[i]->count();
        choosers[i]->setCurrentIndex(keep ? remembered[i] : -1);
        choosers[i]->blockSignals(false);
    }
    // One report of the final text stands for the signals blocked above.
    m_core.SetSendCmdStation(m_pageSendCmd->m_comboReceiver->currentText().toStdString());
}

void CVeltmoorDlg::AppendReceive(const std::string& text) {
    // Always queued, even on the UI thread, so the text appears after the current event. The
    // QString is made on the caller's thread and captured by value.
    QMetaObject::invokeMethod(
        this, [this, t = Q(text)] { m_pageSendCmd->AppendReceive(t); }, Qt::QueuedConnection);
}

void CVeltmoorDlg::ShowMessage(const std::string& text) {
    // Off the UI thread the call re-posts itself with a copy of the text; the modal box then runs
    // on the window's thread.
    if (!OnUiThread()) {
        QMetaObject::invokeMethod(this, [this, text] { ShowMessage(text); }, Qt::QueuedConnection);
        return;
    }
    seam::Message(this, Q(text), kAppName);
}

void CVeltmoorDlg::SetMenuItemText(int cmd, const std::string& text) {
    if (!OnUiThread()) {
        QMetaObject::invokeMethod(this, [this, cmd, text] { SetMenuItemText(cmd, text); },
                                  Qt::QueuedConnection);
        return;
    }
    if (QAction* a = MenuAction(cmd)) a->setText(Q(text));
}

void CVeltmoorDlg::SetTimer(int id, int ms) {
    if (!OnUiThread()) {
        QMetaObject::invokeMethod(this, [this, id, ms] { SetTimer(id, ms); }, Qt::QueuedConnection);
        return;
    }
    // One QTimer per ID, made on first use and owned by the window. Calling again restarts that
    // timer with the new interval, and each timeout goes to m_core.OnTimer with the ID.
    QTimer*& timer = m_timers[id];
    if (!timer) {
        timer = new QTimer(this);
        timer->setObjectName(QStringLiteral("timer%1").arg(id));
        connect(timer, &QTimer::timeout, this, [this, id] { m_core.OnTimer(id); });
    }
    timer->start(ms);
}

void CVeltmoorDlg::KillTimer(int id) {
    if (!OnUiThread()) {
        QMetaObject::invokeMethod(this, [this, id] { KillTimer(id); }, Qt::QueuedConnection);
        return;
    }
    auto it = m_timers.find(id);
    // The timer is stopped but kept for a later SetTimer; an unknown ID does nothing.
    if (it != m_timers.end()) it->second->stop();
}

// ---- project commands ----

void CVeltmoorDlg::OnNewProject() {
    CDlgPrjMew dlg(this);
    // Cancel leaves the project state untouched.
    if (seam::Exec(&dlg) != QDialog::Accepted) return;
    {
        // All of the project's fields change under one lock, so other threads see either the old
        // project or the new one.
        std::lock_guard<std::mutex> lock(m_core.m_lock);
        m_core.m_strProjectName = dlg.m_strName;
        m_core.m_strProjectFile = dlg.m_strFile;
        m_core.m_strProjectPath = dlg.m_strPath;
        m_core.m_strProjectFolder = dlg.m_strFolder;
        m_core.SetProjectPathLocked(dlg.m_strPath);
        m_core.m_project.bServiceRunning = 0;
        m_core.m_project.iPort = dlg.m_iPort;
        m_core.m_project.strFolder = dlg.m_strFolder;
        m_core.m_project.strName = dlg.m_strName;
        m_core.m_project.iRefStationCount = 0;
        m_core.m_bProjectOpen = true;
    }
    setWindowTitle(Q(dlg.m_strName));
    // Only New is turned off; the station and sensor items wait for a status view.
    EnableMenuItem(ID_NEW_PROJECT, false);
    EnableMenuItem(ID_CLOSE_PROJECT, true);
    EnableMenuItem(ID_SAVE_PROJECT, true);
    EnableMenuItem(ID_ADD_REF, true);
}

void CVeltmoorDlg::OnOpenProject() {
    const QString path = seam::OpenFileName(this, QStringLiteral("打开已有工程"), QString(),
                                            QStringLiteral("工程文件(*.vmr)"));
    // An empty path means the chooser was cancelled.
    if (path.isEmpty()) return;
    m_core.LoadProject(path.toStdString());
}

void CVeltmoorDlg::OnSaveProject() { m_core.SaveProject(); }

void CVeltmoorDlg::OnCloseProject() {
    bool open = false;
    std::string name;
    {
        std::lock_guard<std::mutex> lock(m_core.m_lock);
        open = m_core.m_bProjectOpen;
        name = m_core.m_strProjectName;
    }
    // Without an open project the command does nothing and asks nothing.
    if (!open) return;
    const QString question = Q("确定要关闭工程:\n" + name + "?");
    if (seam::Message(this, question, kAppName, QMessageBox::Ok | QMessageBox::Cancel) !=
        QMessageBox::Ok)
        return;
    bool running = false;
    {
        std::lock_guard<std::mutex> lock(m_core.m_lock);
        running = m_core.m_project.bServiceRunning != 0;
    }
    // The service is dealt with before CloseProject, as in closeEvent.
    if (running) m_core.OnStartService();
    m_core.CloseProject();
    m_core.RefreshStatus();
}

// ---- service, about ----

void CVeltmoorDlg::OnStartService() { m_core.OnStartService(); }

void CVeltmoorDlg::OnAbout() {
    bool haveStations = false;
    {
        std::lock_guard<std::mutex> lock(m_core.m_lock);
        // The conversion runs only when the project has reference stations.
        haveStations = !m_core.m_project.vecRefStations.empty();
    }
    // Lets the operator have finished raw files converted without waiting for the timer.
    if (haveStations) m_core.StartRinexConvertThread();
    CAboutDlg dlg(this);
    seam::Exec(&dlg);
}

// ---- commands whose work comes with the station, sensor and page features ----

