#include "platform/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <functional>
#include <mutex>

namespace fsutil {

bool CreateDir(const std::string& path) {
    if (path.empty()) return false;
    std::string p = path;
    while (p.size() > 1 && p.back() == kSep) p.pop_back();
    if (mkdir(p.c_str(), 0755) == 0) return true;
    struct stat st {};
    return errno == EEXIST && stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateDirs(const std::string& base, const std::string& path) {
    if (path.compare(0, base.size(), base) != 0) return false;
    for (size_t sep = path.find(kSep, base.size()); sep != std::string::npos;
         sep = path.find(kSep, sep + 1)) {
        if (sep > base.size()) CreateDir(path.substr(0, sep));
    }
    return CreateDir(path) || IsDir(path);
}

namespace {

// Puts the names of a path before the names still to be walked (taken from the back).
void PushNames(std::vector<std::string>& pending, const std::string& path) {
    std::vector<std::string> names;
    for (size_t pos = 0; pos <= path.size();) {
        size_t end = path.find(kSep, pos);
        if (end == std::string::npos) end = path.size();
        std::string name = path.substr(pos, end - pos);
        if (!name.empty() && name != ".") names.push_back(std::move(name));
        pos = end + 1;
    }
    pending.insert(pending.end(), names.rbegin(), names.rend());
}

std::string Joined(const std::vector<std::string>& names, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += kSep + names[i];
    return out.empty() ? std::string(1, kSep) : out;
}

// As many links as the kernel follows in one path before it gives up (ELOOP).
constexpr int kMaxLinkHops = 40;

}  // namespace

std::string FolderIdentity(const std::string& path) {
    // The path is walked name by name from the root, as the kernel would once every folder
    // of it is made: a link, dangling or not, is replaced by its target (relative to the
    // folder holding it), so a link to a folder that another station's start will make
    // names that folder already.
    std::vector<std::string> pending;
    PushNames(pending, path);
    if (path.empty() || path[0] != kSep) {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) != nullptr) PushNames(pending, cwd);
    }
    std::vector<std::string> walked;  // names from the root, no link among them
    int hops = 0;
    bool unresolved = false;
    while (!pending.empty()) {
        std::string name = std::move(pending.back());
        pending.pop_back();
        // No name walked is a link, so ".." is the folder before the last name, made or not.
        if (name == "..") {
            if (!walked.empty()) walked.pop_back();
            continue;
        }
        walked.push_back(std::move(name));
        const std::string at = Joined(walked, walked.size());
        struct stat st {};
        if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
        char target[PATH_MAX + 1];
        const ssize_t n = readlink(at.c_str(), target, sizeof target);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof target || ++hops > kMaxLinkHops) {
            // A loop or a chain the kernel would not follow either: no folder is made
            // there, and it is taken for none other than itself.
            unresolved = true;
            break;
        }
        walked.pop_back();
        if (target[0] == kSep) walked.clear();
        PushNames(pending, std::string(target, static_cast<size_t>(n)));
    }
    if (unresolved) {
        std::vector<std::string> names;
        PushNames(names, path);
        std::string key = "!";
        for (auto it = names.rbegin(); it != names.rend(); ++it) key += kSep + *it;
        return key;
    }
    // The deepest folder that exists, then the names to be made below it.
    for (size_t n = walked.size();; --n) {
        struct stat st {};
        if (stat(Joined(walked, n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            std::string key = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
            for (size_t i = n; i < walked.size(); ++i) key += kSep + walked[i];
            return key;
        }
        if (n == 0) break;
    }
    // Not even the root can be looked at: the names as walked.
    return Joined(walked, walked.size());
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool PathExists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

namespace {

std::function<int(const char*, const char*)> g_renameForTest;

// The folder part of a path ("." when there is none) and the name after it.
std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind(kSep);
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string(1, kSep) : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    size_t slash = path.rfind(kSep);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool WriteAll(int fd, std::string_view bytes);

// Appends the file at path to fd from offset `from` to its end; *end is where it ended.
bool CopyFrom(int fd, const std::string& path, off_t from, off_t* end) {
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    bool ok = true;
    char buf[65536];
    off_t at = from;
    for (;;) {
        ssize_t n = ::pread(in, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (!WriteAll(fd, std::string_view(buf, static_cast<size_t>(n)))) {
            ok = false;
            break;
        }
        at += n;
    }
    ::close(in);
    *end = at;
    return ok;
}

std::function<void()> g_copiedForTest;

// ConcatFiles, with a step of the caller's after the rename while the guard is held.
bool Concat(const std::vector<std::string>& sources, const std::string& target, std::mutex* guard,
            const std::function<bool()>& afterRename) {
    if (sources.empty()) return false;
    const std::string folder = FolderOf(target);
    // A hidden name: listings by pattern never take a half-written copy for a file.
    std::string tmp = folder + kSep + "." + NameOf(target) + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) return false;
    std::vector<off_t> copied(sources.size(), 0);
    bool ok = true;
    for (size_t i = 0; ok && i < sources.size(); ++i) ok = CopyFrom(fd, sources[i], 0, &copied[i]);
    struct stat st {};
    if (ok && stat(sources.front().c_str(), &st) == 0) ok = fchmod(fd, st.st_mode & 07777) == 0;
    ok = ok && fsync(fd) == 0;
    if (g_copiedForTest) g_copiedForTest();
    std::unique_lock<std::mutex> held;
    if (ok && guard) {
        // Whoever appends to the sources does it under the guard: what came while they were
        // copied is taken now, and nothing more comes before the rename. Only the last
        // source may have grown; bytes in the middle of the copy cannot be put right.
        held = std::unique_lock<std::mutex>(*guard);
        for (size_t i = 0; ok && i < sources.size(); ++i) {
            struct stat now {};
            if (stat(sources[i].c_str(), &now) != 0 || now.st_size == copied[i]) continue;
            ok = i + 1 == sources.size() && now.st_size > copied[i] &&
                 CopyFrom(fd, sources[i], copied[i], &copied[i]) && fsync(fd) == 0;
        }
    }
    ok = (::close(fd) == 0) && ok;
    ok = ok && std::rename(tmp.c_str(), target.c_str()) == 0;
    if (!ok) {
        unlink(tmp.c_str());
        return false;
    }
    if (afterRename && !afterRename()) return false;
    if (held.owns_lock()) held.unlock();
    SyncFolder(folder);
    return true;
}

}  // namespace

bool SyncFolder(const std::string& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool ConcatFiles(const std::vector<std::string>& sources, const std::string& target,
                 std::mutex* guard) {
    return Concat(sources, target, guard, nullptr);
}

bool MoveFile(const std::string& from, const std::string& to, std::mutex* guard) {
    const int r = g_renameForTest ? g_renameForTest(from.c_str(), to.c_str())
                                  : std::rename(from.c_str(), to.c_str());
    if (r == 0) return true;
    // The target folder lies on another file system: copy, make the copy durable, and only
    // then remove the original.
    if (errno != EXDEV || !FileExists(from)) return false;
    const bool moved = Concat({from}, to, guard, [&] {
        if (unlink(from.c_str()) == 0) return true;
        // Both would stay, and the next run would take the bytes twice.
        unlink(to.c_str());
        return false;
    });
    if (moved) SyncFolder(FolderOf(from));
    return moved;
}

void SetCopiedHookForTest(std::function<void()> hook) { g_copiedForTest = std::move(hook); }

void SetRenameForTest(std::function<int(const char*, const char*)> rename) {
    g_renameForTest = std::move(rename);
}

std::vector<std::string> ListMatching(const std::string& folder, const std::string& pattern) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return names;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) != 0) continue;
        std::string full = folder + name;
        if (!folder.empty() && folder.back() != kSep) full = folder + kSep + name;
        if (!FileExists(full)) continue;
        names.push_back(name);
    }
    closedir(dir);
    // A folder listing has no order on Linux; name order keeps runs repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

