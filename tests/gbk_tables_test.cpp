// The GBK tables are made when the program and the service start, not at the first text
// that needs them; without them nothing is written with '?' in place of a text.
//
// The C library loads its GBK module through a descriptor, and reads its list of modules
// once: a process whose first conversion finds the descriptor table full never gets the
// module. So each case runs in a fresh process of its own, this test binary run again with
// VELTMOOR_GBK_CASE naming the case and VELTMOOR_GBK_DIR its folder, where it leaves what
// it wrote and the log rows it made; the test reads them there.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "model/project_file.h"
#include "model/settings.h"
#include "platform/codec.h"
#include "platform/fsutil.h"
#include "service/data_centre.h"
#include "service/status_report.h"
#include "tests/test_support.h"

using namespace std::chrono_literals;
using testsupport::FakeUi;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

extern char** environ;

namespace {

constexpr char kCaseEnv[] = "VELTMOOR_GBK_CASE";
constexpr char kDirEnv[] = "VELTMOOR_GBK_DIR";

// ------------------------------------------------------------------ the child's side

// Fills this process's descriptor table: the soft limit is lowered to a small number, then
// descriptors are opened until none is left. Free gives them back.
class FullTable {
public:
    FullTable() {
        rlimit r{};
        getrlimit(RLIMIT_NOFILE, &r);
        r.rlim_cur = std::min<rlim_t>(r.rlim_max, 128);
        setrlimit(RLIMIT_NOFILE, &r);
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            m_fds.push_back(fd);
        }
    }
    ~FullTable() { Free(); }
    void Free() {
        for (int fd : m_fds) ::close(fd);
        m_fds.clear();
    }

private:
    std::vector<int> m_fds;
};

