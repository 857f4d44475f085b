// What a text typed by the operator must be so that the project file gives it back
// unchanged and the folders, files and logins built from it work. The dialogs refuse
// what breaks a rule; nothing is altered on the way to disk.
#pragma once

#include <string>

namespace textrule {

enum class Fault {
    None,
    Separator,  // a comma or a line break: the file's own separators
    NotGbk,     // a character the GBK file cannot hold
    Percent,    // "%": the conversion reads it in a path as the start of a keyword
    Wildcard,   // "*" or "?": the conversion reads them in a path as a pattern of names
    Control,    // a control character: a zero byte would end the path where the system reads it
};

// Why the text cannot be a field of the project file; inPath adds what keeps it from
// being part of a station's data folder.
Fault StoredText(const std::string& text, bool inPath);

// The operator's message for a fault: label followed by why ("" for None).
std::string Message(Fault fault, const std::string& label);

// True when name followed by suffixBytes more bytes fits one file name of the system.
bool FitsFileName(const std::string& name, size_t suffixBytes);
// The operator's message for a name that does not fit: label, the longest name that fits
// and this one's length, both in the bytes a file name counts (3 for a Chinese character).
std::string TooLongForFileName(const std::string& label, const std::string& name,
                               size_t suffixBytes);

// Longest path the conversion hands over: RTKLIB copies each into a buffer of 1024 bytes,
// adding a character or two.
constexpr size_t kMaxConvertPath = 1000;
// True when RTKLIB's conversion takes the path as it is: no keyword, no pattern, and
// short enough for its buffers.
bool FitsConvertPath(const std::string& path);

// Longest mountpoint or password the login reads, in GBK bytes.
constexpr size_t kMaxLoginField = 63;
// True when the text can be one field of an NTRIP login: no blank, at most 63 GBK bytes.
bool IsLoginField(const std::string& text);

}  // namespace textrule