bool AppendToOpenFile(int fd, int64_t length, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // A block written in part (a full disk, a size limit) is taken back, so the file only
    // ever holds whole blocks and the next block does not follow a cut one.
    if (done != bytes.size() && done > 0 && length >= 0) {
        while (ftruncate(fd, static_cast<off_t>(length)) != 0 && errno == EINTR) {
        }
    }
    return done == bytes.size();
}

bool AppendFile(const std::string& path, std::string_view bytes) {
    // One write call for the whole block, without a stdio buffer in between.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // Every file appended to here has one writer at a time, so its length now is where
    // the block starts.
    struct stat st {};
    const int64_t length = fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    const bool written = AppendToOpenFile(fd, length, bytes);
    return ::close(fd) == 0 && written;
}

namespace {

// The file a path finally names, following symbolic links (a bounded number of them, so a
// loop of links ends).
std::string FollowLinks(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096), '\0');
        ssize_t n = readlink(path.c_str(), target.data(), target.size());
        if (n <= 0) break;
        target.resize(static_cast<size_t>(n));
        if (target[0] == kSep) {
            path = target;
        } else {
            size_t slash = path.rfind(kSep);
            path = slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
        }
    }
    return path;
}

bool WriteAll(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool WriteFileAtomic(const std::string& link, std::string_view bytes) {
    const std::string path = FollowLinks(link);
    // The temporary file sits beside the file, a rename being atomic within one folder; a
    // file name too long to take the suffix (a project name may be 244 bytes) gives its
    // place to the suffix alone.
    constexpr size_t kSuffix = sizeof ".tmp-XXXXXX" - 1;
    const size_t slash = path.rfind(kSep);
    const size_t nameBytes = slash == std::string::npos ? path.size() : path.size() - slash - 1;
    std::string tmp = (nameBytes + kSuffix <= NAME_MAX ? path : path.substr(0, path.size() - nameBytes)) +
                      ".tmp-XXXXXX";
    int fd = mkstemp(tmp.data());  // made 0600
    if (fd < 0) return false;
    bool ok = WriteAll(fd, bytes);
    struct stat old {};
    if (ok && stat(path.c_str(), &old) == 0) {
        // The owner cannot change unless we are root; the mode still holds then.
        [[maybe_unused]] int owned = fchown(fd, old.st_uid, old.st_gid);
        ok = fchmod(fd, old.st_mode & 07777) == 0;
    }
    ok = ok && fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = std::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

bool CreateEmptyFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    return ::close(fd) == 0;
}

bool ReadFile(const std::string& path, std::string& out, size_t maxBytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    // A folder or a device is no file to read, though it may open.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    std::string data;
    char buf[65536];
    while (ok && data.size() < maxBytes) {
        size_t want = std::min(sizeof buf, maxBytes - data.size());
        ssize_t n = ::read(fd, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (ok) out = std::move(data);
    return ok;
}

std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

}  // namespace fsutil
