// Shared helpers for the tests: folders, recorded data, a window stand-in, waiting,
// loopback sockets, clocks and a reference station.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "model/records.h"
#include "service/ui_port.h"

class DataCentre;

namespace testsupport {

// A fresh empty folder under /tmp, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }
private:
    std::string m_path;
};

// tests/data/rtcm/NAME: a recorded RTCM stream (tests/data/rtcm/README.md lists them).
std::string RecordingPath(const std::string& name);
// tests/data/NAME (VELTMOOR_TEST_DATA overrides the folder).
std::string FixturePath(const std::string& name);
// RTKLIB's own test recordings taken from its source package (testglo.rtcm2).
std::string RtklibDataPath(const std::string& name);
std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& bytes);
// Bytes from hexadecimal digits, two a byte (a fuzzer's reproducer).
std::string FromHex(const std::string& hex);
// The whole RTCM 3 frames of a recording that is nothing but frames from its first byte,
// in order, each cut by the length in its header; a frame cut by the recording's end is
// left out. Empty when a frame would not begin with its preamble.
std::vector<std::string> RtcmFrames(const std::string& bytes);

// Polls cond every 10 ms until it holds or the time-out passes.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

// ------------------------------------------------------------------ loopback sockets

// A blocking, close-on-exec TCP connection to 127.0.0.1:port, or -1 when refused.
int ConnectRaw(int port);
// A listening socket on 127.0.0.1 at a free port (set in *port), with the given backlog,
// receive buffer (0: the system's) and extra socket flags; -1 when none can be had.
int ListenLoopback(int backlog, int rcvBuf, int* port, int flags = 0);
// Sends all of bytes; false once the peer is gone.
bool SendAll(int fd, const std::string& bytes);
// What arrives until want bytes came, the peer closed (eof set) or the time-out passed.
std::string ReadFor(int fd, std::chrono::milliseconds timeout, bool* eof = nullptr,
                    size_t want = SIZE_MAX);
// A port on 127.0.0.1 where nothing listens.
int FreePort();
// Threads of this process, from /proc/self/status (-1 when unreadable).
int ThreadCount();
// The thread count to come back to: taken after a first thread was made and has left the
// process (a sanitizer starts a thread of its own with the first one).
int ThreadBaseline();
// CPU time (user and system) this process has used so far, from getrusage.
double CpuSeconds();
// Open descriptors of this process, from /proc/self/fd (-1 when unreadable).
int OpenDescriptorCount();
// Resident memory of this process in kB, from /proc/self/status (-1 when unreadable).
long RssKb();
// A flood of connections that never log in, with a local relay service that accepts and
// holds every connection without reading from it: what a service's descriptors must
// withstand. It runs in a process of its own, which raises its own descriptor limit as far
// as it may, so it can open more than the service may hold.
struct FloodTally {
    int relayAccepted = 0;  // connections the relay service accepted (and holds)
    int floodOpened = 0;    // flood connections that came up
    int floodPeakOpen = 0;  // flood connections up at once, at most
    int loginsAnswered = 0; // logins answered "ICY 200 OK" (a login flood)
};
// The flood process's body. Listens on 127.0.0.1 as the relay service and writes that port
// (an int) to out; reads the service's port (an int) from in; then keeps count connections
// to it, a quarter each sending: a request with a 256 KiB body; nothing; the start of a
// login without its end; a byte now and then. With a login header given, every connection
// sends that login instead and then holds on, silent, reading what comes. A connection the
// service closes is replaced at once. Ends when in closes (or after 10 minutes), writing
// its FloodTally to out. Returns an exit code.
int RunFlood(int in, int out, int count, const std::string& login = {});
// RunFlood in a child process; the parent's ends of the two pipes are returned. The relay
// port arrives first on fromChild, the service's port goes to toChild; close toChild to
// end the flood, then its tally arrives on fromChild.
pid_t StartFlood(int count, int& toChild, int& fromChild, const std::string& login = {});
// The login header of a station that logs in as mountpoint with password.
std::string LoginHeader(const std::string& password, const std::string& mountpoint);
// Reads one value of type T from fd within ms; false on a time-out or the end.
bool ReadValue(int fd, void* value, size_t size, int ms);

// A blocking loopback TCP client with bounded waits. Uses no gtest assertions, so it may
// run while output is captured.
class LoopbackClient {
public:
    ~LoopbackClient() { Close(); }
    bool Connect(int port);
    bool Send(const std::string& bytes);
    // Reads until want bytes arrived, the peer closed or the time ran out.
    std::string Recv(size_t want, int ms);
    // True when the peer closes within ms.
    bool ClosedWithin(int ms);
    void Close();
    void Swap(LoopbackClient& o);

private:
    int m_fd = -1;
    bool m_closed = false;
};

// Sends standard output (and error, when asked) to a file while alive: the receive trace
// is printed there. Nothing inside may use gtest assertions, whose reports would land in
// the file.
class OutputCapture {
public:
    enum Streams { StdoutOnly, StdoutAndStderr };
    explicit OutputCapture(const std::string& path, Streams streams = StdoutOnly);
    ~OutputCapture() { Restore(); }
    // Ends the capture and returns what it caught.
    std::string Text();

private:
    void Restore();
    std::string m_path;
    int m_out = -1, m_err = -1;
};

// ------------------------------------------------------------------ clocks and records

