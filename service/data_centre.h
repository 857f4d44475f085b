// The state and logic of the data centre that the main window owns: the live project,
// the settings, the TCP server, the event log and the service around them. Everything
// here is free of widgets; the window reaches the user through UiPort.
//
// Locking: m_lock serialises the project, the stations' run-time fields, the relay list,
// the project strings and the mutable settings. It is never held while waiting for
// another thread, a socket, curl, a conversion or the UI thread. The event log has a
// lock of its own (taken after m_lock when both are needed, never before it).
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "model/records.h"
#include "model/settings.h"
#include "platform/hv/hv.h"
#include "platform/threads.h"
#include "service/ntrip_login.h"
#include "service/raw_file.h"
#include "service/status_view.h"
#include "service/ui_port.h"

enum : int {
    TIMER_STATUS_REPORT = 1,
    TIMER_RINEX = 2,
};

// Menu command ids of the main window.
enum : int {
    ID_NEW_PROJECT = 32775,
    ID_OPEN_PROJECT = 32792,
    ID_SAVE_PROJECT = 32776,
    ID_CLOSE_PROJECT = 32777,
    ID_EXIT = 32778,
    ID_ADD_REF = 32782,
    ID_EDIT_REF = 32790,
    ID_DELETE_REF = 32783,
    ID_SET_REF_DTU = 32806,
    ID_ADD_ROV = 32787,
    ID_EDIT_ROV = 32788,
    ID_DELETE_ROV = 32789,
    ID_SET_ROV_DTU = 32808,
    ID_ADD_TEMP = 32824,
    ID_EDIT_TEMP = 32825,
    ID_DELETE_TEMP = 32826,
    ID_SET_TEMP_DTU = 32827,
    ID_ADD_SOIL = 32828,
    ID_EDIT_SOIL = 32829,
    ID_DELETE_SOIL = 32830,
    ID_SET_SOIL_DTU = 32831,
    ID_ADD_RAIN = 32832,
    ID_EDIT_RAIN = 32833,
    ID_DELETE_RAIN = 32834,
    ID_SET_RAIN_DTU = 32835,
    ID_START_SERVICE = 32796,
    ID_INIT_RECEIVER = 32810,
    ID_SEND_COMMAND = 32799,
    ID_ABOUT = 32802,
};

// Log texts for a text that cannot cross into GBK (a character GBK cannot hold, or no GBK
// tables): kNoGbkText begins a row that says what was not written or sent.
extern const char* const kNoGbkText;
extern const char* const kNoGbkTablesText;

class DataCentre {
public:
    explicit DataCentre(UiPort* ui);
    // Stops a running service and joins every thread it started.
    ~DataCentre();
    DataCentre(const DataCentre&) = delete;
    DataCentre& operator=(const DataCentre&) = delete;

    // ---- shared data (guarded by m_lock) ----
    mutable std::mutex m_lock;
    ProjectInfo m_project;
    ProjectInfo m_projectDefault;
    AppSettings m_settings;
    bool m_bProjectOpen = false;
    std::string m_strProjectName;
    std::string m_strProjectPath;
    std::string m_strProjectFolder;
    std::string m_strProjectFile;

    hv::TcpServer m_server;

    // ---- what the loop threads must know of the window (kept current by the UI thread) ----
    void SetCurrentTab(int tab) { m_iCurrentTab = tab; }
    int CurrentTab() const { return m_iCurrentTab; }
    void SetSendCmdStation(const std::string& id);
    std::string SendCmdStation() const;

    // ---- event log (any thread) ----
    // A message ending in "上线" or "掉线" also goes to the monthly event log file, unless
    // it carries outside text (stationEvent false), which must not forge such a line.
    void AddLog(const std::string& msg, bool stationEvent = true);
    int LogRows() const;
    // Keeps the event log's file name base in step with m_strProjectPath. Caller holds m_lock.
    void SetProjectPathLocked(const std::string& path);

    // ---- text codec (UI thread) ----
    // Makes the GBK tables, at the program's start and before a service start, so that no
    // text written or sent later finds them missing; logs that the service cannot start
    // when they cannot be made.
    bool PrepareTextCodec();

