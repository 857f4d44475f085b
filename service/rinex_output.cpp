#include "service/rinex_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>

#include "platform/fsutil.h"

namespace {

constexpr size_t kBlock = 65536;
// Bytes read from the pipe at once: the converter's buffer (its writes) and more.
constexpr size_t kRead = 1 << 19;
// Bytes written at once.
constexpr size_t kBatch = 1 << 20;
// A header written again is at most this long (it is a few kilobytes); the converter's
// first bytes are kept up to just past it.
constexpr size_t kAgainMax = 1 << 20;
constexpr size_t kFront = kAgainMax + 1;
// Of each line only what a header's first line can be is kept for comparing.
constexpr size_t kLineKeep = 256;

bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool PutAt(int fd, const std::string& bytes, off_t at) {
    const char* p = bytes.data();
    size_t n = bytes.size();
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
        at += w;
    }
    return true;
}

bool ReadAt(int fd, char* p, size_t n, off_t at) {
    while (n > 0) {
        ssize_t r = ::pread(fd, p, n, at);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
        at += r;
    }
    return true;
}

// A new hidden file beside target, made as the converter makes its files (mode 0666 less
// the umask), so the finished file has the mode it always had. -1 when none can be made.
int CreateBeside(const std::string& target, const char* what, std::string* path) {
    static std::atomic<unsigned> counter{0};
    const size_t slash = target.rfind(fsutil::kSep);
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    for (int tries = 0; tries < 100; ++tries) {
        *path = folder + "." + name + "." + what + "-" + std::to_string(getpid()) + "-" +
                std::to_string(counter++);
        int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Appends bytes to out with every LF that has no CR before it made CR LF; prev is the byte
// before them (carried from block to block).
void AppendCrLf(std::string& out, std::string_view bytes, char& prev) {
    size_t from = 0;
    while (from < bytes.size()) {
        const void* hit = std::memchr(bytes.data() + from, '\n', bytes.size() - from);
        size_t nl = hit ? static_cast<size_t>(static_cast<const char*>(hit) - bytes.data()) : bytes.size();
        out.append(bytes.data() + from, nl - from);
        if (nl == bytes.size()) {
            prev = nl > from ? bytes[nl - 1] : prev;
            break;
        }
        const char before = nl > from ? bytes[nl - 1] : prev;
        if (before != '\r') out.push_back('\r');
        out.push_back('\n');
        prev = '\n';
        from = nl + 1;
    }
}

}  // namespace

// ------------------------------------------------------------------ pipe folder

RinexPipeFolder::RinexPipeFolder(const std::string& fallback) {
    const char* env = std::getenv("TMPDIR");
    std::string base = env && *env ? env : "/tmp";
    // The converter expands '%' keywords in its paths and '*' in its input: none here.
    if (base.find_first_of("%*?") != std::string::npos) base = "/tmp";
    std::string path = base + "/veltmoor-rinex-XXXXXX";
    if (mkdtemp(path.data())) {
        m_path = path;
        return;
    }
    // No temporary folder to be had: a hidden one beside the files.
    path = fallback + ".rinex-XXXXXX";
    if (mkdtemp(path.data())) m_path = path;
}

RinexPipeFolder::~RinexPipeFolder() {
    if (m_path.empty()) return;
    for (const char* name : {"O", "P"}) unlink((m_path + "/" + name).c_str());
    rmdir(m_path.c_str());
}

std::string RinexPipeFolder::Path(const std::string& name) const {
    return m_path.empty() ? std::string() : m_path + "/" + name;
}

// ------------------------------------------------------------------ one output

RinexOutput::RinexOutput(std::string target, std::string pipePath)
    : m_target(std::move(target)), m_pipe(std::move(pipePath)) {}

RinexOutput::~RinexOutput() {
    if (m_reader.joinable()) Finish();
    if (m_rd >= 0) ::close(m_rd);
    if (m_ready >= 0) ::close(m_ready);
    if (!m_readyPath.empty()) unlink(m_readyPath.c_str());
}

bool RinexOutput::Start() {
    if (m_pipe.empty() || mkfifo(m_pipe.c_str(), 0600) != 0) return false;
    // The read end is opened here: the converter's open of the pipe never waits for it.
    m_rd = ::open(m_pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (m_rd < 0) return false;
    // Room for what gathers between two readings (a smaller pipe only makes the
    // converter wait).
    fcntl(m_rd, F_SETPIPE_SZ, 1 << 20);
    m_ready = CreateBeside(m_target, "part", &m_readyPath);
    if (m_ready < 0) {
        m_readyPath.clear();
        return false;
    }
    try {
        m_reader = std::thread([this] { ReadPipe(); });
    } catch (const std::system_error&) {
        return false;  // no thread to be had: this conversion waits for a later run
    }
    m_started = true;
    return true;
}

// Reader thread. Takes everything the converter writes, to its end, and writes it with CR
// LF line ends a block at a time; after a failed write it goes on reading, so the
// converter never waits on a pipe nobody empties.
void RinexOutput::ReadPipe() {
    std::string out;
    out.reserve(kBatch + 2 * kRead + 2);
    std::unique_ptr<char[]> buf(new char[kRead]);
    for (;;) {
        // Wakes for bytes, or once a writer has come and gone: before the converter opens
        // the pipe there is neither. The converter writes its buffer whole at a time, so
        // one read takes a large piece.
        pollfd p{m_rd, POLLIN, 0};
        int r = ::poll(&p, 1, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            m_readFailed = true;
            break;
        }
        ssize_t n = ::read(m_rd, buf.get(), kRead);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) m_readFailed = true;
        if (n <= 0) break;  // no writer left: the converter has closed the file
        Take(buf.get(), static_cast<size_t>(n), out);
        if (out.size() >= kBatch) {
            if (!m_writeFailed && !WriteAll(m_ready, out.data(), out.size())) m_writeFailed = true;
            out.clear();
        }
    }
    if (!m_writeFailed && !WriteAll(m_ready, out.data(), out.size())) m_writeFailed = true;
}

void RinexOutput::Take(const char* p, size_t n, std::string& out) {
    if (m_front.size() < kFront) m_front.append(p, std::min(n, kFront - m_front.size()));
    size_t from = 0;
    while (from < n) {
        const void* hit = std::memchr(p + from, '\n', n - from);
        const size_t end = hit ? static_cast<size_t>(static_cast<const char*>(hit) - p) : n;
        const size_t run = end - from;
        out.append(p + from, run);
        if (m_lineLf == 0) {
            // The first line is kept whole while it is short enough to be a header's.
            if (m_line.size() < kLineKeep) m_line.append(p + from, std::min(run, kLineKeep - m_line.size()));
        } else if (m_lineSame) {
            // Any other line is only compared with the first one.
            m_lineSame = m_lineLen + run <= m_firstLine.size() &&
                         std::memcmp(m_firstLine.data() + m_lineLen, p + from, run) == 0;
        }
        m_lineLen += run;
        if (m_againWhole) {
            if (m_againBytes.size() + run + 1 > kAgainMax) {
                m_againWhole = false;
                m_againBytes.clear();
            } else {
                m_againBytes.append(p + from, run);
            }
        }
        if (run > 0) m_prev = p[end - 1];
        m_bytes += run;
        m_crlfBytes += run;
        if (!hit) break;
        if (m_prev != '\r') {
            out.push_back('\r');
            ++m_crlfBytes;
        }
        out.push_back('\n');
        ++m_bytes;
        ++m_crlfBytes;
        m_prev = '\n';
        if (m_againWhole) m_againBytes.push_back('\n');
        EndLine();
        from = end + 1;
    }
}

void RinexOutput::EndLine() {
    if (m_lineLf == 0) {
        if (m_lineLen == m_line.size()) m_firstLine = m_line;
        m_line.clear();
    } else if (m_lineSame && m_lineLen == m_firstLine.size()) {
        m_again = true;
        m_againWhole = true;
        m_againLf = m_lineLf;
        m_againCrlf = m_lineCrlf;
        m_againBytes = m_firstLine + '\n';
    }
    // The next line may be the first one again only where there is one to compare with.
    m_lineSame = !m_firstLine.empty();
    m_lineLen = 0;
    m_lineLf = m_bytes;
    m_lineCrlf = m_crlfBytes;
}

// The converter writes its header, the records, and at its end the header once more over
// the start (it rewinds its file). A pipe cannot rewind, so that header arrived after the
// records and was written there: it is put back over the start, byte for byte as the
// converter's write would have left a file, and what follows it is cut off.
bool RinexOutput::PutHeaderBack() {
    if (!m_again || !m_againWhole) return true;  // nothing written again
    const std::string& again = m_againBytes;
    std::string header;
    char prev = '\0';
    AppendCrLf(header, again, prev);
    if (again.size() >= m_againLf) {
        // It reaches past everything before it: the file is the header alone.
        return PutAt(m_ready, header, 0) && ftruncate(m_ready, static_cast<off_t>(header.size())) == 0;
    }
    // The converter's bytes from again.size() to where the header came again stay, after
    // the header. In the file written they start at keepFrom.
    const size_t keep = again.size();
    if (keep + 1 > m_front.size()) return false;
    unsigned long long keepFrom = keep;
    char before = '\0';
    for (size_t i = 0; i < keep; ++i) {
        if (m_front[i] == '\n' && before != '\r') ++keepFrom;
        before = m_front[i];
    }
    // A CR LF decision that the header's last byte would make otherwise than the byte it
    // replaces: the kept bytes are written anew below.
    const bool sameStart = m_front[keep] != '\n' || (before == '\r') == (again.back() == '\r');
    if (sameStart && header.size() == keepFrom) {
        return PutAt(m_ready, header, 0) && ftruncate(m_ready, static_cast<off_t>(m_againCrlf)) == 0;
    }
    // The header's CR LF form differs in length from what it covers: a new file.
    std::string path;
    int fd = CreateBeside(m_target, "part", &path);
    if (fd < 0) return false;
    std::string out = header;
    prev = again.back();
    bool ok = true;
    char in[kBlock];
    // Re-read the kept bytes from the written file where their start is the same;
    // otherwise from the converter's own bytes, which the front holds whole then.
    if (sameStart) {
        for (unsigned long long at = keepFrom; ok && at < m_againCrlf;) {
            const size_t n = static_cast<size_t>(std::min<unsigned long long>(sizeof in, m_againCrlf - at));
            ok = ReadAt(m_ready, in, n, static_cast<off_t>(at));
            out.append(in, n);
            at += n;
            if (out.size() >= kBatch) {
                ok = ok && WriteAll(fd, out.data(), out.size());
                out.clear();
            }
        }
    } else {
        // The first kept byte is an LF; only it is decided anew, the rest as written.
        AppendCrLf(out, std::string_view(&m_front[keep], 1), prev);
        const unsigned long long from = keepFrom + (before == '\r' ? 1 : 2);
        for (unsigned long long at = from; ok && at < m_againCrlf;) {
            const size_t n = static_cast<size_t>(std::min<unsigned long long>(sizeof in, m_againCrlf - at));
            ok = ReadAt(m_ready, in, n, static_cast<off_t>(at));
            out.append(in, n);
            at += n;
            if (out.size() >= kBatch) {
                ok = ok && WriteAll(fd, out.data(), out.size());
                out.clear();
            }
        }
    }
    ok = ok && WriteAll(fd, out.data(), out.size());
    ::close(m_ready);
    unlink(m_readyPath.c_str());
    m_ready = fd;
    m_readyPath = path;
    return ok;
}

RinexOutput::Result RinexOutput::Finish() {
    if (!m_started) return Result::Failed;
    if (m_finished) return m_result;
    m_finished = true;
    if (m_reader.joinable()) {
        // A converter that never opened the pipe leaves the reader waiting for a writer:
        // this open and close is one, with nothing written. (Where the converter removed
        // the pipe it had it open, and the reader has seen its end already.)
        int w = ::open(m_pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w >= 0) ::close(w);
        m_reader.join();
    }
    if (m_readFailed || m_writeFailed) return m_result = Result::Failed;
    if (m_bytes == 0) return m_result = Result::Untouched;
    struct stat st {};
    if (lstat(m_pipe.c_str(), &st) != 0) return m_result = Result::Removed;
    bool ok = PutHeaderBack();
    ok = ok && fsync(m_ready) == 0;
    ok = (::close(m_ready) == 0) && ok;
    m_ready = -1;
    return m_result = ok ? Result::Ready : Result::Failed;
}

bool RinexOutput::Commit() {
    switch (m_result) {
    case Result::Ready:
        if (std::rename(m_readyPath.c_str(), m_target.c_str()) != 0) return false;
        m_readyPath.clear();
        return true;
    case Result::Removed:
        return unlink(m_target.c_str()) == 0 || errno == ENOENT;
    case Result::Untouched:
        return true;
    case Result::Failed:
        break;
    }
    return false;
}
