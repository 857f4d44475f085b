#include "platform/rtk.h"

#include <cstdarg>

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

namespace rtk {
CNumericLocale::CNumericLocale() {
    m_c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    if (m_c) m_prev = uselocale(m_c);
}
CNumericLocale::~CNumericLocale() {
    if (m_c) {
        uselocale(m_prev);
        freelocale(m_c);
    }
}
}  // namespace rtk
