// The service on whatever a project file holds. The file is opened from a project folder
// inside a sandbox ("{P}" in the input stands for that folder, "{R}" for the sandbox, so
// data folders can point inside, beside or above it); raw files of a finished period are
// laid wherever its stations' data folders point inside the sandbox; the service starts
// (or refuses), a station that was served streams a recording, and a conversion run
// follows. In this build RTKLIB itself is compiled with the sanitizers: any path the
// file can hold is refused or converted without a finding, and nothing outside the
// project folder changes.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/codec.h"
#include "platform/fsutil.h"
#include "service/data_centre.h"
#include "service/rinex_convert.h"
#include "service/station_edit.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/quiet_ui.h"

namespace {

std::string g_root;       // the sandbox, ending in "/"
std::string g_recording;  // the first bytes of a real recording

void RemoveTree(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = opendir(path.c_str())) {
            std::vector<std::string> names;
            while (dirent* e = readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != "..") names.push_back(n);
            }
            closedir(d);
            for (const std::string& n : names) RemoveTree(path + "/" + n);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// Every path below root with its size, outside the project folder only.
void Walk(const std::string& dir, const std::string& skip, std::vector<std::string>& out) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        const std::string path = dir + n;
        if (path + "/" == skip) continue;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) continue;
        out.push_back(path + " " + std::to_string(st.st_size));
        if (S_ISDIR(st.st_mode)) Walk(path + "/", skip, out);
    }
    closedir(d);
}

std::vector<std::string> Outside(const std::string& projectFolder) {
    std::vector<std::string> out;
    Walk(g_root, projectFolder, out);
    std::sort(out.begin(), out.end());
    return out;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
    return text;
}

// The folder as the system resolves it (no links in the sandbox): "." and ".." applied.
std::string Resolve(const std::string& path) {
    std::vector<std::string> names;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        const std::string n = path.substr(pos, end - pos);
        if (n == "..") {
            if (!names.empty()) names.pop_back();
        } else if (!n.empty() && n != ".") {
            names.push_back(n);
        }
        pos = end + 1;
    }
    std::string out;
    for (const std::string& n : names) out += "/" + n;
    return out + "/";
}

// A raw file of a long finished period where a station's data folder points, when that
// lies inside the sandbox: as an earlier run or another program could have left it.
template <typename Station>
void LayRawFile(const Station& st) {
    if (st.strDataDir.empty() || st.strDataDir[0] != '/' || st.strDataDir.size() > 2000) return;
    if (st.strDataDir.find('\0') != std::string::npos || st.strId.find('\0') != std::string::npos) return;
    const std::string dir = Resolve(st.strDataDir);
    if (dir.compare(0, g_root.size(), g_root) != 0) return;
    for (size_t p = g_root.size(); (p = dir.find('/', p)) != std::string::npos; ++p)
        mkdir(dir.substr(0, p).c_str(), 0700);
    const std::string name = st.strId.substr(st.strId.rfind('/') + 1) + "064c.24R";
    if (name.size() > 255) return;
    struct stat s {};
    if (lstat((dir + name).c_str(), &s) == 0) return;
    FILE* f = std::fopen((dir + name).c_str(), "wb");
    if (!f) return;
    std::fwrite(g_recording.data(), 1, g_recording.size(), f);
    std::fclose(f);
}

// A port on 127.0.0.1 where nothing listens now.
int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The first station logs in and sends the recording; the answer is awaited a short while.
void Stream(DataCentre& dc, const std::string& password, const std::string& mountpoint) {
    const int fd = Connect(dc.m_server.port());
    if (fd < 0) return;
    const std::string bytes = "SOURCE " + codec::Utf8ToGbk(password) + " " + codec::Utf8ToGbk(mountpoint) +
                              "\r\nSource-Agent: NTRIP fuzz\r\n\r\n" + g_recording;
    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0) {
        pollfd p{fd, POLLIN, 0};
        char reply[64];
        if (poll(&p, 1, 500) == 1) (void)recv(fd, reply, sizeof reply, 0);
    }
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/veltmoor-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    g_root = std::string(tmpl) + "/";
    // The receive trace is of no use here.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    std::atexit([] { RemoveTree(g_root.substr(0, g_root.size() - 1)); });
    if (FILE* f = std::fopen(VELTMOOR_FUZZ_RECORDING, "rb")) {
        char buf[4096];
        const size_t n = std::fread(buf, 1, sizeof buf, f);
        g_recording.assign(buf, n);
        std::fclose(f);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string folder = g_root + "a/b/proj/";
    RemoveTree(g_root + "a");
    RemoveTree(g_root + "outside");
    mkdir((g_root + "a").c_str(), 0700);
    mkdir((g_root + "a/b").c_str(), 0700);
    mkdir(folder.c_str(), 0700);
    mkdir((g_root + "outside").c_str(), 0700);
    std::string text(reinterpret_cast<const char*>(data), size);
    text = ReplaceAll(ReplaceAll(text, "{P}", folder), "{R}", g_root);
    if (!fsutil::WriteFileAtomic(folder + "proj.vmr", text)) return 0;

    QuietUi ui;
    auto dc = std::make_unique<DataCentre>(&ui);
    g_pMainDlg = dc.get();
    g_pfnRecvHook = DispatchRecv;
    g_pfnCloseHook = DispatchClose;
    if (dc->LoadProject(folder + "proj.vmr")) {
        std::string password, mountpoint;
        {
            std::lock_guard<std::mutex> g(dc->m_lock);
            dc->m_project.iPort = FreePort();
            dc->m_project.iRelayPort = 9;  // nothing answers there
            size_t laid = 0;
            for (const RefStation& ref : dc->m_project.vecRefStations) {
                if (laid++ < 4) LayRawFile(ref);
                for (const RovStation& rov : ref.vecRovers)
                    if (laid++ < 4) LayRawFile(rov);
            }
            if (!dc->m_project.vecRefStations.empty()) {
                password = dc->m_project.vecRefStations[0].strPassword;
                mountpoint = dc->m_project.vecRefStations[0].strMountpoint;
            }
        }
        const std::vector<std::string> before = Outside(folder);

        dc->OnStartService();
        bool running;
        {
            std::lock_guard<std::mutex> g(dc->m_lock);
            running = dc->m_project.bServiceRunning != 0;
        }
        if (running) {
            Stream(*dc, password, mountpoint);
            dc->OnStartService();  // stops it
        }
        ProjectInfo copy;
        {
            std::lock_guard<std::mutex> g(dc->m_lock);
            copy = dc->m_project;
        }
        RinexConvertRun(copy, {2024, 3, 5, 6, 22, 10});
        copy = ProjectInfo{};
        FUZZ_CHECK(Outside(folder) == before);
    }
    dc->Shutdown();
    g_pMainDlg = nullptr;
    return 0;
}
