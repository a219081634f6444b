/*
 * Parses MIME header text for multipart bodies. parameters_of splits a header value at unquoted
 * semicolons, skips the first piece, and yields lower-cased names with unquoted values.
 * mime_parameter classifies each name against the wanted one: it returns a plain value, decodes an
 * RFC 2231 extended value, or joins numbered sections and decodes them with their charset.
 * multipart_boundary does not use that parser and scans the text itself. PartHeaders reads a
 * part's header block into an ordered list of lower-cased names and values, which get searches.
 */
#include "common/mime_header.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "common/charset.h"
#include "common/unicode.h"

namespace gadri {
namespace {

bool is_latin1_white_space(unsigned char c) {
    // Tab through carriage return, the four separator controls 0x1C to 0x1F, space, NEL (0x85) and
    // no-break space (0xA0).
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0;
}

// The header value cut at ";" outside quoted strings.
std::vector<std::string_view> split_parameters(std::string_view value) {
    std::vector<std::string_view> out;
    size_t start = 0;
    bool quoted = false;
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        // Inside quotes a backslash skips the next character, so \" does not end the quoted
        // string; outside quotes a backslash is ordinary.
        if (quoted && c == '\\') {
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            out.push_back(value.substr(start, i - start));
            start = i + 1;
        }
    }
    // The last piece is always pushed, so the result is never empty; an empty value gives one
    // empty piece.
    out.push_back(value.substr(start));
    return out;
}

// A quoted string without its quotes, a backslash escaping the character
// after it; anything after the closing quote is dropped. Tokens as they are.
std::string unquote(std::string_view v) {
    // Unquoted values come back as given; an unterminated quoted string keeps everything after its
    // opening quote.
    if (v.empty() || v.front() != '"') return std::string(v);
    std::string out;
    for (size_t i = 1; i < v.size(); ++i) {
        if (v[i] == '\\') {
            // A lone backslash at the end is dropped.
            if (++i < v.size()) out += v[i];
        } else if (v[i] == '"') {
            break;
        } else {
            out += v[i];
        }
    }
    return out;
}

struct Parameter {
    std::string name;   // lower-cased
    std::string value;  // unquoted
};

std::vector<Parameter> parameters_of(std::string_view header_value) {
    std::vector<Parameter> out;
    auto pieces = split_parameters(header_value);
    // Piece 0 is the header's main value (e.g. "attachment"), not a parameter, so it is skipped;
    // pieces without "=" or with an empty name are ignored.
    for (size_t i = 1; i < pieces.size(); ++i) {
        size_t eq = pieces[i].find('=');
        if (eq == std::string_view::npos) continue;
        std::string name = ascii_lower(trim_blanks(pieces[i].substr(0, eq)));
        if (name.empty()) continue;
        out.push_back({std::move(name), unquote(trim_blanks(pieces[i].substr(eq + 1)))});
    }
    return out;
}

// How a parameter name relates to the one looked for: the plain name, an
// RFC 2231 extended value ("name*"), or a numbered section ("name*0",
// "name*1*").
struct SectionName {
    enum Kind { none, plain, extended, section } kind = none;
    unsigned number = 0;
    bool encoded = false;
};

SectionName classify(std::string_view param, std::string_view name) {
    // The wanted name must be a prefix: for "filename", "filename" is plain, "filename*" extended,
    // "filename*0" and "filename*1*" sections (the latter encoded), while "filenamex" or
    // "filename*a" match nothing.
    if (param.substr(0, name.size()) != name) return {};
    std::string_view rest = param.substr(name.size());
    if (rest.empty()) return {SectionName::plain};
    if (rest.front() != '*') return {};
    rest.remove_prefix(1);
    if (rest.empty()) return {SectionName::extended, 0, true};
    SectionName s{SectionName::section};
    if (rest.back() == '*') {
        s.encoded = true;
        rest.remove_suffix(1);
    }
    // At most six digits, so number cannot overflow an unsigned.
    if (rest.empty() || rest.size() > 6) return {};
    for (char c : rest) {
        if (c < '0' || c > '9') return {};
        s.number = s.number * 10 + static_cast<unsigned>(c - '0');
    }
    return s;
}

// Octets of an extended value decoded with their declared charset; without
// a charset, or with one that is not recognised, they are read as UTF-8.
std::string decode_extended(const std::string& charset, std::string_view octets) {
    if (!charset.empty()) {
        // When decode_charset yields nothing, the code falls back to UTF-8 with replacement.
        if (auto text = decode_charset(octets, charset)) return *text;
    }
    return utf8_with_replacement(octets);
}

// "charset'language'octets" -> charset, octets (percent escapes decoded).
std::pair<std::string, std::string> split_extended(std::string_view value) {
    size_t q1 = value.find('\'');
    // Without two apostrophes the whole value is percent-decoded with no charset; "utf-8'en'a%20b"
    // gives charset "utf-8" and "a b", and the language is dropped.
    size_t q2 = q1 == std::string_view::npos ? q1 : value.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return {"", percent_decode(value)};
    return {std::string(value.substr(0, q1)), percent_decode(value.substr(q2 + 1))};
}

}  // namespace

