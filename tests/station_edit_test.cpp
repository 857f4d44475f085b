// Adding, finding, changing, moving and removing stations of a project, without a window.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "service/ntrip_upload.h"
#include "service/station_edit.h"

namespace {

// The project folder that every station data folder is built under, as the folder, then the id,
// then a slash.
const std::string kFolder = "/data/site/";

// Settings as the station dialog hands them over. offset is the phase-offset text, which
// ApplySettings turns into dAntennaDelta only when it has exactly three blank-separated numbers.
StationSettings Entered(const std::string& id, const std::string& offset = "0.1 0.2 0.3") {
    StationSettings s;
    s.strId = id;
    s.bGps = true;
    s.bGlonass = true;
    s.dXyz[0] = 1.5;
    s.dXyz[1] = -2.5;
    s.dXyz[2] = 3.25;
    s.dSampleInterval = 5;
    s.iComPort = 3;
    s.iCutoffAngle = 15;
    s.iReceiverIndex = 2;
    s.strReceiver = "South";
    s.iFormat = 4;
    s.strFormat = "u-blox";
    s.iAntennaIndex = 1;
    s.strAntenna = "ANT2";
    s.strPhaseOffset = offset;
    s.strMountpoint = "MP" + id;
    s.strPassword = "pw" + id;
    s.dSaveInterval = 4;
    s.strPhone = "139";
    return s;
}

// Builds reference stations in the given order, each with its monitoring stations by id.
// iRoverCount and iRefStationCount are set to the vector sizes, and the tests later check that
// edits keep them equal.
ProjectInfo ProjectWith(const std::vector<std::pair<std::string, std::vector<std::string>>>& refs) {
    ProjectInfo p;
    p.strFolder = kFolder;
    for (const auto& [id, rovers] : refs) {
        RefStation r;
        r.strId = id;
        for (const std::string& rid : rovers) {
            RovStation rov;
            rov.strId = rid;
            r.vecRovers.push_back(rov);
        }
        r.iRoverCount = static_cast<int>(r.vecRovers.size());
        p.vecRefStations.push_back(r);
    }
    p.iRefStationCount = static_cast<int>(p.vecRefStations.size());
    return p;
}

// Ids in vector order, so tests can check the order after adds, moves and removals.
std::vector<std::string> RovIds(const RefStation& r) {
    std::vector<std::string> ids;
    for (const RovStation& rov : r.vecRovers) ids.push_back(rov.strId);
    return ids;
}

// A caster connection as the upload holds it, with the far end kept by the test.
struct CasterLink {
    int far = -1;
    // Gives the upload one end of a connected Unix socket pair and sets both its TCP state and
    // upload state to 2. The tests below read state 2 as a connection still open, and the test
    // keeps the other end to watch for a close.
    void Open(NtripUpload& nu) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        nu.tcp.sock = fds[0];
        nu.tcp.iState = 2;
        nu.iState = 2;
        far = fds[1];
    }
    // True once the near end is closed (the far end reads end of file).
    bool Closed() const {
        char c;
        // With MSG_DONTWAIT, recv returns 0 only at end of file. An open peer with nothing to read
        // gives -1, so Closed is then false.
        return recv(far, &c, 1, MSG_DONTWAIT) == 0;
    }
    ~CasterLink() {
        // Only the far end is closed here; the near end belongs to the upload and is closed by
        // station removal or CloseNtripUpload.
        if (far >= 0) close(far);
    }
};

}  // namespace

