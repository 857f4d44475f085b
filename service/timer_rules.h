// The two service timers' schedules as plain arithmetic, so they can be checked
// without a window or a clock.
#pragma once

namespace timer_rules {

// Whole hours of a save interval: the fraction is dropped and at least 1 hour counts.
int SaveIntervalHours(double saveIntervalHours);

// Period of the status tick in ms. sampleInterval is the first reference station's
// sample interval in seconds; offlineTicksAtStart is OFF0 as read from the settings.
// A slow sampling station gets two sample intervals per tick, anything else 10 s;
// OFF0 read as 1 asks for a one-second tick.
int StatusTimerPeriodMs(double sampleInterval, int offlineTicksAtStart);

// Delay in ms from the UTC time h:m:s until 120 s after the next UTC hour that is a
// multiple of saveHours (counted on past midnight), when the finished raw files of
// the period are converted.
long long RinexDelayMs(int saveHours, int h, int m, int s);

}  // namespace timer_rules
