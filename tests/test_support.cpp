#include "tests/test_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

TempDir::TempDir() {
    std::string tmpl = "/tmp/veltmoor-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

std::string RecordingPath(const std::string& name) {
    const char* env = std::getenv("VELTMOOR_SHARED_DATA");
    std::string base = env ? env : VELTMOOR_SHARED_DATA_DIR;
    return base + "/rtcm/" + name;
}

std::string FixturePath(const std::string& name) {
    const char* env = std::getenv("VELTMOOR_TEST_DATA");
    std::string base = env ? env : VELTMOOR_TEST_DATA_DIR;
    return base + "/" + name;
}

std::string RtklibDataPath(const std::string& name) {
    const char* env = std::getenv("VELTMOOR_RTKLIB_DATA");
    std::string base = env ? env : VELTMOOR_RTKLIB_DATA_DIR;
    return base + "/" + name;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

void FakeUi::OnLogRow(bool clearFirst, const std::string& time, const std::string& msg) {
    std::lock_guard<std::mutex> g(mutex);
    if (clearFirst) rows.clear();
    rows.push_back({time, msg});
}
void FakeUi::OnStatusView(const StatusView& view) {
    std::lock_guard<std::mutex> g(mutex);
    views.push_back(view);
}
void FakeUi::AppendReceive(const std::string& text) {
    std::lock_guard<std::mutex> g(mutex);
    received += text;
}
void FakeUi::ShowMessage(const std::string& text) {
    std::lock_guard<std::mutex> g(mutex);
    messageBoxes.push_back(text);
}
void FakeUi::SetMenuItemText(int cmd, const std::string& text) {
    std::lock_guard<std::mutex> g(mutex);
    menuTexts.emplace_back(cmd, text);
}
void FakeUi::SetTimer(int id, int ms) {
    std::lock_guard<std::mutex> g(mutex);
    timersSet.emplace_back(id, ms);
}
void FakeUi::KillTimer(int id) {
    std::lock_guard<std::mutex> g(mutex);
    timersKilled.push_back(id);
}
std::vector<std::string> FakeUi::Messages() const {
    std::lock_guard<std::mutex> g(mutex);
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.msg);
    return out;
}
StatusView FakeUi::LastView() const {
    std::lock_guard<std::mutex> g(mutex);
    return views.empty() ? StatusView{} : views.back();
}
int FakeUi::ViewCount() const {
    std::lock_guard<std::mutex> g(mutex);
    return static_cast<int>(views.size());
}

}  // namespace testsupport
