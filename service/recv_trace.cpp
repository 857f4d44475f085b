#include "service/recv_trace.h"

#include <cstdio>
#include <cstring>

namespace recv_trace {

namespace {

// Every block of every connection passes here, relayed streams included: each byte is
// written as four bytes from a table (the byte itself, or its escape) and the output moves
// on by one or four, so binary data costs no branch per byte.
struct EscapeTable {
    char text[256][4];
    unsigned char width[256];
    constexpr EscapeTable() : text(), width() {
        const char hex[] = "0123456789ABCDEF";
        for (int b = 0; b < 256; ++b) {
            const bool escaped = (b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F;
            text[b][0] = escaped ? '\\' : static_cast<char>(b);
            text[b][1] = escaped ? 'x' : 0;
            text[b][2] = escaped ? hex[b >> 4] : 0;
            text[b][3] = escaped ? hex[b & 0xF] : 0;
            width[b] = escaped ? 4 : 1;
        }
    }
};
constexpr EscapeTable kTable;

void AppendEscaped(std::string& out, std::string_view text) {
    size_t size = 0;
    for (char c : text) size += kTable.width[static_cast<unsigned char>(c)];
    const size_t at = out.size();
    out.resize(at + size + 3);  // room for the last byte's four
    char* p = out.data() + at;
    for (char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        std::memcpy(p, kTable.text[b], 4);
        p += kTable.width[b];
    }
    out.resize(at + size);
}

}  // namespace

std::string EscapeControls(std::string_view text) {
    std::string out;
    AppendEscaped(out, text);
    return out;
}

std::string Lines(int fd, int len, const std::string& local, const std::string& peer,
                  std::string_view shown) {
    char head[64];
    const int n = std::snprintf(head, sizeof head, "on_recv fd=%d readbytes=%d\n", fd, len);
    std::string out;
    out.reserve(static_cast<size_t>(n > 0 ? n : 0) + local.size() + peer.size() + 12 + shown.size() +
                shown.size() / 2);
    out += head;
    out += '[';
    out += local;
    out += "] <=> [";
    out += peer;
    out += "]\n< ";
    // The block shows as far as its first zero byte, as it always has: binary streams
    // (RTCM frames hold one in their second byte) cost the trace a few bytes, not four
    // for every byte they carry.
    AppendEscaped(out, shown.substr(0, shown.find('\0')));
    return out;
}

void Write(const std::string& lines) {
    // One stdio call holds the stream's lock for all of it.
    std::fwrite(lines.data(), 1, lines.size(), stdout);
}

}  // namespace recv_trace
