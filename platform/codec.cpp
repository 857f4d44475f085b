#include "platform/codec.h"

#include <iconv.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace codec {
namespace {

constexpr uint32_t kKeptByteBase = 0xEF00;  // U+EF80..U+EFFF hold the bytes 0x80..0xFF

// GBK as the C library knows it, read once into tables. Only characters whose bytes read
// back as the same character are in them, so a conversion can never change a text on its
// way through. Tables also make the codec lock-free.
struct Tables {
    // Lead byte 0x81..0xFE, trail byte 0x00..0xFF: the character, 0 when none.
    std::vector<uint16_t> pair = std::vector<uint16_t>(126 * 256, 0);
    // Single bytes 0x80..0xFF that are a character on their own.
    uint16_t single[128] = {};
    // Character to GBK bytes (one byte below 0x100, else lead << 8 | trail), 0 when none.
    std::vector<uint16_t> bytes = std::vector<uint16_t>(0x10000, 0);

    // cd converts GBK to UTF-32LE; the caller closes it.
    explicit Tables(iconv_t cd) {
        for (int b = 0x80; b <= 0xFF; ++b) {
            unsigned char in[1] = {static_cast<unsigned char>(b)};
            uint32_t u = DecodeOne(cd, in, 1);
            if (Usable(u) && !bytes[u]) {
                single[b - 0x80] = static_cast<uint16_t>(u);
                bytes[u] = static_cast<uint16_t>(b);
            }
        }
        for (int lead = 0x81; lead <= 0xFE; ++lead) {
            for (int trail = 0; trail <= 0xFF; ++trail) {
                unsigned char in[2] = {static_cast<unsigned char>(lead),
                                       static_cast<unsigned char>(trail)};
                uint32_t u = DecodeOne(cd, in, 2);
                if (!Usable(u) || bytes[u]) continue;
                pair[(lead - 0x81) * 256 + trail] = static_cast<uint16_t>(u);
                bytes[u] = static_cast<uint16_t>(lead << 8 | trail);
            }
        }
    }

    // The one character the bytes in[0, n) decode to, or 0.
    static uint32_t DecodeOne(iconv_t cd, unsigned char* in, size_t n) {
        uint32_t out[2] = {};
        char* src = reinterpret_cast<char*>(in);
        char* dst = reinterpret_cast<char*>(out);
        size_t srcLeft = n, dstLeft = sizeof(out);
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1) || srcLeft != 0 ||
            dstLeft != sizeof(out) - 4)
            return 0;
        return out[0];
    }

    // A character of the basic plane, not ASCII, and not one of the kept-byte marks.
    static bool Usable(uint32_t u) {
        return u >= 0x80 && u <= 0xFFFF && !(u >= kKeptByteBase + 0x80 && u <= kKeptByteBase + 0xFF);
    }
};

// The tables once made, for the rest of the process; until then every use tries again.
std::atomic<const Tables*> g_tables{nullptr};
std::mutex g_making;

const Tables* Gbk() {
    if (const Tables* t = g_tables.load(std::memory_order_acquire)) return t;
    std::lock_guard<std::mutex> g(g_making);
    if (const Tables* t = g_tables.load(std::memory_order_relaxed)) return t;
    // Asked before the tables are allocated: while it fails, a conversion costs no more.
    iconv_t cd = iconv_open("UTF-32LE", "GBK");
    if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
    const Tables* t = new Tables(cd);  // kept to the end of the process: readers hold no lock
    iconv_close(cd);
    g_tables.store(t, std::memory_order_release);
    return t;
}

void AppendUtf8(std::string& out, uint32_t u) {
    if (u < 0x80) {
        out += static_cast<char>(u);
    } else if (u < 0x800) {
        out += static_cast<char>(0xC0 | u >> 6);
        out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | u >> 12);
        out += static_cast<char>(0x80 | (u >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (u & 0x3F));
    }
}

// Reads one UTF-8 character at s[i]: its code point and length, or length 0 when the
// bytes there are not UTF-8 (overlong forms and surrogates included).
uint32_t NextUtf8(std::string_view s, size_t i, size_t& len) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    len = 0;
    size_t n;
    uint32_t u, min;
    if (c < 0x80) {
        len = 1;
        return c;
    } else if (c >= 0xC2 && c <= 0xDF) {
        n = 2, u = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, u = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, u = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() - i < n) return 0;
    for (size_t k = 1; k < n; ++k) {
        const unsigned char t = static_cast<unsigned char>(s[i + k]);
        if ((t & 0xC0) != 0x80) return 0;
        u = u << 6 | (t & 0x3F);
    }
    if (u < min || u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) return 0;
    len = n;
    return u;
}

bool IsAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// UTF-8 to GBK with the tables t (none: only ASCII and kept bytes have a form); clean is
// cleared when anything became '?'.
std::string Encode(const Tables* t, std::string_view utf8, bool& clean) {
    std::string out;
    out.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
        size_t len;
        const uint32_t u = NextUtf8(utf8, i, len);
        if (len == 0) {
            out += '?';
            clean = false;
            ++i;
            continue;
        }
        i += len;
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else if (u >= kKeptByteBase + 0x80 && u <= kKeptByteBase + 0xFF) {
            out += static_cast<char>(u - kKeptByteBase);
        } else if (t && u <= 0xFFFF && t->bytes[u] >= 0x100) {
            out += static_cast<char>(t->bytes[u] >> 8);
            out += static_cast<char>(t->bytes[u] & 0xFF);
        } else if (t && u <= 0xFFFF && t->bytes[u] != 0) {
            out += static_cast<char>(t->bytes[u]);
        } else {
            out += '?';
            clean = false;
        }
    }
    return out;
}

}  // namespace

bool Prepare() { return Gbk() != nullptr; }

std::string GbkToUtf8(std::string_view gbk) {
    if (IsAscii(gbk)) return std::string(gbk);
    // Without tables every byte above ASCII is kept: the text still writes back unchanged.
    const Tables* t = Gbk();
    std::string out;
    out.reserve(gbk.size() * 3 / 2);
    size_t i = 0;
    while (i < gbk.size()) {
        const unsigned char c = static_cast<unsigned char>(gbk[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (t && c >= 0x81 && c <= 0xFE && i + 1 < gbk.size()) {
            const uint16_t u = t->pair[(c - 0x81) * 256 + static_cast<unsigned char>(gbk[i + 1])];
            if (u) {
                AppendUtf8(out, u);
                i += 2;
                continue;
            }
        }
        AppendUtf8(out, t && t->single[c - 0x80] ? t->single[c - 0x80] : kKeptByteBase + c);
        ++i;
    }
    return out;
}

std::string Utf8ToGbk(std::string_view utf8) {
    if (IsAscii(utf8)) return std::string(utf8);
    bool clean = true;
    return Encode(Gbk(), utf8, clean);
}

bool ToGbk(std::string_view utf8, std::string& gbk) {
    if (IsAscii(utf8)) {
        gbk.assign(utf8);
        return true;
    }
    bool clean = true;
    gbk = Encode(Gbk(), utf8, clean);
    if (!clean) gbk.clear();
    return clean;
}

bool FitsGbk(std::string_view utf8) {
    if (IsAscii(utf8)) return true;
    bool clean = true;
    const std::string gbk = Encode(Gbk(), utf8, clean);
    return clean && GbkToUtf8(gbk) == utf8;
}

}  // namespace codec
