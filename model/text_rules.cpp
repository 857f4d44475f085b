/*
 * Rule checks for operator text. Each check returns the first fault it finds, in a fixed order, so
 * each refusal names one reason. The message builders append a fixed Chinese phrase to the
 * caller's label.
 */
#include "model/text_rules.h"

#include <climits>

#include "platform/codec.h"

namespace textrule {

Fault StoredText(const std::string& text, bool inPath) {
    // The separator and GBK checks come before the path-only checks, so "a,%" reports Separator
    // even in a path.
    if (text.find_first_of(",\r\n") != std::string::npos) return Fault::Separator;
    if (!codec::FitsGbk(text)) return Fault::NotGbk;
    if (inPath && text.find('%') != std::string::npos) return Fault::Percent;
    if (inPath && text.find_first_of("*?") != std::string::npos) return Fault::Wildcard;
    if (inPath) {
        // Bytes of multi-byte UTF-8 characters are 0x80 or above and pass this test.
        for (char c : text)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return Fault::Control;
    }
    return Fault::None;
}

std::string Message(Fault fault, const std::string& label) {
    switch (fault) {
        case Fault::None: return {};
        case Fault::Separator: return label + "不能包含逗号或换行";
        case Fault::NotGbk: return label + "不能包含GBK编码以外的字符";
        case Fault::Percent: return label + "不能包含“%”";
        case Fault::Wildcard: return label + "不能包含“*”或“?”";
        case Fault::Control: return label + "不能包含控制字符";
    }
    return {};
}

bool FitsFileName(const std::string& name, size_t suffixBytes) {
    return name.size() + suffixBytes <= NAME_MAX;
}

std::string TooLongForFileName(const std::string& label, const std::string& name,
                               size_t suffixBytes) {
    // The guard keeps the limit from wrapping below zero when the suffix alone reaches NAME_MAX.
    // With NAME_MAX 255 and an 11-byte suffix, the limit is 244.
    const size_t limit = suffixBytes < NAME_MAX ? NAME_MAX - suffixBytes : 0;
    return label + "太长，无法作为文件名：最多" + std::to_string(limit) + "个字节（一个汉字占3个字节），现有" +
           std::to_string(name.size()) + "个字节";
}

bool FitsConvertPath(const std::string& path) {
    // The comparison is strict, so the longest path accepted is 999 bytes.
    return path.size() < kMaxConvertPath && path.find_first_of("%*?") == std::string::npos;
}

bool IsLoginField(const std::string& text) {
    // The login splits its fields at white space as scanf sees it.
    if (text.find_first_of(" \t\n\v\f\r") != std::string::npos) return false;
    // The length is counted in GBK bytes, so a Chinese character counts two, and a character GBK
    // lacks becomes a one-byte '?'.
    return codec::Utf8ToGbk(text).size() <= kMaxLoginField;
}

}  // namespace textrule
