// Recognising and reading the NTRIP source login a station sends as its first block.
// Blocks come straight from the socket: they are not zero-terminated and may hold
// anything, so every function here reads only inside [data, data + len).
#pragma once

#include <cstddef>
#include <string>

namespace ntrip_login {

// Only this many bytes at the start of a block are looked at for a login.
constexpr size_t kLoginWindow = 2048;
// Longest password or mountpoint token taken from a login.
constexpr size_t kMaxToken = 63;

struct LoginScan {
    bool isLogin = false;
    size_t sourcePos = 0;  // offset of "SOURCE" in the block
    // Bytes from the block start through the end of the login header: the empty line
    // after the Source-Agent line, or the Source-Agent line itself when no empty line
    // follows in the window. They carry the station's password, so they are never
    // stored, shown or traced; the bytes after them are station data.
    size_t headerLen = 0;
};

// The login test: within the first kLoginWindow bytes, read as text that ends at the
// first zero byte, "SOURCE", then "\r\n", then "Source-Agent:", then "\r\n", each
// searched from the place of the one before.
LoginScan ScanLogin(const char* data, size_t len);

struct SourceFields {
    int count = 0;            // tokens read: 0, 1 or 2
    std::string password;     // wire bytes (GBK)
    std::string mountpoint;   // wire bytes (GBK)
};

// Reads "SOURCE <password> <mountpoint>" from sourcePos the way the pattern
// "SOURCE %63s %63s" does: tokens are runs of non-white characters, white space
// (line ends included) separates them, a token is cut after 63 characters and the
// rest begins the next one. Reading stops where the login test's text ends.
SourceFields ParseSource(const char* data, size_t len, size_t sourcePos);

// Exact comparison of a text held in memory (UTF-8) with a field read from the wire
// (GBK): equal only when the wire bytes are exactly that text in GBK.
bool SameText(const std::string& utf8, const std::string& wire);

// A wire field as shown in a log line: UTF-8, control characters as '?'.
std::string ForLog(const std::string& wire);

// Bytes of the login headers that start a block: "SOURCE" at its first byte, passing the
// login test, and again right after that header (a station that sends its login twice).
// 0 when the block does not start with a login header.
size_t LeadingHeaders(const char* data, size_t len);

// What the receive trace shows of a block after "< ": the block itself, but a login
// header replaced by "[login header, N bytes]", and on every line that starts with
// "SOURCE" in any letter case (which may hold a password, a login or not) whatever
// follows the word replaced by " ***".
std::string TraceText(const char* data, size_t len);

}  // namespace ntrip_login
