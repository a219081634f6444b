// The lyric split on any bytes: it never fails, gives valid UTF-8 with only
// LF line breaks, a trimmed head and body, and the same result every time.
#include <cstdint>
#include <string>

#include "check.h"
#include "common/unicode.h"
#include "draft/field_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto [head, body] = gadri::draft::lyric_fields_from_txt(bytes);
    for (const std::string* s : {&head, &body}) {
        FUZZ_CHECK(gadri::is_strict_utf8(*s));
        FUZZ_CHECK(s->find('\r') == std::string::npos);
        FUZZ_CHECK(gadri::trim(*s) == *s);
    }
    FUZZ_CHECK(gadri::draft::lyric_fields_from_txt(bytes) == std::make_pair(head, body));
    return 0;
}
