/*
 * Supplies the wall clock and a millisecond tick. Each one answers through a test override when
 * one is set under g_mutex, and otherwise through the system. Conversions go through struct tm
 * with the reentrant localtime_r and gmtime_r, and a DateTime holds the calendar year and a month
 * from 1 to 12.
 */
#include "platform/clock.h"

#include <chrono>
#include <mutex>

namespace vclock {
namespace {
std::mutex g_mutex;
std::function<std::time_t()> g_now;
std::function<uint32_t()> g_tick;

DateTime FromTm(const std::tm& tm) {
    return DateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}
}  // namespace

std::time_t Now() {
    {
        std::lock_guard<std::mutex> g(g_mutex);
        // The override runs while the lock is held, so it must not call SetNowForTest or
        // SetTickForTest.
        if (g_now) return g_now();
    }
    return std::time(nullptr);
}

DateTime ToLocal(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return FromTm(tm);
}

DateTime ToUtc(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    return FromTm(tm);
}

DateTime LocalNow() { return ToLocal(Now()); }
DateTime UtcNow() { return ToUtc(Now()); }

uint32_t TickMs() {
    {
        std::lock_guard<std::mutex> g(g_mutex);
        if (g_tick) return g_tick();
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    // The count is cut to 32 bits and wraps about every 49.7 days; a difference of two ticks taken
    // in uint32_t stays right across the wrap.
    return static_cast<uint32_t>(ms.count());
}

DateTime AddSeconds(const DateTime& dt, long long seconds) {
    // The fields are taken as a calendar reading without a zone, so UTC arithmetic
    // carries through minutes, hours, days, months and years exactly.
    std::tm tm{};
    tm.tm_year = dt.year - 1900;
    tm.tm_mon = dt.month - 1;
    tm.tm_mday = dt.day;
    tm.tm_hour = dt.hour;
    tm.tm_min = dt.minute;
    tm.tm_sec = dt.second;
    // timegm carries fields that overflow, so 23:59:50 plus 20 seconds gives 00:00:10 of the next
    // day.
    std::time_t t = timegm(&tm) + static_cast<std::time_t>(seconds);
    return ToUtc(t);
}

int DayOfYear(const DateTime& dt) {
    // These are the days before each month in a common year, so month must be 1 to 12. For 1 March
    // 2024, a leap year: 59 + 1 + 1 = 61.
    static const int before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    bool leap = (dt.year % 4 == 0 && dt.year % 100 != 0) || dt.year % 400 == 0;
    int doy = before[dt.month - 1] + dt.day;
    if (leap && dt.month > 2) ++doy;
    return doy;
}

void SetNowForTest(std::function<std::time_t()> now) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_now = std::move(now);
}

void SetTickForTest(std::function<uint32_t()> tick) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_tick = std::move(tick);
}

}  // namespace vclock
