#include "service/rinex_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include "platform/fsutil.h"

namespace {

constexpr size_t kBlock = 65536;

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
    if (m_lf >= 0) ::close(m_lf);
    if (!m_lfPath.empty()) unlink(m_lfPath.c_str());
    if (!m_readyPath.empty()) unlink(m_readyPath.c_str());
}

bool RinexOutput::Start() {
    if (m_pipe.empty() || mkfifo(m_pipe.c_str(), 0600) != 0) return false;
    // The read end is opened here: the converter's open of the pipe never waits for it.
    m_rd = ::open(m_pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (m_rd < 0) return false;
    m_lf = CreateBeside(m_target, "lf", &m_lfPath);
    if (m_lf < 0) {
        m_lfPath.clear();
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

// Reader thread. Takes everything the converter writes, to its end; after a failed write
// it goes on reading, so the converter never waits on a pipe nobody empties.
void RinexOutput::ReadPipe() {
    char buf[kBlock];
    for (;;) {
        // Wakes for bytes, or once a writer has come and gone: before the converter opens
        // the pipe there is neither.
        pollfd p{m_rd, POLLIN, 0};
        int r = ::poll(&p, 1, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            m_readFailed = true;
            break;
        }
        ssize_t n = ::read(m_rd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) m_readFailed = true;
        if (n <= 0) break;  // no writer left: the converter has closed the file
        m_bytes += static_cast<unsigned long long>(n);
        if (!m_writeFailed && !WriteAll(m_lf, buf, static_cast<size_t>(n))) m_writeFailed = true;
    }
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

    int out = CreateBeside(m_target, "crlf", &m_readyPath);
    if (out < 0) {
        m_readyPath.clear();
        return m_result = Result::Failed;
    }
    bool ok = WriteWithCrLf(out);
    ok = ok && fsync(out) == 0;
    ok = (::close(out) == 0) && ok;
    ::close(m_lf);
    m_lf = -1;
    unlink(m_lfPath.c_str());
    m_lfPath.clear();
    return m_result = ok ? Result::Ready : Result::Failed;
}

// The converter writes its header, the records, and at its end the header once more over
// the first one (it rewinds the file). A pipe cannot rewind, so that last header arrives
// after the records: it is put back over the start here, byte for byte as in a file, and
// the whole is written with CR LF line ends, a block at a time.
bool RinexOutput::WriteWithCrLf(int out) {
    const off_t size = static_cast<off_t>(m_bytes);
    // The header's first line, which the rewritten header repeats.
    char head[256];
    const size_t headLen = static_cast<size_t>(std::min<off_t>(size, sizeof head));
    if (!ReadAt(m_lf, head, headLen, 0)) return false;
    const void* nl = std::memchr(head, '\n', headLen);
    off_t rewritten = size;  // where the rewritten header starts
    if (nl) {
        const size_t firstLen = static_cast<size_t>(static_cast<const char*>(nl) - head) + 1;
        const std::string first = "\n" + std::string(head, firstLen);
        const off_t tailLen = std::min<off_t>(size, 1 << 20);
        std::string tail(static_cast<size_t>(tailLen), '\0');
        if (!ReadAt(m_lf, tail.data(), tail.size(), size - tailLen)) return false;
        const size_t at = tail.rfind(first);
        if (at != std::string::npos && size - tailLen + static_cast<off_t>(at) + 1 > 0)
            rewritten = size - tailLen + static_cast<off_t>(at) + 1;
    }
    std::string header(static_cast<size_t>(size - rewritten), '\0');
    if (!ReadAt(m_lf, header.data(), header.size(), rewritten)) return false;

    std::string block;
    block.reserve(2 * kBlock + 2);
    char prev = '\0';
    AppendCrLf(block, header, prev);
    std::string in(kBlock, '\0');
    for (off_t at = static_cast<off_t>(header.size()); at < rewritten;) {
        const size_t n = static_cast<size_t>(std::min<off_t>(kBlock, rewritten - at));
        if (!ReadAt(m_lf, in.data(), n, at)) return false;
        AppendCrLf(block, std::string_view(in.data(), n), prev);
        at += static_cast<off_t>(n);
        if (block.size() >= kBlock) {
            if (!WriteAll(out, block.data(), block.size())) return false;
            block.clear();
        }
    }
    return WriteAll(out, block.data(), block.size());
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
