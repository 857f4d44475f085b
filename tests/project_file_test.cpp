/*
 * Tests the project file reader and writer. SampleProject builds a ProjectInfo, WriteProjectFile
 * saves it as GBK text with CR LF line ends, and ReadProjectFile parses a file back into a
 * ProjectInfo. On a read, run-time state is reset and data folders written with Windows paths
 * become folders beside the project file. Other tests pin the reader's bounds on stations, sensor
 * lines and file size, the faults and messages for unread sensor lines, how numbers are read, file
 * modes and links on save, and the helpers Split and DropLastGbkBytes. Most tests work in a fresh
 * TempDir.
 */
#include "model/project_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <utility>

#include "platform/codec.h"
#include "platform/fsutil.h"
#include "tests/test_support.h"

using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

namespace {

// A reference station with two monitoring stations, GPS and GLONASS selected, and one
// sensor of each kind: the example every reading and writing test starts from.
ProjectInfo SampleProject(const std::string& folder) {
    ProjectInfo p;
    p.strName = "北区";
    p.strFolder = folder;
    p.iPort = 2101;
    // The relay port is above 65535 on purpose; the expected header in the writing test shows it
    // written back unchanged as 123456.
    p.iRelayPort = 123456;
    RefStation ref;
    ref.strId = "基站1";
    ref.dSampleInterval = 1;
    ref.iComPort = 2;
    ref.iCutoffAngle = 10;
    ref.strMountpoint = "MP1";
    ref.strPassword = "pw1";
    ref.strAntenna = "TRM55971.00";
    ref.iAntennaIndex = 3;
    ref.strFormat = "RTCM3";
    ref.iFormat = 1;
    ref.strReceiver = "NetR9";
    ref.iReceiverIndex = 1;
    ref.strPhaseOffset = "0.1 0.2 0.3";
    // Three space-separated pieces, so dAntennaDelta gets all three values; the read test expects
    // 0.2 for the second.
    ParseAntennaDelta(ref.strPhaseOffset, ref.dAntennaDelta);
    ref.dSaveInterval = 2;
    ref.strDataDir = folder + "基站1/";
    ref.strPhone = "13800000000";
    ref.bGps = true;
    ref.bGlonass = true;
    // Five decimals here; the writer keeps four, so the expected line shows -2148744.1235 and the
    // reader gets that rounded value back.
    ref.dXyz[0] = -2148744.12346;
    ref.dXyz[1] = 4426641.2;
    ref.dXyz[2] = 4044655.9;
    for (const char* id : {"M1", "M2"}) {
        RovStation rov;
        rov.strId = id;
        rov.dSampleInterval = 5;
        rov.iCutoffAngle = 15;
        rov.strMountpoint = std::string("MP") + id;
        rov.strPassword = "pw";
        // Only two pieces: the reader leaves the rover's antenna delta as it was, and the read
        // test expects 0 there.
        rov.strPhaseOffset = "1 2";
        // The writer keeps one decimal for intervals, so 1.25 shows as 1.2 in the expected rover
        // lines.
        rov.dSaveInterval = 1.25;
        rov.strDataDir = folder + id + "/";
        rov.bBds = true;
        rov.bSbas = true;
        ref.vecRovers.push_back(rov);
    }
    ref.iRoverCount = 2;
    p.vecRefStations.push_back(ref);
    p.iRefStationCount = 1;
    // One sensor of each kind, with addresses 5, 128 and 1; the rain sensor's password and folder
    // are empty, so its written line has nothing between those commas.
    SensorInfo t, s, r;
    t.strId = "T1"; t.strDtuId = "D1"; t.strPassword = "p"; t.strFile = folder + "T1/"; t.iAddress = 5;
    s.strId = "S1"; s.strDtuId = "D2"; s.strPassword = "q"; s.strFile = "f"; s.iAddress = 128;
    r.strId = "R1"; r.strDtuId = "D3"; r.strPassword = ""; r.strFile = ""; r.iAddress = 1;
    p.vecTempSensors.push_back(t);
    p.vecSoilSensors.push_back(s);
    p.vecRainSensors.push_back(r);
    return p;
}

}  // namespace

TEST(ProjectFile, WritesTheSevenLinesByteForByteInGbkWithCrLf) {
    TempDir dir;
    std::string folder = dir.path() + "/";
    ProjectInfo p = SampleProject(folder);
    std::string path = dir / "北区.vmr";
    ASSERT_TRUE(WriteProjectFile(path, p));

    // The expected text is written in UTF-8 and converted below, so the comparison checks both the
    // field layout and the GBK encoding. Rover lines carry no coordinates and write their unset
    // antenna, format and receiver texts as empty with index 0.
    std::string expected =
        "2101,1,123456\r\n"
        "2,基站1,1.0,2,10,MP1,pw1,TRM55971.00,3,RTCM3,1,NetR9,1,0.1 0.2 0.3,2.0," + folder +
        "基站1/,13800000000,1,0,0,1,0,-2148744.1235,4426641.2000,4044655.9000\r\n"
        "M1,5.0,0,15,MPM1,pw,,0,,0,,0,1 2,1.2," + folder + "M1/,,0,1,0,0,1\r\n"
        "M2,5.0,0,15,MPM2,pw,,0,,0,,0,1 2,1.2," + folder + "M2/,,0,1,0,0,1\r\n"
        "temp:T1,D1,p," + folder + "T1/,5\r\n"
        "soil:S1,D2,q,f,128\r\n"
        "rain:R1,D3,,,1\r\n";
    std::string bytes = ReadAll(path);
    EXPECT_EQ(bytes, codec::Utf8ToGbk(expected));
    // The Chinese texts are really GBK on disk: 基 is B B F9 in GBK.
    EXPECT_NE(bytes.find("\xBB\xF9"), std::string::npos);
    // No UTF-8 bytes of the same character remain, so no text was written without conversion.
    EXPECT_EQ(bytes.find("基"), std::string::npos);
}

