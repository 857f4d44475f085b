// Numbers in text the way the C library reads and writes them in the "C" locale, whatever
// locale the window's toolkit switched the process to.
#pragma once

#include <string>
#include <string_view>

namespace numtext {
// As atoi: leading blanks skipped, optional sign, the digits that follow; 0 when none.
int Atoi(std::string_view s);
// As atof: leading blanks skipped, the longest decimal number that follows; 0.0 when none.
double Atof(std::string_view s);
// As printf("%.Nf").
std::string Fixed(double value, int decimals);
}  // namespace numtext
