// The receive trace on standard output: three lines for every block read.
#pragma once

#include <string>
#include <string_view>

namespace recv_trace {

// The text with every control byte but TAB, LF and CR (and DEL) written as "\xHH", so a
// peer's bytes cannot steer the operator's terminal. Every other byte stays as it is.
std::string EscapeControls(std::string_view text);

// The trace of one block: "on_recv fd=%d readbytes=%d\n", "[local] <=> [peer]\n" and
// "< " followed by what the trace shows of the block up to its first zero byte, its
// control bytes escaped.
std::string Lines(int fd, int len, const std::string& local, const std::string& peer,
                  std::string_view shown);

// Writes the lines of one block to standard output in one locked write, so the lines of
// blocks read on different loop threads never interleave. Any thread.
void Write(const std::string& lines);

}  // namespace recv_trace
