// The project file: comma-separated GBK text lines, CR LF line ends.
#pragma once

#include <string>
#include <vector>

#include "model/records.h"

// Splits text at one delimiter: empty inner fields are kept, an empty last field is not
// stored. Returns the number of fields.
int Split(std::string text, char delim, std::vector<std::string>& out);

// Sets delta from a phase-offset text that splits at blanks into exactly three pieces;
// otherwise leaves delta as it was.
void ParseAntennaDelta(const std::string& phaseOffset, double delta[3]);

// The whole file's text (UTF-8, CR LF line ends).
std::string FormatProjectFile(const ProjectInfo& project);

// Writes the project file (GBK). False when the file could not be written; the old file
// is then unchanged.
bool WriteProjectFile(const std::string& path, const ProjectInfo& project);

enum class ProjectReadResult { Ok, OpenFailed, FormatError };

// What a project file may make the reader hold; a real project is a few kilobytes with
// at most some dozens of stations. Beyond either the file reads as a format error.
constexpr size_t kMaxProjectFileBytes = 16u << 20;
constexpr size_t kMaxProjectStations = 1000;  // reference and monitoring stations together

// Reads header and station lines into project (stations replaced, sensors emptied,
// running flag cleared). A data folder written by the Windows program (a drive letter or
// back slashes) reads as the folder of the project file followed by the station ID and
// the separator. On failure project is unchanged.
ProjectReadResult ReadProjectFile(const std::string& path, ProjectInfo& project);
// The same for the file's bytes (GBK); folder is the project file's folder, ending in the
// separator.
ProjectReadResult ReadProjectBytes(const std::string& bytes, const std::string& folder,
                                   ProjectInfo& project);

// The text less its last n bytes as GBK counts them (one per ASCII character, two per
// other character), cut at a character boundary: how a file name loses its extension.
std::string DropLastGbkBytes(const std::string& utf8, size_t n);