    // ---- settings and project file (UI thread) ----
    void ReadSettings(const std::string& path = "Veltmoor.ini");
    void SaveProject();
    bool LoadProject(const std::string& path);
    // The close command's reset: the live project becomes the empty one. A running service
    // must be stopped first.
    void CloseProject();

    // ---- service start, stop and timers (UI thread) ----
    void OnStartService();
    void StopService();
    void OnTimer(int id);
    void StartServer();   // server start thread
    int StatusTimerPeriodMs();  // the period timer 1 gets at start (may set OFF0 to 2)
    long long RinexDelayMs();   // the delay timer 2 gets now

    // ---- connection callbacks (server and relay loop threads) ----
    void OnChannelData(const ChannelPtr& channel, const char* data, int len);
    void OnChannelClosed(const ChannelPtr& channel);
    // A connection the server accepted; makes room when descriptors run short.
    void OnChannelOpened(const ChannelPtr& channel);
    // An accept failed for want of descriptors: connections that never logged in make room.
    // Loop thread, without m_lock.
    void OnAcceptShort();
    // Counts the open descriptors that the service's own count does not cover (the loops',
    // the listening socket's, the window's). Service start and status tick; takes m_lock.
    void MeasureDescriptors();

    // What the receive trace shows of a block of the connection (as far as its first zero
    // byte): the first pieces of a login it holds and what continues them are hidden
    // whole. Any loop thread.
    std::string TraceText(uint32_t channelId, const char* data, int len);
    // Drops what the trace keeps of the connection: at its close, any connection. Its loop
    // thread.
    void ForgetTrace(uint32_t channelId);
    // What the service keeps of connections, one record per connection of each kind:
    // connections not logged in, held login pieces, trace carries and relay pairs. Each
    // goes with its connection, whichever side of a relay pair closes first (tests).
    struct ConnectionRecords {
        size_t unbound = 0, heldLogins = 0, traceCarries = 0, relayPairs = 0;
    };
    ConnectionRecords CountConnectionRecords() const;
    // Ends the hold of the login pieces the connection holds, if any, and judges them as
    // the block they make: a login, or relayed. Runs when the hold time is over and when
    // the connection closes, on the connection's loop thread; takes m_lock.
    void EndHeldLogin(const ChannelPtr& channel);

    // ---- status tick (status report thread) ----
    void StartStatusReportThread();
    void ReportStationStatus();

    // ---- RINEX conversion (conversion thread) ----
    void StartRinexConvertThread();

    // ---- window (any thread) ----
    // Rebuilds title, menu states, counts and lists from the project and hands the view
    // to the window.
    void RefreshStatus();

    // The delete commands while the service may run: the station's record goes (with its
    // monitoring stations), and a connection bound to it that no other station keeps is
    // counted with the connections not logged in from then on. False, changing nothing,
    // when there is no such station. Caller holds m_lock (UI thread).
    bool RemoveRefStationLocked(int ref);
    bool RemoveRovStationLocked(int ref, int rov);

    // Ends everything the service started without asking the window anything: the server's
    // loop threads, the relay clients, the status report and conversion threads. The window
    // calls it before its widgets go; the destructor calls it too.
    void Shutdown();

