// The NTRIP login and the dispatch of one received block. The login test and field
// reading never look past the block; an unbound connection that sends a login gets the
// one answer its fields call for and is bound only by the right mountpoint and password;
// a block of a bound connection is stored whole except a login header in front of it;
// a login that arrives in pieces (white space before "SOURCE" too) ends as the same login
// sent whole, whether its hold ends with its time or with the connection's close; and no
// password the login would read shows in the trace, however the bytes are cut into blocks.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <strings.h>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/fsutil.h"
#include "service/data_centre.h"
#include "service/ntrip_login.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/quiet_ui.h"

namespace {

using ntrip_login::kLoginWindow;
using ntrip_login::kMaxToken;

// A connection that keeps what the service writes to it.
class RecordingChannel : public hv::SocketChannel {
public:
    RecordingChannel() : m_id(1000000 + s_next++) {}
    uint32_t id() const override { return m_id; }
    Status status() const override { return closed ? CLOSED : CONNECTED; }
    int fd() const override { return -1; }
    std::string localaddr() const override { return "127.0.0.1:2101"; }
    std::string peeraddr() const override { return "127.0.0.1:40000"; }
    int write(const void* data, size_t size) override {
        if (closed) return 0;
        written.append(static_cast<const char*>(data), size);
        return static_cast<int>(size);
    }
    void close() override { closed = true; }
    size_t unsent() const override { return 0; }  // every write is taken at once
    void pauseRead() override {}
    void resumeRead() override {}
    bool isClient() const override { return false; }
    void setTimeout(int, std::function<void()> fn) override { timeout = std::move(fn); }

    // The loop runs the timeout now, as when its time is over (none once closed).
    void RunTimeout() {
        std::function<void()> fn;
        fn.swap(timeout);
        if (fn && !closed) fn();
    }
    // The peer closes: the loop reports the close, as DispatchClose does.
    void CloseFromPeer(DataCentre& dc) {
        closed = true;
        timeout = nullptr;
        dc.EndHeldLogin(std::static_pointer_cast<hv::SocketChannel>(shared_from_this()));
    }

    std::string written;
    bool closed = false;
    std::function<void()> timeout;

private:
    static std::atomic<uint32_t> s_next;
    uint32_t m_id;
};
std::atomic<uint32_t> RecordingChannel::s_next{0};

// The tick the held login pieces are timed on.
std::atomic<uint32_t> g_tick{0};

// The station every input logs in to: its password holds a byte that begins no GBK
// character, as a project file may.
const std::string kMountpoint = "MP1";
const std::string kPasswordWire = "pw\xFF";

struct World {
    QuietUi ui;
    DataCentre dc{&ui};
    std::string dir;
    World() {
        char tmpl[] = "/tmp/login_fuzz_XXXXXX";
        FUZZ_CHECK(mkdtemp(tmpl));
        dir = std::string(tmpl) + "/";
        RefStation st;
        st.strId = "STA1";
        st.strMountpoint = kMountpoint;
        st.strPassword = codec::GbkToUtf8(kPasswordWire);
        st.strDataDir = dir;
        st.dSaveInterval = 24;
        dc.m_project.vecRefStations.push_back(st);
        vclock::SetTickForTest([] { return g_tick.load(); });
    }
    ~World() { rmdir(dir.c_str()); }

    // Everything stored since the last call; the raw files are removed.
    std::string TakeStored() {
        std::string all;
        DIR* d = opendir(dir.c_str());
        FUZZ_CHECK(d);
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string bytes;
            FUZZ_CHECK(fsutil::ReadFile(dir + e->d_name, bytes));
            all += bytes;
            unlink((dir + e->d_name).c_str());
        }
        closedir(d);
        return all;
    }
    void Bind(const ChannelPtr& c) {
        std::lock_guard<std::mutex> g(dc.m_lock);
        dc.m_project.vecRefStations[0].channel = c;
        dc.m_project.vecRelays.clear();
    }
    ChannelPtr Bound() {
        std::lock_guard<std::mutex> g(dc.m_lock);
        return dc.m_project.vecRefStations[0].channel;
    }
    // A relay pair without a relay connection: blocks relayed for c go nowhere.
    void RelayWithoutConnection(const ChannelPtr& c) {
        std::lock_guard<std::mutex> g(dc.m_lock);
        dc.m_project.vecRelays.clear();
        dc.m_project.vecRelays.push_back(RelayClient{c, nullptr});
    }
};

