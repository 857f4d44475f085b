#include <gtest/gtest.h>

#include "service/timer_rules.h"

using namespace timer_rules;

TEST(StatusTimerPeriod, FollowsTheFirstStationsSampleInterval) {
    struct Case { double sample; int off0; int ms; } cases[] = {
        {2.0, 3, 10000},  {6.0, 3, 10000},  {10.0, 3, 10000}, {10.5, 3, 21000},
        {30.0, 3, 60000}, {0.0, 3, 10000},  {10.0004, 3, 20000},
        // OFF0 read as 1 asks for a one-second tick whatever the station samples at.
        {30.0, 1, 1000},  {2.0, 1, 1000},
        // Nonsense intervals stay within a timer's range.
        {1e12, 3, 2147483647},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StatusTimerPeriodMs(c.sample, c.off0), c.ms) << c.sample << " s, OFF0 " << c.off0;
}

TEST(SaveIntervalHours, DropsTheFractionAndKeepsAtLeastOneHour) {
    EXPECT_EQ(SaveIntervalHours(2.9), 2);
    EXPECT_EQ(SaveIntervalHours(24.0), 24);
    EXPECT_EQ(SaveIntervalHours(0.5), 1);
    EXPECT_EQ(SaveIntervalHours(0.0), 1);
    EXPECT_EQ(SaveIntervalHours(-3.0), 1);
}

namespace {
// Seconds of the day (may pass 24 h) at which the timer fires when armed at h:m:s.
long long FiringSecond(int n, int h, int m, int s) {
    long long ms = RinexDelayMs(n, h, m, s);
    EXPECT_EQ(ms % 1000, 0);
    return h * 3600LL + m * 60 + s + ms / 1000;
}
long long At(int h, int m, int s) { return h * 3600LL + m * 60 + s; }
}  // namespace

TEST(RinexDelay, FiresTwoMinutesAfterTheNextPeriodBoundary) {
    // 2 h at 13:45:30 -> 14:02:00, and the firing at 14:02:00 re-arms for 16:02:00.
    EXPECT_EQ(RinexDelayMs(2, 13, 45, 30), 990 * 1000LL);
    EXPECT_EQ(FiringSecond(2, 13, 45, 30), At(14, 2, 0));
    EXPECT_EQ(FiringSecond(2, 14, 2, 0), At(16, 2, 0));
    // 24 h: every day at 00:02:00, also when armed right at a firing.
    EXPECT_EQ(FiringSecond(24, 0, 2, 0), At(24, 2, 0));
    EXPECT_EQ(FiringSecond(24, 17, 30, 0), At(24, 2, 0));
    // 5 h at 22:10:00: the period beginning at 20 o'clock ends at 25, 01:02:00 next day.
    EXPECT_EQ(FiringSecond(5, 22, 10, 0), At(25, 2, 0));
    // Armed between a boundary and its two minutes: the next boundary counts.
    EXPECT_EQ(FiringSecond(1, 9, 0, 30), At(10, 2, 0));
}
