#include "service/ntrip_login.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "platform/codec.h"

namespace ntrip_login {

namespace {

// The text the login test sees: the window, ending at the first zero byte.
std::string_view LoginText(const char* data, size_t len) {
    if (!data) return {};
    size_t n = len < kLoginWindow ? len : kLoginWindow;
    const void* zero = std::memchr(data, 0, n);
    if (zero) n = static_cast<size_t>(static_cast<const char*>(zero) - data);
    return std::string_view(data, n);
}

// White space as the C library's scanf sees it in the "C" locale.
bool IsWhite(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsTextByte(unsigned char c) { return c >= 0x20 ? c != 0x7f : c == '\t'; }

// End of the header after the Source-Agent line (which ends at lineEnd): header lines
// follow up to an empty line. Anything that is not a text line means the station
// sent no empty line, and its data begins right after the Source-Agent line.
size_t HeaderEnd(std::string_view text, size_t lineEnd) {
    size_t pos = lineEnd;
    while (pos < text.size()) {
        size_t crlf = text.find("\r\n", pos);
        if (crlf == std::string_view::npos) break;
        if (crlf == pos) return pos + 2;  // the empty line
        for (size_t i = pos; i < crlf; ++i)
            if (!IsTextByte(static_cast<unsigned char>(text[i]))) return lineEnd;
        pos = crlf + 2;
    }
    return lineEnd;
}

// For a text that passes the login test: true when no further bytes can change where its
// header ends (the empty line came, or a line that is not text).
bool HeaderSettled(std::string_view text) {
    size_t agent = text.find("Source-Agent:", text.find("\r\n", text.find("SOURCE")));
    size_t pos = text.find("\r\n", agent) + 2;
    while (pos <= text.size()) {
        size_t crlf = text.find("\r\n", pos);
        size_t end = crlf == std::string_view::npos ? text.size() : crlf;
        // A CR at the very end may be the first half of the line's CR LF.
        if (crlf == std::string_view::npos && end > pos && text[end - 1] == '\r') --end;
        if (crlf == pos) return true;
        for (size_t i = pos; i < end; ++i)
            if (!IsTextByte(static_cast<unsigned char>(text[i]))) return true;
        if (crlf == std::string_view::npos) return false;  // a text line still coming
        pos = crlf + 2;
    }
    return false;
}

}  // namespace

LoginScan ScanLogin(const char* data, size_t len) {
    LoginScan scan;
    std::string_view text = LoginText(data, len);
    size_t source = text.find("SOURCE");
    if (source == std::string_view::npos) return scan;
    size_t crlf1 = text.find("\r\n", source);
    if (crlf1 == std::string_view::npos) return scan;
    size_t agent = text.find("Source-Agent:", crlf1);
    if (agent == std::string_view::npos) return scan;
    size_t crlf2 = text.find("\r\n", agent);
    if (crlf2 == std::string_view::npos) return scan;
    scan.isLogin = true;
    scan.sourcePos = source;
    // The header's end is looked for in the whole block: a long header's empty line may
    // lie past the bytes the login test reads, and it is no station data either.
    scan.headerLen = HeaderEnd(std::string_view(data, len), crlf2 + 2);
    return scan;
}

SourceFields ParseSource(const char* data, size_t len, size_t sourcePos) {
    SourceFields fields;
    std::string_view text = LoginText(data, len);
    if (sourcePos > text.size() || text.substr(sourcePos, 6) != "SOURCE") return fields;
    size_t pos = sourcePos + 6;
    std::string* out[2] = {&fields.password, &fields.mountpoint};
    for (std::string* token : out) {
        while (pos < text.size() && IsWhite(text[pos])) ++pos;
        size_t start = pos;
        while (pos < text.size() && pos - start < kMaxToken && !IsWhite(text[pos])) ++pos;
        if (pos == start) break;  // the text ended: no token
        token->assign(text.substr(start, pos - start));
        ++fields.count;
    }
    return fields;
}

bool SameText(const std::string& utf8, const std::string& wire) {
    return codec::GbkToUtf8(wire) == utf8 && codec::Utf8ToGbk(utf8) == wire;
}

std::string ForLog(const std::string& wire) {
    std::string text = codec::GbkToUtf8(wire);
    for (char& c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = '?';
    }
    return text;
}

size_t LeadingHeaders(const char* data, size_t len) {
    size_t pos = 0;
    while (pos < len) {
        LoginScan scan = ScanLogin(data + pos, len - pos);
        if (!scan.isLogin || scan.sourcePos != 0) break;
        pos += scan.headerLen;
    }
    return pos;
}

namespace {

bool IsWhiteOrZero(char c) { return c == '\0' || IsWhite(c); }

bool IsLineStart(std::string_view text, size_t pos) { return pos == 0 || text[pos - 1] == '\n'; }

// "SOURCE" in any letter case, but not the "Source-Agent" line.
bool StartsWithSourceAnyCase(std::string_view text) {
    static const char kWord[] = "SOURCE";
    if (text.size() < 6) return false;
    for (size_t i = 0; i < 6; ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != kWord[i]) return false;
    return text.size() == 6 || text[6] != '-';
}

// The next word at or after from, starting before limit, that a password may follow:
// "SOURCE" wherever it stands, as the login test finds it, and at the start of a line in
// any letter case. npos when there is none. Reads each line once, up to what it finds.
size_t NextSourceWord(std::string_view text, size_t from, size_t limit) {
    limit = std::min(limit, text.size());
    size_t pos = from;
    while (pos < limit) {
        if (IsLineStart(text, pos) && StartsWithSourceAnyCase(text.substr(pos))) return pos;
        size_t end = text.find('\n', pos);
        end = end == std::string_view::npos || end >= limit ? limit : end;
        // The word holds no line end, so it lies within the line.
        const size_t word = text.substr(0, end).find("SOURCE", pos);
        if (word != std::string_view::npos) return word;
        pos = end + 1;
    }
    return std::string_view::npos;
}

// The first byte of the token that follows a word ending at from: white space and line
// ends before it are skipped, as the login's fields are read (a zero byte too, so nothing
// past it shows either). text.size() when no token follows.
size_t TokenAfter(std::string_view text, size_t from) {
    while (from < text.size() && IsWhiteOrZero(text[from])) ++from;
    return from;
}

// The end of the line that holds a token at token, its own CR LF not included.
size_t LineEndAfter(std::string_view text, size_t token) {
    size_t end = text.find('\n', token);
    if (end == std::string_view::npos) end = text.size();
    while (text[end - 1] == '\r') --end;  // the token itself is no CR
    return end;
}

// Where the hiding after a word ending at from ends: the end of the line that holds the
// token after it, or from itself when no token follows.
size_t HiddenEnd(std::string_view text, size_t from) {
    const size_t token = TokenAfter(text, from);
    return token == text.size() ? from : LineEndAfter(text, token);
}

// The end of a hidden stretch [begin, end): a word inside it hides what follows it too.
// A token that begins inside the stretch ends its line inside it too, so only tokens past
// it need their lines looked up (each line once, however many words it holds).
size_t HiddenThrough(std::string_view text, size_t begin, size_t end) {
    for (size_t w = NextSourceWord(text, begin, end); w != std::string_view::npos;
         w = NextSourceWord(text, w + 1, end)) {
        const size_t token = TokenAfter(text, w + 6);
        if (token < text.size() && token >= end) end = LineEndAfter(text, token);
    }
    return end;
}

// The text from pos on with what follows every word a password may follow hidden, up to
// the end of the line that holds the first token after it: "SOURCE ***". With toZero it
// ends at the first zero byte it shows (one in a hidden stretch shows not), so a binary
// block costs its first bytes, not a copy of all of it.
void AppendHidingPasswords(std::string& out, std::string_view text, size_t pos, bool toZero) {
    size_t zero = toZero ? text.find('\0', pos) : std::string_view::npos;
    while (pos < text.size()) {
        if (zero < pos) zero = text.find('\0', pos);
        const size_t word = NextSourceWord(text, pos, zero);
        if (word == std::string_view::npos) {
            out.append(text.substr(pos, zero == std::string_view::npos ? zero : zero + 1 - pos));
            return;
        }
        out.append(text.substr(pos, word + 6 - pos));
        const size_t end = HiddenThrough(text, word + 1, HiddenEnd(text, word + 6));
        if (end > word + 6) out.append(" ***");
        pos = end;
    }
}

constexpr char kSourceWord[] = "SOURCE";

bool SameLetter(char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
}

// How n bytes of text from at go on with "SOURCE" from its letter `letter`: still exactly
// (exact given true so far) and still in any letter case (anyCase given so far).
void GoesOnWithWord(std::string_view text, size_t at, size_t letter, size_t n, bool& exact,
                    bool& anyCase) {
    for (size_t i = 0; i < n; ++i) {
        exact = exact && text[at + i] == kSourceWord[letter + i];
        anyCase = anyCase && SameLetter(text[at + i], kSourceWord[letter + i]);
    }
}

// The end of the line that goes on at the block's start, its CR LF not included.
size_t FirstLineEnd(std::string_view text) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) end = text.size();
    while (end > 0 && text[end - 1] == '\r') --end;
    return end;
}

// Where the block's start is hidden for what the block before left: [begin, end), empty
// when nothing is. wordEnd is set where a word cut by the block boundary ends in this
// block (npos when none does).
struct Carried {
    size_t begin = 0, end = 0;
    size_t wordEnd = std::string_view::npos;
};

Carried CarriedStretch(std::string_view text, const TraceCarry& carry) {
    Carried c;
    if (carry.hide == TraceCarry::kToken) {
        const size_t token = TokenAfter(text, 0);
        if (token < text.size()) c.end = LineEndAfter(text, token);
    } else if (carry.hide == TraceCarry::kLine) {
        c.end = FirstLineEnd(text);
    }
    if (carry.word > 0 && carry.word < 6) {
        const size_t need = 6 - carry.word;
        if (text.size() >= need) {
            bool exact = carry.exact, anyCase = carry.lineStart;
            GoesOnWithWord(text, 0, carry.word, need, exact, anyCase);
            // As at a line start within a block: not the "Source-Agent" line.
            if (exact || (anyCase && (text.size() == need || text[need] != '-'))) {
                c.wordEnd = need;
                const size_t token = TokenAfter(text, need);
                if (token < text.size()) {
                    if (c.end == 0) c.begin = need;
                    c.end = std::max(c.end, LineEndAfter(text, token));
                }
            }
        }
    }
    if (c.end <= c.begin) c.begin = c.end = 0;
    return c;
}

// What the block leaves for the next one: read from its end, so a long block costs its
// last line only.
TraceCarry CarryAfter(std::string_view text, const TraceCarry& before, const Carried& carried) {
    TraceCarry after;
    const size_t size = text.size();
    // A word cut at the end: the first letters of "SOURCE" in upper case, or at a line
    // start in any case. The word's letters differ, so at most one length fits.
    for (size_t k = 1; k < 6 && k <= size; ++k) {
        const size_t at = size - k;
        bool exact = true, anyCase = IsLineStart(text, at);
        GoesOnWithWord(text, at, 0, k, exact, anyCase);
        if (exact || anyCase) {
            after.word = static_cast<uint8_t>(k);
            after.exact = exact;
            after.lineStart = IsLineStart(text, at);
            break;
        }
    }
    // A cut word the block goes on with but does not finish.
    if (after.word == 0 && before.word > 0 && size < 6u - before.word) {
        bool exact = before.exact, anyCase = before.lineStart;
        GoesOnWithWord(text, 0, before.word, size, exact, anyCase);
        if (exact || anyCase) {
            after.word = static_cast<uint8_t>(before.word + size);
            after.exact = exact;
            after.lineStart = before.lineStart;
        }
    }
    // A word hides up to the end of its token's line. It reaches the block's end when only
    // white space follows it (its token still to come), or when its token stands in the
    // last line, which has not ended. end: past the last byte that is not white space;
    // open: where the white space before the last line begins.
    size_t end = size;
    while (end > 0 && IsWhiteOrZero(text[end - 1])) --end;
    size_t lastLine = text.rfind('\n');
    lastLine = lastLine == std::string_view::npos ? 0 : lastLine + 1;
    size_t open = lastLine;
    while (open > 0 && IsWhiteOrZero(text[open - 1])) --open;
    // The last word ending at or after open; what the block before left counts as a word
    // that ends where the block's own text starts.
    size_t lastWord = std::string_view::npos;
    const size_t from = open >= 6 ? open - 6 : 0;
    for (size_t w = NextSourceWord(text, from, size); w != std::string_view::npos;
         w = NextSourceWord(text, w + 1, size))
        lastWord = w + 6;
    if (carried.wordEnd != std::string_view::npos &&
        (lastWord == std::string_view::npos || lastWord < carried.wordEnd))
        lastWord = carried.wordEnd;
    if (lastWord == std::string_view::npos && before.hide == TraceCarry::kToken) lastWord = 0;
    if (lastWord != std::string_view::npos && lastWord >= end) after.hide = TraceCarry::kToken;
    else if (lastWord != std::string_view::npos && lastWord >= open) after.hide = TraceCarry::kLine;
    // A line hidden from the block before that does not end in this block.
    else if (before.hide == TraceCarry::kLine && lastLine == 0)
        after.hide = TraceCarry::kLine;
    return after;
}

std::string Trace(const char* data, size_t len, bool toZero, TraceCarry* carry) {
    if (!data || len == 0) return {};
    const std::string_view text(data, len);
    LoginScan scan = ScanLogin(data, len);
    const Carried carried = carry ? CarriedStretch(text, *carry) : Carried{};
    std::string out;
    size_t from = 0;
    if (scan.isLogin) {
        const size_t header = scan.headerLen + LeadingHeaders(data + scan.headerLen, len - scan.headerLen);
        out = "[login header, " + std::to_string(header) + " bytes]";
        // A word inside the header may have its token after it.
        from = HiddenThrough(text, 0, std::max(header, carried.end));
        if (from > header) out += " ***";
    } else if (carried.end > 0) {
        // The token of a "SOURCE" in the block before, or the rest of its line.
        out.assign(text.substr(0, carried.begin));
        out += carried.begin > 0 ? " ***" : "***";
        from = HiddenThrough(text, carried.begin, carried.end);
    }
    AppendHidingPasswords(out, text, from, toZero);
    if (carry) *carry = CarryAfter(text, *carry, carried);
    return out;
}

}  // namespace