TEST(ProjectFile, ReadsBackSettingsFoldersCoordinatesAndSensors) {
    TempDir dir;
    std::string folder = dir.path() + "/";
    ProjectInfo written = SampleProject(folder);
    // These run-time fields are set away from their defaults so that the reset the reader applies
    // is visible in the checks below.
    written.vecRefStations[0].iNoDataTicks = 0;
    written.vecRefStations[0].iSatCount[0] = 9;
    written.vecRefStations[0].strLastTime = "03/05 14:22:10";
    written.vecRefStations[0].dDataKB = 12.5;
    std::string path = dir / "北区.vmr";
    ASSERT_TRUE(WriteProjectFile(path, written));

    ProjectInfo read;
    // The target starts with a stale temperature sensor and a running flag; the read must replace
    // the one and clear the other.
    read.vecTempSensors.push_back(SensorInfo{});
    read.bServiceRunning = 1;
    ASSERT_EQ(ReadProjectFile(path, read), ProjectReadResult::Ok);
    ASSERT_EQ(read.vecRefStations.size(), 1u);
    const RefStation& a = written.vecRefStations[0];
    const RefStation& b = read.vecRefStations[0];
    EXPECT_EQ(b.strId, a.strId);
    EXPECT_EQ(b.strDataDir, a.strDataDir);
    EXPECT_EQ(b.strMountpoint, a.strMountpoint);
    EXPECT_EQ(b.strPassword, a.strPassword);
    EXPECT_DOUBLE_EQ(b.dSampleInterval, 1.0);
    EXPECT_DOUBLE_EQ(b.dSaveInterval, 2.0);
    EXPECT_TRUE(b.bGps);
    EXPECT_TRUE(b.bGlonass);
    EXPECT_FALSE(b.bBds || b.bGalileo || b.bSbas);
    // The coordinate comes back with the writer's four decimals, not the five-decimal value the
    // sample held.
    EXPECT_DOUBLE_EQ(b.dXyz[0], -2148744.1235);
    EXPECT_DOUBLE_EQ(b.dXyz[2], 4044655.9);
    EXPECT_DOUBLE_EQ(b.dAntennaDelta[1], 0.2);
    // Run-time state of a station just read.
    EXPECT_EQ(b.iNoDataTicks, 9999);
    EXPECT_EQ(b.iSatCount[0], 0);
    EXPECT_EQ(b.strLastTime, "");
    EXPECT_DOUBLE_EQ(b.dDataKB, 0.0);
    ASSERT_EQ(b.vecRovers.size(), 2u);
    EXPECT_EQ(b.vecRovers[1].strId, "M2");
    EXPECT_TRUE(b.vecRovers[0].bBds);
    EXPECT_TRUE(b.vecRovers[0].bSbas);
    EXPECT_FALSE(b.vecRovers[0].bGlonass);
    // "1 2" is not three pieces: the delta stays as it was.
    EXPECT_DOUBLE_EQ(b.vecRovers[0].dAntennaDelta[0], 0.0);
    // The sensors replace those held before, each kind's in order, offline.
    for (auto list : {&ProjectInfo::vecTempSensors, &ProjectInfo::vecSoilSensors, &ProjectInfo::vecRainSensors}) {
        // Pointers to members let one loop check all three sensor lists of both projects.
        ASSERT_EQ((read.*list).size(), 1u);
        const SensorInfo& w = (written.*list)[0];
        const SensorInfo& r = (read.*list)[0];
        EXPECT_EQ(r.strId, w.strId);
        EXPECT_EQ(r.strDtuId, w.strDtuId);
        EXPECT_EQ(r.strPassword, w.strPassword);
        EXPECT_EQ(r.strFile, w.strFile);
        EXPECT_EQ(r.iAddress, w.iAddress);
        EXPECT_EQ(r.iNoDataTicks, 9999);
    }
    EXPECT_EQ(read.bServiceRunning, 0);
    EXPECT_EQ(read.iPort, 2101);
}

TEST(ProjectFile, ReadsAFileWrittenByTheWindowsProgram) {
    TempDir dir;
    // GBK station IDs and CR LF, byte for byte as the Windows program writes them:
    // "测站A" is B2 E2 D5 BE 41 in GBK, "监测1" is BC E0 B2 E2 31.
    std::string bytes =
        "12345,1,5000\r\n"
        "1,\xB2\xE2\xD5\xBE" "A,1.0,2,0,MPA,pwA,ANT,0,RTCM3,1,REC,0,0 0 0,2.0,D:\\p\\\xB2\xE2\xD5\xBE" "A\\,,1,1,0,0,0,1.0000,2.0000,3.0000\r\n"
        "\xBC\xE0\xB2\xE2" "1,1.0,0,0,MPB,pwB,ANT,0,RTCM3,1,REC,0,0 0 0,2.0,D:\\p\\x\\,,1,0,0,0,0\r\n"
        "temp:T,D,P,F,1\r\n";
    WriteAll(dir / "old.vmr", bytes);
    ProjectInfo p;
    // The reader converts the GBK IDs to UTF-8 text; the backslash paths the file stores as data
    // folders are not kept.
    ASSERT_EQ(ReadProjectFile(dir / "old.vmr", p), ProjectReadResult::Ok);
    ASSERT_EQ(p.vecRefStations.size(), 1u);
    EXPECT_EQ(p.vecRefStations[0].strId, "测站A");
    // Windows data folders read as the folders this program makes beside the project file.
    EXPECT_EQ(p.vecRefStations[0].strDataDir, dir.path() + "/测站A/");
    ASSERT_EQ(p.vecRefStations[0].vecRovers.size(), 1u);
    EXPECT_EQ(p.vecRefStations[0].vecRovers[0].strId, "监测1");
    // The folder is rebuilt from the monitoring station's ID, not from the stored path's last
    // part, which here is x.
    EXPECT_EQ(p.vecRefStations[0].vecRovers[0].strDataDir, dir.path() + "/监测1/");
    EXPECT_EQ(p.iRelayPort, 5000);
}

