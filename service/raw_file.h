// Names of the raw data files: station ID, day of year, the hour letter of the period's
// first hour, the year and "R", all read on the file clock.
#pragma once

#include <ctime>
#include <mutex>
#include <string>

#include "platform/clock.h"

namespace raw_file {

// The file clock: UTC plus 18 s, whatever the machine's time zone. The conversion's age
// test and the conversion timer run on UTC, so the two always agree; on a machine at
// UTC+8 the names are the ones the stations' files have always had.
vclock::DateTime FileClock(std::time_t now);

// "%03d%s.%02dR": day of year, hour letter of the period the file clock falls in
// (periods of the save interval in whole hours), year modulo 100.
std::string Suffix(const vclock::DateTime& fileClock, double saveIntervalHours);

// Held by every append to a raw data file, and by the conversion while it replaces or
// removes a raw file it has copied, so no block lands in a copy already taken. Any thread.
std::mutex& StoreGuard();

}  // namespace raw_file
