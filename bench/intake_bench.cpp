// Throughput of the station intake flat out: stations log in on loopback and stream a real
// recording as fast as they can; the time runs until every byte is in the raw data files.
// The writes are of the given size, but the service reads up to 16 KB at a time, so at
// full speed its blocks are mostly that large. For the cost at a true block size, at a
// real receiver rate and of idle connections see service_cost_bench. Not a test: run it by
// hand (build target intake_bench).
//
//   intake_bench [stations=1] [megabytes per station=4] [block bytes=1024]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/fsutil.h"
#include "service/data_centre.h"
#include "tests/test_support.h"

using namespace testsupport;

int main(int argc, char** argv) {
    const int stations = argc > 1 ? std::atoi(argv[1]) : 1;
    const size_t perStation = (argc > 2 ? std::atof(argv[2]) : 4.0) * 1024 * 1024;
    const size_t block = argc > 3 ? std::atoi(argv[3]) : 1024;
    if (stations < 1 || stations > 15 || block == 0) {
        std::fprintf(stderr, "stations 1..15, block > 0\n");
        return 2;
    }
    const std::string recording = ReadAll(RecordingPath("sept.rtcm"));
    if (recording.empty()) {
        std::fprintf(stderr, "recording not found: %s\n", RecordingPath("sept.rtcm").c_str());
        return 2;
    }
    std::string stream;
    while (stream.size() < perStation) stream += recording;
    stream.resize(perStation);

    // The receive trace would dominate: it goes nowhere here.
    if (!std::freopen("/dev/null", "w", stdout)) return 2;

    TempDir dir;
    FakeUi ui;
    DataCentre centre(&ui);
    // What the window does when it initialises: the network callbacks reach this centre.
    g_pMainDlg = &centre;
    g_pfnRecvHook = DispatchRecv;
    g_pfnCloseHook = DispatchClose;
    const int port = FreePort();
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> g(centre.m_lock);
        centre.m_project.strFolder = dir.path() + "/";
        centre.m_project.iPort = port;
        for (int i = 0; i < stations; ++i) {
            ids.push_back("S" + std::to_string(i));
            centre.m_project.vecRefStations.push_back(MakeStationGroup(dir.path() + "/", ids.back(), {}));
        }
    }
    centre.OnStartService();

    std::vector<int> fds;
    for (const std::string& id : ids) {
        int fd = ConnectRaw(port);
        const bool sent = fd >= 0 && SendAll(fd, "SOURCE pw" + id + " MP" + id + "\r\nSource-Agent: NTRIP bench\r\n\r\n");
        const std::string reply = sent ? ReadFor(fd, std::chrono::seconds(3), nullptr, 12) : "";
        if (reply != "ICY 200 OK\r\n") {
            std::fprintf(stderr, "login of %s failed (fd %d, reply \"%s\")\n", id.c_str(), fd, reply.c_str());
            for (const std::string& m : ui.Messages()) std::fprintf(stderr, "  log: %s\n", m.c_str());
            return 1;
        }
        fds.push_back(fd);
    }

    auto stored = [&] {
        size_t total = 0;
        for (const std::string& id : ids)
            for (const std::string& name : fsutil::ListMatching(dir.path() + "/" + id + "/", "*R"))
                total += ReadAll(dir.path() + "/" + id + "/" + name).size();
        return total;
    };

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    for (int fd : fds)
        senders.emplace_back([fd, &stream, block] {
            for (size_t off = 0; off < stream.size(); off += block)
                if (!SendAll(fd, stream.substr(off, block))) return;
        });
    for (auto& t : senders) t.join();
    const size_t want = stream.size() * ids.size();
    bool complete = WaitFor([&] { return stored() >= want; }, std::chrono::minutes(5));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int fd : fds) close(fd);
    centre.OnStartService();  // stop

    std::fprintf(stderr, "%d station(s), %.1f MB each, %zu-byte writes: %s in %.2f s, %.2f MB/s\n", stations,
                 perStation / 1048576.0, block, complete ? "all stored" : "INCOMPLETE", seconds,
                 want / 1048576.0 / seconds);
    return complete ? 0 : 1;
}
