// Recognising and reading the NTRIP source login a station sends as its first block.
// Blocks come straight from the socket: they are not zero-terminated and may hold
// anything, so every function here reads only inside [data, data + len).
#pragma once

#include <cstddef>
#include <cstdint>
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
    // after the Source-Agent line and the text lines between them (also past the window),
    // or the Source-Agent line itself when no empty line follows in the block. They carry
    // the station's password, so they are never stored, shown or traced; the bytes after
    // them are station data.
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
// header replaced by "[login header, N bytes]", and after every "SOURCE" (wherever the
// login test would find it) and every line start "SOURCE" in any letter case, which a
// password may follow, a login or not, whatever follows the word through the line of the
// first token after it (white space and line ends skipped, as the login reads its fields)
// replaced by " ***".
std::string TraceText(const char* data, size_t len);
// TraceText as far as its first zero byte, all the receive trace shows of a block; the
// rest of the block is not gone through.
std::string TraceHead(const char* data, size_t len);

// What the receive trace of a connection carries from one block to the next. TCP keeps no
// message boundaries: a "SOURCE" may end one block and its token begin the next, after
// blocks of white space only, or the word itself may be cut.
struct TraceCarry {
    enum Hide : uint8_t {
        kNothing,  // the next block starts afresh
        kToken,    // a word came but not its token: the token's line is hidden when it comes
        kLine,     // a token's line goes on: hidden through its end
    };
    Hide hide = kNothing;
    uint8_t word = 0;       // the first letters of "SOURCE" the block ended with (0 to 5)
    bool exact = false;     // those letters in upper case
    bool lineStart = false;  // those letters began a line: the word counts in any letter case
    bool Empty() const { return hide == kNothing && word == 0; }
    bool operator==(const TraceCarry& o) const {
        return hide == o.hide && word == o.word && exact == o.exact && lineStart == o.lineStart;
    }
};
// TraceHead of the next block of a connection whose blocks before left carry; carry becomes
// what this block leaves for the one after it. The end of the block is read for that even
// past a zero byte, but only its last line and the white space before it.
std::string TraceHead(const char* data, size_t len, TraceCarry* carry);

// How long the first pieces of a login are held for the rest of its header.
constexpr uint32_t kLoginHoldMs = 3000;

// True when the bytes begin a login ("SOURCE" in any letter case, or the first letters of
// it, after any white space, as the login test finds the word after it) but do not pass the
// login test nor hold a whole header (no empty line after the white space), within the bytes
// the login test reads and before any zero byte: more bytes may make them a login. White
// space alone begins nothing.
bool BeginsIncompleteLogin(const char* data, size_t len);

// The first bytes of a connection that may be a login arriving in pieces: TCP keeps no
// message boundaries, and a receiver may send "SOURCE ..." and its Source-Agent line in
// two segments or byte by byte. Free of sockets; the dispatch keeps one per connection
// that is not logged in.
class LoginAssembly {
public:
    enum Verdict {
        kHold,   // a login begun but not complete: keep the bytes, judge them later
        kJudge,  // Take() the bytes and judge them as one block: a login or not
    };
    // Adds the next block that arrived, nowMs on a millisecond tick.
    Verdict Add(const char* data, size_t len, uint32_t nowMs);
    // Held for longer than kLoginHoldMs: it cannot become a login any more.
    bool Expired(uint32_t nowMs) const;
    bool Holding() const { return !m_bytes.empty(); }
    size_t Size() const { return m_bytes.size(); }
    // The bytes held, leaving the assembly empty.
    std::string Take();

private:
    std::string m_bytes;
    uint32_t m_startMs = 0;
};

}  // namespace ntrip_login