std::string Hex(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// A centre with a project North in dir: one reference station S00 whose receiver is
// "北斗", its data in dir/S00/, serving on a port the system picks.
void SetUpProject(DataCentre& dc, const std::string& dir) {
    std::lock_guard<std::mutex> g(dc.m_lock);
    dc.SetProjectPathLocked(dir + "/North.vmr");
    dc.m_strProjectName = "North";
    dc.m_project.strName = "North";
    dc.m_project.strFolder = dir + "/";
    RefStation st = testsupport::MakeRefStation("S00", "MP0", "pw0", dir + "/S00/");
    st.strReceiver = "北斗";
    dc.m_project.vecRefStations.push_back(st);
    dc.m_project.iPort = testsupport::FreePort();
    dc.m_project.iRelayPort = testsupport::FreePort();
    dc.m_bProjectOpen = true;
}

void WriteRows(const FakeUi& ui, const std::string& dir) {
    std::string text;
    for (const std::string& m : ui.Messages()) text += m + "\n";
    WriteAll(dir + "/rows.txt", text);
}

// The event log is written at the first text that needs the tables, while the descriptor
// table is full; then the table frees and more lines follow.
int FirstUseWithTheTableFull(const std::string& dir) {
    FakeUi ui;
    DataCentre dc(&ui);
    SetUpProject(dc, dir);
    {
        FullTable full;
        dc.AddLog("S00上线");
    }
    dc.AddLog("S01上线");
    dc.AddLog("S00掉线");
    WriteRows(ui, dir);
    return 0;
}

// The service starts, then the descriptor table fills (as connections fill it) and texts
// are converted; then it frees and an online line is written.
int MadeAtServiceStart(const std::string& dir) {
    FakeUi ui;
    DataCentre dc(&ui);
    SetUpProject(dc, dir);
    dc.OnStartService();
    const int port = dc.m_server.port();
    std::string result = "port=" + std::to_string(port) + "\n";
    // The loops are made by a thread of the start: once a connection is accepted they run,
    // and the table may fill.
    const int client = testsupport::ConnectRaw(port);
    const bool accepted = client >= 0 && testsupport::WaitFor([&] { return dc.m_server.connectionNum() == 1; }, 20s);
    result += "accepted=" + std::to_string(accepted) + "\n";
    {
        FullTable full;
        const std::string gbk = codec::Utf8ToGbk("北京站上线");
        const std::string utf8 = codec::GbkToUtf8("\xB1\xB1\xBE\xA9");
        full.Free();
        result += "gbk=" + Hex(gbk) + "\nutf8=" + utf8 + "\n";
    }
    dc.AddLog("S00上线");
    dc.OnStartService();  // stops it
    dc.Shutdown();
    if (client >= 0) ::close(client);
    WriteAll(dir + "/result.txt", result);
    WriteRows(ui, dir);
    return 0;
}

// The C library has no GBK module at all (its module list sends GBK to a module that is
// not there): the start, and every writer of a text that needs it.
int NoGbkModule(const std::string& dir) {
    FakeUi ui;
    DataCentre dc(&ui);
    SetUpProject(dc, dir);
    WriteAll(dir + "/North.vmr", "as saved before\r\n");
    dc.PrepareTextCodec();  // as the window does at the program's start
    dc.OnStartService();
    std::string result = "port=" + std::to_string(dc.m_server.port()) + "\n";
    {
        std::lock_guard<std::mutex> g(dc.m_lock);
        result += "running=" + std::to_string(dc.m_project.bServiceRunning) + "\n";
    }
    dc.AddLog("S00上线");
    dc.SaveProject();
    const vclock::DateTime t{2024, 3, 5, 14, 22, 10};
    result += "url=" + BuildReportUrl("http://127.0.0.1:8/x?project=", "北区", "S00", "Online", t, 1, 2) + "\n";
    ReadSettingsFile(dir + "/Veltmoor.ini");
    dc.Shutdown();
    WriteAll(dir + "/result.txt", result);
    WriteRows(ui, dir);
    return 0;
}

int RunCase(const std::string& name, const std::string& dir) {
    if (name == "first-use-full") return FirstUseWithTheTableFull(dir);
    if (name == "service-start") return MadeAtServiceStart(dir);
    if (name == "no-module") return NoGbkModule(dir);
    return 2;
}

// ------------------------------------------------------------------ the test's side

// Runs the case in a fresh process with extra environment; its exit code, or -1 when it
// could not run or did not end within 60 s. Its output goes to dir/out.txt.
int RunChild(const std::string& name, const std::string& dir, const std::vector<std::string>& env = {}) {
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), nullptr};
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "VELTMOOR_GBK_", 13) != 0 && std::strncmp(*e, "GCONV_PATH=", 11) != 0)
            envText.push_back(*e);
    envText.push_back(std::string(kCaseEnv) + "=" + name);
    envText.push_back(std::string(kDirEnv) + "=" + dir);
    envText.insert(envText.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out = dir + "/out.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    const bool ended = testsupport::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> Rows(const TempDir& dir) {
    std::vector<std::string> rows;
    for (const std::string& line : fsutil::SplitLines(ReadAll(dir / "rows.txt"))) rows.push_back(line);
    return rows;
}

// Every monthly event log file of the project, one after the other.
std::string EventLogs(const TempDir& dir) {
    std::string all;
    for (const std::string& name : fsutil::ListMatching(dir.path(), "North_*.csv")) all += ReadAll(dir / name);
    return all;
}

// The value of key in the child's result file.
std::string Value(const TempDir& dir, const std::string& key) {
    for (const std::string& line : fsutil::SplitLines(ReadAll(dir / "result.txt")))
        if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
    return "<none>";
}

const char* const kNotWritten = "文字无法转为GBK编码，事件日志文件未写入";

}  // namespace