std::optional<std::string> mime_parameter(std::string_view header_value, std::string_view wanted) {
    std::string name = ascii_lower(wanted);
    auto params = parameters_of(header_value);
    // Whichever form comes first counts: the plain parameter, or the RFC 2231
    // form (an extended value or numbered sections).
    for (size_t i = 0; i < params.size(); ++i) {
        SectionName kind = classify(params[i].name, name);
        if (kind.kind == SectionName::none) continue;
        // Returns at the first match, so a later extended form of the same name never overrides an
        // earlier plain one.
        if (kind.kind == SectionName::plain) return params[i].value;
        if (kind.kind == SectionName::extended) {
            auto [charset, octets] = split_extended(params[i].value);
            return decode_extended(charset, octets);
        }
        // Numbered sections, joined in number order; the first of a number counts.
        std::map<unsigned, std::pair<bool, const std::string*>> sections;
        // Gathers sections from this parameter onwards; try_emplace keeps the first of each
        // number, and the map orders them numerically, so "name*10" follows "name*2".
        for (size_t j = i; j < params.size(); ++j) {
            SectionName s = classify(params[j].name, name);
            if (s.kind == SectionName::section)
                sections.try_emplace(s.number, s.encoded, &params[j].value);
        }
        std::string charset, octets;
        bool first = true;
        for (const auto& [number, section] : sections) {
            const auto& [encoded, value] = section;
            if (!encoded) {
                octets += *value;
            } else if (first) {
                auto [cs, bytes] = split_extended(*value);
                charset = std::move(cs);
                octets += bytes;
            } else {
                octets += percent_decode(*value);
            }
            first = false;
        }
        // Gaps in the numbering are not checked; whatever sections exist are joined.
        return decode_extended(charset, octets);
    }
    return std::nullopt;
}

std::optional<std::string> multipart_boundary(std::string_view ct) {
    auto white = [](char c) { return is_latin1_white_space(static_cast<unsigned char>(c)); };
    static constexpr std::string_view kWord = "boundary=";
    // The places tried, leftmost first: the start of the value, then just
    // after each ";".
    size_t place = 0;
    while (true) {
        size_t i = place;
        while (i < ct.size() && white(ct[i])) ++i;
        // Only "boundary=" is compared without regard to case; ct.size() - i cannot underflow
        // because i never passes ct.size().
        if (ct.size() - i >= kWord.size() && ascii_lower(ct.substr(i, kWord.size())) == kWord) {
            i += kWord.size();
            if (i < ct.size() && ct[i] == '"') {
                size_t close = ct.find('"', i + 1);
                // Empty or unclosed quotes fall through to the unquoted read, which keeps the
                // quote characters: boundary="" yields two quote characters.
                if (close != std::string_view::npos && close > i + 1)
                    return std::string(ct.substr(i + 1, close - i - 1));
            }
            size_t end = i;
            while (end < ct.size() && ct[end] != ';' && !white(ct[end])) ++end;
            if (end > i) return std::string(ct.substr(i, end - i));
        }
        // A place that does not match moves to just after the next ";", so in "x; charset=a;
        // boundary=b" the third place tried matches.
        size_t semi = ct.find(';', place);
        if (semi == std::string_view::npos) return std::nullopt;
        place = semi + 1;
    }
}

// Keeps the last component that is neither empty nor ".": "a/b/./" gives "b", and "" or "/" gives
// empty text.
std::string file_name_last_component(std::string_view name) {
    std::string_view last;
    size_t start = 0;
    // After the final component start becomes name.size() + 1, which ends the loop.
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string_view::npos) slash = name.size();
        std::string_view part = name.substr(start, slash - start);
        if (!part.empty() && part != ".") last = part;
        start = slash + 1;
    }
    return std::string(last);
}

PartHeaders::PartHeaders(std::string_view block) {
    // The whole block is converted first, so every name and value is valid UTF-8.
    std::string text = utf8_with_replacement(block);
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t eol = rest.find_first_of("\r\n");
        std::string_view line = rest.substr(0, eol);
        if (eol == std::string_view::npos) {
            rest = {};
        } else {
            // A line ends at CRLF, a lone CR or a lone LF.
            rest.remove_prefix(eol + (rest.substr(eol, 2) == "\r\n" ? 2 : 1));
        }
        // An empty line ends the block; so does a line without a colon or whose name holds spaces,
        // controls or non-ASCII bytes.
        if (line.empty()) break;
        if (line.front() == ' ' || line.front() == '\t') {
            // A continuation is appended with its leading white space kept; one that comes before
            // any header is dropped.
            if (!headers_.empty()) headers_.back().second += line;
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) break;
        std::string_view name = line.substr(0, colon);
        bool ok = std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7F; });
        if (!ok) break;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        headers_.emplace_back(ascii_lower(name), std::string(value));
    }
}

// Searches in header order, so a repeated header yields its first value.
const std::string* PartHeaders::get(std::string_view lower_name) const {
    for (const auto& [k, v] : headers_)
        if (k == lower_name) return &v;
    return nullptr;
}

}  // namespace gadri
