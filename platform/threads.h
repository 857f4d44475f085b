// Worker threads that are tracked, so none outlives the objects it uses.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <thread>

class ThreadTracker {
public:
    ThreadTracker() = default;
    ~ThreadTracker() { JoinAll(); }
    ThreadTracker(const ThreadTracker&) = delete;
    ThreadTracker& operator=(const ThreadTracker&) = delete;

    // Starts fn on a new thread. Threads that have ended are joined on the way. False,
    // with fn not run, when no thread can be made.
    bool Start(std::function<void()> fn);
    // Waits for every thread started so far.
    void JoinAll();
    // Number of threads still running.
    size_t Running();

private:
    struct Entry {
        std::thread thread;
        bool done = false;
    };
    void ReapLocked(std::list<std::thread>& toJoin);
    std::mutex m_mutex;
    std::list<Entry> m_threads;
};
