#include "platform/rtk.h"

#include <cstdarg>
#include <ctime>

// The library leaves these to the program: its progress messages and time-span hints
// are not shown anywhere.
extern "C" int showmsg(const char* format, ...) {
    (void)format;
    return 0;
}
extern "C" void settspan(gtime_t ts, gtime_t te) {
    (void)ts;
    (void)te;
}
extern "C" void settime(gtime_t time) { (void)time; }

// RTKLIB's decoders read the clock through gmtime() (for the week of an ephemeris),
// whose result lives in one static buffer shared by all threads. Several loop threads
// and the conversion decode at once, so the process's gmtime keeps one buffer per thread.
extern "C" struct tm* gmtime(const time_t* t) {
    thread_local struct tm result;
    return gmtime_r(t, &result);
}

namespace rtk {
// One "C" locale object for the process, made on first use: every block of every station
// switches to it, and making one per block cost as much as a small block's decoding.
CNumericLocale::CNumericLocale() {
    static const locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    m_c = c;
    if (m_c) m_prev = uselocale(m_c);
}
CNumericLocale::~CNumericLocale() {
    if (m_c) uselocale(m_prev);
}
}  // namespace rtk