World& TheWorld() {
    static World* w = new World;  // lives to the end: the fuzzer exits without unwinding
    return *w;
}

bool IsWhite(char c) { return std::strchr(" \t\n\v\f\r", c) != nullptr && c != 0; }

// Where the login test's text ends: the window, cut at the first zero byte.
size_t TextEnd(const char* data, size_t len) {
    size_t n = len < kLoginWindow ? len : kLoginWindow;
    const void* zero = std::memchr(data, 0, n);
    return zero ? static_cast<size_t>(static_cast<const char*>(zero) - data) : n;
}

// True when the block holds "SOURCE", or some line of it starts with the word in any
// letter case: a password may follow.
bool MentionsSource(const char* data, size_t len) {
    if (std::string_view(data, len).find("SOURCE") != std::string_view::npos) return true;
    for (size_t i = 0; i + 6 <= len; ++i) {
        if (i > 0 && data[i - 1] != '\n') continue;
        if (strncasecmp(data + i, "SOURCE", 6) == 0) return true;
    }
    return false;
}

// What the trace's layout can depend on besides white space, line ends and zero bytes:
// where the login test finds its words, in any letter case.
std::vector<size_t> WordPlaces(const std::string& block) {
    std::vector<size_t> at;
    for (size_t i = 0; i + 6 <= block.size(); ++i) {
        if (strncasecmp(block.data() + i, "SOURCE", 6) == 0) at.push_back(i);
        if (block.compare(i, 13, "Source-Agent:") == 0) at.push_back(i + 1000000);
    }
    return at;
}

// The block with the bytes [at, at + n) changed, each to a byte of its kind: a text byte to
// 'x' or 'y', a control byte to another control byte (none of them white space).
std::string Changed(const std::string& block, size_t at, size_t n) {
    std::string out = block;
    for (size_t i = at; i < at + n; ++i) {
        const unsigned char b = static_cast<unsigned char>(out[i]);
        out[i] = b >= 0x20 && b != 0x7f ? (b == 'x' ? 'y' : 'x') : (b == 1 ? 2 : 1);
    }
    return out;
}

// The password the login would read after any "SOURCE" in the block (the login test takes
// the first one it finds, and any can be the first of a block) never shows in the trace:
// the trace stays the same, byte for byte, when the password's bytes change, as long as
// the change moves none of the login test's words.
void CheckPasswordsNeverShow(const char* data, size_t len) {
    const std::string block(data, len);
    const std::vector<size_t> places = WordPlaces(block);
    const std::string trace = ntrip_login::TraceText(data, len);
    const ntrip_login::LoginScan scan = ntrip_login::ScanLogin(data, len);
    int checked = 0;
    for (size_t p = block.find("SOURCE"); p != std::string::npos && checked < 16;
         p = block.find("SOURCE", p + 1), ++checked) {
        const ntrip_login::SourceFields f = ntrip_login::ParseSource(data + p, len - p, 0);
        if (f.count < 1) continue;
        size_t at = p + 6;
        while (IsWhite(block[at])) ++at;
        FUZZ_CHECK(block.compare(at, f.password.size(), f.password) == 0);
        const std::string other = Changed(block, at, f.password.size());
        if (WordPlaces(other) != places) continue;
        std::vector<char> buf(other.begin(), other.end());
        const ntrip_login::LoginScan otherScan = ntrip_login::ScanLogin(buf.data(), buf.size());
        FUZZ_CHECK(otherScan.isLogin == scan.isLogin && otherScan.headerLen == scan.headerLen);
        FUZZ_CHECK(ntrip_login::TraceText(buf.data(), buf.size()) == trace);
    }
}

