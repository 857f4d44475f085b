// Names of the raw data files: station ID, day of year, the hour letter of the period's
// first hour, the year and "R", all read on the file clock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace raw_file {

// The file clock: UTC plus 18 s, whatever the machine's time zone. The conversion's age
// test and the conversion timer run on UTC, so the two always agree; on a machine at
// UTC+8 the names are the ones the stations' files have always had.
vclock::DateTime FileClock(std::time_t now);

// "%03d%s.%02dR": day of year, hour letter of the period the file clock falls in
// (periods of the save interval in whole hours), year modulo 100.
std::string Suffix(const vclock::DateTime& fileClock, double saveIntervalHours);

// Held by every append to a raw data file, and by the conversion while it replaces or
// removes a raw file it has copied, so no block lands in a copy already taken. Any thread.
std::mutex& StoreGuard();

// The stations' current raw files, each kept open between its blocks. Before every block
// the name is looked up afresh: when it no longer names the open file (the conversion
// replaced or moved it, someone removed or renamed it, its folder went), the block goes to
// what the name names now, made anew when nothing is there, never to the file held open.
// Any thread; every append and close holds StoreGuard.
class OpenFiles {
public:
    OpenFiles() = default;
    ~OpenFiles();
    OpenFiles(const OpenFiles&) = delete;
    OpenFiles& operator=(const OpenFiles&) = delete;

    // Appends a block to the raw file at path, making its folder when it is missing (a
    // station added or renamed while the service runs has none yet). False when it could
    // not be stored whole; the file is then as it was. previous: the file the station's
    // last block went to, closed when it is another.
    bool Append(const std::string& folder, const std::string& path, std::string_view block,
                const std::string& previous);
    // Closes every file held open.
    void CloseAll();

private:
    struct File {
        std::string path;
        int fd = -1;
        dev_t dev = 0;
        ino_t ino = 0;
        uint64_t used = 0;  // when it was last written to, for closing the longest unused
    };
    bool AppendOnce(const std::string& path, std::string_view block);
    void CloseLocked(const std::string& path);

    std::vector<File> m_files;  // guarded by StoreGuard
    uint64_t m_uses = 0;
};

}  // namespace raw_file
