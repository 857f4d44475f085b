/*
 * Checks ReadSettingsFile against files written into a fresh temporary folder for each case.
 * Reading a missing path creates the file with default CRLF lines and mode 0600, but this run
 * keeps its in-memory defaults. Later reads parse "key,value" lines into AppSettings, and the
 * offline tick counts are clamped. A path that can be neither read nor created leaves every
 * default as it was.
 */
#include "model/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/test_support.h"

using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

TEST(Settings, MissingFileIsCreatedAndNotReadThisRun) {
    TempDir dir;
    std::string path = dir / "Veltmoor.ini";
    // Sets a known umask so the 0600 checked below comes from ReadSettingsFile itself. The old
    // mask is restored right after the call.
    const mode_t oldMask = umask(022);
    AppSettings s = ReadSettingsFile(path);
    umask(oldMask);
    // The created file holds SET,1, yet this first run keeps bReportStatus false; only a later
    // read turns reporting on.
    EXPECT_EQ(ReadAll(path), std::string("dBm,30.0\r\nMailLogin,0\r\nOFF0,3\r\nOFF1,10\r\nUrl,") +
                                 kDefaultReportUrl + "\r\nSET,1\r\n");
    // It will hold the caster password: its owner's only.
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(s.bReportStatus);
    EXPECT_EQ(s.iOfflineTicks, 3);
    EXPECT_EQ(s.iReportOfflineTicks, 10);
    // The next start reads it: reports on.
    EXPECT_TRUE(ReadSettingsFile(path).bReportStatus);
}

TEST(Settings, ReadingRulesAndClamps) {
    struct Case {
        std::string text;
        int off0, off1, off0AtStart;
        bool set;
    };
    // Each row gives the file text, then OFF0, OFF1, OFF0 at start and SET. OFF1 20 or -1 becomes
    // 15, and OFF0 -4 becomes 2. OFF0 5 with OFF1 5 falls back to 3 and 10. A repeated key takes
    // its last value. Keys must match case and start the line. SET is true for 2 or " 1" but false
    // for text, an empty value or a third field.
    std::vector<Case> cases = {
        {"OFF1,20\r\n", 3, 15, 3, false},
        {"OFF1,-1\r\n", 3, 15, 3, false},
        {"OFF0,-4\r\nOFF1,10\r\n", 2, 10, 2, false},
        {"OFF0,5\r\nOFF1,5\r\n", 3, 10, 3, false},
        {"OFF1,0\r\n", 3, 10, 3, false},
        {"OFF0,1\r\nOFF1,10\r\n", 1, 10, 1, false},
        {"OFF0,4\r\nOFF0,6\r\n", 6, 10, 6, false},
        {"SET,2\r\n", 3, 10, 3, true},
        {"SET,abc\r\n", 3, 10, 3, false},
        {"SET, 1\r\n", 3, 10, 3, true},
        {"SET,\r\n", 3, 10, 3, false},
        {"set,1\r\n SET,1\r\n", 3, 10, 3, false},
        {"SET,1\n", 3, 10, 3, true},
        {"SET,1,2\r\n", 3, 10, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir dir;
        WriteAll(dir / "Veltmoor.ini", c.text);
        AppSettings s = ReadSettingsFile(dir / "Veltmoor.ini");
        EXPECT_EQ(s.iOfflineTicks, c.off0);
        EXPECT_EQ(s.iReportOfflineTicks, c.off1);
        EXPECT_EQ(s.iOfflineTicksAtStart, c.off0AtStart);
        EXPECT_EQ(s.bReportStatus, c.set);
    }
}

TEST(Settings, ValuesTakenAsWritten) {
    TempDir dir;
    // The Url value keeps its blank and its '?'. The second Url line, which has a third field, is
    // ignored, and "12.5x" reads as 12.5.
    WriteAll(dir / "Veltmoor.ini",
             "Url,http://127.0.0.1:9/a b?project=\r\nUrl,x,y\r\nNtrip,1\r\nRecV,7\r\ndBm,12.5x\r\n"
             "MailLogin,1\r\nCasterHost,caster.local\r\nCasterPassword,s3cret\r\n"
             "StationPassword,pw2\r\n");
    AppSettings s = ReadSettingsFile(dir / "Veltmoor.ini");
    EXPECT_EQ(s.strReportUrl, "http://127.0.0.1:9/a b?project=");
    EXPECT_TRUE(s.bNtripUpload);
    EXPECT_EQ(s.iReceiverVersion, 7);
    EXPECT_DOUBLE_EQ(s.dDtuQueryMinutes, 12.5);
    EXPECT_TRUE(s.bMailLogin);
    EXPECT_EQ(s.strCasterHost, "caster.local");
    EXPECT_EQ(s.strCasterPassword, "s3cret");
    EXPECT_EQ(s.strStationPassword, "pw2");
    EXPECT_EQ(AppSettings().strStationPassword, "virezerize");
}

// The folder does not exist, so nothing is read or created and each default checked stays.
TEST(Settings, UnreadableOrUncreatableFileLeavesDefaults) {
    AppSettings s = ReadSettingsFile("/nonexistent-folder/Veltmoor.ini");
    EXPECT_EQ(s.iOfflineTicks, 3);
    EXPECT_FALSE(s.bReportStatus);
    EXPECT_EQ(s.strReportUrl, kDefaultReportUrl);
}
