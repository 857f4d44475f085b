#include "platform/codec.h"

#include <iconv.h>

#include <cerrno>
#include <mutex>

namespace codec {
namespace {

// iconv descriptors are not safe to share between threads without a lock; conversions
// are short, so one lock per direction is enough.
struct Converter {
    Converter(const char* to, const char* from) : cd(iconv_open(to, from)) {}
    ~Converter() {
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
    iconv_t cd;
    std::mutex mutex;
};

// Converts in, replacing each byte sequence that cannot be converted by replacement.
// When clean is given it is cleared on the first replacement.
std::string Convert(Converter& conv, std::string_view in, const std::string& replacement,
                    size_t maxBadRun, bool* clean = nullptr) {
    std::string out;
    if (in.empty()) return out;
    std::lock_guard<std::mutex> guard(conv.mutex);
    if (conv.cd == reinterpret_cast<iconv_t>(-1)) return std::string(in);
    iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
    out.reserve(in.size() * 2);
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char buf[4096];
    while (srcLeft > 0) {
        char* dst = buf;
        size_t dstLeft = sizeof(buf);
        size_t rc = iconv(conv.cd, &src, &srcLeft, &dst, &dstLeft);
        out.append(buf, static_cast<size_t>(dst - buf));
        if (rc != static_cast<size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        // EILSEQ or EINVAL (truncated sequence at the end): skip one unit and mark it.
        size_t skip = 1;
        if (maxBadRun > 1 && errno == EILSEQ) {
            // A UTF-8 character GBK cannot hold: skip the whole character.
            unsigned char c = static_cast<unsigned char>(*src);
            skip = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (skip > srcLeft) skip = srcLeft;
        }
        if (clean) *clean = false;
        out += replacement;
        src += skip;
        srcLeft -= skip;
        iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
    }
    char* dst = buf;
    size_t dstLeft = sizeof(buf);
    iconv(conv.cd, nullptr, nullptr, &dst, &dstLeft);
    out.append(buf, static_cast<size_t>(dst - buf));
    return out;
}

Converter& ToUtf8() {
    static Converter c("UTF-8", "GBK");
    return c;
}
Converter& ToGbk() {
    static Converter c("GBK", "UTF-8");
    return c;
}

bool IsAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

std::string GbkToUtf8(std::string_view gbk) {
    if (IsAscii(gbk)) return std::string(gbk);
    return Convert(ToUtf8(), gbk, "\xEF\xBF\xBD", 1);
}

std::string Utf8ToGbk(std::string_view utf8) {
    if (IsAscii(utf8)) return std::string(utf8);
    return Convert(ToGbk(), utf8, "?", 4);
}

bool FitsGbk(std::string_view utf8) {
    if (IsAscii(utf8)) return true;
    bool clean = true;
    std::string gbk = Convert(ToGbk(), utf8, "?", 4, &clean);
    if (!clean) return false;
    bool back = true;
    return Convert(ToUtf8(), gbk, "\xEF\xBF\xBD", 1, &back) == utf8 && back;
}

}  // namespace codec