// ApplySettings copies each entered setting and rebuilds strDataDir from the project folder and
// the new id. It parses the phase offset into dAntennaDelta and zeroes the satellite counts and
// dDataKB. Run-time fields and the monitoring stations are left as they were.
TEST(StationEdit, ApplyWritesSettingsFolderDeltaAndZeroCountsOnly) {
    RefStation st;
    st.strId = "OLD";
    st.strDataDir = "/elsewhere/OLD/";
    st.iNoDataTicks = 2;
    st.iReportState = 0;
    st.strLastTime = "2021-03-19 10:00:00";
    st.iSatCount[0] = 9;
    st.iSatCount[3] = 4;
    st.dDataKB = 12.5;
    st.iFileStartHour = 6;
    st.vecRovers.resize(2);
    st.iRoverCount = 2;
    st.dAntennaDelta[1] = 7.0;

    ApplySettings(st, Entered("NEW"), kFolder);
    EXPECT_EQ(st.strId, "NEW");
    EXPECT_EQ(st.strDataDir, kFolder + "NEW/");
    EXPECT_TRUE(st.bGps && st.bGlonass);
    EXPECT_FALSE(st.bBds || st.bGalileo || st.bSbas);
    EXPECT_EQ(st.dXyz[2], 3.25);
    EXPECT_EQ(st.dSampleInterval, 5);
    EXPECT_EQ(st.iComPort, 3);
    EXPECT_EQ(st.iCutoffAngle, 15);
    EXPECT_EQ(st.iReceiverIndex, 2);
    EXPECT_EQ(st.strReceiver, "South");
    EXPECT_EQ(st.iFormat, 4);
    EXPECT_EQ(st.strFormat, "u-blox");
    EXPECT_EQ(st.iAntennaIndex, 1);
    EXPECT_EQ(st.strAntenna, "ANT2");
    EXPECT_EQ(st.strMountpoint, "MPNEW");
    EXPECT_EQ(st.strPassword, "pwNEW");
    EXPECT_EQ(st.dSaveInterval, 4);
    EXPECT_EQ(st.strPhone, "139");
    EXPECT_DOUBLE_EQ(st.dAntennaDelta[0], 0.1);
    EXPECT_DOUBLE_EQ(st.dAntennaDelta[2], 0.3);
    for (int n : st.iSatCount) EXPECT_EQ(n, 0);
    EXPECT_EQ(st.dDataKB, 0.0);
    // Run-time state and monitoring stations stay.
    EXPECT_EQ(st.iNoDataTicks, 2);
    EXPECT_EQ(st.iReportState, 0);
    EXPECT_EQ(st.strLastTime, "2021-03-19 10:00:00");
    EXPECT_EQ(st.iFileStartHour, 6);
    EXPECT_EQ(st.vecRovers.size(), 2u);

    // A phase offset of two or four pieces leaves the delta as it was.
    for (const char* offset : {"0.5 0.6", "0.5 0.6 0.7 0.8", "0.5  0.6 0.7", ""}) {
        ApplySettings(st, Entered("NEW", offset), kFolder);
        EXPECT_DOUBLE_EQ(st.dAntennaDelta[0], 0.1) << offset;
        EXPECT_EQ(st.strPhaseOffset, offset);
    }
    // Prefilling and writing back the same values changes no setting.
    const StationSettings again = SettingsOf(st);
    EXPECT_EQ(again.strMountpoint, "MPNEW");
    EXPECT_EQ(again.dXyz[0], 1.5);
}

// Ids match exactly and with case, and the first of two "A" stations wins. FindRovStation searches
// only under that first match. A2 sits under the second "A" (index 2), so it gives {0, -1], an
// unknown reference gives -1 for both, and "a1" misses by case.
TEST(StationEdit, FindStopsAtTheFirstReferenceStationWithTheId) {
    const ProjectInfo p = ProjectWith({{"A", {"A1", "x"}}, {"B", {"B1"}}, {"A", {"A2"}}});
    EXPECT_EQ(FindRefStation(p, "A"), 0);
    EXPECT_EQ(FindRefStation(p, "B"), 1);
    EXPECT_EQ(FindRefStation(p, "b"), -1);
    EXPECT_EQ(FindRefStation(p, ""), -1);
    const struct {
        const char *ref, *rov;
        int r, m;
    } cases[] = {{"A", "x", 0, 1}, {"B", "B1", 1, 0}, {"A", "A2", 0, -1}, {"C", "A1", -1, -1},
                 {"A", "a1", 0, -1}};
    for (const auto& c : cases) {
        const RovPlace place = FindRovStation(p, c.ref, c.rov);
        EXPECT_EQ(place.ref, c.r) << c.ref << "-" << c.rov;
        EXPECT_EQ(place.rov, c.m) << c.ref << "-" << c.rov;
    }
    ProjectInfo twelve;
    // FirstRefIds returns at most ten ids in order, so twelve stations give R0 to R9.
    for (int i = 0; i < 12; ++i) twelve.vecRefStations.emplace_back().strId = "R" + std::to_string(i);
    const std::vector<std::string> ids = FirstRefIds(twelve);
    ASSERT_EQ(ids.size(), 10u);
    EXPECT_EQ(ids.back(), "R9");
}

