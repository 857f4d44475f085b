// The report URL builder: the texts it inserts are percent-encoded so that they can
// neither end their query value nor add a parameter, and decoding them gives their
// GBK bytes back; a text without a GBK form gives no URL, never one with '?' in its place.
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/codec.h"
#include "service/status_report.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// Percent-decoding of a query value; false when a '%' is not followed by two hex digits.
bool Decode(const std::string& v, std::string& out) {
    out.clear();
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '%') {
            out += v[i];
            continue;
        }
        if (i + 2 >= v.size() || !isxdigit(static_cast<unsigned char>(v[i + 1])) ||
            !isxdigit(static_cast<unsigned char>(v[i + 2])))
            return false;
        out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
        i += 2;
    }
    return true;
}

bool SafeInQuery(unsigned char c) {
    return c > 0x20 && c < 0x7f && !std::strchr("&#%+= ?\"<>\\^`{|}[]", c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    // Fixed-size numbers first, then the project name and the station ID split at a zero byte.
    vclock::DateTime t;
    t.year = 2000 + data[0] % 100;
    t.month = 1 + data[1] % 12;
    t.day = 1 + data[2] % 28;
    t.hour = data[3] % 24;
    t.minute = data[4] % 60;
    t.second = data[5] % 60;
    const int gps = data[6] % 100, bds = data[7] % 100;
    const std::string rest(reinterpret_cast<const char*>(data) + 8, size - 8);
    const size_t cut = rest.find('\0');
    const std::string project = rest.substr(0, cut);
    const std::string id = cut == std::string::npos ? std::string() : rest.substr(cut + 1);

    for (const std::string& text : {project, id}) {
        const std::string enc = EncodeUrlField(text);
        for (unsigned char c : enc) FUZZ_CHECK(SafeInQuery(c) || c == '%');
        std::string back;
        FUZZ_CHECK(Decode(enc, back));
        FUZZ_CHECK(back == codec::Utf8ToGbk(text));
    }

    const std::string prefix = "http://127.0.0.1:8080/m?project=";
    const std::string url = BuildReportUrl(prefix, project, id, "Online", t, gps, bds);
    std::string projectGbk, idGbk;
    if (!codec::ToGbk(project, projectGbk) || !codec::ToGbk(id, idGbk)) {
        FUZZ_CHECK(url.empty());
        return 0;
    }
    FUZZ_CHECK(url.compare(0, prefix.size(), prefix) == 0);
    // Exactly the builder's own parameters, in order, each value whole.
    const char* const keys[] = {"datum_station=", "monitoring_station=", "type=", "status=",
                                "time=", "gnss_status="};
    std::string values[7];
    size_t pos = prefix.size(), k = 0;
    for (;;) {
        const size_t amp = url.find('&', pos);
        values[k] = url.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        if (amp == std::string::npos) break;
        FUZZ_CHECK(k < 6);
        FUZZ_CHECK(url.compare(amp + 1, std::strlen(keys[k]), keys[k]) == 0);
        pos = amp + 1 + std::strlen(keys[k]);
        ++k;
    }
    FUZZ_CHECK(k == 6);
    std::string back;
    FUZZ_CHECK(Decode(values[0], back) && back == projectGbk);
    FUZZ_CHECK(Decode(values[1], back) && back == idGbk);
    FUZZ_CHECK(values[2] == values[1]);
    FUZZ_CHECK(values[3] == "GNSS" && values[4] == "Online");
    FUZZ_CHECK(url.find('#') == std::string::npos);
    return 0;
}
