// The settings file reader: every text setting is the bytes of its line in the file, can
// be written back unchanged, and the offline counts keep their order.
#include <cstdint>
#include <string>

#include "model/settings.h"
#include "platform/codec.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// The value came from a "key,value" line of the file, or is the default.
bool FromLine(const std::string& in, const char* key, const std::string& value, const char* deflt) {
    if (value == deflt) return true;
    const std::string field = std::string(key) + "," + codec::Utf8ToGbk(value);
    for (size_t pos = in.find(field); pos != std::string::npos; pos = in.find(field, pos + 1)) {
        const bool lineStart = pos == 0 || in[pos - 1] == '\n';
        const size_t end = pos + field.size();
        const bool lineEnd = end == in.size() || in[end] == '\r' || in[end] == '\n' || in[end] == ',';
        if (lineStart && lineEnd) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    const AppSettings s = ReadSettingsBytes(in);

    FUZZ_CHECK(0 <= s.iOfflineTicks && s.iOfflineTicks < s.iReportOfflineTicks &&
               s.iReportOfflineTicks <= 15);
    FUZZ_CHECK(s.iOfflineTicksAtStart == s.iOfflineTicks);
    const struct {
        const char* key;
        const std::string& value;
        const char* deflt;
    } texts[] = {
        {"Url", s.strReportUrl, kDefaultReportUrl},
        {"CasterHost", s.strCasterHost, kDefaultCasterHost},
        {"CasterPassword", s.strCasterPassword, kDefaultCasterPassword},
        {"SimHost", s.strSimHost, kDefaultSimHost},
        {"StationPassword", s.strStationPassword, kDefaultStationPassword},
    };
    for (const auto& t : texts) {
        FUZZ_CHECK(codec::FitsGbk(t.value));
        FUZZ_CHECK(FromLine(in, t.key, t.value, t.deflt));
    }
    return 0;
}
