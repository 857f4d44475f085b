// Raw data file names: the name of any period, read back, gives its day, hour and year,
// and those build the same name again. Any other name reads without a fault into a
// bounded result.
#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "service/raw_file.h"
#include "service/rinex_convert.h"
#include "service/timer_rules.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : days[month - 1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);

    // Any name with any station ID (split at the first zero byte).
    const size_t cut = in.find('\0');
    const std::string id = in.substr(0, cut);
    const std::string tail = cut == std::string::npos ? std::string() : in.substr(cut + 1);
    const RawFileStart any = ReadRawFileName(tail, id);
    FUZZ_CHECK(any.hour >= -1 && any.hour < 24);
    FUZZ_CHECK(any.doy >= 0 && any.doy <= 999);
    FUZZ_CHECK(any.year >= 2000 && any.year <= 2099);

    // The name of a period: the station ID, then year, day of year, hour, minute and the
    // save interval in hours from the bytes after the zero byte.
    if (tail.size() < 5) return 0;
    const auto b = [&](size_t i) { return static_cast<unsigned char>(tail[i]); };
    vclock::DateTime t;
    t.year = 2000 + b(0) % 100;
    const int doy = 1 + (b(1) | b(2) << 8) % (IsLeap(t.year) ? 366 : 365);
    t.month = 1;
    t.day = doy;
    while (t.day > DaysIn(t.year, t.month)) t.day -= DaysIn(t.year, t.month++);
    t.hour = b(3) % 24;
    t.minute = b(4) % 60;
    const double interval = tail.size() > 5 ? b(5) / 4.0 : 1.0;
    const std::string suffix = raw_file::Suffix(t, interval);
    const RawFileStart s = ReadRawFileName(id + suffix, id);
    FUZZ_CHECK(s.year == t.year);
    FUZZ_CHECK(s.doy == doy && s.doy == vclock::DayOfYear(t));
    const int n = timer_rules::SaveIntervalHours(interval);
    FUZZ_CHECK(s.hour == t.hour / n * n);  // the first hour of the period

    // What was read builds the same name.
    vclock::DateTime back;
    back.year = s.year;
    doy_to_month_day(s.year, s.doy, &back.month, &back.day);
    back.hour = s.hour;
    FUZZ_CHECK(back.month == t.month && back.day == t.day);
    FUZZ_CHECK(raw_file::Suffix(back, interval) == suffix);
    return 0;
}
