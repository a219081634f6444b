#include "common/charset.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <cstring>
#include <memory>

#include "common/unicode.h"

namespace gadri {

namespace {

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// ICU's own substitution writes U+001A for converters whose substitution
// byte is SUB; undecodable input must read as U+FFFD whatever the charset.
void replace_with_fffd(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                       UConverterCallbackReason reason, UErrorCode* err) {
    if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
    *err = U_ZERO_ERROR;
    static const UChar kReplacement[] = {0xFFFD};
    ucnv_cbToUWriteUChars(args, kReplacement, 1, 0, err);
}

std::string decode_with(UConverter* conv, std::string_view bytes) {
    UErrorCode err = U_ZERO_ERROR;
    ucnv_setToUCallBack(conv, replace_with_fffd, nullptr, nullptr, nullptr, &err);
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    // Decode in slices so that the scratch space stays small. A surrogate
    // pair that a slice cuts in two is carried over to the next slice.
    UChar u16[4096];
    char u8[sizeof u16 / sizeof u16[0] * 3];
    const char* src = bytes.data();
    const char* end = src + bytes.size();
    size_t carried = 0;
    while (true) {
        UChar* target = u16 + carried;
        err = U_ZERO_ERROR;
        ucnv_toUnicode(conv, &target, u16 + std::size(u16), &src, end, nullptr, true, &err);
        bool more = err == U_BUFFER_OVERFLOW_ERROR;
        if (U_FAILURE(err) && !more) break;
        auto units = static_cast<int32_t>(target - u16);
        carried = more && units > 0 && U16_IS_LEAD(u16[units - 1]) ? 1 : 0;
        int32_t n8 = 0;
        UErrorCode e8 = U_ZERO_ERROR;
        u_strToUTF8WithSub(u8, sizeof u8, &n8, u16, units - static_cast<int32_t>(carried), 0xFFFD,
                           nullptr, &e8);
        if (U_SUCCESS(e8)) out.append(u8, static_cast<size_t>(n8));
        if (!more) break;
        if (carried) u16[0] = u16[units - 1];
    }
    return out;
}

}  // namespace

std::optional<std::string> decode_charset(std::string_view bytes, std::string_view charset) {
    if (charset.empty()) return std::nullopt;
    std::string name(charset);
    if (name.find('\0') != std::string::npos) return std::nullopt;
    UErrorCode err = U_ZERO_ERROR;
    Converter conv(ucnv_open(name.c_str(), &err));
    if (U_FAILURE(err) || !conv) return std::nullopt;
    err = U_ZERO_ERROR;
    const char* canonical = ucnv_getName(conv.get(), &err);
    if (U_SUCCESS(err) && canonical && std::strcmp(canonical, "UTF-8") == 0)
        return utf8_with_replacement(bytes);
    return decode_with(conv.get(), bytes);
}

std::string decode_gb18030(std::string_view bytes) {
    UErrorCode err = U_ZERO_ERROR;
    Converter conv(ucnv_open("gb18030", &err));
    if (U_FAILURE(err) || !conv) return utf8_with_replacement(bytes);
    return decode_with(conv.get(), bytes);
}

}  // namespace gadri