std::string TraceText(const char* data, size_t len) { return Trace(data, len, false, nullptr); }

std::string TraceHead(const char* data, size_t len) { return TraceHead(data, len, nullptr); }

std::string TraceHead(const char* data, size_t len, TraceCarry* carry) {
    std::string out = Trace(data, len, true, carry);
    out.resize(std::min(out.size(), out.find('\0')));
    return out;
}

bool BeginsIncompleteLogin(const char* data, size_t len) {
    if (!data || len == 0 || len >= kLoginWindow) return false;
    std::string_view text(data, len);
    // The login test finds "SOURCE" after white space too: a blank, a tab or a line end
    // before the word is no reason to relay the rest.
    size_t at = 0;
    while (at < len && IsWhite(text[at])) ++at;
    if (at == len) return false;
    for (size_t i = 0; i < 6 && at + i < len; ++i)
        if (!SameLetter(text[at + i], kSourceWord[i])) return false;
    if (text.find('\0') != std::string_view::npos) return false;
    if (ScanLogin(data, len).isLogin) return false;
    return text.find("\r\n\r\n", at) == std::string_view::npos;
}

LoginAssembly::Verdict LoginAssembly::Add(const char* data, size_t len, uint32_t nowMs) {
    if (m_bytes.empty()) m_startMs = nowMs;
    if (data && len > 0) m_bytes.append(data, len);
    if (Expired(nowMs)) return kJudge;
    // Pieces that already pass the login test wait for the header's end too, so its last
    // lines do not land in the station's data.
    if (ScanLogin(m_bytes.data(), m_bytes.size()).isLogin)
        return m_bytes.size() < kLoginWindow && m_bytes.find('\0') == std::string::npos &&
                       !HeaderSettled(m_bytes)
                   ? kHold
                   : kJudge;
    return BeginsIncompleteLogin(m_bytes.data(), m_bytes.size()) ? kHold : kJudge;
}

bool LoginAssembly::Expired(uint32_t nowMs) const {
    return !m_bytes.empty() && static_cast<uint32_t>(nowMs - m_startMs) > kLoginHoldMs;
}

std::string LoginAssembly::Take() {
    std::string bytes;
    bytes.swap(m_bytes);
    return bytes;
}

}  // namespace ntrip_login
