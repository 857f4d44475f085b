// RTKLIB, included with the build defines of Debian's library (set on the rtklib target).
#pragma once

extern "C" {
#include "rtklib.h"
}

#include <locale.h>
#include <stdio.h>

#include <memory>
#include <utility>
#include <vector>

namespace rtk {
// Switches this thread to the "C" numeric locale while alive, as RTKLIB expects.
class CNumericLocale {
public:
    CNumericLocale();
    ~CNumericLocale();
    CNumericLocale(const CNumericLocale&) = delete;
    CNumericLocale& operator=(const CNumericLocale&) = delete;
private:
    locale_t m_c = nullptr;
    locale_t m_prev = nullptr;
};

// While alive, the files the library opens on this thread (a conversion opens its input
// and output files, reads and writes them byte by byte and closes them before it
// returns) belong to this thread alone: stdio takes no lock for them, which in a process
// with threads costs a tenth of a conversion, and they get buffers of kBuffer bytes, so
// a pipe takes a conversion's bytes in a few large writes. Nest none; files opened by
// other threads meanwhile are as always.
class PrivateStreams {
public:
    static constexpr size_t kBuffer = 1 << 18;
    PrivateStreams();
    ~PrivateStreams();
    PrivateStreams(const PrivateStreams&) = delete;
    PrivateStreams& operator=(const PrivateStreams&) = delete;

    // Called by the program's fopen and fclose for files of this thread.
    void Adopt(FILE* f) noexcept;
    std::unique_ptr<char[]> Release(FILE* f) noexcept;

private:
    std::vector<std::pair<FILE*, std::unique_ptr<char[]>>> m_files;
    PrivateStreams* m_prev;
};
}  // namespace rtk