// The traces of the block's pieces, cut at the given places, one after the other as the
// blocks of one connection.
std::string PieceTraces(const std::string& block, const std::vector<size_t>& cuts) {
    ntrip_login::TraceCarry carry;
    std::string out;
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        const size_t to = i < cuts.size() ? cuts[i] : block.size();
        std::vector<char> piece(block.begin() + from, block.begin() + to);  // a buffer of its own size
        out += ntrip_login::TraceHead(piece.data(), piece.size(), &carry);
        out += '\n' + std::to_string(piece.size()) + '|';  // where each piece's trace ends
        from = to;
    }
    return out;
}

// The same as CheckPasswordsNeverShow for the block cut into blocks of one connection: cut
// inside the word, right after it, before and inside the password. The trace is made block
// by block, and a password may begin the block after its word.
void CheckPasswordsNeverShowInPieces(const char* data, size_t len) {
    const std::string block(data, len);
    const std::vector<size_t> places = WordPlaces(block);
    int checked = 0;
    for (size_t p = block.find("SOURCE"); p != std::string::npos && checked < 4;
         p = block.find("SOURCE", p + 1), ++checked) {
        const ntrip_login::SourceFields f = ntrip_login::ParseSource(data + p, len - p, 0);
        if (f.count < 1) continue;
        size_t at = p + 6;
        while (IsWhite(block[at])) ++at;
        const std::string other = Changed(block, at, f.password.size());
        if (WordPlaces(other) != places) continue;
        const std::vector<std::vector<size_t>> cutsList = {
            {p + 3}, {p + 6}, {at}, {at + 1}, {p + 3, at}, {p + 6, at, at + 1}, {p + 2, p + 4, at + 1}};
        for (const std::vector<size_t>& cuts : cutsList) {
            bool inside = true;
            for (size_t i = 0; i < cuts.size(); ++i)
                inside = inside && cuts[i] > 0 && cuts[i] < len && (i == 0 || cuts[i] > cuts[i - 1]);
            if (inside) FUZZ_CHECK(PieceTraces(other, cuts) == PieceTraces(block, cuts));
        }
    }
}

// Bytes of an accepted login block that are not the station's data: through the end of
// its header, and any login headers sent again right after it.
size_t LoginSkip(const char* data, size_t len, const ntrip_login::LoginScan& scan) {
    return scan.headerLen + ntrip_login::LeadingHeaders(data + scan.headerLen, len - scan.headerLen);
}

