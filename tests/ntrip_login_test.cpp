#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/codec.h"
#include "service/ntrip_login.h"

using namespace ntrip_login;

namespace {
const std::string kLogin = "SOURCE pw1 MP1\r\nSource-Agent: NTRIP RTKLIB/2.4.3\r\nSTR: \r\n\r\n";

// Copies the block into a buffer of exactly its size, so a read past its end shows under
// the address sanitizer.
std::vector<char> Exact(const std::string& s) { return std::vector<char>(s.begin(), s.end()); }

// Header lines of n bytes: the login and agent lines, then a long STR line.
std::string LongHeader(size_t n) {
    const std::string lines = "SOURCE pw MP\r\nSource-Agent: x\r\n";
    return lines + "STR: " + std::string(n - lines.size() - 7, 'y') + "\r\n";
}

LoginScan Scan(const std::string& s) {
    auto buf = Exact(s);
    return ScanLogin(buf.data(), buf.size());
}
}  // namespace

TEST(NtripLogin, LoginTest) {
    struct Case {
        const char* what;
        std::string block;
        bool isLogin;
    } cases[] = {
        {"full login", kLogin, true},
        {"SOURCE anywhere", "xx\r\nSOURCE a b\r\nSource-Agent: x\r\n", true},
        {"no Source-Agent line", "SOURCE pw MP\r\nUser-Agent: x\r\n\r\n", false},
        {"agent before SOURCE", "Source-Agent: x\r\nSOURCE pw MP\r\n", false},
        {"no CR LF after SOURCE", "SOURCE pw MP Source-Agent: x\r\n", false},
        {"no CR LF after agent", "SOURCE pw MP\r\nSource-Agent: x", false},
        {"bare LF line ends", "SOURCE pw MP\nSource-Agent: x\n\n", false},
        {"lower case", "source pw MP\r\nsource-agent: x\r\n", false},
        {"zero byte before SOURCE", std::string("\0SOURCE pw MP\r\nSource-Agent: x\r\n", 32), false},
        {"zero byte inside", std::string("SOURCE pw MP\r\n\0Source-Agent: x\r\n", 32), false},
        {"zero byte after the login", std::string("SOURCE pw MP\r\nSource-Agent: x\r\n\0\xd3", 33), true},
        {"first half of a split login", "SOURCE pw MP\r\nSource-Ag", false},
        {"second half of a split login", "ent: x\r\n\r\n", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Scan(c.block).isLogin, c.isLogin) << c.what;
}

TEST(NtripLogin, OnlyTheFirst2048BytesCount) {
    // The agent line's CR LF ends exactly at byte 2048: still a login.
    std::string head = "SOURCE pw MP\r\n";
    std::string agent = "Source-Agent: x\r\n";
    std::string pad(kLoginWindow - head.size() - agent.size(), 'x');
    std::string fits = head + pad + agent + std::string(5000, '\xd3');
    EXPECT_TRUE(Scan(fits).isLogin);
    // One byte more before it and the final LF lies beyond the window.
    std::string beyond = head + pad + "x" + agent;
    EXPECT_FALSE(Scan(beyond).isLogin);
    // 64 KB of "SOURCE" without the rest, and binary data without a zero byte.
    std::string sources;
    while (sources.size() < 65536) sources += "SOURCE";
    EXPECT_FALSE(Scan(sources).isLogin);
    std::string binary;
    for (int i = 0; i < 70000; ++i) binary += static_cast<char>(1 + i % 255);
    EXPECT_FALSE(Scan(binary).isLogin);
    EXPECT_FALSE(Scan(sources + "\r\nSource-Agent: x\r\n").isLogin);
}

TEST(NtripLogin, HeaderEndsAtTheEmptyLineOrTheAgentLine) {
    const std::string data = "\xd3\x00\x13\x3e\xd0\x00";
    struct Case {
        const char* what;
        std::string block;
        size_t headerLen;
    } cases[] = {
        {"empty line ends it", kLogin + data, kLogin.size()},
        {"no empty line: the agent line ends it",
         "SOURCE pw MP\r\nSource-Agent: x\r\n" + data, 31},
        {"header line without empty line", "SOURCE pw MP\r\nSource-Agent: x\r\nSTR: \r\n" + data, 31},
        {"text before SOURCE belongs to it", "GET\r\nSOURCE pw MP\r\nSource-Agent: x\r\n\r\n", 38},
        {"binary after the agent line", "SOURCE p M\r\nSource-Agent: x\r\n\xd3\x01\r\n\r\n", 29},
        // The empty line past the bytes the login test reads still ends the header.
        {"empty line at the window's last byte", LongHeader(2047) + "\r\n" + data, 2049},
        {"empty line past the window", LongHeader(2048) + "\r\n" + data, 2050},
        {"header lines past the window", LongHeader(3000) + "\r\n" + data, 3002},
        {"a line past the window that is no text", LongHeader(2100) + "\x01\r\n\r\n", 31},
    };
    for (const auto& c : cases) {
        LoginScan scan = Scan(c.block);
        ASSERT_TRUE(scan.isLogin) << c.what;
        EXPECT_EQ(scan.headerLen, c.headerLen) << c.what;
    }
}

TEST(NtripLogin, ParseReadsTwoTokensLikeTheScanPattern) {
    std::string t63(63, 'a'), t70 = std::string(63, 'b') + "1234567";
    struct Case {
        const char* what;
        std::string block;
        int count;
        std::string password, mountpoint;
    } cases[] = {
        {"plain", kLogin, 2, "pw1", "MP1"},
        {"slash kept", "SOURCE pw /MP\r\nSource-Agent: x\r\n", 2, "pw", "/MP"},
        {"tabs and repeated blanks", "SOURCE \t pw \t  MP \r\nSource-Agent: x\r\n", 2, "pw", "MP"},
        {"no blank after SOURCE", "SOURCEpw MP\r\nSource-Agent: x\r\n", 2, "pw", "MP"},
        {"one token: the agent line is read as the mountpoint",
         "SOURCE pw\r\nSource-Agent: x\r\n", 2, "pw", "Source-Agent:"},
        {"no token before the text ends", "SOURCE\r\nSource-Agent:\r\n", 1, "Source-Agent:", ""},
        {"63 characters kept whole", "SOURCE " + t63 + " MP\r\nSource-Agent: x\r\n", 2, t63, "MP"},
        {"64th character begins the mountpoint", "SOURCE " + t70 + " MP\r\nSource-Agent: x\r\n", 2,
         std::string(63, 'b'), "1234567"},
        {"mountpoint cut at 63", "SOURCE pw " + t70 + "\r\nSource-Agent: x\r\n", 2, "pw",
         std::string(63, 'b')},
        {"SOURCE after other text", "xyz SOURCE pw MP\r\nSource-Agent: x\r\n", 2, "pw", "MP"},
    };
    for (const auto& c : cases) {
        auto buf = Exact(c.block);
        LoginScan scan = ScanLogin(buf.data(), buf.size());
        ASSERT_TRUE(scan.isLogin) << c.what;
        SourceFields f = ParseSource(buf.data(), buf.size(), scan.sourcePos);
        EXPECT_EQ(f.count, c.count) << c.what;
        EXPECT_EQ(f.password, c.password) << c.what;
        EXPECT_EQ(f.mountpoint, c.mountpoint) << c.what;
    }
    // Only "SOURCE" and white space up to the window's end: no token at all.
    std::string blanks = "SOURCE" + std::string(kLoginWindow, ' ') + "tail";
    auto buf = Exact(blanks);
    EXPECT_EQ(ParseSource(buf.data(), buf.size(), 0).count, 0);
}

TEST(NtripLogin, FieldsCompareExactlyAsText) {
    EXPECT_TRUE(SameText("MP1", "MP1"));
    EXPECT_FALSE(SameText("MP1", "mp1"));
    EXPECT_FALSE(SameText("MP1", "/MP1"));
    EXPECT_FALSE(SameText("MP1", "MP1 "));
    // A Chinese mountpoint arrives in GBK.
    EXPECT_TRUE(SameText("北京01", codec::Utf8ToGbk("北京01")));
    EXPECT_FALSE(SameText("北京01", "北京01"));  // UTF-8 bytes on the wire are not the text
    // Bytes that are not GBK, read from the project file, still equal the same bytes
    // sent by the station; a replacement mark equals neither.
    EXPECT_TRUE(SameText(codec::GbkToUtf8("pw\xff\xcc"), "pw\xff\xcc"));
    EXPECT_FALSE(SameText("pw\xEF\xBF\xBD", "pw\xff"));
    EXPECT_FALSE(SameText(codec::GbkToUtf8("pw\xff"), "pw\xfe"));
    EXPECT_EQ(ForLog(codec::Utf8ToGbk("站点\x1b[2J")), "站点?[2J");
}

TEST(NtripLogin, TraceHidesTheLoginHeader) {
    std::string block = kLogin + std::string("\xd3\x00", 2);
    EXPECT_EQ(TraceText(block.data(), block.size()),
              "[login header, " + std::to_string(kLogin.size()) + " bytes]\xd3" + std::string(1, '\0'));
    EXPECT_EQ(TraceText(kLogin.data(), kLogin.size()).find("pw1"), std::string::npos);
}

// Whatever the block, a line that starts with "SOURCE" in any letter case shows no more
// than that word; the rest of the block shows as sent.
TEST(NtripLogin, TraceNeverShowsWhatFollowsSourceOnItsLine) {
    const std::string agent = "Source-Agent: NTRIP x\r\n\r\n";
    const struct {
        const char* what;
        std::string block;
        std::string trace;
    } cases[] = {
        {"login sent twice", kLogin + kLogin + "data",
         "[login header, " + std::to_string(2 * kLogin.size()) + " bytes]data"},
        {"first piece of a split login", "SOURCE pw1 MP1\r\n", "SOURCE ***\r\n"},
        {"connection closed mid-login", "SOURCE pw1 M", "SOURCE ***"},
        {"lower case", "source pw1 MP1\r\n" + agent, "source ***\r\n" + agent},
        {"agent line beyond the test's reach", "SOURCE pw1 MP1\r\n" + std::string(2100, 'x') + agent,
         "SOURCE ***\r\n" + std::string(2100, 'x') + agent},
        {"no agent", "SOURCE pw1 MP\r\n no agent", "SOURCE ***\r\n no agent"},
        {"station data mentioning a login", "$GPTXT\r\nSoUrCe pw1\nmore", "$GPTXT\r\nSoUrCe ***\nmore"},
        {"the word alone", "SOURCE\r\n", "SOURCE\r\n"},
        // The login would read the next line's token as the password.
        {"the word, a token on the next line", "SOURCE\r\nSOURC", "SOURCE ***"},
    };
    for (const auto& c : cases) {
        auto buf = Exact(c.block);
        const std::string trace = TraceText(buf.data(), buf.size());
        EXPECT_EQ(trace, c.trace) << c.what;
        EXPECT_EQ(trace.find("pw1"), std::string::npos) << c.what;
    }
}

// The login takes the first token after "SOURCE" as the password, wherever the word stands
// on its line and whatever white space comes between (line ends too). The trace shows no
// such token, whether or not the block is a login, in the whole text and as far as its
// first zero byte, and the rest of the block as sent.
TEST(NtripLogin, TraceHidesTheTokenAfterEverySourceTheLoginTestSees) {
    const std::string z(1, '\0');
    const std::string pw = "Pw7secret";
    const struct {
        const char* what;
        std::string block;
        std::string trace;
        std::vector<std::string> secrets;
    } cases[] = {
        {"leading blank", " SOURCE " + pw + " MP1\r\n", " SOURCE ***\r\n", {pw}},
        {"text before it", "$GPTXT,1 SOURCE " + pw + " MP1\r\nnext", "$GPTXT,1 SOURCE ***\r\nnext", {pw}},
        {"tab before it", "\tSOURCE " + pw + " MP1\r\n", "\tSOURCE ***\r\n", {pw}},
        {"tab separators", "x\tSOURCE\t" + pw + "\tMP1\r\n", "x\tSOURCE ***\r\n", {pw}},
        {"no blank after the word", "x SOURCE" + pw + " MP1", "x SOURCE ***", {"secret"}},
        {"token on the next line", "x SOURCE\r\n \t\r\n" + pw + " MP1\r\ny", "x SOURCE ***\r\ny", {pw}},
        {"several on several lines", "a\r\n SOURCE Pw1a M\r\nb SOURCE Pw2b M\r\n\tSOURCE\tPw3c\r\n",
         "a\r\n SOURCE ***\r\nb SOURCE ***\r\n\tSOURCE ***\r\n", {"Pw1a", "Pw2b", "Pw3c"}},
        {"two on one line", "x SOURCE a SOURCE\r\n" + pw + " M\r\n", "x SOURCE ***\r\n", {pw}},
        {"at the block's end", "data SOURCE " + pw, "data SOURCE ***", {pw}},
        {"split around a zero byte", "x SOURCE Pw7" + z + "secret MP1\r\nnext", "x SOURCE ***\r\nnext",
         {"Pw7", "secret"}},
        {"zero byte before the token", "x SOURCE " + z + pw + "\r\n", "x SOURCE ***\r\n", {pw}},
        {"after a long line", std::string(3000, 'x') + " SOURCE " + pw,
         std::string(3000, 'x') + " SOURCE ***", {pw}},
        {"after a login header", kLogin + " SOURCE " + pw + " MP1\r\n",
         "[login header, " + std::to_string(kLogin.size()) + " bytes] SOURCE ***\r\n", {"pw1", pw}},
        {"in a login header, its token after it",
         "SOURCE pw1 MP1\r\nSource-Agent: x SOURCE\r\n" + pw + " M\r\nend",
         "[login header, 40 bytes] ***\r\nend", {"pw1", pw}},
        {"a login with blanks before it", " \tSOURCE " + pw + " MP1\r\nSource-Agent: x\r\n\r\nd",
         "[login header, 43 bytes]d", {pw}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto buf = Exact(c.block);
        const std::string whole = TraceText(buf.data(), buf.size());
        const std::string head = TraceHead(buf.data(), buf.size());
        EXPECT_EQ(whole, c.trace);
        EXPECT_EQ(head, whole.substr(0, whole.find('\0')));
        for (const std::string& secret : c.secrets) {
            EXPECT_EQ(whole.find(secret), std::string::npos) << secret;
            EXPECT_EQ(head.find(secret), std::string::npos) << secret;
        }
    }
}

// The trace shows a block as far as its first zero byte; the head it is made from stops
// there too, and shows exactly what the whole text shows up to that byte, also where a
// zero is hidden on a SOURCE line and the shown text goes on past it.
TEST(NtripLogin, TraceHeadIsTheTraceUpToItsFirstZeroByte) {
    const std::string z(1, '\0');
    std::vector<std::string> blocks = {
        "",
        z,
        "\xd3" + z + "\x13\x3e\xd0" + z + "\n" + z,
        "no zero at all\r\nSOURCE pw1 MP1\r\n",
        kLogin + "\xd3" + z + "\x13",
        kLogin + kLogin + "data" + z + "SOURCE pw2" + z,
        "SOURCE pw1" + z + "MP1\r\nnext line\n\xd3" + z + "after",
        "source a" + z + "\nSOURCE b" + z + "\nshown\r\n",
        "line\n" + z + "SOURCE pw1\n",
        "SOURCE" + z + "\n\nx" + z,
    };
    // Random blocks of the bytes that matter here.
    const char alphabet[] = {'\0', '\n', '\r', 'S', 'O', 'U', 'R', 'C', 'E', 's', ' ', 'x'};
    uint32_t seed = 12345;
    for (int i = 0; i < 2000; ++i) {
        std::string b;
        for (int n = static_cast<int>((seed = seed * 1103515245u + 12345u) >> 24) % 40; n > 0; --n)
            b += alphabet[((seed = seed * 1103515245u + 12345u) >> 16) % sizeof alphabet];
        blocks.push_back(b);
    }
    for (const std::string& b : blocks) {
        auto buf = Exact(b);
        const std::string whole = TraceText(buf.data(), buf.size());
        EXPECT_EQ(TraceHead(buf.data(), buf.size()), whole.substr(0, whole.find('\0')))
            << testing::PrintToString(b);
    }
}

TEST(NtripLogin, LeadingHeadersAreTheLoginsThatStartTheBlock) {
    const struct {
        std::string block;
        size_t lead;
    } cases[] = {
        {kLogin + "data", kLogin.size()},
        {kLogin + kLogin + "data", 2 * kLogin.size()},
        {"x" + kLogin, 0},
        {"data\r\nSOURCE is mentioned here\r\nSource-Agent: x\r\nafter", 0},
        {kLogin + "$GPTXT\r\n" + kLogin, kLogin.size()},
        {"SOURCE pw1 MP1\r\n", 0},
    };
    for (const auto& c : cases) {
        auto buf = Exact(c.block);
        EXPECT_EQ(LeadingHeaders(buf.data(), buf.size()), c.lead) << c.block;
    }
}

// A login in pieces is held until its header is complete, then judged whole; bytes that
// cannot become a login are judged at once, and a hold ends with its time.
TEST(NtripLogin, AssemblyHoldsALoginUntilItsHeaderIsComplete) {
    const struct {
        const char* what;
        std::vector<std::string> pieces;
        std::vector<LoginAssembly::Verdict> verdicts;
    } cases[] = {
        {"two segments", {"SOURCE pw1 MP1\r\n", "Source-Agent: x\r\n\r\ndata"},
         {LoginAssembly::kHold, LoginAssembly::kJudge}},
        {"agent line without its CR LF yet", {"SOURCE pw1 MP1\r\nSource-Agent: x\r\nSTR: \r", "\n\r\n"},
         {LoginAssembly::kHold, LoginAssembly::kJudge}},
        {"lower case, whole header", {"source pw1 MP1\r\nSource-Agent: x\r\n\r\n"}, {LoginAssembly::kJudge}},
        {"not a login", {"$GPGGA"}, {LoginAssembly::kJudge}},
        {"one letter", {"s", "OURCE pw1", " MP1\r\n\r\n"},
         {LoginAssembly::kHold, LoginAssembly::kHold, LoginAssembly::kJudge}},
        {"zero byte", {"SOURCE", std::string(1, '\0')}, {LoginAssembly::kHold, LoginAssembly::kJudge}},
        {"the test's window full", {"SOURCE pw1 MP1\r\n", std::string(2100, 'x')},
         {LoginAssembly::kHold, LoginAssembly::kJudge}},
    };
    for (const auto& c : cases) {
        LoginAssembly a;
        std::string all;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            all += c.pieces[i];
            EXPECT_EQ(a.Add(c.pieces[i].data(), c.pieces[i].size(), 100), c.verdicts[i]) << c.what << " " << i;
        }
        EXPECT_EQ(a.Take(), all) << c.what;
        EXPECT_FALSE(a.Holding());
    }
    LoginAssembly late;
    EXPECT_EQ(late.Add("SOURCE pw1", 10, 100), LoginAssembly::kHold);
    EXPECT_FALSE(late.Expired(100 + kLoginHoldMs));
    EXPECT_TRUE(late.Expired(101 + kLoginHoldMs));
    EXPECT_EQ(late.Add(" MP1", 4, 101 + kLoginHoldMs), LoginAssembly::kJudge);
}

// The first bytes of a connection are held as a login's first piece when the login test
// could still find "SOURCE" at their start, after white space too, as it does in a block
// sent whole; white space alone, other text first, or a header that can no longer become
// a login is judged at once.
TEST(NtripLogin, FirstPiecesOfALoginAreHeldAfterWhiteSpaceToo) {
    const std::string z(1, '\0');
    const struct {
        const char* what;
        std::string block;
        bool held;
    } cases[] = {
        {"the word", "SOURCE ", true},
        {"its first letters", "SOU", true},
        {"lower case", "source pw", true},
        {"a blank before it", " SOURCE ", true},
        {"a tab before it", "\tSOURCE pw MP\r\n", true},
        {"CR LF before it", "\r\nSOURCE", true},
        {"an empty line before it", "\r\n\r\nSOURCE pw", true},
        {"blanks and a first letter", " \t S", true},
        {"white space alone", " \r\n\t", false},
        {"other text before it", "xx SOURCE", false},
        {"another word after a blank", " Some text", false},
        {"a whole login after a blank", " SOURCE pw MP\r\nSource-Agent: x\r\n\r\n", false},
        {"an empty line after the word", " SOURCE pw MP\r\n\r\n", false},
        {"a zero byte", " SOURCE pw" + z, false},
        {"the login test's window full", " SOURCE " + std::string(kLoginWindow, 'p'), false},
    };
    for (const auto& c : cases) {
        auto buf = Exact(c.block);
        EXPECT_EQ(BeginsIncompleteLogin(buf.data(), buf.size()), c.held) << c.what;
    }
}

namespace {
// The trace of blocks of one connection, one after the other, each as its own buffer.
std::vector<std::string> TraceBlocks(const std::vector<std::string>& blocks) {
    TraceCarry carry;
    std::vector<std::string> shown;
    for (const std::string& b : blocks) {
        auto buf = Exact(b);
        shown.push_back(TraceHead(buf.data(), buf.size(), &carry));
    }
    return shown;
}
}  // namespace

// TCP keeps no message boundaries: the token after a "SOURCE" may come in the connection's
// next block, after blocks of white space only, cut over several blocks, or the word itself
// may be cut. The trace of each block hides it as the trace of the block sent whole does.
TEST(NtripLogin, TraceHidesATokenThatComesInTheNextBlocks) {
    const std::string z(1, '\0');
    const struct {
        const char* what;
        std::vector<std::string> blocks, shown;
    } cases[] = {
        {"the word's line, then the token's", {"xx SOURCE\r\n", "pw MNT\r\n"}, {"xx SOURCE\r\n", "***\r\n"}},
        {"a login's first piece after a blank",
         {" SOURCE ", "pw MNT\r\nSource-Agent: x\r\n\r\n"}, {" SOURCE ", "***\r\nSource-Agent: x\r\n\r\n"}},
        {"white space blocks between", {"x SOURCE", "\r\n", " \t", "\r\npw M\r\nnext"},
         {"x SOURCE", "\r\n", " \t", "***\r\nnext"}},
        {"a zero byte before the token", {"x SOURCE ", z, "pw\r\nnext"}, {"x SOURCE ", "", "***\r\nnext"}},
        {"the token cut", {"x SOURCE p", "w MP", "1\r\nnext"}, {"x SOURCE ***", "***", "***\r\nnext"}},
        {"the token's line goes on", {"SOURCE pw", " MP\r", "\nnext"}, {"SOURCE ***", "***\r", "\nnext"}},
        {"the word cut", {"x SOU", "RCE pw\r\nnext"}, {"x SOU", "RCE ***\r\nnext"}},
        {"the word cut twice", {"x SO", "UR", "CE", " pw\r\nnext"}, {"x SO", "UR", "CE", "***\r\nnext"}},
        {"the word cut at a line start, any case", {"a\nsou", "rce pw\r\nnext"}, {"a\nsou", "rce ***\r\nnext"}},
        {"the word cut, its token in the block after", {"SOURC", "E", "\r\npw\r\nnext"},
         {"SOURC", "E", "***\r\nnext"}},
        {"a word in the hidden line", {"x SOURCE a SOURCE", "\r\n", "pw\r\nnext"},
         {"x SOURCE ***", "\r\n", "***\r\nnext"}},
        {"another word hidden with the token", {"x SOURCE ", "a SOURCE\r\npw\r\nnext"},
         {"x SOURCE ", "***\r\nnext"}},
        {"a token that came ends it", {"x SOURCE pw\r\n", "shown\r\n"}, {"x SOURCE ***\r\n", "shown\r\n"}},
        {"not a word: lower case inside a line", {"x sou", "rce pw\r\n"}, {"x sou", "rce pw\r\n"}},
        {"not a word: other letters", {"x SOU", "Rxx pw\r\n"}, {"x SOU", "Rxx pw\r\n"}},
        {"not a word: the agent line", {"a\nSour", "ce-Agent: x\r\n"}, {"a\nSour", "ce-Agent: x\r\n"}},
        {"a login after the word", {"x SOURCE\r\n", "SOURCE pw MP\r\nSource-Agent: x\r\n\r\nd"},
         {"x SOURCE\r\n", "[login header, 33 bytes]d"}},
    };
    for (const auto& c : cases) EXPECT_EQ(TraceBlocks(c.blocks), c.shown) << c.what;
}

// Wherever a connection's bytes are cut into blocks, in two or in three, no byte of a
// password the login would read shows in the trace of any block. The passwords here are
// of letters no other byte of the stream holds.
TEST(NtripLogin, NoCutOfTheStreamShowsAPassword) {
    const std::string z(1, '\0');
    const std::vector<std::string> streams = {
        "xx SOURCE\r\nQZQ MNT\r\nnext\r\n",
        " SOURCE QZQ MNT\r\nSource-Agent: x\r\n\r\ndata",
        "\r\nSOURCE QZQ MNT\r\nSource-Agent: x\r\n\r\ndata",
        "$GPTXT,01 SOURCE\t\r\n \t\r\nQZQ\tMNT\r\nnext",
        "data\nsource QZQ\nsOuRcE\r\nZQZ\r\nmore",
        "x SOURCE a SOURCE\r\nQZQ M\r\nn",
        "x SOURCE " + z + "QZQ\r\nn" + z + "SOURCE ZQ",
        "SOURCE pw1 MP1\r\nSource-Agent: x SOURCE\r\nQZQ M\r\nend",
    };
    for (const std::string& s : streams) {
        for (size_t a = 1; a < s.size(); ++a) {
            for (size_t b = a; b < s.size(); ++b) {
                std::vector<std::string> blocks = {s.substr(0, a)};
                if (b > a) blocks.push_back(s.substr(a, b - a));
                blocks.push_back(s.substr(b));
                for (const std::string& shown : TraceBlocks(blocks))
                    ASSERT_EQ(shown.find_first_of("QZ"), std::string::npos)
                        << testing::PrintToString(blocks) << " shows " << testing::PrintToString(shown);
            }
        }
    }
}