TEST(ProjectFile, DataFoldersWindowsPathsMovedLinuxPathsKept) {
    const struct {
        const char* stored;
        const char* read;  // "*" : the project file's folder, the ID and "/"
    } cases[] = {
        {"D:\\sites\\North\\A\\", "*"},
        {"d:/sites/A/", "*"},
        {"sites\\A\\", "*"},
        {"/srv/gnss/A/", "/srv/gnss/A/"},
        {"/srv/gnss/other/", "/srv/gnss/other/"},
        {"rel/A/", "rel/A/"},
        {"", ""},
    };
    // A path with a drive letter or a backslash, even with forward slashes after the drive as in
    // d:/, reads as the project folder plus the ID and a slash. Absolute or relative Linux paths,
    // one naming another folder included, and the empty text stay as stored.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        TempDir dir;
        // Each case gets a fresh directory, so the expected folder is built from that directory's
        // path.
        WriteAll(dir / "p.vmr", std::string("1,1,3\r\n0,A,1.0,2,0,MP,pw,ANT,0,F,1,R,0,0 0 0,2.0,") +
                                    c.stored + ",,1,0,0,0,0,1,2,3\r\n");
        ProjectInfo p;
        ASSERT_EQ(ReadProjectFile(dir / "p.vmr", p), ProjectReadResult::Ok);
        ASSERT_EQ(p.vecRefStations.size(), 1u);
        EXPECT_EQ(p.vecRefStations[0].strDataDir,
                  std::string(c.read) == "*" ? dir.path() + "/A/" : std::string(c.read));
    }
}

TEST(ProjectFile, NumbersAreReadAsLeadingDecimalNumbersOnly) {
    // Antenna delta, save interval and coordinates of one station line.
    const struct {
        const char* offset;
        const char* save;
        const char* x;
        double delta[3];
        double saveRead;
        double xRead;
    } cases[] = {
        {"1e999 nan 0x10", "inf", "nan", {0, 0, 0}, 1.0, 0},
        {"0.5 -2 3e2", "2.9", "-2148744.1234", {0.5, -2, 300}, 2.9, -2148744.1234},
        {"1 2x .5", "1e999", "infinity", {1, 2, 0.5}, 1.0, 0},
        {"+1.5e1m -0 1e", "-inf", "0x1p3", {15, 0, 1}, 1.0, 0},
    };
    // Each piece reads as its leading decimal number: 2x gives 2, +1.5e1m gives 15, 1e gives 1,
    // and inf, nan, hex and overflowing texts give 0. A save interval that reads as 0 is then
    // raised to one hour, so inf, 1e999 and -inf all read as 1.0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        TempDir dir;
        WriteAll(dir / "p.vmr", std::string("1,1,3\r\n0,A,1.0,2,0,MP,pw,ANT,0,F,1,R,0,") + c.offset +
                                    "," + c.save + ",dir/,,1,0,0,0,0," + c.x + ",2,3\r\n");
        ProjectInfo p;
        ASSERT_EQ(ReadProjectFile(dir / "p.vmr", p), ProjectReadResult::Ok);
        ASSERT_EQ(p.vecRefStations.size(), 1u);
        const RefStation& r = p.vecRefStations[0];
        for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(r.dAntennaDelta[k], c.delta[k]) << k;
        EXPECT_DOUBLE_EQ(r.dSaveInterval, c.saveRead);
        EXPECT_DOUBLE_EQ(r.dXyz[0], c.xRead);
    }
}

