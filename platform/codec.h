// The one place that converts text between UTF-8 (in memory) and GBK (on disk and wire).
#pragma once

#include <string>
#include <string_view>

namespace codec {
// GBK bytes to UTF-8. Bytes that are not valid GBK become U+FFFD.
std::string GbkToUtf8(std::string_view gbk);
// UTF-8 to GBK bytes. Characters GBK cannot hold become '?'.
std::string Utf8ToGbk(std::string_view utf8);
// True when utf8 is valid UTF-8 and every character of it has a GBK form that reads back as
// the same character, so the text passes through a GBK file unchanged.
bool FitsGbk(std::string_view utf8);
}  // namespace codec
