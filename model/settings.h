// The settings file "Veltmoor.ini": key,value lines, read once at window start.
#pragma once

#include <string>

struct AppSettings {
    double dDtuQueryMinutes = 30.0;   // dBm
    bool bMailLogin = false;          // MailLogin
    int iOfflineTicks = 3;            // OFF0
    int iReportOfflineTicks = 10;     // OFF1
    std::string strReportUrl;         // Url
    bool bReportStatus = false;       // SET
    bool bNtripUpload = false;        // Ntrip
    int iReceiverVersion = 2;         // RecV
    std::string strCasterHost;        // CasterHost
    std::string strCasterPassword;    // CasterPassword
    std::string strSimHost;           // SimHost
    std::string strStationPassword;   // StationPassword: what the station dialog proposes
    int iOfflineTicksAtStart = 3;     // OFF0 as read, kept for the status timer rule

    AppSettings();
};

extern const char* const kDefaultReportUrl;
extern const char* const kDefaultCasterHost;
extern const char* const kDefaultCasterPassword;
extern const char* const kDefaultSimHost;
extern const char* const kDefaultStationPassword;

// Reads the settings file at path, or creates it with the default lines when it does
// not exist (the created file is not read in this run). Never fails: problems leave
// the defaults in force.
AppSettings ReadSettingsFile(const std::string& path);
// The settings the file's bytes (GBK) hold, clamped.
AppSettings ReadSettingsBytes(const std::string& bytes);
// Applies the OFF0/OFF1 clamps and keeps OFF0's start value.
void ClampSettings(AppSettings& s);