void CheckScanAndFields(const char* data, size_t len, const ntrip_login::LoginScan& scan,
                        const ntrip_login::SourceFields& f) {
    const size_t end = TextEnd(data, len);
    FUZZ_CHECK(scan.headerLen <= len);
    if (!scan.isLogin) {
        // Only the rest of a line that starts with "SOURCE" (any case) is hidden.
        if (!MentionsSource(data, len))
            FUZZ_CHECK(ntrip_login::TraceText(data, len) == std::string(data, len));
        return;
    }
    FUZZ_CHECK(scan.sourcePos + 6 <= end && std::memcmp(data + scan.sourcePos, "SOURCE", 6) == 0);
    FUZZ_CHECK(scan.headerLen <= len && scan.headerLen > scan.sourcePos);
    FUZZ_CHECK(std::memcmp(data + scan.headerLen - 2, "\r\n", 2) == 0);
    // Past the login test's text only header lines up to the empty line may be the header.
    if (scan.headerLen > end) FUZZ_CHECK(std::memcmp(data + scan.headerLen - 4, "\r\n\r\n", 4) == 0);
    FUZZ_CHECK(f.count >= 0 && f.count <= 2);
    // Each field is a run of non-white bytes of the login text after "SOURCE", in order.
    size_t from = scan.sourcePos + 6;
    const std::string* fields[] = {&f.password, &f.mountpoint};
    for (int i = 0; i < f.count; ++i) {
        const std::string& t = *fields[i];
        FUZZ_CHECK(!t.empty() && t.size() <= kMaxToken);
        for (char c : t) FUZZ_CHECK(!IsWhite(c) && c != 0);
        const std::string_view text(data, end);
        const size_t at = text.find(t, from);
        FUZZ_CHECK(at != std::string_view::npos && at + t.size() <= end);
        from = at + t.size();
    }
    // The trace never shows the header, which holds the password, nor a login sent again
    // right after it.
    const std::string trace = ntrip_login::TraceText(data, len);
    const size_t hidden = LoginSkip(data, len, scan);
    const std::string head = "[login header, " + std::to_string(hidden) + " bytes]";
    FUZZ_CHECK(trace.compare(0, head.size(), head) == 0);
    // A word after the login's own may hide more, within the header or past it.
    const size_t after = scan.sourcePos + 6;
    if (!MentionsSource(data + after, len - after))
        FUZZ_CHECK(trace == head + std::string(data + hidden, len - hidden));
}

void CheckUnbound(World& w, const char* data, size_t len, const ntrip_login::LoginScan& scan,
                  const ntrip_login::SourceFields& f) {
    auto c = std::make_shared<RecordingChannel>();
    w.Bind(nullptr);
    w.RelayWithoutConnection(c);
    w.dc.OnChannelData(c, data, static_cast<int>(len));
    const std::string stored = w.TakeStored();
    if (!scan.isLogin) {
        // Relayed, or held as the first piece of a login: nothing answered, nothing
        // stored, nobody bound.
        FUZZ_CHECK(c->written.empty() && !c->closed && stored.empty() && !w.Bound());
        // Held pieces that close are judged as the block they make: no login either.
        c->CloseFromPeer(w.dc);
        FUZZ_CHECK(c->written.empty() && w.TakeStored().empty() && !w.Bound());
        return;
    }
    if (f.count < 2) {
        FUZZ_CHECK(c->written.empty() && c->closed && stored.empty() && !w.Bound());
        return;
    }
    if (f.mountpoint != kMountpoint) {
        FUZZ_CHECK(c->written == "ERROR - Bad Mountpoint\r\n" && c->closed && !w.Bound());
    } else if (f.password != kPasswordWire) {
        FUZZ_CHECK(c->written == "ERROR - Bad Password\r\n" && c->closed && !w.Bound());
    } else {
        FUZZ_CHECK(c->written == "ICY 200 OK\r\n" && !c->closed && w.Bound() == c);
        const size_t skip = LoginSkip(data, len, scan);
        FUZZ_CHECK(stored == std::string(data + skip, len - skip));
        return;
    }
    FUZZ_CHECK(stored.empty());
}

// What an unbound connection gets for blocks sent one after the other.
struct Outcome {
    std::string written, stored;
    bool closed = false, bound = false;
    bool operator==(const Outcome& o) const {
        return written == o.written && stored == o.stored && closed == o.closed && bound == o.bound;
    }
};

// How the hold of pieces ends when their header never completes.
enum class HoldEnd { Time, Close };

