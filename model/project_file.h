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
// Lines after the stations: sensors of the three kinds together and the lines not read.
constexpr size_t kMaxProjectSensorLines = 1000;

// Why a line after the stations gave no sensor.
enum class SensorLineFault {
    NoKind,      // it begins with none of "temp:", "soil:", "rain:"
    FieldCount,  // not the five fields the writer writes
    Address,     // the address is no whole decimal number a 32-bit integer holds
};

// A line the reader could not take as a sensor; a save would leave it out.
struct UnreadSensorLine {
    size_t number;  // in the file, the header being line 1
    SensorLineFault fault;
};

// The event-log row that names the line. It holds no text of the line, which may hold
// the DTU's password.
std::string UnreadSensorLineMessage(const UnreadSensorLine& line);

// Reads header, station lines and sensor lines into project (stations and sensors
// replaced, running flag cleared). A data folder written by the Windows program (a drive
// letter or back slashes) reads as the folder of the project file followed by the
// station's or sensor's ID and the separator. Empty lines after the stations are passed
// over; every other line there that gives no sensor goes to unread, when given. On
// failure project and unread are unchanged.
ProjectReadResult ReadProjectFile(const std::string& path, ProjectInfo& project,
                                  std::vector<UnreadSensorLine>* unread = nullptr);
// The same for the file's bytes (GBK); folder is the project file's folder, ending in the
// separator.
ProjectReadResult ReadProjectBytes(const std::string& bytes, const std::string& folder,
                                   ProjectInfo& project,
                                   std::vector<UnreadSensorLine>* unread = nullptr);

// The text less its last n bytes as GBK counts them (one per ASCII character, two per
// other character), cut at a character boundary: how a file name loses its extension.
std::string DropLastGbkBytes(const std::string& utf8, size_t n);
