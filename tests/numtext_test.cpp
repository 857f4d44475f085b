/*
 * Checks case by case that numtext::Atof takes the leading decimal number after blanks and gives 0
 * where there is none, including infinities, NaN, hex and overflowing texts, while ParseDecimal
 * accepts only a text that is wholly one finite decimal number.
 */
#include "platform/numtext.h"

#include <gtest/gtest.h>

namespace {

TEST(NumText, DecimalNumbersOnly) {
    const struct {
        const char* text;
        double atof;       // leading decimal number after blanks
        bool whole;        // the whole text is one finite decimal number
    } cases[] = {
        {"2", 2, true},          {"-0.5", -0.5, true},    {"+.5", 0.5, true},
        {"1e3", 1000, true},     {"1E-2", 0.01, true},    {"1.", 1, true},
        {"1e", 1, false},        {"1e+", 1, false},       {"1,000", 1, false},
        {"1 000", 1, false},     {" 7", 7, false},        {"7 ", 7, false},
        {"inf", 0, false},       {"-infinity", 0, false}, {"nan", 0, false},
        {"0x10", 0, false},      {"1e999", 0, false},     {"-1e999", 0, false},
        {"", 0, false},          {".", 0, false},         {"-", 0, false},
        {"12abc", 12, false},    {"\t\n3.25x", 3.25, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_DOUBLE_EQ(numtext::Atof(c.text), c.atof);
        // v starts at -42 so the check below can tell whether ParseDecimal wrote it: a refused
        // text must leave v unchanged, and an accepted one must store the same value Atof gives.
        double v = -42;
        EXPECT_EQ(numtext::ParseDecimal(c.text, v), c.whole);
        EXPECT_DOUBLE_EQ(v, c.whole ? c.atof : -42);
    }
}

}  // namespace
