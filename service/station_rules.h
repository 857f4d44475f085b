// The rules every station obeys, whether the operator typed it into the station dialog or
// a project file brought it: what the dialog refuses, the service start refuses too, and
// the conversion leaves alone.
#pragma once

#include <string>

#include "model/records.h"
#include "service/station_edit.h"

// The setting of a station that breaks a rule.
enum class StationField { None, Id, PhaseOffset, Mountpoint, Password, Phone, SaveInterval, DataDir, Format };

struct StationFault {
    StationField field = StationField::None;
    std::string message;  // what the operator reads; empty for None
    explicit operator bool() const { return field != StationField::None; }
};

// The station's own settings: texts the project file gives back unchanged, an ID that
// names a folder inside the project folder and raw data files of the system, login
// fields the login reads whole, a save interval of whole hours.
StationFault CheckStationSettings(const StationSettings& s);

// True when the raw data files of station id in dataDir lie inside the project folder
// (which ends in the separator).
bool StaysInProjectFolder(const std::string& dataDir, const std::string& id,
                          const std::string& projectFolder);

// The data folder of station id: inside the project folder (which ends in the separator),
// free of what the conversion reads as keywords or patterns, and short enough that every
// path the conversion builds from it fits.
StationFault CheckDataDir(const std::string& dataDir, const std::string& id,
                          const std::string& projectFolder);

// The output formats the station dialog offers; a station's format code is a position here.
constexpr int kFormatCount = 5;
extern const char* const kFormatNames[kFormatCount];

// What refuses a second station with an ID already taken.
constexpr const char* kIdInUseText = "测站ID已被其他测站使用";

// Both of the above for a station record, and an output format the dialog offers.
StationFault CheckStation(const RefStation& st, const std::string& projectFolder);
StationFault CheckStation(const RovStation& st, const std::string& projectFolder);

// Why the service cannot serve the project's stations, naming the first station that
// breaks a rule or that would share an ID or a data folder with one before it: one folder
// whatever path or link names it, a station's archive folder "RAW/" counting as one of its
// folders. Empty when every station can be served.
std::string ProjectStationFault(const ProjectInfo& project);

// The part of the above about stations sharing an ID or a folder (a data folder that is
// another's, or another's "RAW/"): such stations would take each other's raw files for
// their own. Empty when none do.
std::string SharedFolderFault(const ProjectInfo& project);

// A stored port is served on its low 16 bits (-1 on 65535, 77881 on 12345); one whose low
// 16 bits are 0 would have the system pick the port, which no station could be set to reach.
inline bool IsServicePort(int port) { return (static_cast<unsigned>(port) & 0xFFFFu) != 0; }

// Why a port cannot be served, naming it as it is stored; empty when it can.
std::string PortFault(int port);

// The above for the project's port, as the start refuses it.
std::string ProjectPortFault(const ProjectInfo& project);
