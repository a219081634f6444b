// The header-parameter readers of the multipart reader: MIME parameters
// (quoted strings, RFC 2231 extended values and numbered sections), the
// boundary parameter and the last component of a file name.
//
// The first byte picks one of two modes. Raw: the rest is a part's header
// value (read as UTF-8 with replacement, as the reader does), and the results
// must be valid UTF-8, the same for a name in any case, and within the rules
// of each reader. Built: the rest describes parameters, which are written out
// in one of the forms a client may use (token, quoted string with escapes,
// extended value in UTF-8 or ISO-8859-1, numbered sections in any order), and
// reading each name back must give exactly the value written, by the rule
// that the first parameter of a name counts; likewise a boundary written as a
// token or quoted, and a file name built from path components.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check.h"
#include "common/mime_header.h"
#include "common/unicode.h"

using namespace gadri;

namespace {

// The input as a source of small choices and texts; past its end every
// choice is 0 and every text empty.
class Choices {
  public:
    Choices(const std::uint8_t* data, size_t size) : p_(data), end_(data + size) {}

    unsigned byte() { return p_ < end_ ? *p_++ : 0; }
    unsigned below(unsigned n) { return byte() % n; }

    // Up to `max` bytes taken from the input as UTF-8 text (with
    // replacement), without line breaks.
    std::string text(size_t max) {
        size_t n = std::min<size_t>(below(static_cast<unsigned>(max) + 1), end_ - p_);
        std::string raw(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        std::string out = utf8_with_replacement(raw);
        out.erase(
            std::remove_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }),
            out.end());
        return out;
    }

    // Up to `max` characters of `alphabet`.
    std::string word(size_t max, std::string_view alphabet) {
        std::string out;
        for (size_t n = below(static_cast<unsigned>(max) + 1); n > 0; --n)
            out += alphabet[below(static_cast<unsigned>(alphabet.size()))];
        return out;
    }

  private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

constexpr std::string_view kTokenChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%&'*+-.^_`|~";
constexpr std::string_view kNameChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
constexpr std::string_view kWhite[] = {"", " ", "\t", "  "};

// Some ASCII letters of `s` in upper case, as the input chooses.
std::string mixed_case(std::string s, Choices& in) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z' && in.below(2)) c = static_cast<char>(c - 32);
    return s;
}

std::string quoted(std::string_view value, Choices& in) {
    std::string out = "\"";
    for (char c : value) {
        // A backslash escapes quotes and backslashes, and may stand before
        // any other ASCII character, where it disappears.
        bool ascii = static_cast<unsigned char>(c) < 0x80;
        if (c == '"' || c == '\\' || (ascii && in.below(8) == 0)) out += '\\';
        out += c;
    }
    return out + "\"";
}

// ------------------------------------------------------------ built mode

struct Written {
    std::string name;  // as written, in the case chosen
    std::string value;
};

// Writes a Content-Disposition value of parameters the input describes and
// remembers, per parameter, the value a reader must give for its name.
std::string write_parameters(Choices& in, std::vector<Written>& written) {
    static const std::string kNames[] = {"name", "filename", "charset", "boundary"};
    std::string header = "form-data";
    std::vector<std::string> sectioned;  // lower-case names written in sections
    for (unsigned n = in.below(7); n > 0; --n) {
        std::string name = in.below(3) ? kNames[in.below(4)] : in.word(6, kNameChars);
        if (name.empty()) name = "x";
        name = mixed_case(name, in);
        std::string lower = ascii_lower(name);
        std::string piece = std::string(kWhite[in.below(4)]);
        std::string value;
        unsigned form = in.below(6);
        if (form == 4 && std::count(sectioned.begin(), sectioned.end(), lower)) form = 1;
        switch (form) {
            case 0:  // token
                value = in.word(12, kTokenChars);
                piece += name + "=" + value;
                break;
            case 1:  // quoted string
                value = in.text(24);
                piece += name + std::string(kWhite[in.below(4)]) + "=" +
                         std::string(kWhite[in.below(4)]) + quoted(value, in);
                break;
            case 2:  // extended value in UTF-8
                value = in.text(24);
                piece += name + "*=" + (in.below(2) ? "UTF-8" : "utf-8") + "'" +
                         (in.below(2) ? "zh-CN" : "") + "'" + percent_encode(value);
                break;
            case 3: {  // extended value in ISO-8859-1
                std::string latin1 = in.word(12, "abc \xA0\xE9\xFF%'\";");
                for (unsigned char c : latin1) append_utf8(value, c);
                piece += name + "*=iso-8859-1''" + percent_encode(latin1);
                break;
            }
            case 4: {  // numbered sections, in any order
                sectioned.push_back(lower);
                value = in.text(40);
                std::vector<std::string> sections;
                for (size_t at = 0; at < value.size() || sections.empty();) {
                    // Cut between characters: the header stays UTF-8 text.
                    size_t len = std::min<size_t>(1 + in.below(12), value.size() - at);
                    while (at + len < value.size() && (value[at + len] & 0xC0) == 0x80) ++len;
                    std::string bytes = value.substr(at, len);
                    at += len;
                    size_t number = sections.size();
                    std::string s = name + "*" + std::to_string(number);
                    if (number == 0 && in.below(2))
                        s += "*=utf-8''" + percent_encode(bytes);
                    else if (number > 0 && in.below(2))
                        s += "*=" + percent_encode(bytes);
                    else
                        s += "=" + quoted(bytes, in);
                    sections.push_back(std::move(s));
                }
                for (size_t i = sections.size(); i > 1; --i)
                    std::swap(sections[i - 1], sections[in.below(static_cast<unsigned>(i))]);
                piece.clear();
                for (size_t i = 0; i < sections.size(); ++i) piece += (i ? "; " : "") + sections[i];
                break;
            }
            default:  // a piece without "=", which readers skip
                piece += in.word(8, kNameChars);
                header += ";" + piece;
                continue;
        }
        header += ";" + piece;
        written.push_back({name, value});
    }
    return header;
}

