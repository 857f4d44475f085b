// Numbers in text the way the C library reads and writes them in the "C" locale, whatever
// locale the window's toolkit switched the process to.
#pragma once

#include <string>
#include <string_view>

namespace numtext {
// As atoi: leading blanks skipped, optional sign, the digits that follow; 0 when none.
int Atoi(std::string_view s);
// Length of the decimal number at the start of s (sign, digits, point, exponent); 0 when
// s does not begin with one. Words such as "inf" or "nan" and hex numbers are no decimal
// numbers, and a group separator ends the number.
size_t DecimalLength(std::string_view s);
// The whole of s as a finite decimal number; false, leaving out unchanged, otherwise.
bool ParseDecimal(std::string_view s, double& out);
// The leading decimal number after blanks; 0.0 when there is none or it is out of range.
double Atof(std::string_view s);
// As printf("%.Nf").
std::string Fixed(double value, int decimals);
}  // namespace numtext