    UiPort* ui() const { return m_ui; }
    // Waits for the status report and conversion threads started so far (tests, exit).
    void JoinWorkers() { m_workers.JoinAll(); }

private:
    // ---- station service: dispatch, login, intake, status view ----
    // Where a connection's blocks belong: a reference station (rov -1) or one of its
    // monitoring stations; ref -1 when the connection is bound to none.
    struct StationSlot {
        int ref = -1;
        int rov = -1;
    };
    StationSlot FindStationLocked(uint32_t channelId) const;
    // Login of an unbound connection whose block passed the login test: the station whose
    // block it is (ref -1: none). An open connection is bound to every station it names
    // with the right password, and answered. One already ended (open false) is bound to
    // none and answered nothing: its station keeps the connection it has; what it sent is
    // still that station's. Caller holds m_lock.
    StationSlot LoginLocked(const ChannelPtr& channel, const char* data, int len, size_t sourcePos,
                            bool open);
    // A block (possibly empty: a login header alone) of the station in slot, with its
    // satellite counts: liveness (unless it came on a connection already ended), period
    // bytes, upload and the raw data file. Returns the station's ID. Caller holds m_lock,
    // so the look-up that found the slot and the append are one step.
    std::string IntakeLocked(StationSlot slot, const char* data, int len, const int counts[4],
                             bool seen = true);
    // The stations' raw files the intake holds open between blocks.
    raw_file::OpenFiles m_rawFiles;
    // The block on the send-command page when it shows the station, its whole RTCM 3
    // frames left out; without m_lock.
    void EchoBlock(const std::string& id, const char* data, int len);
    // The first pieces of a login on a connection that is not logged in (guarded by m_lock;
    // the count lets blocks of other connections pass without the lock). A connection's
    // blocks, its hold's timeout and its close all run on its loop thread, one after the
    // other, so what it sends after the pieces is judged after them.
    struct HeldLogin {
        ntrip_login::LoginAssembly assembly;
    };
    std::map<uint32_t, HeldLogin> m_heldLogins;
    std::atomic<int> m_iHeldLogins{0};
    // What the trace of each connection carries to its next block, for the connections
    // whose last block left a "SOURCE" without its token or its token's line open: a few
    // bytes each, at most one per open connection. Its own lock, so the trace never waits
    // for the project's; the count lets every block pass without a lock while none is kept.
    mutable std::mutex m_traceLock;
    std::unordered_map<uint32_t, ntrip_login::TraceCarry> m_traceCarries;
    std::atomic<int> m_iTraceCarries{0};
    // Drops the login pieces a connection holds, unjudged: for a connection the service
    // itself ends to make room. Caller holds m_lock.
    void ForgetHeldLoginLocked(uint32_t channelId);
    // True when the block of an unbound connection is held as a piece of a login; sets
    // whole to the assembled bytes once they can be judged. Caller holds m_lock.
    bool HoldLoginPieceLocked(const ChannelPtr& channel, const char* data, int len,
                              std::string* whole);
    // A block (or the assembled pieces of a login) of a connection: to its station, to the
    // login, or to the relay. Takes m_lock itself.
    void JudgeBlock(const ChannelPtr& channel, const char* data, int len);
    // Keeps status views reaching the window in the order they were built.
    std::mutex m_viewLock;
    // Ready once the last server start thread has started the loop threads (UI thread).
    std::shared_future<void> m_serverStarted;


