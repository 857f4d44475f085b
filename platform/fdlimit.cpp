#include "platform/fdlimit.h"

#include <sys/resource.h>

#include <algorithm>
#include <climits>

namespace fdlimit {

int RaiseToHard() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
    if (r.rlim_cur != r.rlim_max) {
        rlimit want = r;
        want.rlim_cur = r.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &want) == 0) r = want;
    }
    if (r.rlim_cur == RLIM_INFINITY || r.rlim_cur > static_cast<rlim_t>(INT_MAX)) return INT_MAX;
    return static_cast<int>(r.rlim_cur);
}

int ShortFrom(int limit) {
    // An eighth, and never fewer than 128: 15 stations with their data files and upload
    // sockets, the loops' own descriptors, the window and a conversion fit well inside.
    const int reserve = std::max(128, limit / 8);
    return std::max(limit - reserve, limit / 2);
}

}  // namespace fdlimit
