/*
 * Reads the key,value settings file into an AppSettings. ReadSettingsFile gets the raw bytes, and
 * ReadSettingsBytes turns them from GBK into UTF-8, splits them into lines and passes each line
 * that Split cuts into exactly two fields to Apply. ClampSettings always runs last, so the
 * OFF0/OFF1 rules hold whatever the file says. A missing file gets a default file written, and the
 * built-in defaults are returned.
 */
#include "model/settings.h"

#include <vector>

#include "model/project_file.h"
#include "platform/codec.h"
#include "platform/fsutil.h"
#include "platform/numtext.h"

const char* const kDefaultReportUrl =
    "http://127.0.0.1:8080/tarvek-detection-1.1/bsn/monitor/update_status?project=";
const char* const kDefaultCasterHost = "127.0.0.1";
const char* const kDefaultCasterPassword = "";
const char* const kDefaultSimHost = "127.0.0.1";
const char* const kDefaultStationPassword = "virezerize";

AppSettings::AppSettings()
    : strReportUrl(kDefaultReportUrl),
      strCasterHost(kDefaultCasterHost),
      strCasterPassword(kDefaultCasterPassword),
      strSimHost(kDefaultSimHost),
      strStationPassword(kDefaultStationPassword) {}

// Order matters: OFF1 is clamped to 15 before OFF0 is compared with it. For example, OFF0=12 with
// OFF1=20 becomes 12 and 15, while OFF0=5 with OFF1=5 falls back to 3 and 10.
void ClampSettings(AppSettings& s) {
    if (s.iReportOfflineTicks > 15) s.iReportOfflineTicks = 15;
    if (s.iReportOfflineTicks < 0) s.iReportOfflineTicks = 15;
    if (s.iOfflineTicks < 0) s.iOfflineTicks = 2;
    if (s.iOfflineTicks >= s.iReportOfflineTicks) {
        s.iOfflineTicks = 3;
        s.iReportOfflineTicks = 10;
    }
    // This records OFF0 after clamping, so the start value is never one the clamps refused.
    s.iOfflineTicksAtStart = s.iOfflineTicks;
}

namespace {

// Lines are applied in file order, so a repeated key keeps its last value. Unknown keys are
// ignored.
void Apply(AppSettings& s, const std::string& key, const std::string& value) {
    if (key == "dBm") s.dDtuQueryMinutes = numtext::Atof(value);
    else if (key == "MailLogin") s.bMailLogin = numtext::Atoi(value) != 0;
    else if (key == "OFF0") s.iOfflineTicks = numtext::Atoi(value);
    else if (key == "OFF1") s.iReportOfflineTicks = numtext::Atoi(value);
    else if (key == "Url") s.strReportUrl = value;
    else if (key == "SET") s.bReportStatus = numtext::Atoi(value) != 0;
    else if (key == "Ntrip") s.bNtripUpload = numtext::Atoi(value) != 0;
    else if (key == "RecV") s.iReceiverVersion = numtext::Atoi(value);
    else if (key == "CasterHost") s.strCasterHost = value;
    else if (key == "CasterPassword") s.strCasterPassword = value;
    else if (key == "SimHost") s.strSimHost = value;
    else if (key == "StationPassword") s.strStationPassword = value;
}

// Only five keys are written, with CRLF line ends. Nothing is written when the text does not
// convert whole to GBK, and a write failure is ignored.
void CreateDefaultFile(const std::string& path) {
    std::string text = "dBm,30.0\r\nMailLogin,0\r\nOFF0,3\r\nOFF1,10\r\nUrl,";
    text += kDefaultReportUrl;
    text += "\r\nSET,1\r\n";
    std::string bytes;
    if (codec::ToGbk(text, bytes)) fsutil::WriteFileAtomic(path, bytes);
}

}  // namespace

AppSettings ReadSettingsFile(const std::string& path) {
    std::string bytes;
    if (fsutil::ReadFile(path, bytes)) return ReadSettingsBytes(bytes);
    // An existing file that could not be read is left alone; only a path that is not a regular
    // file gets the default file.
    if (!fsutil::FileExists(path)) CreateDefaultFile(path);
    AppSettings s;
    // On the defaults this only sets iOfflineTicksAtStart, so both paths leave the same fields
    // set.
    ClampSettings(s);
    return s;
}

AppSettings ReadSettingsBytes(const std::string& bytes) {
    AppSettings s;
    std::vector<std::string> f;
    for (const std::string& line : fsutil::SplitLines(codec::GbkToUtf8(bytes))) {
        if (Split(line, ',', f) == 2) Apply(s, f[0], f[1]);
    }
    ClampSettings(s);
    return s;
}
