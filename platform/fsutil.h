// File-system helpers in place of the Windows calls the system was written against.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fsutil {
constexpr char kSep = '/';

// Creates one folder level; true when it exists afterwards.
bool CreateDir(const std::string& path);
bool FileExists(const std::string& path);
bool RemoveFile(const std::string& path);
bool MoveFile(const std::string& from, const std::string& to);
// Names (not paths) in a folder matching a pattern of '*' and '?'; empty when none.
std::vector<std::string> ListMatching(const std::string& folder, const std::string& pattern);
// Opens for appending in binary mode, writes, closes. False when it cannot be opened
// or not every byte was written.
bool AppendFile(const std::string& path, std::string_view bytes);
// Writes a whole file through a temporary file in the same folder renamed over it, so
// a failed write leaves the old file as it was.
bool WriteFileAtomic(const std::string& path, std::string_view bytes);
bool ReadFile(const std::string& path, std::string& out);
// Splits text into lines at LF, dropping a CR before it.
std::vector<std::string> SplitLines(std::string_view text);
}  // namespace fsutil
