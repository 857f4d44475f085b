/*
 * Tracks worker threads in one list guarded by one mutex. Start first joins threads that have
 * ended, then appends an entry. The entry's thread marks it done under the mutex after fn returns.
 * JoinAll drains the list in rounds, and Running counts entries not yet done.
 */
#include "platform/threads.h"

#include <memory>

void ThreadTracker::ReapLocked(std::list<std::thread>& toJoin) {
    for (auto it = m_threads.begin(); it != m_threads.end();) {
        if (it->done) {
            toJoin.push_back(std::move(it->thread));
            it = m_threads.erase(it);
        } else {
            ++it;
        }
    }
}

bool ThreadTracker::Start(std::function<void()> fn) {
    std::list<std::thread> finished;
    bool made = true;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        ReapLocked(finished);
        m_threads.emplace_back();
        // List nodes never move, so this pointer stays valid until the entry is reaped, which
        // happens only after done is set.
        Entry* entry = &m_threads.back();
        try {
            entry->thread = std::thread([this, entry, fn = std::move(fn)] {
                fn();
                // The new thread blocks here while Start still holds the mutex, so entry->thread
                // is assigned before anything reads done.
                std::lock_guard<std::mutex> lock(m_mutex);
                entry->done = true;
            });
        } catch (const std::exception&) {
            // No thread (none free, or no memory for one): an entry without one could not
            // be joined.
            m_threads.pop_back();
            made = false;
        }
    }
    // Joined outside the lock, so waiting does not block other callers.
    for (auto& t : finished) t.join();
    return made;
}

void ThreadTracker::JoinAll() {
    for (;;) {
        std::list<Entry> all;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            if (m_threads.empty()) return;
            // Joined threads may Start more, so the loop repeats until the list stays empty.
            all.splice(all.end(), m_threads);
        }
        for (auto& e : all) {
            // A thread never joins itself: a worker that ends the run waits for the others.
            if (e.thread.get_id() == std::this_thread::get_id()) {
                // Destroying a joinable thread terminates the process; detaching lets this entry
                // go.
                e.thread.detach();
                continue;
            }
            e.thread.join();
        }
    }
}

size_t ThreadTracker::Running() {
    std::lock_guard<std::mutex> g(m_mutex);
    size_t n = 0;
    for (const auto& e : m_threads)
        if (!e.done) ++n;
    return n;
}
