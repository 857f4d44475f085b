#include "platform/codec.h"

#include <gtest/gtest.h>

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
        if (c.fits) EXPECT_EQ(codec::GbkToUtf8(codec::Utf8ToGbk(c.text)), c.text);
    }
}

}  // namespace
