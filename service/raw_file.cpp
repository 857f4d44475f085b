#include "service/raw_file.h"

#include <cstdio>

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

}  // namespace raw_file
