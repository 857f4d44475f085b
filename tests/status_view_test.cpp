/*
 * Checks what BuildStatusView makes of a project and its settings: the title and which menu
 * commands are enabled, the numbered rows for reference stations, baselines and sensors with their
 * state text and colour, and the ID chooser for the current tab. The small helpers build stations
 * and read the menu, and each test traces expected cells back to the fields it sets.
 */
#include <gtest/gtest.h>

#include <map>

#include "service/data_centre.h"
#include "service/status_view.h"

namespace {

// Turns menuStates into a map so a test can look up any command; a command listed twice keeps its
// last state, and m[cmd] on a command that is not listed inserts false.
std::map<int, bool> Menu(const StatusView& v) {
    std::map<int, bool> m;
    for (auto [cmd, enabled] : v.menuStates) m[cmd] = enabled;
    return m;
}

// The phone "phone-<id>" lets the chooser test tell which phone belongs to which ID; the tick
// count alone decides online or offline.
RefStation Ref(const std::string& id, int ticks) {
    RefStation r;
    r.strId = id;
    r.iNoDataTicks = ticks;
    r.strPhone = "phone-" + id;
    return r;
}

// Same as Ref, plus the signal value that picks the word after the online state.
RovStation Rov(const std::string& id, int ticks, int signal) {
    RovStation r;
    r.strId = id;
    r.iNoDataTicks = ticks;
    r.iSignal = signal;
    r.strPhone = "phone-" + id;
    return r;
}

}  // namespace

TEST(StatusView, TitleAndMenuFollowTheThreeColumns) {
    ProjectInfo p;
    AppSettings s;
    // With no project open, the title is the application name and 23 commands are listed; the
    // temperature-sensor commands are enabled even so.
    StatusView none = BuildStatusView(p, s, false, 0);
    EXPECT_EQ(none.title, "Veltmoor");
    auto m = Menu(none);
    EXPECT_EQ(m.size(), 23u);
    EXPECT_TRUE(m[ID_NEW_PROJECT]);
    for (int cmd = ID_ADD_TEMP; cmd <= ID_SET_TEMP_DTU; ++cmd) EXPECT_TRUE(m[cmd]) << cmd;
    for (int cmd : {ID_CLOSE_PROJECT, ID_SAVE_PROJECT, ID_ADD_REF, ID_EDIT_REF, ID_DELETE_REF,
                    ID_SET_REF_DTU, ID_ADD_ROV, ID_EDIT_ROV, ID_DELETE_ROV, ID_SET_ROV_DTU,
                    ID_ADD_SOIL, ID_SET_SOIL_DTU, ID_ADD_RAIN, ID_SET_RAIN_DTU})
        EXPECT_FALSE(m[cmd]) << cmd;
    // count rather than [], because [] would insert the command and hide its absence.
    EXPECT_FALSE(m.count(ID_START_SERVICE) || m.count(ID_OPEN_PROJECT) || m.count(ID_SEND_COMMAND));

    p.strName = "demo";
    p.iPort = 12345;
    // An open project shows "name : port" as the title, and NEW_PROJECT turns off.
    StatusView empty = BuildStatusView(p, s, true, 0);
    EXPECT_EQ(empty.title, "demo : 12345");
    m = Menu(empty);
    EXPECT_FALSE(m[ID_NEW_PROJECT]);
    for (int cmd : {ID_CLOSE_PROJECT, ID_SAVE_PROJECT, ID_ADD_REF, ID_SET_REF_DTU, ID_SET_ROV_DTU,
                    ID_ADD_SOIL, ID_DELETE_RAIN})
        EXPECT_TRUE(m[cmd]) << cmd;
    // With no reference station yet, the reference edit and delete commands and all rover commands
    // stay off.
    for (int cmd : {ID_EDIT_REF, ID_DELETE_REF, ID_ADD_ROV, ID_EDIT_ROV, ID_DELETE_ROV})
        EXPECT_FALSE(m[cmd]) << cmd;

    // One reference station turns them on whatever its state; 9999 ticks is offline here.
    p.vecRefStations.push_back(Ref("A", 9999));
    m = Menu(BuildStatusView(p, s, true, 0));
    for (int cmd : {ID_EDIT_REF, ID_DELETE_REF, ID_ADD_ROV, ID_EDIT_ROV, ID_DELETE_ROV})
        EXPECT_TRUE(m[cmd]) << cmd;
    EXPECT_FALSE(m[ID_NEW_PROJECT]);
}