    // Accepted connections not logged in, and connections a station was bound to until it
    // logged in again elsewhere or was deleted (released: they stay open and go on being
    // relayed). Each has the time of its last activity (its accept, its last block, its
    // release) and is ordered by it, apart by the descriptors it holds (one, or two with
    // its relay connection). Those not released are also ordered per address they came
    // from, silent ones apart, and an address holding more of them than its share is found
    // without a scan. So every choice of the one to end is a look-up. Guarded by m_lock.
    using IdleKey = std::pair<int64_t, uint32_t>;  // (time of the last activity, id)
    struct Unbound {
        std::weak_ptr<hv::SocketChannel> channel;
        std::string address;
        IdleKey key{};
        bool spoke = false;
        bool released = false;
        bool relays = false;  // holds a relay connection (as far as last seen)
    };
    struct UnboundAddress {
        std::set<IdleKey> silent, spoke;
        int count() const { return static_cast<int>(silent.size() + spoke.size()); }
        // Of its connections the one ended first: the least recently active silent one,
        // else the least recently active one.
        const IdleKey& first() const { return silent.empty() ? *spoke.begin() : *silent.begin(); }
    };
    std::unordered_map<uint32_t, Unbound> m_unbound;
    std::set<IdleKey> m_unboundIdle[2];  // [relays]
    std::unordered_map<std::string, UnboundAddress> m_unboundAddresses;
    // (-count, first, address) of every address holding more than m_heavyShare of them.
    std::set<std::tuple<int, IdleKey, std::string>> m_heavyAddresses;
    std::atomic<int> m_heavyShare{INT_MAX};
    // The soft limit on descriptors in force, the reserve kept back from it for the
    // stations and the window, and the open descriptors that the count (fdlimit::Held) does
    // not cover, as last measured.
    std::atomic<int> m_fdLimit{INT_MAX};
    std::atomic<int> m_fdReserve{0};
    std::atomic<int> m_fdUncounted{0};
    std::atomic<std::chrono::steady_clock::time_point> m_lastMeasure{};
    // Connections not logged in that were ended to make room, and relay pairs ended because
    // their local service took nothing, since the last status tick, which says so once.
    // Those that a station had been bound to are counted apart.
    std::atomic<int> m_iEndedForRoom{0};
    std::atomic<int> m_iEndedReleased{0};
    std::atomic<int> m_iEndedStalled{0};
    // Connections ended because no descriptor could be had for their relay connection.
    std::atomic<int> m_iNotRelayed{0};
    // One log row for each kind of connection ended since the last call. Status thread.
    void LogEndedConnections();
    // A connection not logged in was accepted (spoke false) or sent a block: it is the most
    // recently active. Caller holds m_lock.
    void TouchUnboundLocked(const ChannelPtr& channel, bool spoke = true);
    // The same for a released connection (released true), which counts for no address.
    void MarkUnboundLocked(const ChannelPtr& channel, bool spoke, bool released);
    // Puts a record into its ordered sets, or takes it out of them.
    void LinkUnboundLocked(const Unbound& u);
    void UnlinkUnboundLocked(const Unbound& u);
    // The connection to end next, never keep; 0 when there is none.
    uint32_t NextToEndLocked(uint32_t keep);
    void ForgetUnboundLocked(uint32_t channelId);
    // Connections that stations were bound to a moment ago (a new login moved the binding,
    // or the station was deleted): each still open that no station is bound to any more
    // joins the connections not logged in, as one active just now, and room is made
    // (never at the cost of keep). Caller holds m_lock.
    void ReleaseBindingsLocked(const std::vector<ChannelPtr>& former, uint32_t keep);
    // Descriptors that connections not logged in and their relay connections may still
    // take before the reserve. Caller holds m_lock.
    int FloodRoomLocked() const;
    // Ends connections not logged in (with their relay connections), never keep, until at
    // most the bound of them is open and at least room descriptors are left. First those
    // of an address holding more connections that never logged in than its share (the
    // heaviest address first), its silent ones first, least recently active first; then
    // the one idle longest, its idle time counted once for each descriptor it holds.
    // Caller holds m_lock.
    void MakeRoomLocked(uint32_t keep, int room);
    // One of them, never keep. False when there is none.
    bool EndOneUnboundLocked(uint32_t keep);
    // Relays a block of a connection no station is bound to. Its first block needs a relay
    // connection, and so a descriptor: other connections make room for it as above; when
    // none can be had even so, the connection is ended and counted rather than left
    // open with its bytes going nowhere. Caller holds m_lock; the connection's loop thread.
    void RelayLocked(const ChannelPtr& channel, const char* data, int len);
    // At a service start: the limit raised as far as the service wants it, the reserve, and
    // a first measure.
    void PrepareDescriptors();
    // A start that ends with nothing of the service left: "服务启动失败", the service off.
    void StartFailed();

    // Closes the caster connections of the live project's stations before they are dropped.
    void CloseUploadsLocked();

    UiPort* m_ui;
    std::atomic<int> m_iCurrentTab{0};
    mutable std::mutex m_mirrorLock;
    std::string m_strSendCmdStation;

    mutable std::mutex m_logLock;
    int m_iLogRows = 0;
    std::string m_strLogProjectPath;

    ThreadTracker m_workers;
};

// Set when the main window initialises; the network callbacks reach it through these.
extern DataCentre* g_pMainDlg;
using RecvHook = void (*)(const ChannelPtr&, const char*, int);
using CloseHook = void (*)(const ChannelPtr&);
extern RecvHook g_pfnRecvHook;
extern CloseHook g_pfnCloseHook;
void DispatchRecv(const ChannelPtr& channel, const char* data, int len);
void DispatchClose(const ChannelPtr& channel);
void on_connection(const hv::SocketChannelPtr& channel);
void on_message(const hv::SocketChannelPtr& channel, hv::Buffer* buf);
// Satellites of the last epoch a block carries, in the order G, C, R, E: the block decoded
// as RTCM 3 as by a fresh decoder. Any thread; uses a decoder record of its own thread.
void CountSatellites(const char* data, int len, int counts[4]);