// One line after a header without stations: a sensor of its kind, or a line named as not
// read and why.
TEST(ProjectFile, SensorLinesTheReaderTakesAndThoseItNames) {
    using F = SensorLineFault;
    const struct {
        std::string line;
        const char* kind;  // "temp", "soil", "rain"; nullptr: not read
        std::vector<std::string> texts;  // ID, DTU ID, password, folder ("*": project folder, ID, "/")
        int address;
        // fault is the reason the unread list must name; rows that read leave it value-initialized
        // and do not check it.
        F fault;
    } cases[] = {
        {"temp:T1,D1,p,/srv/T1/,5", "temp", {"T1", "D1", "p", "/srv/T1/"}, 5, {}},
        {"soil:S,,,,1", "soil", {"S", "", "", ""}, 1, {}},
        {"rain:雨量,DTU,口令,雨/,128", "rain", {"雨量", "DTU", "口令", "雨/"}, 128, {}},
        // What the dialog would refuse is kept as it is, as for stations.
        {"rain:R%1*?,D,P,../x/,0", "rain", {"R%1*?", "D", "P", "../x/"}, 0, {}},
        {"temp:T,D,P,F,-2147483648", "temp", {"T", "D", "P", "F"}, INT_MIN, {}},
        {"temp:T,D,P,F,2147483647", "temp", {"T", "D", "P", "F"}, INT_MAX, {}},
        {"temp:T,D,P,F,007", "temp", {"T", "D", "P", "F"}, 7, {}},
        // Data folders written by the Windows program.
        {"soil:S2,D,P,D:\\proj\\S2\\,3", "soil", {"S2", "D", "P", "*"}, 3, {}},
        {"rain:R2,D,P,data\\R2,3", "rain", {"R2", "D", "P", "*"}, 3, {}},
        {"temp:T,D,P,F", nullptr, {}, 0, F::FieldCount},
        {"temp:T,D,P,F,1,extra", nullptr, {}, 0, F::FieldCount},
        {"temp:T,D,P,F,1,", nullptr, {}, 0, F::FieldCount},
        {"temp:", nullptr, {}, 0, F::FieldCount},
        {"soil:T,D,P,F,", nullptr, {}, 0, F::Address},
        {"soil:T,D,P,F,x", nullptr, {}, 0, F::Address},
        {"soil:T,D,P,F,5x", nullptr, {}, 0, F::Address},
        {"soil:T,D,P,F, 5", nullptr, {}, 0, F::Address},
        {"soil:T,D,P,F,+5", nullptr, {}, 0, F::Address},
        {"soil:T,D,P,F,1.0", nullptr, {}, 0, F::Address},
        {"rain:T,D,P,F,2147483648", nullptr, {}, 0, F::Address},
        {"TEMP:T,D,P,F,1", nullptr, {}, 0, F::NoKind},
        {" temp:T,D,P,F,1", nullptr, {}, 0, F::NoKind},
        {"humi:T,D,P,F,1", nullptr, {}, 0, F::NoKind},
        {"0,A,1.0,2,0,MP,pw,ANT,0,F,1,R,0,0 0 0,2.0,dir/,,1,0,0,0,0,1,2,3", nullptr, {}, 0, F::NoKind},
    };
    // Addresses take decimal digits, leading zeros and a minus sign, down to INT_MIN, but no plus
    // sign, blank, fraction, trailing text or value past INT_MAX. Fewer or more than five fields,
    // even an empty sixth one, give FieldCount; the kind must be temp:, soil: or rain: in lower
    // case at the line's start.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        TempDir dir;
        const std::string folder = dir.path() + "/";
        // The header 1,0,3 announces no stations, so the line under test is taken as a sensor
        // line; GBK conversion sends the Chinese row through the reader's decoding.
        WriteAll(dir / "p.vmr", codec::Utf8ToGbk("1,0,3\r\n" + c.line + "\r\n"));
        ProjectInfo p;
        // A soil sensor held before the read; it must be gone afterwards unless the line itself is
        // a soil sensor.
        p.vecSoilSensors.emplace_back();  // replaced by the file's
        // unread starts with a stale row, so the size checks below also show that the reader
        // clears the list before filling it.
        std::vector<UnreadSensorLine> unread{{99, F::NoKind}};
        ASSERT_EQ(ReadProjectFile(dir / "p.vmr", p, &unread), ProjectReadResult::Ok);
        const std::pair<const char*, std::vector<SensorInfo>*> lists[] = {
            {"temp", &p.vecTempSensors}, {"soil", &p.vecSoilSensors}, {"rain", &p.vecRainSensors}};
        for (const auto& [kind, list] : lists) {
            if (!c.kind || std::string(c.kind) != kind) {
                EXPECT_TRUE(list->empty()) << kind;
                continue;
            }
            ASSERT_EQ(list->size(), 1u);
            const SensorInfo& s = list->front();
            EXPECT_EQ(s.strId, c.texts[0]);
            EXPECT_EQ(s.strDtuId, c.texts[1]);
            EXPECT_EQ(s.strPassword, c.texts[2]);
            EXPECT_EQ(s.strFile, c.texts[3] == "*" ? folder + c.texts[0] + "/" : c.texts[3]);
            EXPECT_EQ(s.iAddress, c.address);
            EXPECT_EQ(s.iNoDataTicks, 9999);
        }
        if (c.kind) {
            EXPECT_TRUE(unread.empty());
        } else {
            ASSERT_EQ(unread.size(), 1u);
            EXPECT_EQ(unread[0].number, 2u);
            EXPECT_EQ(unread[0].fault, c.fault);
        }
    }
}

// Sensor lines among the others: each kind keeps its file order, lines are numbered as
// the file holds them, empty lines pass unnamed, and the rows say why without the texts.
TEST(ProjectFile, SensorLinesKeepTheirOrderAndUnreadLinesAreNumbered) {
    TempDir dir;
    const std::string st = "1,A,1.0,2,0,MP,pw,ANT,0,F,1,R,0,0 0 0,2.0,dir/,,1,0,0,0,0,1,2,3";
    const std::string rov = "R,1.0,0,0,MPR,pw,ANT,0,F,1,R,0,0 0 0,2.0,dir/,,1,0,0,0,0";
    // Plain LF line ends, and the last line has none but still reads.
    WriteAll(dir / "p.vmr", "1,1,3\n" + st + "\n" + rov + "\n"      // lines 1 to 3
                            "rain:R1,D,secret1,F,1\n"                 // 4
                            "temp:T1,D,P,F,1\n"                       // 5
                            "\n"                                      // 6
                            "temp:T2,D,secret2,F,x\n"                 // 7
                            "soil:S1,D,P,F,1\n"                       // 8
                            "rain:R2,D,P,F,2\n"                       // 9
                            "note,secret3\n"                          // 10
                            "temp:T3,D,secret4,F,1,2\n"               // 11
                            "temp:T4,D,P,F,4");                       // 12, no line end
    ProjectInfo p;
    std::vector<UnreadSensorLine> unread;
    ASSERT_EQ(ReadProjectFile(dir / "p.vmr", p, &unread), ProjectReadResult::Ok);
    auto ids = [](const std::vector<SensorInfo>& list) {
        std::vector<std::string> out;
        for (const SensorInfo& s : list) out.push_back(s.strId);
        return out;
    };
    EXPECT_EQ(ids(p.vecTempSensors), (std::vector<std::string>{"T1", "T4"}));
    EXPECT_EQ(ids(p.vecSoilSensors), (std::vector<std::string>{"S1"}));
    EXPECT_EQ(ids(p.vecRainSensors), (std::vector<std::string>{"R1", "R2"}));
    ASSERT_EQ(p.vecRefStations.size(), 1u);
    EXPECT_EQ(p.vecRefStations[0].vecRovers.size(), 1u);
    std::vector<std::string> rows;
    for (const UnreadSensorLine& u : unread) rows.push_back(UnreadSensorLineMessage(u));
    // Each message names the line number and the fault but none of the line's texts, so secret2,
    // secret3 and secret4 never appear in it.
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "传感器行无法读取：第7行，设备地址不是整数或超出范围，保存时不写入",
                        "传感器行无法读取：第10行，行首不是temp:、soil:或rain:，保存时不写入",
                        "传感器行无法读取：第11行，字段数不是5，保存时不写入",
                    }));
    // The save writes the kinds in the writer's order.
    const std::string text = FormatProjectFile(p);
    // The writer puts every temperature sensor first, then soil, then rain, whatever the order in
    // the file. Unread lines are not written.
    EXPECT_EQ(text.substr(text.find("temp:")),
              "temp:T1,D,P,F,1\r\ntemp:T4,D,P,F,4\r\nsoil:S1,D,P,F,1\r\nrain:R1,D,secret1,F,1\r\n"
              "rain:R2,D,P,F,2\r\n");
}

