// Shared helpers for the tests: folders, recorded data, a window stand-in, waiting.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "service/ui_port.h"

namespace testsupport {

// A fresh empty folder under /tmp, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }
private:
    std::string m_path;
};

// ../shared/data/rtcm/NAME beside the checkout (VELTMOOR_SHARED_DATA overrides).
std::string RecordingPath(const std::string& name);
// tests/data/NAME
std::string FixturePath(const std::string& name);
// RTKLIB's own test recordings taken from its source package (testglo.rtcm2).
std::string RtklibDataPath(const std::string& name);
std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& bytes);

// Polls cond every 10 ms until it holds or the time-out passes.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

// Records what the service asks of the window.
class FakeUi : public UiPort {
public:
    struct Row { std::string time, msg; };
    void OnLogRow(bool clearFirst, const std::string& time, const std::string& msg) override;
    void OnStatusView(const StatusView& view) override;
    void AppendReceive(const std::string& text) override;
    void ShowMessage(const std::string& text) override;
    void SetMenuItemText(int cmd, const std::string& text) override;
    void SetTimer(int id, int ms) override;
    void KillTimer(int id) override;

    std::vector<std::string> Messages() const;   // log rows' messages, in order
    StatusView LastView() const;
    int ViewCount() const;

    mutable std::mutex mutex;
    std::vector<Row> rows;
    std::vector<StatusView> views;
    std::string received;
    std::vector<std::string> messageBoxes;
    std::vector<std::pair<int, std::string>> menuTexts;
    std::vector<std::pair<int, int>> timersSet;  // id, ms
    std::vector<int> timersKilled;
};

}  // namespace testsupport
