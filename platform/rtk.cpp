#include "platform/rtk.h"

#include <dlfcn.h>
#include <stdio_ext.h>

#include <cstdarg>
#include <ctime>
#include <new>

// The library leaves these to the program: its progress messages and time-span hints
// are not shown anywhere.
extern "C" int showmsg(const char* format, ...) {
    (void)format;
    return 0;
}
extern "C" void settspan(gtime_t ts, gtime_t te) {
    (void)ts;
    (void)te;
}
extern "C" void settime(gtime_t time) { (void)time; }

// RTKLIB's decoders read the clock through gmtime() (for the week of an ephemeris),
// whose result lives in one static buffer shared by all threads. Several loop threads
// and the conversion decode at once, so the process's gmtime keeps one buffer per thread.
extern "C" struct tm* gmtime(const time_t* t) {
    thread_local struct tm result;
    return gmtime_r(t, &result);
}

namespace {
thread_local rtk::PrivateStreams* t_privateStreams = nullptr;
}

// The library's fopen and fclose go through these: files it opens under a PrivateStreams
// are set up as that says; every other file is opened and closed as always.
extern "C" FILE* fopen(const char* path, const char* mode) {
    FILE* f = fopen64(path, mode);
    if (f && t_privateStreams) t_privateStreams->Adopt(f);
    return f;
}
extern "C" int fclose(FILE* f) {
    using Close = int (*)(FILE*);
    static const Close next = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "fclose"));
    // The buffer outlives the close, which writes out what it holds.
    std::unique_ptr<char[]> buffer = t_privateStreams ? t_privateStreams->Release(f) : nullptr;
    return next(f);
}

namespace rtk {
// One "C" locale object for the process, made on first use: every block of every station
// switches to it, and making one per block cost as much as a small block's decoding.
CNumericLocale::CNumericLocale() {
    static const locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    m_c = c;
    if (m_c) m_prev = uselocale(m_c);
}
CNumericLocale::~CNumericLocale() {
    if (m_c) uselocale(m_prev);
}

PrivateStreams::PrivateStreams() : m_prev(t_privateStreams) { t_privateStreams = this; }

PrivateStreams::~PrivateStreams() {
    t_privateStreams = m_prev;
    // A file still open keeps its buffer for good: stdio may write from it until exit.
    for (auto& file : m_files) file.second.release();
}

void PrivateStreams::Adopt(FILE* f) noexcept {
    __fsetlocking(f, FSETLOCKING_BYCALLER);
    // Without a buffer of its own it keeps stdio's.
    try {
        m_files.emplace_back(f, std::unique_ptr<char[]>(new char[kBuffer]));
    } catch (const std::bad_alloc&) {
        return;
    }
    if (setvbuf(f, m_files.back().second.get(), _IOFBF, kBuffer) != 0) m_files.pop_back();
}

std::unique_ptr<char[]> PrivateStreams::Release(FILE* f) noexcept {
    for (auto it = m_files.begin(); it != m_files.end(); ++it) {
        if (it->first != f) continue;
        std::unique_ptr<char[]> buffer = std::move(it->second);
        m_files.erase(it);
        return buffer;
    }
    return nullptr;
}
}  // namespace rtk