// A file as the writer writes it opens and saves byte for byte, with CR LF or LF line
// ends, Chinese texts and bytes that are not GBK in its sensor lines; a data folder
// written by the Windows program saves as the folder it reads as.
TEST(ProjectFile, OpenAndSaveGiveTheSameFileWithItsSensors) {
    TempDir dir;
    const std::string folder = dir.path() + "/";
    ProjectInfo p = SampleProject(folder);
    SensorInfo extra;
    extra.strId = "温湿2";
    extra.strDtuId = "DTU€";
    extra.strPassword = "口令 p@s";
    extra.strFile = folder + "温湿2/";
    extra.iAddress = 77;
    p.vecTempSensors.push_back(extra);
    // An extra temperature sensor with Chinese text, a euro sign, a blank and an @ goes through
    // the formatter, and a raw GBK rain line is appended after it.
    const std::string crlf = codec::Utf8ToGbk(FormatProjectFile(p)) +
                             // a password with a lone lead byte and 0xFF, as a Windows file may hold
                             "rain:R2,D4,pw\xFF\x81,\xB2\xE2/,9\r\n";
    std::string lf = crlf;
    // Removes each CR, leaving an LF-only copy of the same file.
    for (size_t at; (at = lf.find("\r\n")) != std::string::npos;) lf.erase(at, 1);
    // A file as the Windows program writes it, with a drive-letter path as the soil sensor's
    // folder.
    const std::string windows = "1,0,3\r\nsoil:S9,D,P,D:\\old\\S9\\,2\r\n";

    const struct {
        const char* name;
        std::string file, saved;
    } cases[] = {
        {"CR LF", crlf, crlf},
        {"LF", lf, crlf},
        {"Windows data folder", windows, "1,0,3\r\nsoil:S9,D,P," + folder + "S9/,2\r\n"},
    };
    // LF input saves with CR LF, and the Windows folder saves as the project folder plus S9 and a
    // slash; every case must read with no unread lines.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteAll(dir / "in.vmr", c.file);
        ProjectInfo read;
        std::vector<UnreadSensorLine> unread;
        ASSERT_EQ(ReadProjectFile(dir / "in.vmr", read, &unread), ProjectReadResult::Ok);
        EXPECT_TRUE(unread.empty());
        ASSERT_TRUE(WriteProjectFile(dir / "out.vmr", read));
        EXPECT_EQ(ReadAll(dir / "out.vmr"), c.saved);
    }
}

TEST(ProjectFile, ReaderBoundsWhatAFileCanMakeItHold) {
    const std::string st = ",A,1.0,2,0,MP,pw,ANT,0,F,1,R,0,0 0 0,2.0,dir/,,1,0,0,0,0,1,2,3";
    const std::string rov = "R,1.0,0,0,MPR,pw,ANT,0,F,1,R,0,0 0 0,2.0,dir/,,1,0,0,0,0";
    // n reference stations, each with one monitoring station (2n stations), and `single`
    // more reference stations without.
    auto stations = [&](size_t n, size_t single) {
        std::string text = "1," + std::to_string(n + single) + ",3\r\n";
        for (size_t i = 0; i < n; ++i) text += "1" + st + "\r\n" + rov + "\r\n";
        for (size_t i = 0; i < single; ++i) text += "0" + st + "\r\n";
        return text;
    };
    // kMaxProjectStations / 2 reference stations, each with one monitoring station, make
    // kMaxProjectStations stations in all.
    const std::string atLimit = stations(kMaxProjectStations / 2, 0);
    auto sensors = [](size_t n, const std::string& line) {
        std::string text;
        for (size_t i = 0; i < n; ++i) text += line + "\r\n";
        return text;
    };
    const struct {
        const char* name;
        std::string text;
        ProjectReadResult result;
    } cases[] = {
        {"stations at the limit", atLimit, ProjectReadResult::Ok},
        {"one station more", stations(kMaxProjectStations / 2, 1), ProjectReadResult::FormatError},
        {"a monitoring station more", stations(kMaxProjectStations / 2 - 1, 1) + rov + "\r\n",
         ProjectReadResult::Ok},
        {"many more stations", stations(20000, 0), ProjectReadResult::FormatError},
        // The size is what matters, whatever the lines hold.
        {"file at the size limit", "1,0,3\r\n" + std::string(kMaxProjectFileBytes - 7, '\n'), ProjectReadResult::Ok},
        {"file over the size limit", "1,0,3\r\n" + std::string(kMaxProjectFileBytes - 6, '\n'), ProjectReadResult::FormatError},
        {"one huge line", std::string(kMaxProjectFileBytes + 1, 'x'), ProjectReadResult::FormatError},
        // Lines after the stations, read or not, as far as the sensor bound; empty ones
        // hold nothing and count for nothing.
        {"sensor lines at the limit", "1,0,3\r\n" + sensors(kMaxProjectSensorLines, "temp:T,D,P,F,1") + "\r\n\r\n",
         ProjectReadResult::Ok},
        {"one sensor line more", "1,0,3\r\n" + sensors(kMaxProjectSensorLines + 1, "rain:R,D,P,F,1"),
         ProjectReadResult::FormatError},
        {"lines that are no sensors over the limit", "1,0,3\r\n" + sensors(kMaxProjectSensorLines + 1, "x"),
         ProjectReadResult::FormatError},
        {"a million sensor lines", "1,0,3\r\n" + sensors(1000000, "soil:,,,,1"), ProjectReadResult::FormatError},
    };
    // The header 1,0,3 plus CR LF is 7 bytes, so 7 + (kMaxProjectFileBytes - 7) newlines is
    // exactly at the size limit, and one newline more is over it. For sensor lines,
    // kMaxProjectSensorLines lines read even with two empty lines after them, and one more line
    // fails whether or not it is a sensor.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteAll(dir / "p.vmr", c.text);
        ProjectInfo p;
        // A failed read leaves the project as it was, so iPort stays 7; a successful read takes 1
        // from the header.
        p.iPort = 7;
        ASSERT_EQ(ReadProjectFile(dir / "p.vmr", p), c.result);
        if (c.result == ProjectReadResult::Ok) {
            EXPECT_EQ(p.iPort, 1);
        } else {
            EXPECT_EQ(p.iPort, 7);
            EXPECT_TRUE(p.vecRefStations.empty());
            EXPECT_TRUE(p.vecTempSensors.empty() && p.vecSoilSensors.empty() && p.vecRainSensors.empty());
        }
    }

    // Stations and sensor lines both at their limits still read, so the two bounds are not one
    // shared count.
    ProjectInfo p;
    TempDir dir;
    WriteAll(dir / "p.vmr", atLimit + sensors(kMaxProjectSensorLines, "temp:T,D,P,F,1"));
    ASSERT_EQ(ReadProjectFile(dir / "p.vmr", p), ProjectReadResult::Ok);
    EXPECT_EQ(p.vecRefStations.size(), kMaxProjectStations / 2);
    EXPECT_EQ(p.vecTempSensors.size(), kMaxProjectSensorLines);
}