// The time of a calendar reading in the local zone (TZ as set), daylight saving looked up.
std::time_t LocalTime(int y, int mo, int d, int h, int mi, int s);
// The time of a calendar reading in UTC.
std::time_t UtcTime(int y, int mo, int d, int h, int mi, int s);

// A reference station with 1 s sampling and 1 h files, its data in dataDir.
RefStation MakeRefStation(const std::string& id, const std::string& mountpoint,
                          const std::string& password, const std::string& dataDir);
// Reference station id with its monitoring stations, each logging in with mountpoint
// "MP"+ID and password "pw"+ID: 1 s sampling, 2 h files, data in folder+ID+"/".
RefStation MakeStationGroup(const std::string& folder, const std::string& id,
                            const std::vector<std::string>& rovers);

// Makes dc the centre the server's callbacks reach, as the main window does at its start;
// nullptr: none (every test that hooks a centre up unhooks it before the centre goes).
void HookUp(DataCentre* dc);

// Records what the service asks of the window.
class FakeUi : public UiPort {
public:
    struct Row { std::string time, msg; };
    void OnLogRow(bool clearFirst, const std::string& time, const std::string& msg) override;
    void OnStatusView(const StatusView& view) override;
    void AppendReceive(const std::string& text) override;
    void ShowMessage(const std::string& text) override;
    void SetMenuItemText(int cmd, const std::string& text) override;
    void SetTimer(int id, int ms) override;
    void KillTimer(int id) override;

    std::vector<std::string> Messages() const;   // log rows' messages, in order
    StatusView LastView() const;
    int ViewCount() const;

    mutable std::mutex mutex;
    std::vector<Row> rows;
    std::vector<StatusView> views;
    std::string received;
    std::vector<std::string> messageBoxes;
    std::vector<std::pair<int, std::string>> menuTexts;
    std::vector<std::pair<int, int>> timersSet;  // id, ms
    std::vector<int> timersKilled;
};

// The lines the monthly event-log file must hold for the rows the window got: one for each
// row of a station going online or offline (the status tick's, the only rows here that end
// in "上线" or "掉线"), the two words in GBK as written out, not through the codec. The
// stations of the online rows are added to online when given.
std::string EventLogLines(const FakeUi& ui, std::vector<std::string>* online = nullptr);
// What the event-log files of the project file projectPath hold, month after month.
std::string EventLogText(const std::string& projectPath);

// A blocking connection to 127.0.0.1:port from the loopback address from (null: the
// system's pick; its port always the system's pick); -1 when it cannot be made.
int ConnectFrom(const char* from, int port);
// A connection from the loopback address from that logs in as mountpoint "MP"+id with
// password "pw"+id: its descriptor once answered "ICY 200 OK", else -1 (closed).
int LogInFrom(const char* from, int port, const std::string& id);
// A station that connects from an address and sends its login (as mountpoint "MP"+id with
// password "pw"+id) some time after connecting, as over a slow link, and what came of it:
// the answer, and whether a block it sent then was stored.
struct LateLogin {
    std::string from;
    int delayMs = 0;
    std::string id;
    std::string reply = {};
    bool stored = false;
};
// The late logins connect one after the other, at once, and each sends its login its delay
// after its connect; then the answers are read, and each answered station sends a block,
// stored once storedOf(id) is what it was before with the block after it (within 10 s).
void RunLateLogins(int port, std::vector<LateLogin>& logins,
                   const std::function<std::string(const std::string&)>& storedOf);
// What a traffic process does once the service runs. The senders come from 127.0.0.1, and
// so does the flood unless it is spread over addresses.
struct TrafficPlan {
    int servicePort = 0;
    int flood = 0;         // flood connections kept open, each replaced once the service ends it
    int senders = 0;       // connections sending a chunk every 1 to 3 s, relayed
    int floodAfterMs = 0;  // the flood begins this long after the senders' first chunks
    // With once, flood connections are opened once and none is replaced; the flood then ends
    // with the flood-th one.
    bool once = false;
    int perSecond = 0;       // flood connections opened a second at most (0: as fast as they come up)
    int addresses = 0;       // flood addresses, 127.0.1.1 on, in turn (0: 127.0.0.1 alone)
    char sends[4] = {};      // what a flood connection sends once up (nothing: silent)
    int senderEveryMs = 0;   // a sender's chunk every this many ms (0: every 1 to 3 s)
};
struct TrafficTally {
    int floodOpened = 0;      // flood connections that came up
    int floodEnded = 0;       // of them, ended by the service
    int sendersEnded = 0;     // senders the service ended
    long long sent = 0;       // bytes the senders sent
    long long relayed = 0;    // bytes the relay service received, from anyone
    int relayAccepted = 0;    // relay connections
    long long relayedOfSenders = 0;  // of them, the senders' (kTrafficByte)
};
// What a sender sends at a time, all of it this byte, which no flood connection sends.
constexpr size_t kTrafficChunk = 1000;
constexpr char kTrafficByte = 'r';
// The source address of flood connection i of a flood spread over n addresses.
std::string FloodAddress(int i, int n);
// A traffic process's body: a relay service on 127.0.0.1 that reads and counts every byte
// (its port, an int, goes to out first), then the senders and the flood of the TrafficPlan
// read from in. It raises its own descriptor limit as far as it may. When in gives the
// bytes others had relayed (a long long) or closes, the flood and the senders stop, the
// relay service reads until every byte sent has come or 20 s passed, and the TrafficTally
// goes to out. At most 3 minutes in all. Returns an exit code.
int RunTraffic(int in, int out);

}  // namespace testsupport
