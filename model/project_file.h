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

// Reads header and station lines into project (stations replaced, sensors emptied,
// running flag cleared). On failure project is unchanged.
ProjectReadResult ReadProjectFile(const std::string& path, ProjectInfo& project);

// True when the text can be stored in a project file field (no comma, no line break).
bool IsStorableField(const std::string& text);