Outcome SendUnbound(World& w, const std::vector<std::string_view>& pieces, HoldEnd end = HoldEnd::Time) {
    auto c = std::make_shared<RecordingChannel>();
    w.Bind(nullptr);
    w.RelayWithoutConnection(c);
    for (std::string_view p : pieces) {
        std::vector<char> piece(p.begin(), p.end());  // each piece in a buffer of its own size
        w.dc.OnChannelData(c, piece.data(), static_cast<int>(piece.size()));
    }
    if (end == HoldEnd::Close) {
        // Judged at once: its data is stored as the block sent whole has it stored, but no
        // reply reaches a closed connection, and a closed connection is no station's: a
        // login judged at the close binds nothing.
        const bool boundBefore = w.Bound() == c;
        c->CloseFromPeer(w.dc);
        FUZZ_CHECK((w.Bound() == c) == boundBefore);
        return Outcome{c->written, w.TakeStored(), true, boundBefore};
    }
    // A header that never sends its empty line is judged once the hold time is over.
    g_tick += ntrip_login::kLoginHoldMs + 1;
    c->RunTimeout();
    Outcome o{c->written, w.TakeStored(), c->closed, w.Bound() == c};
    c->CloseFromPeer(w.dc);
    FUZZ_CHECK(c->written == o.written && w.TakeStored().empty());  // nothing was left held
    return o;
}

// A login that arrives in two pieces, cut inside "SOURCE", inside its last header line and
// in the middle: once the first piece is held, the connection ends with what the block
// sent whole gets, at the latest when the hold time is over; a close before that stores
// the same, and binds only where the header was whole before the close.
void CheckPieces(World& w, const char* data, size_t len, const ntrip_login::LoginScan& scan) {
    if (ntrip_login::BeginsIncompleteLogin(data, len)) return;  // still waiting as a whole
    const std::string_view whole(data, len);
    const Outcome once = SendUnbound(w, {whole});
    for (size_t cut : {scan.sourcePos + 3, scan.headerLen ? scan.headerLen - 1 : 0, len / 2}) {
        if (cut == 0 || cut >= len || !ntrip_login::BeginsIncompleteLogin(data, cut)) continue;
        FUZZ_CHECK(SendUnbound(w, {whole.substr(0, cut), whole.substr(cut)}) == once);
        const Outcome closed = SendUnbound(w, {whole.substr(0, cut), whole.substr(cut)}, HoldEnd::Close);
        FUZZ_CHECK(closed.stored == once.stored && (!closed.bound || once.bound));
    }
}

void CheckBound(World& w, const char* data, size_t len, const ntrip_login::LoginScan& scan) {
    auto c = std::make_shared<RecordingChannel>();
    w.Bind(c);
    w.dc.OnChannelData(c, data, static_cast<int>(len));
    // Stored as received, but for the login headers that start the block.
    const size_t skip = ntrip_login::LeadingHeaders(data, len);
    FUZZ_CHECK(skip == 0 || (scan.isLogin && scan.sourcePos == 0 && skip >= scan.headerLen));
    FUZZ_CHECK(w.TakeStored() == std::string(data + skip, len - skip));
    FUZZ_CHECK(c->written.empty() && !c->closed && w.Bound() == c);
    w.Bind(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size == 0) return 0;
    // The block in a buffer of its own size, so that a read past its end is caught.
    std::vector<char> block(bytes, bytes + size);
    const char* data = block.data();
    const ntrip_login::LoginScan scan = ntrip_login::ScanLogin(data, size);
    ntrip_login::SourceFields f;
    if (scan.isLogin) f = ntrip_login::ParseSource(data, size, scan.sourcePos);
    CheckScanAndFields(data, size, scan, f);
    // The receive trace's head is the whole trace text up to its first zero byte.
    const std::string trace = ntrip_login::TraceText(data, size);
    FUZZ_CHECK(ntrip_login::TraceHead(data, size) == trace.substr(0, trace.find('\0')));
    // The first block of a connection shows as a block seen alone.
    ntrip_login::TraceCarry carry;
    FUZZ_CHECK(ntrip_login::TraceHead(data, size, &carry) == ntrip_login::TraceHead(data, size));
    CheckPasswordsNeverShow(data, size);
    CheckPasswordsNeverShowInPieces(data, size);

    World& w = TheWorld();
    CheckUnbound(w, data, size, scan, f);
    CheckBound(w, data, size, scan);
    CheckPieces(w, data, size, scan);
    return 0;
}
