// File-system helpers in place of the Windows calls the system was written against.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace fsutil {
constexpr char kSep = '/';

// Creates one folder level; true when it exists afterwards.
bool CreateDir(const std::string& path);
// Creates the folder at path with every missing folder between base and it; base and what
// lies above it are never made, nor anything when path does not begin with base. True
// when path is a folder afterwards.
bool CreateDirs(const std::string& base, const std::string& path);
// One text per folder, whatever path or link names it, now or once it is made: links are
// followed as the kernel would once every folder is made (a dangling one to its target,
// relative to the folder holding it); then the device and inode of the deepest folder
// that exists and the names below it not made yet, "." and empty names left out. Two
// paths that give the same text name the same folder. A path whose links loop, or chain
// further than the kernel follows, names no folder but itself: "!" and its names.
std::string FolderIdentity(const std::string& path);
bool FileExists(const std::string& path);
// True when anything is at the path (a dangling link too).
bool PathExists(const std::string& path);
// True for a folder or a link to one.
bool IsDir(const std::string& path);
bool RemoveFile(const std::string& path);
// Renames; where the target lies on another file system, copies the file, makes the copy
// durable (file and folder synced) and only then removes the original. False, with the
// original where it was, when it cannot be moved. guard: see ConcatFiles.
bool MoveFile(const std::string& from, const std::string& to, std::mutex* guard = nullptr);
// Writes the files of sources one after the other into target, through a hidden temporary
// file beside it that is synced and renamed over it (target may be one of the sources).
// A failure leaves target as it was. When guard is given, whoever appends to the last
// source does so holding it: bytes appended while the copy was made are taken too, and
// none are appended between the last look and the rename.
bool ConcatFiles(const std::vector<std::string>& sources, const std::string& target,
                 std::mutex* guard = nullptr);
// Makes the names in a folder durable (after a rename into it). False when it cannot.
bool SyncFolder(const std::string& folder);
// Tests only: replaces the rename MoveFile tries first; runs a hook once a copy is made,
// before the guard is taken. Pass an empty function to restore.
void SetRenameForTest(std::function<int(const char*, const char*)> rename);
void SetCopiedHookForTest(std::function<void()> hook);
// Names (not paths) in a folder matching a pattern of '*' and '?'; empty when none.
std::vector<std::string> ListMatching(const std::string& folder, const std::string& pattern);
// Opens for appending in binary mode, writes, closes. False when it cannot be opened
// or not every byte was written; a block written in part is taken back, so the file is
// as it was before.
bool AppendFile(const std::string& path, std::string_view bytes);
// Writes bytes to a descriptor opened for appending to a file of `length` bytes that has
// no other writer. False when not every byte was written; a block written in part is then
// taken back to `length`.
bool AppendToOpenFile(int fd, int64_t length, std::string_view bytes);
// Writes a whole file through a temporary file in the same folder renamed over it, so
// a failed write leaves the old file as it was. The files written so hold passwords: a
// new one is readable by its owner only, an existing one keeps its mode and owner, and a
// symbolic link is written through to the file it names.
bool WriteFileAtomic(const std::string& path, std::string_view bytes);
// Creates an empty file readable by its owner only, or empties an existing one (keeping
// its mode). True when it exists afterwards with length 0.
bool CreateEmptyFile(const std::string& path);
// Reads a regular file, at most maxBytes of it. False when the path names no regular file
// or it cannot be read.
bool ReadFile(const std::string& path, std::string& out, size_t maxBytes = SIZE_MAX);
// Splits text into lines at LF, dropping a CR before it.
std::vector<std::string> SplitLines(std::string_view text);
}  // namespace fsutil
