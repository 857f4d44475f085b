#include "service/raw_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/fsutil.h"
#include "service/station_edit.h"

#include "service/timer_rules.h"

namespace raw_file {

vclock::DateTime FileClock(std::time_t now) { return vclock::ToUtc(now + 18); }

std::mutex& StoreGuard() {
    static std::mutex guard;
    return guard;
}

std::string Suffix(const vclock::DateTime& fileClock, double saveIntervalHours) {
    int n = timer_rules::SaveIntervalHours(saveIntervalHours);
    int first = (fileClock.hour / n) * n;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "%03d%c.%02dR", vclock::DayOfYear(fileClock),
                  static_cast<char>('a' + first), fileClock.year % 100);
    return suffix;
}

namespace {
// Files held open at once: one per station the service serves, and one more. Past that
// (stations added beyond them while it runs) the file written to longest ago is closed.
constexpr size_t kMaxOpen = kMaxStations + 1;
}  // namespace

OpenFiles::~OpenFiles() { CloseAll(); }

void OpenFiles::CloseAll() {
    std::lock_guard<std::mutex> g(StoreGuard());
    for (File& f : m_files) ::close(f.fd);
    m_files.clear();
}

void OpenFiles::CloseLocked(const std::string& path) {
    for (size_t i = 0; i < m_files.size(); ++i) {
        if (m_files[i].path != path) continue;
        ::close(m_files[i].fd);
        m_files.erase(m_files.begin() + static_cast<std::ptrdiff_t>(i));
        return;
    }
}

bool OpenFiles::Append(const std::string& folder, const std::string& path, std::string_view block,
                       const std::string& previous) {
    std::lock_guard<std::mutex> g(StoreGuard());
    if (!previous.empty() && previous != path) CloseLocked(previous);
    if (AppendOnce(path, block)) return true;
    return fsutil::CreateDir(folder) && AppendOnce(path, block);
}

bool OpenFiles::AppendOnce(const std::string& path, std::string_view block) {
    struct stat st {};
    File* open = nullptr;
    for (File& f : m_files)
        if (f.path == path) open = &f;
    // The name must still name the file held open; its length is where the block starts
    // (this is its only writer).
    if (open && (::stat(path.c_str(), &st) != 0 || st.st_dev != open->dev || st.st_ino != open->ino)) {
        CloseLocked(path);
        open = nullptr;
    }
    if (!open) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fd < 0) return false;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            // Not a plain file: written to as it is, and not held.
            const bool written = fsutil::AppendToOpenFile(fd, -1, block);
            return ::close(fd) == 0 && written;
        }
        if (m_files.size() >= kMaxOpen) {
            auto oldest = m_files.begin();
            for (auto it = m_files.begin(); it != m_files.end(); ++it)
                if (it->used < oldest->used) oldest = it;
            ::close(oldest->fd);
            m_files.erase(oldest);
        }
        m_files.push_back(File{path, fd, st.st_dev, st.st_ino, 0});
        open = &m_files.back();
    }
    open->used = ++m_uses;
    if (fsutil::AppendToOpenFile(open->fd, static_cast<int64_t>(st.st_size), block)) return true;
    // Opened afresh for the next block.
    CloseLocked(path);
    return false;
}

}  // namespace raw_file
