// The one place that converts text between UTF-8 (in memory) and GBK (on disk and wire).
#pragma once

#include <string>
#include <string_view>

namespace codec {
// Makes the GBK tables, once, if they are not made yet; true when they are there. The C
// library loads its GBK module through a descriptor, and a process whose first try finds
// the descriptor table full never gets it (the library reads its list of modules once):
// the program makes them at its start, before anything can fill the table. Until they are
// made, every conversion tries again. Any thread.
bool Prepare();
// GBK bytes to UTF-8. A byte that does not begin a GBK character is kept as the private-use
// character U+EF80 + (byte - 0x80), so that whatever is read writes back unchanged: a
// password read from a file still matches the same bytes sent by its station.
std::string GbkToUtf8(std::string_view gbk);
// UTF-8 to GBK bytes; a kept byte (above) becomes that byte again. Characters GBK cannot
// hold, and bytes that are not UTF-8, become '?' (all but ASCII and kept bytes when the
// tables could not be made): for comparing and measuring, not for writing.
std::string Utf8ToGbk(std::string_view utf8);
// UTF-8 to the GBK bytes to write: as Utf8ToGbk, but false, with gbk empty, where that
// would put a '?' in place of anything, so a text is written whole or not at all.
bool ToGbk(std::string_view utf8, std::string& gbk);
// True when utf8 is valid UTF-8 whose GBK form reads back as the same text, so it passes
// through a GBK file unchanged. A text read from such a file always fits.
bool FitsGbk(std::string_view utf8);
}  // namespace codec