TEST(StationEdit, AddedStationsStartWithTheirTicksAndCounts) {
    ProjectInfo p = ProjectWith({});
    // A new reference station starts with iNoDataTicks 3 and iReportState 9999, and its data
    // folder sits under the project folder.
    AddRefStation(p, Entered("A"));
    AddRefStation(p, Entered("B"));
    ASSERT_EQ(p.vecRefStations.size(), 2u);
    EXPECT_EQ(p.iRefStationCount, 2);
    const RefStation& b = p.vecRefStations[1];
    EXPECT_EQ(b.iNoDataTicks, 3);
    EXPECT_EQ(b.iReportState, 9999);
    EXPECT_EQ(b.strDataDir, kFolder + "B/");
    EXPECT_EQ(b.dXyz[1], -2.5);

    EXPECT_TRUE(AddRovStation(p, 1, Entered("B1", "1 2")));
    EXPECT_TRUE(AddRovStation(p, 1, Entered("B2")));
    // With two reference stations, index 2 and index -1 are both out of range: AddRovStation
    // returns false and adds nothing.
    EXPECT_FALSE(AddRovStation(p, 2, Entered("none")));
    EXPECT_FALSE(AddRovStation(p, -1, Entered("none")));
    ASSERT_EQ(RovIds(p.vecRefStations[1]), (std::vector<std::string>{"B1", "B2"}));
    EXPECT_EQ(p.vecRefStations[1].iRoverCount, 2);
    EXPECT_EQ(p.vecRefStations[0].iRoverCount, 0);
    const RovStation& b1 = p.vecRefStations[1].vecRovers[0];
    // A new monitoring station starts with iNoDataTicks 1 and iSignal 99.
    EXPECT_EQ(b1.iNoDataTicks, 1);
    EXPECT_EQ(b1.iSignal, 99);
    EXPECT_EQ(b1.strDataDir, kFolder + "B1/");
    EXPECT_EQ(b1.dAntennaDelta[0], 0.0);  // two pieces: the default stays
}

TEST(StationEdit, RemovalKeepsTheOthersInOrderAndClosesOnlyDroppedCasterLinks) {
    ProjectInfo p = ProjectWith({{"A", {"A1", "A2", "A3"}}, {"B", {"B1"}}, {"C", {}}});
    CasterLink refA, rovA1, refB;
    refA.Open(p.vecRefStations[0].ntrip);
    rovA1.Open(p.vecRefStations[0].vecRovers[0].ntrip);
    refB.Open(p.vecRefStations[1].ntrip);

    // Removes A2, which has no caster link, so A1's link must stay open and A keeps A1 and A3 in
    // order.
    EXPECT_TRUE(RemoveRovStation(p, 0, 1));
    EXPECT_EQ(RovIds(p.vecRefStations[0]), (std::vector<std::string>{"A1", "A3"}));
    EXPECT_EQ(p.vecRefStations[0].iRoverCount, 2);
    EXPECT_FALSE(rovA1.Closed());
    // A now has two monitoring stations, so rover index 2 is past the end; reference index 3 does
    // not exist.
    EXPECT_FALSE(RemoveRovStation(p, 0, 2));
    EXPECT_FALSE(RemoveRovStation(p, 3, 0));

    // Dropping A closes its own upload and those of its monitoring stations, here A1's, but leaves
    // B's open.
    EXPECT_TRUE(RemoveRefStation(p, 0));
    EXPECT_TRUE(refA.Closed());
    EXPECT_TRUE(rovA1.Closed());
    EXPECT_FALSE(refB.Closed());
    ASSERT_EQ(p.vecRefStations.size(), 2u);
    EXPECT_EQ(p.iRefStationCount, 2);
    EXPECT_EQ(p.vecRefStations[0].strId, "B");
    EXPECT_EQ(RovIds(p.vecRefStations[0]), std::vector<std::string>{"B1"});
    // B's upload still holds its own socket after taking A's place.
    EXPECT_EQ(p.vecRefStations[0].ntrip.tcp.iState, 2);
    // Only two stations remain, so index 2 is refused and the vector keeps its size.
    EXPECT_FALSE(RemoveRefStation(p, 2));
    EXPECT_EQ(p.vecRefStations.size(), 2u);
    // B's near end is closed by hand; refB's destructor then closes the far end.
    CloseNtripUpload(p.vecRefStations[0].ntrip);
}

