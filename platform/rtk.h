// RTKLIB, included with the build defines of Debian's library (set on the rtklib target).
#pragma once

extern "C" {
#include "rtklib.h"
}

#include <locale.h>

namespace rtk {
// Switches this thread to the "C" numeric locale while alive, as RTKLIB expects.
class CNumericLocale {
public:
    CNumericLocale();
    ~CNumericLocale();
    CNumericLocale(const CNumericLocale&) = delete;
    CNumericLocale& operator=(const CNumericLocale&) = delete;
private:
    locale_t m_c = nullptr;
    locale_t m_prev = nullptr;
};
}  // namespace rtk
