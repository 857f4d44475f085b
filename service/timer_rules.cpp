#include "service/timer_rules.h"

#include <climits>
#include <cmath>

namespace timer_rules {

int SaveIntervalHours(double saveIntervalHours) {
    // Dropping the fraction of NaN or huge values must not overflow the int.
    if (!(saveIntervalHours >= 1.0)) return 1;
    if (saveIntervalHours >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(saveIntervalHours);
}

int StatusTimerPeriodMs(double sampleInterval, int offlineTicksAtStart) {
    if (offlineTicksAtStart == 1) return 1000;
    if (!(sampleInterval > 10.0)) return 10000;
    double ms = std::floor(sampleInterval * 2000.0);
    // A timer cannot hold more than an int of milliseconds.
    if (ms >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(ms);
}

long long RinexDelayMs(int saveHours, int h, int m, int s) {
    long long n = saveHours < 1 ? 1 : saveHours;
    long long sec = n * 3600 - (h % n) * 3600 - m * 60LL - s + 120;
    return sec * 1000;
}

}  // namespace timer_rules
