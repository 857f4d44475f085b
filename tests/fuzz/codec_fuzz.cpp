// The GBK codec: bytes read from a file write back unchanged, a typed text that fits
// passes through a file unchanged, and what is written never has '?' in place of anything.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/codec.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    // The input as a file's bytes.
    const std::string text = codec::GbkToUtf8(in);
    FUZZ_CHECK(codec::Utf8ToGbk(text) == in);
    FUZZ_CHECK(codec::FitsGbk(text));
    std::string written;
    FUZZ_CHECK(codec::ToGbk(text, written) && written == in);

    // The input as a text typed in memory.
    const std::string gbk = codec::Utf8ToGbk(in);
    // Written whole or not at all: where nothing became '?' the bytes are those above.
    if (codec::ToGbk(in, written)) FUZZ_CHECK(written == gbk);
    else FUZZ_CHECK(written.empty() && gbk.find('?') != std::string::npos && !codec::FitsGbk(in));
    if (codec::FitsGbk(in)) {
        FUZZ_CHECK(codec::GbkToUtf8(gbk) == in);
    } else {
        // Refused texts are the ones a file would change.
        FUZZ_CHECK(codec::GbkToUtf8(gbk) != in || gbk.find('?') != std::string::npos);
    }
    return 0;
}
