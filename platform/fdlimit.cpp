#include "platform/fdlimit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace fdlimit {

int RaiseTo(int want) {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
    const rlim_t target = std::min<rlim_t>(static_cast<rlim_t>(want), r.rlim_max);
    if (r.rlim_cur < target) {
        rlimit raised = r;
        raised.rlim_cur = target;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
    }
    if (r.rlim_cur == RLIM_INFINITY || r.rlim_cur > static_cast<rlim_t>(INT_MAX)) return INT_MAX;
    return static_cast<int>(r.rlim_cur);
}

int Reserve(int limit) {
    // An eighth, and never fewer than 128: the stations' files, the log, a conversion, the
    // report, the loops' own descriptors and the window fit well inside. Never more than
    // half, so a small limit still leaves room for connections.
    return std::min(std::max(128, limit / 8), limit / 2);
}

int OpenNow() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return -1;
    int n = 0;
    while (::readdir(d)) ++n;
    ::closedir(d);
    return std::max(0, n - 3);  // ".", ".." and the listing's own descriptor
}

bool FreeAtLeast(int n) {
    std::vector<int> fds;
    while (static_cast<int>(fds.size()) < n) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        fds.push_back(fd);
    }
    const bool free = static_cast<int>(fds.size()) >= n;
    for (int fd : fds) ::close(fd);
    return free;
}

}  // namespace fdlimit
