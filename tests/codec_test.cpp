#include "platform/codec.h"

#include <gtest/gtest.h>

#include <string>

using codec::FitsGbk;
using codec::GbkToUtf8;
using codec::Utf8ToGbk;

namespace {

TEST(Codec, FitsGbkTellsWhichTextsSurviveAGbkFile) {
    struct Case {
        const char* text;
        bool fits;
    } cases[] = {
        {"", true},
        {"North 01,?", true},
        {"北京站点01", true},
        {"站😀1", false},           // outside the BMP
        {"Straße", false},          // ß has no GBK form
        {"España", false},
        {"MP€é", true},
        {"\xE5\x8C", false},        // cut UTF-8 character
        {"\xFF\xFE", false},        // not UTF-8 at all
        {"\xB1\xB1\xBE\xA9", false},  // GBK bytes taken for UTF-8
    };
    for (const Case& c : cases) {
        EXPECT_EQ(codec::FitsGbk(c.text), c.fits) << c.text;
        if (c.fits) {
            EXPECT_EQ(codec::GbkToUtf8(codec::Utf8ToGbk(c.text)), c.text);
        }
    }
}

TEST(Codec, ReadsGbkAndWritesItBack) {
    struct Case {
        const char* name;
        std::string gbk;
        std::string utf8;
    };
    const Case cases[] = {
        {"ASCII", "MP1,pw\r\n", "MP1,pw\r\n"},
        {"Chinese", "\xB1\xB1\xBE\xA9" "01", "北京01"},
        {"euro sign, one byte", "\x80", "€"},
        // Bytes that begin no GBK character are kept as U+EF80 + (byte - 0x80).
        {"lone lead byte before a comma", "\xCC,", "\xEE\xBF\x8C,"},
        {"0xFF pair", "\xFF\xFF", "\xEE\xBF\xBF\xEE\xBF\xBF"},
        {"lead byte at the end", "A\xB1", "A\xEE\xBE\xB1"},
        {"lead byte with a trail below 0x40", "\x81\x30", "\xEE\xBE\x81" "0"},
        {"kept byte between characters", "\xB1\xB1\xFF\xBE\xA9", "北\xEE\xBF\xBF京"},
        {"zero byte", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GbkToUtf8(c.gbk), c.utf8);
        EXPECT_EQ(Utf8ToGbk(c.utf8), c.gbk);
        EXPECT_TRUE(FitsGbk(c.utf8));
    }
}

TEST(Codec, EveryByteStringReadsBackUnchanged) {
    // All one- and two-byte strings, and every two-byte string behind a lead byte: the
    // cases where a character may begin or end badly.
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            for (const std::string& s : {std::string{char(a), char(b)}, std::string{char(0x81), char(a), char(b)}}) {
                ASSERT_EQ(Utf8ToGbk(GbkToUtf8(s)), s) << a << " " << b;
            }
        }
        const std::string one(1, char(a));
        ASSERT_EQ(Utf8ToGbk(GbkToUtf8(one)), one);
    }
}

TEST(Codec, TextsGbkCannotHold) {
    struct Case {
        const char* name;
        std::string utf8;
        std::string gbk;
        bool fits;
    };
    const Case cases[] = {
        {"emoji", "a😀b", "a?b", false},
        {"Korean syllable", "한", "?", false},
        {"not UTF-8", "a\xFF" "b", "a?b", false},
        {"cut UTF-8 character", "\xE5\x8C", "??", false},
        {"overlong slash", "\xC0\xAF", "??", false},
        {"surrogate", "\xED\xA0\x80", "???", false},
        // A kept byte followed by what makes it a GBK character reads back as that
        // character: the text cannot pass through a file as it is.
        {"kept byte becomes a character", "\xEE\xBE\xB1\xEE\xBE\xB1", "\xB1\xB1", false},
        {"kept byte and ASCII letter", "\xEE\xBE\x81" "A", "\x81" "A", false},
        {"Chinese", "站点", "\xD5\xBE\xB5\xE3", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf8ToGbk(c.utf8), c.gbk);
        EXPECT_EQ(FitsGbk(c.utf8), c.fits);
    }
}

}  // namespace
