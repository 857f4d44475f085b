// Conversion of finished raw data files to RINEX 3.02 and their archiving into "RAW".
#pragma once

#include <functional>
#include <string>

#include "model/records.h"
#include "platform/clock.h"

// Month and day of a day of year. A day outside the year lands in December with a day
// number outside 1..31 (day 0 gives 12, -334), which the calendar conversion carries on.
void doy_to_month_day(int year, int doy, int* month, int* day);

// What a raw data file name says about its period: STA1064c.24R is day 64, hour 2, 2024.
struct RawFileStart {
    int year = 2000;
    int doy = 0;
    int hour = -1;  // -1 when the hour letter is not one of "a".."x"
};
RawFileStart ReadRawFileName(const std::string& name, const std::string& stationId);

// One conversion run over a copy of the project. nowUtc is the UTC reading the run
// measures the age of every raw file against. Runs on a conversion thread; several
// runs may overlap (a raw file held by one run is skipped by the others). A raw file
// whose RINEX files cannot be written whole stays for a later run, and log (any thread)
// hears of it once until its conversion succeeds.
void RinexConvertRun(const ProjectInfo& copy, const vclock::DateTime& nowUtc,
                     const std::function<void(const std::string&)>& log = {});

// Marks a raw data file (its full path) as being converted by a run. False when another
// run holds it already. Process-wide.
bool TryClaimRawFile(const std::string& path);
void ReleaseRawFile(const std::string& path);