void check_built_parameters(Choices& in) {
    std::vector<Written> written;
    std::string header = write_parameters(in, written);
    for (const Written& w : written) {
        // The first parameter of the same name decides.
        auto first = std::find_if(written.begin(), written.end(), [&](const Written& o) {
            return ascii_lower(o.name) == ascii_lower(w.name);
        });
        FUZZ_CHECK(mime_parameter(header, mixed_case(w.name, in)) == first->value);
    }
    FUZZ_CHECK(mime_parameter(header, "never-written") == std::nullopt);
}

void check_built_boundary(Choices& in) {
    constexpr std::string_view kBoundaryChars =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789'()+_,-./:=?";
    std::string token = in.word(70, kBoundaryChars);
    std::string prefix = "multipart/form-data;" + std::string(kWhite[in.below(4)]);
    if (in.below(2)) prefix += "charset=utf-8;" + std::string(kWhite[in.below(4)]);
    std::string word = mixed_case("boundary=", in);
    if (!token.empty()) FUZZ_CHECK(multipart_boundary(prefix + word + token) == token);
    // Between quotes, anything but a quote, taken literally.
    std::string inside = in.word(20, "ab ;\t\\'=");
    if (!inside.empty())
        FUZZ_CHECK(multipart_boundary(prefix + word + "\"" + inside + "\"; x=y") == inside);
}

void check_built_file_name(Choices& in) {
    std::string path, expected;
    for (unsigned n = in.below(6); n > 0; --n) {
        std::string part;
        switch (in.below(4)) {
            case 0:
                part = "";
                break;
            case 1:
                part = ".";
                break;
            case 2:
                part = "..";
                break;
            default:
                part = in.text(10);
                part.erase(std::remove(part.begin(), part.end(), '/'), part.end());
        }
        if (!path.empty() || in.below(2)) path += "/";
        path += part;
        if (!part.empty() && part != ".") expected = part;
    }
    FUZZ_CHECK(file_name_last_component(path) == expected);
}

// ------------------------------------------------------------ raw mode

void check_raw(std::string_view bytes) {
    const std::string value = utf8_with_replacement(bytes);
    for (const char* name : {"name", "filename", "charset"}) {
        auto got = mime_parameter(value, name);
        if (got) FUZZ_CHECK(is_strict_utf8(*got));
        FUZZ_CHECK(mime_parameter(value, ascii_lower(name)) == got);
        std::string upper(name);
        for (char& c : upper) c = static_cast<char>(c - 32);
        FUZZ_CHECK(mime_parameter(value, upper) == got);
    }

    if (auto b = multipart_boundary(bytes)) {
        FUZZ_CHECK(!b->empty());
        FUZZ_CHECK(bytes.find(*b) != std::string_view::npos);
    }

    std::string last = file_name_last_component(value);
    FUZZ_CHECK(last.find('/') == std::string::npos && last != ".");
    FUZZ_CHECK(file_name_last_component(last) == last);
    FUZZ_CHECK(file_name_last_component(value + "/./") == last);
    if (!last.empty()) FUZZ_CHECK(file_name_last_component("dir/" + value) == last);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] % 2 == 0) {
        check_raw({reinterpret_cast<const char*>(data + 1), size - 1});
        return 0;
    }
    Choices in(data + 1, size - 1);
    check_built_parameters(in);
    check_built_boundary(in);
    check_built_file_name(in);
    return 0;
}