TEST(StatusView, RowsStatesColoursAndCounts) {
    ProjectInfo p;
    p.strName = "North";
    AppSettings s;  // OFF0 3
    RefStation a = Ref("A", 2);  // online at OFF0 - 1
    a.iSatCount[0] = 10; a.iSatCount[1] = 5; a.iSatCount[2] = 3; a.iSatCount[3] = 2;
    a.bGps = a.bBds = a.bGalileo = true;  // GLONASS not selected
    a.dXyz[0] = 12.5; a.dXyz[1] = -2.25; a.dXyz[2] = 0.0;
    a.dDataKB = 0.0;
    a.strLastTime = "03/05 14:22:10";
    a.strDataDir = "/p/A/";
    RovStation a1 = Rov("A1", 0, 99);
    a1.iSatCount[0] = 10; a1.iSatCount[1] = 5; a1.iSatCount[2] = 3; a1.iSatCount[3] = 2;
    a1.bGps = a1.bBds = a1.bGalileo = true;
    a1.dDataKB = 1.55;
    // Traced states: a rover is online below 3 ticks (A4 and A5 at 1), offline at 3 (A2); signal 5
    // gives the weak word, 19 the middle one, 20 and 32 the strong one, and 33, 99 and -1 add only
    // a blank.
    a.vecRovers = {a1, Rov("A2", 3, 15), Rov("A3", 0, 5), Rov("A4", 1, 20), Rov("A5", 1, 33),
                   Rov("A6", 0, -1), Rov("A7", 0, 32), Rov("A8", 0, 19)};
    p.vecRefStations = {a, Ref("B", 3), Ref("C", 0), Ref("D", 0)};

    StatusView v = BuildStatusView(p, s, true, 0);
    ASSERT_EQ(v.refRows.size(), 4u);
    const auto& r1 = v.refRows[0].cells;
    ASSERT_EQ(r1.size(), 11u);
    EXPECT_EQ(r1[0], "1");
    EXPECT_EQ(r1[1], "North");
    EXPECT_EQ(r1[2], "A");
    EXPECT_EQ(r1[3], "在线 信号中");
    EXPECT_EQ(r1[4], "03/05 14:22:10");
    EXPECT_EQ(r1[5], "G:10 C:5 R:0 E:2");
    EXPECT_EQ(r1[6], "12.500");
    EXPECT_EQ(r1[7], "-2.250");
    EXPECT_EQ(r1[8], "0.000");
    EXPECT_EQ(r1[9], "0.0");
    EXPECT_EQ(r1[10], "/p/A/");
    // online, offline (ticks at OFF0), online, online: light blue, red, light blue, white
    EXPECT_EQ(v.refRows[1].cells[3], "离线");
    // Offline rows get 2; among online rows, those at an even index get 1 and those at an odd
    // index get 0, for baselines too.
    int colours[4] = {1, 2, 1, 0};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(v.refRows[i].colour, colours[i]) << i;

    ASSERT_EQ(v.baselineRows.size(), 8u);
    const auto& b1 = v.baselineRows[0].cells;
    ASSERT_EQ(b1.size(), 9u);
    EXPECT_EQ(b1[0], "1");
    EXPECT_EQ(b1[2], "A");
    EXPECT_EQ(b1[3], "A1");
    EXPECT_EQ(b1[4], "在线 ");  // signal 99: the online word and a blank
    EXPECT_EQ(b1[6], "G:10 C5 R:0 E:2");
    // 1.55 KB is shown with one decimal; coordinates in r1 are shown with three.
    EXPECT_EQ(b1[7], "1.6");
    const char* states[8] = {"在线 ", "离线", "在线 信号弱", "在线 信号强", "在线 ",
                             "在线 ", "在线 信号强", "在线 信号中"};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(v.baselineRows[i].cells[4], states[i]) << i;
    EXPECT_EQ(v.baselineRows[1].colour, 2);
    EXPECT_EQ(v.baselineRows[2].colour, 1);
    EXPECT_EQ(v.baselineRows[3].colour, 0);
}

// Temperature sensors come first, then rain sensors, numbered as one run 1..3; T2 keeps the
// record's default of 9999 ticks.
TEST(StatusView, SensorsAreOneNumberedSequence) {
    ProjectInfo p;
    SensorInfo t1, t2, r1;
    t1.strId = "T1"; t1.iNoDataTicks = 0; t1.iSignal = 12;
    t2.strId = "T2";  // record default: 9999 ticks
    r1.strId = "R1"; r1.iNoDataTicks = 1; r1.strValue = "3.2"; r1.strFile = "f";
    p.vecTempSensors = {t1, t2};
    p.vecRainSensors = {r1};
    StatusView v = BuildStatusView(p, AppSettings{}, true, 0);
    ASSERT_EQ(v.sensorRows.size(), 3u);
    EXPECT_EQ(v.sensorRows[0].cells[0], "1");
    EXPECT_EQ(v.sensorRows[0].cells[3], "温湿度");
    EXPECT_EQ(v.sensorRows[0].cells[4], "在线 信号中");
    EXPECT_EQ(v.sensorRows[1].cells[4], "离线");
    EXPECT_EQ(v.sensorRows[1].colour, 2);
    EXPECT_EQ(v.sensorRows[2].cells[0], "3");
    EXPECT_EQ(v.sensorRows[2].cells[3], "降雨量");
    EXPECT_EQ(v.sensorRows[2].cells[4], "离线");  // a sensor is online only at 0 ticks
    EXPECT_EQ(v.sensorRows[2].cells[6], "3.2");
}

TEST(StatusView, ChooserOfTheCurrentTab) {
    ProjectInfo p;
    RefStation a = Ref("A", 0);
    a.vecRovers = {Rov("A1", 0, 0), Rov("A2", 0, 0)};
    p.vecRefStations = {a, Ref("B", 0)};
    const std::vector<std::string> order = {"A", "A1", "A2", "B"};
    // Tabs 3 and 5 list each reference station followed by its rovers, without phones.
    for (int tab : {3, 5}) {
        StatusView v = BuildStatusView(p, AppSettings{}, true, tab);
        EXPECT_EQ(v.chooserTab, tab);
        EXPECT_EQ(v.chooserIds, order);
        EXPECT_TRUE(v.chooserPhones.empty());
    }
    // Tab 4 also lists the phones, in the same order as the IDs.
    StatusView sim = BuildStatusView(p, AppSettings{}, true, 4);
    EXPECT_EQ(sim.chooserIds, order);
    EXPECT_EQ(sim.chooserPhones,
              (std::vector<std::string>{"phone-A", "phone-A1", "phone-A2", "phone-B"}));
    for (int tab : {0, 1, 2}) {
        StatusView v = BuildStatusView(p, AppSettings{}, true, tab);
        // Other tabs have no chooser: chooserTab is -1 and no IDs are listed.
        EXPECT_EQ(v.chooserTab, -1);
        EXPECT_TRUE(v.chooserIds.empty());
    }
}
