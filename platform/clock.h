// Clocks: local, UTC and a millisecond tick, all replaceable in tests.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>

namespace vclock {

struct DateTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Seconds since the epoch, from the system clock or the test override.
std::time_t Now();
DateTime LocalNow();
DateTime UtcNow();
// Milliseconds of a monotonic clock, wrapping at 32 bits like the system tick.
uint32_t TickMs();

DateTime ToLocal(std::time_t t);
DateTime ToUtc(std::time_t t);
// Calendar arithmetic on a broken-down time, carrying through every field.
DateTime AddSeconds(const DateTime& dt, long long seconds);
int DayOfYear(const DateTime& dt);  // 1 January is 1

// Tests only: replace the wall clock or the tick. Pass an empty function to restore.
void SetNowForTest(std::function<std::time_t()> now);
void SetTickForTest(std::function<uint32_t()> tick);

}  // namespace vclock
