// The process's limit on open descriptors, and the count of the descriptors the service's
// own code holds (sockets of the network layer, upload sockets), so that connections that
// never log in can be kept out of what the stations and the window need.
#pragma once

#include <atomic>

namespace fdlimit {

// Raises the soft limit on open descriptors towards want (never past the hard limit, never
// lowering it) and returns the soft limit now in force (a large value stands for
// "unlimited").
int RaiseTo(int want);

// Descriptors kept back, under a limit, for what must always be able to open: the stations'
// raw-file appends, the event log and its CSV, a conversion, the status report, an upload
// connection, and the window's toolkit (which aborts when it cannot make a pipe).
int Reserve(int limit);

// Open descriptors of this process (from /proc/self/fd), or -1 when they cannot be
// counted (when not a single descriptor is free, for one).
int OpenNow();

// True when n more descriptors can be opened now (each is tried and closed again).
bool FreeAtLeast(int n);

// ---- the count (any thread; header-only, so the network layer needs no other library) ----

inline std::atomic<int> g_held{0};
// Held descriptors already asked to close at once: they are free within moments.
inline std::atomic<int> g_releasing{0};

inline int Held() { return g_held.load(); }
inline int Releasing() { return g_releasing.load(); }

// One counted descriptor: taken once, given back once (also by the destructor).
class Counted {
public:
    Counted() = default;
    ~Counted() { Release(); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    void Take() {
        if (!held_.exchange(true)) ++g_held;
    }
    void Release() {
        if (held_.exchange(false)) --g_held;
    }
    bool held() const { return held_.load(); }

private:
    std::atomic<bool> held_{false};
};

}  // namespace fdlimit