TEST(ProjectFile, OnlyARegularFileOpens) {
    TempDir dir;
    ASSERT_TRUE(fsutil::CreateDir(dir / "x.vmr"));
    // mkfifo makes a named pipe. The reader must refuse it like the folder, since neither is a
    // regular file.
    ASSERT_EQ(mkfifo((dir / "fifo.vmr").c_str(), 0600), 0);
    ProjectInfo p;
    EXPECT_EQ(ReadProjectFile(dir / "x.vmr", p), ProjectReadResult::OpenFailed);
    EXPECT_EQ(ReadProjectFile(dir / "fifo.vmr", p), ProjectReadResult::OpenFailed);  // no hang
    // A link to a project file opens it.
    WriteAll(dir / "real.vmr", "5,0,6\r\n");
    // A relative link resolved against its own folder; reading through it gives the target's
    // header port, 5.
    ASSERT_EQ(symlink("real.vmr", (dir / "link.vmr").c_str()), 0);
    ASSERT_EQ(ReadProjectFile(dir / "link.vmr", p), ProjectReadResult::Ok);
    EXPECT_EQ(p.iPort, 5);
}

TEST(ProjectFile, SavedFilesHoldTheirPasswordsForTheirOwnerAndKeepLinks) {
    TempDir dir;
    // Under umask 022 a plain new file would get 0644, so the 0600 expected below shows that the
    // writer sets the mode itself.
    const mode_t oldMask = umask(022);
    const ProjectInfo p = SampleProject(dir.path() + "/");
    auto mode = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    };
    // A new file: the owner's only.
    ASSERT_TRUE(WriteProjectFile(dir / "new.vmr", p));
    EXPECT_EQ(mode(dir / "new.vmr"), 0600u);
    // An existing file keeps its mode, narrower or wider.
    for (mode_t m : {0600u, 0640u, 0644u}) {
        WriteAll(dir / "old.vmr", "old");
        ASSERT_EQ(chmod((dir / "old.vmr").c_str(), m), 0);
        ASSERT_TRUE(WriteProjectFile(dir / "old.vmr", p));
        EXPECT_EQ(mode(dir / "old.vmr"), m);
        EXPECT_EQ(ReadAll(dir / "old.vmr"), codec::Utf8ToGbk(FormatProjectFile(p)));
    }
    // Saving through a link (relative, and a link to a link) writes its target and keeps
    // the links.
    ASSERT_TRUE(fsutil::CreateDir(dir / "store"));
    WriteAll(dir / "store/real.vmr", "old");
    ASSERT_EQ(chmod((dir / "store/real.vmr").c_str(), 0640), 0);
    ASSERT_EQ(symlink("store/real.vmr", (dir / "link1.vmr").c_str()), 0);
    ASSERT_EQ(symlink((dir / "link1.vmr").c_str(), (dir / "link2.vmr").c_str()), 0);
    // Saves through a chain of two links: the absolute link2 points to link1, and link1 points
    // relatively into store.
    ASSERT_TRUE(WriteProjectFile(dir / "link2.vmr", p));
    struct stat st {};
    ASSERT_EQ(lstat((dir / "link2.vmr").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat((dir / "link1.vmr").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadAll(dir / "store/real.vmr"), codec::Utf8ToGbk(FormatProjectFile(p)));
    EXPECT_EQ(mode(dir / "store/real.vmr"), 0640u);
    // No file matching *.tmp-* may remain beside the target after the save.
    EXPECT_TRUE(fsutil::ListMatching(dir / "store/", "*.tmp-*").empty());
    // Restores the process mask so that later tests see it as before.
    umask(oldMask);
}

TEST(ProjectFile, NameLessExtensionCountsBytesAsGbkDoes) {
    const struct {
        const char* text;
        const char* less4;
    } cases[] = {
        {"site.vmr", "site"}, {"北区.vmr", "北区"}, {"工程", ""},    {"a工程x", "a"},
        {"北区站", "北"},       {"abc", ""},          {"/p/北区.vmr", "/p/北区"},
        // Bytes a GBK file held that begin no GBK character are kept one byte each.
        {"ab\xEE\xBE\x80\xEE\xBE\x81xy", "ab"},
    };
    // DropLastGbkBytes(text, 4) removes at least four bytes counted as GBK, where a Chinese
    // character is two. 北区.vmr loses .vmr, 北区站 loses 区站 and keeps 北, and in a工程x the character 工
    // straddles the cut, is dropped whole and leaves a. Texts of four bytes or fewer give an empty
    // text.
    for (const auto& c : cases) EXPECT_EQ(DropLastGbkBytes(c.text, 4), c.less4) << c.text;
}

TEST(ProjectFile, ReaderRules) {
    struct Case {
        const char* name;
        std::string text;
        ProjectReadResult result;
        int port, relayPort;
        std::vector<std::string> ids;  // reference stations read
    };
    const std::string st = ",A,1.0,2,0,MP,pw,ANT,0,F,1,R,0,0 0 0,2.0,dir/,,1,0,0,0,0,1,2,3";
    const std::string rov = "R,1.0,0,0,MPR,pw,ANT,0,F,1,R,0,0 0 0,2.0,dir/,,1,0,0,0,0";
    // A two-field header sets the relay port to 123456 rather than keeping 8. A station line with
    // too few fields is skipped but still uses up one announced station. With 26 fields the first
    // 25 are read. A count past the file's end stops at the end, and the line after a station
    // announcing one monitoring station is taken as that station's, whatever it holds.
    std::vector<Case> cases = {
        {"empty file keeps ports", "", ProjectReadResult::Ok, 7, 8, {}},
        {"header of one field", "12345\r\n", ProjectReadResult::FormatError, 7, 8, {}},
        {"two-field header gives relay 123456", "100,0\r\n", ProjectReadResult::Ok, 100, 123456, {}},
        {"LF line ends", "100,1,200\n0" + st + "\n", ProjectReadResult::Ok, 100, 200, {"A"}},
        {"short line still counts", "1,2,3\r\nshort,line\r\n0" + st + "\r\n", ProjectReadResult::Ok, 1, 3, {"A"}},
        {"26 fields read from the first 25", "1,1,3\r\n0" + st + ",extra\r\n", ProjectReadResult::Ok, 1, 3, {"A"}},
        {"station lines missing at end of file", "1,3,3\r\n0" + st + "\r\n", ProjectReadResult::Ok, 1, 3, {"A"}},
        {"monitoring lines taken whatever they hold", "1,2,3\r\n1" + st + "\r\n0" + st + "\r\n", ProjectReadResult::Ok, 1, 3, {"A"}},
        {"huge announced count ends at end of file", "1,2000000000,3\r\n0" + st + "\r\n", ProjectReadResult::Ok, 1, 3, {"A"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteAll(dir / "p.vmr", c.text);
        ProjectInfo p;
        p.iPort = 7;
        p.iRelayPort = 8;
        // A stale station that a successful read must replace and a failed read must keep.
        p.vecRefStations.emplace_back();
        p.vecRefStations.back().strId = "old";
        ProjectReadResult r = ReadProjectFile(dir / "p.vmr", p);
        ASSERT_EQ(r, c.result);
        if (r != ProjectReadResult::Ok) {
            // A failed read changes nothing.
            EXPECT_EQ(p.iPort, 7);
            ASSERT_EQ(p.vecRefStations.size(), 1u);
            continue;
        }
        EXPECT_EQ(p.iPort, c.port);
        EXPECT_EQ(p.iRelayPort, c.relayPort);
        std::vector<std::string> ids;
        for (const auto& s : p.vecRefStations) ids.push_back(s.strId);
        EXPECT_EQ(ids, c.ids);
    }
    ProjectInfo p;
    // A path in a folder that does not exist gives OpenFailed rather than FormatError.
    EXPECT_EQ(ReadProjectFile("/nonexistent/folder/x.vmr", p), ProjectReadResult::OpenFailed);
}

TEST(ProjectFile, MonitoringStationLinesFollowTheirStation) {
    TempDir dir;
    const std::string st = ",A,1.0,2,0,MP,pw,ANT,0,F,1,R,0,0 0 0,2.0,dir/,,1,0,0,0,0,1,2,3";
    const std::string rov = "R,1.0,0,0,MPR,pw,ANT,0,F,1,R,0,0 0 0,2.0,dir/,,1,0,0,0,0";
    // The header announces two stations. bad is too short and uses up the first; the second
    // announces two monitoring stations, of which the rov line is read and x,y is too short to be
    // added.
    WriteAll(dir / "p.vmr", "1,2,3\r\nbad\r\n2" + st + "\r\n" + rov + "\r\nx,y\r\n");
    ProjectInfo p;
    ASSERT_EQ(ReadProjectFile(dir / "p.vmr", p), ProjectReadResult::Ok);
    ASSERT_EQ(p.vecRefStations.size(), 1u);
    ASSERT_EQ(p.vecRefStations[0].vecRovers.size(), 1u);
    EXPECT_EQ(p.vecRefStations[0].vecRovers[0].strId, "R");
}

TEST(ProjectFile, SaveIntervalBelowOneHourIsReadAsOneHour) {
    TempDir dir;
    // The save interval field holds 0.5, below one hour.
    WriteAll(dir / "p.vmr", "1,1,3\r\n0,A,1.0,2,0,MP,pw,ANT,0,F,1,R,0,0 0 0,0.5,dir/,,1,0,0,0,0,1,2,3\r\n");
    ProjectInfo p;
    ASSERT_EQ(ReadProjectFile(dir / "p.vmr", p), ProjectReadResult::Ok);
    EXPECT_DOUBLE_EQ(p.vecRefStations[0].dSaveInterval, 1.0);
}

TEST(ProjectFile, BytesThatAreNotGbkSurviveReadAndSave) {
    TempDir dir;
    // Found by fuzzing: a 0xCC that begins no GBK character in a station line. It was
    // read as U+FFFD and saved as '?'.
    const std::string found =
        testsupport::FromHex("2c380a2c380a2c2c2c2c2c2c2ccc2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c0a000a00");
    // The same in a password, with a lone lead byte at the field's end and 0xFF.
    const std::string password = "pw\xFF\x81";
    const std::string st = "1,1,3\r\n0,A,1.0,2,0,MP," + password + ",ANT,0,F,1,R,0,0 0 0,2.0,dir/,,1,0,0,0,0,1,2,3\r\n";
    // Each input goes read, write, read, write: the two formatted projects and the two saved files
    // must match, and no byte may become '?'.
    for (const std::string& bytes : {found, st}) {
        WriteAll(dir / "in.vmr", bytes);
        ProjectInfo p;
        ASSERT_EQ(ReadProjectFile(dir / "in.vmr", p), ProjectReadResult::Ok);
        ASSERT_TRUE(WriteProjectFile(dir / "out.vmr", p));
        ProjectInfo again;
        ASSERT_EQ(ReadProjectFile(dir / "out.vmr", again), ProjectReadResult::Ok);
        EXPECT_EQ(FormatProjectFile(again), FormatProjectFile(p));
        ASSERT_TRUE(WriteProjectFile(dir / "out2.vmr", again));
        EXPECT_EQ(ReadAll(dir / "out2.vmr"), ReadAll(dir / "out.vmr"));
        EXPECT_EQ(ReadAll(dir / "out.vmr").find('?'), std::string::npos);
    }
    ProjectInfo p;
    ASSERT_EQ(ReadProjectFile(dir / "in.vmr", p), ProjectReadResult::Ok);
    ASSERT_EQ(p.vecRefStations.size(), 1u);
    // Converting the stored password back to GBK gives exactly the file's bytes, including the
    // 0xFF and the lone lead byte, so the writer can put them back unchanged.
    EXPECT_EQ(codec::Utf8ToGbk(p.vecRefStations[0].strPassword), password);
    EXPECT_NE(ReadAll(dir / "out.vmr").find(",MP," + password + ","), std::string::npos);
}

TEST(ProjectFile, FailedWriteLeavesTheOldFile) {
    TempDir dir;
    std::string path = dir / "p.vmr";
    WriteAll(path, "old contents\r\n");
    ProjectInfo p = SampleProject(dir.path() + "/");
    // A path in a folder that does not exist cannot be written; the old file elsewhere is
    // untouched, and no temporary file is left beside it.
    EXPECT_FALSE(WriteProjectFile(dir / "missing/p.vmr", p));
    EXPECT_EQ(ReadAll(path), "old contents\r\n");
    // The same project then saves at the real path, which replaces the old contents.
    ASSERT_TRUE(WriteProjectFile(path, p));
    EXPECT_NE(ReadAll(path), "old contents\r\n");
}

TEST(Split, Table) {
    struct Case { std::string text; char delim; std::vector<std::string> fields; };
    std::vector<Case> cases = {
        {"a,b,c", ',', {"a", "b", "c"}},
        {"a,,c", ',', {"a", "", "c"}},
        {"a,b,", ',', {"a", "b"}},
        {"", ',', {}},
        {",", ',', {""}},
        {"1.0  2.0 3.0", ' ', {"1.0", "", "2.0", "3.0"}},
    };
    // out starts with a stale entry that Split must clear. A trailing delimiter adds no field, a
    // lone delimiter gives one empty field, and two blanks in a row give an empty field between
    // them; the return value is the field count.
    for (const Case& c : cases) {
        std::vector<std::string> out{"stale"};
        EXPECT_EQ(Split(c.text, c.delim, out), static_cast<int>(c.fields.size())) << c.text;
        EXPECT_EQ(out, c.fields) << c.text;
    }
}

TEST(Records, DefaultsAndCopies) {
    ProjectInfo p;
    EXPECT_EQ(p.iPort, 12345);
    EXPECT_EQ(p.iRelayPort, 123456);
    EXPECT_EQ(p.bServiceRunning, 0);
    RefStation ref;
    EXPECT_EQ(ref.iNoDataTicks, 9999);
    EXPECT_EQ(ref.iReportState, 9999);
    EXPECT_EQ(ref.iComPort, 2);
    EXPECT_EQ(ref.ntrip.iState, 0);
    EXPECT_EQ(ref.ntrip.tcp.iState, 0);
    EXPECT_EQ(ref.ntrip.iReplyLen, 0);
    EXPECT_EQ(ref.ntrip.reply[0], 0);
    RovStation rov;
    EXPECT_EQ(rov.iComPort, 0);
    EXPECT_EQ(rov.iSignal, 99);
    SensorInfo s;
    EXPECT_EQ(s.iNoDataTicks, 9999);
    EXPECT_EQ(s.iAddress, 1);

    // A copy owns its stations but shares the connection handles.
    ProjectInfo live = SampleProject("/x/");
    auto shared = std::make_shared<int>(1);
    // An aliasing shared_ptr that shares ownership with shared but points to nothing, so use_count
    // shows how many handles exist.
    live.vecRefStations[0].channel = ChannelPtr(shared, nullptr);
    ProjectInfo copy = live;
    copy.vecRefStations[0].vecRovers[0].strId = "changed";
    EXPECT_EQ(live.vecRefStations[0].vecRovers[0].strId, "M1");
    // owner_before being false fits the copy's channel sharing its owner with live's rather than
    // holding a new one.
    EXPECT_EQ(copy.vecRefStations[0].channel.owner_before(live.vecRefStations[0].channel), false);
    EXPECT_EQ(live.vecRefStations[0].channel.use_count(), copy.vecRefStations[0].channel.use_count());
    // Three owners: shared itself and the channels in live and in copy.
    EXPECT_EQ(shared.use_count(), 3);

    // Closing a project: assigning the empty one releases every handle.
    live = ProjectInfo{};
    copy = ProjectInfo{};
    // Only shared's own reference remains once both projects are replaced by empty ones.
    EXPECT_EQ(shared.use_count(), 1);
    EXPECT_TRUE(live.vecRefStations.empty());
    EXPECT_EQ(live.iPort, 12345);
}
