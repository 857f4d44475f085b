#include "platform/numtext.h"

#include <locale.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace numtext {
namespace {
locale_t CLocale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

int Atoi(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && IsBlank(s[i])) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        neg = s[i] == '-';
        ++i;
    }
    uint32_t v = 0;  // wraps like the 32-bit value the system stores
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10u + static_cast<uint32_t>(s[i] - '0');
    if (neg) v = 0u - v;
    return static_cast<int>(v);
}

double Atof(std::string_view s) {
    std::string text(s);  // strtod needs a terminated string
    return strtod_l(text.c_str(), nullptr, CLocale());
}

std::string Fixed(double value, int decimals) {
    char buf[512];
    auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed, decimals);
    if (res.ec != std::errc()) return "0";
    return std::string(buf, res.ptr);
}

}  // namespace numtext