// The fault as it was seen: the event log's first line needed the tables while the table
// was full. The C library never loads the module in that process, so no later line can
// be written in Chinese either: none is written at all, rather than "S01,??", and each
// row says so.
TEST(GbkTables, FirstUseWithTheDescriptorTableFullWritesNoQuestionMarks) {
    TempDir dir;
    ASSERT_EQ(RunChild("first-use-full", dir.path()), 0) << ReadAll(dir / "out.txt");
    EXPECT_EQ(EventLogs(dir).find('?'), std::string::npos) << EventLogs(dir);
    EXPECT_EQ(Rows(dir), (std::vector<std::string>{"S00上线", kNotWritten, "S01上线", kNotWritten,
                                                   "S00掉线", kNotWritten}));
}

// Made when the service starts, before its listening socket, the tables serve every text
// while the descriptor table is full, and the lines after it are in Chinese.
TEST(GbkTables, MadeAtServiceStartTheyWorkWhileTheDescriptorTableIsFull) {
    TempDir dir;
    ASSERT_EQ(RunChild("service-start", dir.path()), 0) << ReadAll(dir / "out.txt");
    EXPECT_GT(std::atoi(Value(dir, "port").c_str()), 0);
    EXPECT_EQ(Value(dir, "accepted"), "1");
    EXPECT_EQ(Value(dir, "gbk"), "b1b1bea9d5bec9cfcfdf");  // 北京站上线
    EXPECT_EQ(Value(dir, "utf8"), "北京");
    const std::string csv = codec::GbkToUtf8(EventLogs(dir));
    EXPECT_NE(csv.find(",S00,上线\r\n"), std::string::npos) << csv;
    EXPECT_EQ(csv.find('?'), std::string::npos) << csv;
}

// Without a GBK module the program says so and the service does not start; no writer puts
// '?' in place of a text: the event log, the project file, the report URL. The settings
// file, all ASCII, is still made.
TEST(GbkTables, WithoutAGbkModuleTheServiceDoesNotStartAndNothingWritesQuestionMarks) {
    TempDir dir;
    // GBK converted by a module that is not there: the C library finds no conversion.
    ASSERT_TRUE(fsutil::CreateDir(dir / "gconv"));
    WriteAll(dir / "gconv/gconv-modules",
             "module\tGBK//\tINTERNAL\tNO-SUCH-MODULE\t1\nmodule\tINTERNAL\tGBK//\tNO-SUCH-MODULE\t1\n");
    ASSERT_EQ(RunChild("no-module", dir.path(), {"GCONV_PATH=" + dir / "gconv"}), 0)
        << ReadAll(dir / "out.txt");
    const std::vector<std::string> rows = Rows(dir);
    // Said at the program's start and again at the service start.
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0], "GBK编码转换表无法建立，服务不能启动");
    EXPECT_EQ(rows[1], "GBK编码转换表无法建立，服务不能启动");
    EXPECT_EQ(std::count(rows.begin(), rows.end(), "服务启动成功"), 0);
    EXPECT_EQ(Value(dir, "running"), "0");
    EXPECT_LE(std::atoi(Value(dir, "port").c_str()), 0);
    EXPECT_EQ(EventLogs(dir).find('?'), std::string::npos) << EventLogs(dir);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), kNotWritten), 1);
    EXPECT_EQ(ReadAll(dir / "North.vmr"), "as saved before\r\n");
    EXPECT_EQ(std::count(rows.begin(), rows.end(), "文字无法转为GBK编码，工程文件未保存"), 1);
    EXPECT_EQ(Value(dir, "url"), "");
    EXPECT_EQ(ReadAll(dir / "Veltmoor.ini"),
              "dBm,30.0\r\nMailLogin,0\r\nOFF0,3\r\nOFF1,10\r\nUrl," + std::string(kDefaultReportUrl) +
                  "\r\nSET,1\r\n");
}

// Runs the tests, or one case in its own process when the environment names it.
int main(int argc, char** argv) {
    if (const char* name = std::getenv(kCaseEnv)) {
        const char* dir = std::getenv(kDirEnv);
        return dir ? RunCase(name, dir) : 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
