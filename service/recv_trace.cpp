#include "service/recv_trace.h"

#include <cstdio>

namespace recv_trace {

std::string EscapeControls(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F) {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

std::string Lines(int fd, int len, const std::string& local, const std::string& peer,
                  std::string_view shown) {
    char head[64];
    std::snprintf(head, sizeof head, "on_recv fd=%d readbytes=%d\n", fd, len);
    return head + ("[" + local + "] <=> [" + peer + "]\n< ") + EscapeControls(shown);
}

void Write(const std::string& lines) {
    // One stdio call holds the stream's lock for all of it.
    std::fwrite(lines.data(), 1, lines.size(), stdout);
}

}  // namespace recv_trace
