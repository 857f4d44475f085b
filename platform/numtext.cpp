/*
 * Parses and formats decimal numbers the same way whatever locale the process is in. DecimalLength
 * does the syntax scan. ParseDecimal accepts only text that this scan covers completely, and
 * converts it with strtod_l under one cached "C" locale. Atof skips leading blanks and parses the
 * number found there through those two. Atoi reads its digits itself, and Fixed writes through
 * to_chars, which never consults a locale.
 */
#include "platform/numtext.h"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace numtext {
namespace {
locale_t CLocale() {
    // Made on the first call and kept for the rest of the process; every later call returns the
    // same object.
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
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
    // Overflow wraps modulo 2^32, so "4294967297" gives 1.
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10u + static_cast<uint32_t>(s[i] - '0');
    // Negation is done in unsigned arithmetic: "-5" becomes 4294967291, which converts back to -5.
    if (neg) v = 0u - v;
    return static_cast<int>(v);
}

size_t DecimalLength(std::string_view s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t digits = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        for (; i < s.size() && IsDigit(s[i]); ++i) ++digits;
    }
    // A sign or point with no digits, as in "-." or ".e5", is no number.
    if (digits == 0) return 0;
    // An exponent counts only when digits follow it: "2e" is the number 2.
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        // "2e+" stops before the 'e' and gives length 1.
        if (j < s.size() && IsDigit(s[j])) {
            while (j < s.size() && IsDigit(s[j])) ++j;
            i = j;
        }
    }
    return i;
}

bool ParseDecimal(std::string_view s, double& out) {
    // Leading blanks or trailing text make the lengths differ: "1,5" scans as 1 of 3.
    if (s.empty() || DecimalLength(s) != s.size()) return false;
    std::string text(s);  // strtod needs a terminated string
    const double v = strtod_l(text.c_str(), nullptr, CLocale());
    // "1e999" overflows to infinity and is refused, leaving out unchanged.
    if (!std::isfinite(v)) return false;
    out = v;
    return true;
}

double Atof(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && IsBlank(s[i])) ++i;
    double v = 0.0;
    // " 12abc" scans as "12" after the blank and yields 12.
    return ParseDecimal(s.substr(i, DecimalLength(s.substr(i))), v) ? v : 0.0;
}

std::string Fixed(double value, int decimals) {
    char buf[512];
    // When the text would exceed the buffer, for example with a large value and many decimals,
    // to_chars reports an error and the result is "0".
    auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed, decimals);
    if (res.ec != std::errc()) return "0";
    return std::string(buf, res.ptr);
}

}  // namespace numtext