TEST(StationEdit, MoveTakesTheRecordWithItsStateToTheOtherReferenceStation) {
    ProjectInfo p = ProjectWith({{"R", {"M1", "M2", "M3"}}, {"N", {"N1"}}});
    RovStation& old = p.vecRefStations[0].vecRovers[0];
    old.iNoDataTicks = 0;
    old.iReportState = 0;
    old.strLastTime = "t";
    CasterLink link;
    link.Open(old.ntrip);

    // The record leaves R, is appended after N1 under N, and takes the entered settings. Its
    // ticks, report state, last time and caster link go with it. The offset "1 2" has two pieces,
    // so the delta stays 0.
    ASSERT_TRUE(MoveRovStation(p, 0, 0, 1, Entered("M1", "1 2")));
    EXPECT_EQ(RovIds(p.vecRefStations[0]), (std::vector<std::string>{"M2", "M3"}));
    EXPECT_EQ(RovIds(p.vecRefStations[1]), (std::vector<std::string>{"N1", "M1"}));
    EXPECT_EQ(p.vecRefStations[0].iRoverCount, 2);
    EXPECT_EQ(p.vecRefStations[1].iRoverCount, 2);
    RovStation& moved = p.vecRefStations[1].vecRovers[1];
    EXPECT_EQ(moved.iNoDataTicks, 0);
    EXPECT_EQ(moved.iReportState, 0);
    EXPECT_EQ(moved.strLastTime, "t");
    EXPECT_EQ(moved.ntrip.tcp.iState, 2);  // its caster connection stays open
    EXPECT_FALSE(link.Closed());
    EXPECT_EQ(moved.dAntennaDelta[0], 0.0);
    EXPECT_EQ(moved.strMountpoint, "MPM1");
    EXPECT_EQ(moved.strDataDir, kFolder + "M1/");

    // Nothing moves to a place that does not exist, nor onto its own station.
    for (auto [from, rov, to] : {std::tuple{0, 0, 2}, {0, 5, 1}, {0, 0, 0}, {2, 0, 1}, {0, 0, -1}})
        EXPECT_FALSE(MoveRovStation(p, from, rov, to, Entered("X")));
    EXPECT_EQ(p.vecRefStations[0].vecRovers.size() + p.vecRefStations[1].vecRovers.size(), 4u);
    // The moved record's near end is closed here, and link's destructor closes the far end.
    CloseNtripUpload(moved.ntrip);
}

TEST(StationEdit, IdsThatWouldLeaveTheProjectFolderAreNotSafe) {
    const struct {
        const char* id;
        bool safe;
    } cases[] = {{"A1", true},   {"", true},      {"a..b", true},  {"...", true}, {".", true},
                 {"测站", true}, {"..", false},   {"a/b", false},  {"/", false},  {"../x", false},
                 {"x/", false}};
    // In these cases only ids with a '/' or exactly ".." are refused; ".", "...", "a..b", the
    // empty id and non-ASCII ids pass.
    for (const auto& c : cases) EXPECT_EQ(IsSafeStationId(c.id), c.safe) << c.id;
    EXPECT_EQ(StationDataDir(kFolder, "A"), kFolder + "A/");
}
