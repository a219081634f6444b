#include "draft/field_rules.h"

#include <algorithm>
#include <array>

#include "common/charset.h"
#include "common/settings.h"
#include "common/unicode.h"

namespace gadri::draft {

namespace {

// One character of a text with the byte range it takes.
struct Char {
    char32_t cp;
    size_t begin;
    size_t end;
};

std::vector<Char> characters(std::string_view text) {
    std::vector<Char> out;
    size_t i = 0;
    while (i < text.size()) {
        size_t len = 0;
        char32_t cp = decode_utf8_at(text, i, &len);
        out.push_back({cp, i, i + len});
        i += len;
    }
    return out;
}

// Pieces of `text` between the separators, in order (empty pieces included).
template <typename IsSeparator>
std::vector<std::string_view> cut(std::string_view text, IsSeparator is_separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0, i = 0;
    while (i < text.size()) {
        size_t len = 0;
        char32_t cp = decode_utf8_at(text, i, &len);
        if (is_separator(cp)) {
            pieces.push_back(text.substr(start, i - start));
            start = i + len;
        }
        i += len;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

std::string join_lines(const std::vector<std::string_view>& lines, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) {
        if (i > from) out += '\n';
        out.append(lines[i]);
    }
    return out;
}

constexpr std::array<std::string_view, 3> kNoticeLines = {
    "【曲库专用】",
    "【本音乐作品已获得正版授权】",
    "【未经著作权人许可 不得翻唱 翻录或使用】",
};

// CR LF and lone CR become LF.
std::string unify_line_breaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
            continue;
        }
        out += '\n';
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
    return out;
}

}  // namespace

std::vector<std::string> split_release_artists(std::string_view text) {
    std::vector<std::string> names;
    for (std::string_view piece :
         cut(text, [](char32_t cp) { return cp == U',' || cp == U'，'; })) {
        std::string name = trim(piece);
        if (name.empty()) continue;
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(std::move(name));
    }
    return names;
}

std::vector<std::string> split_credit_people(std::string_view credit, std::string_view fallback) {
    // The choice is made on the raw value: commas and spaces alone are not
    // empty, so they give no names rather than the fallback's.
    return split_release_artists(credit.empty() ? fallback : credit);
}

std::string album_type_for_audio_count(std::string_view count) {
    auto n = parse_integer_text(count);
    if (!n) return "single";
    if (n->compare(6) >= 0) return "album";
    if (n->compare(2) >= 0) return "ep";
    return "single";
}

std::string release_brand(const ReleaseFields& fields) {
    std::string brand = trim(field(fields, "brand"));
    return brand.empty() ? settings().default_brand : brand;
}

std::int64_t primary_language(std::string_view codes) {
    constexpr std::int64_t kNoLanguage = 9;
    std::vector<IntegerText> values;
    for (std::string_view piece : cut(codes, [](char32_t cp) { return cp == U','; })) {
        if (trim(piece).empty()) continue;
        auto n = parse_integer_text(piece);
        if (!n) return kNoLanguage;  // one bad piece voids the whole list
        values.push_back(*n);
    }
    for (const auto& v : values)
        if (v.compare(kNoLanguage) != 0) return v.clamped();
    return kNoLanguage;
}

std::pair<std::string, std::string> song_name_and_version(std::string_view file_name,
                                                          std::string_view artist) {
    // 1. Stem: the last extension goes unless its dot is first or last.
    std::string_view raw_stem = file_name;
    size_t dot = file_name.rfind('.');
    if (dot != std::string_view::npos && dot != 0 && dot + 1 != file_name.size())
        raw_stem = file_name.substr(0, dot);
    std::string stem = trim(raw_stem);

    // 2. Artist suffix: cut at the first "-{artist}".
    if (!artist.empty()) {
        std::string suffix = "-" + std::string(artist);
        size_t at = stem.find(suffix);
        if (at != std::string::npos) stem = trim(std::string_view(stem).substr(0, at));
    }

    // 3. Track number: a final "-" with one to three decimal digits, once.
    {
        auto chars = characters(stem);
        size_t digits = 0;
        while (digits < chars.size() && digits < 4 &&
               is_decimal_digit(chars[chars.size() - 1 - digits].cp))
            ++digits;
        if (digits >= 1 && digits <= 3 && chars.size() > digits &&
            chars[chars.size() - 1 - digits].cp == U'-') {
            stem = trim(std::string_view(stem).substr(0, chars[chars.size() - 1 - digits].begin));
        }
    }

    // 4. Version: the last parenthesised text, when it closes the stem.
    auto chars = characters(stem);
    auto is_close = [](char32_t cp) { return cp == U')' || cp == U'）'; };
    auto is_open = [](char32_t cp) { return cp == U'(' || cp == U'（'; };
    if (!chars.empty() && is_close(chars.back().cp)) {
        size_t last = chars.size() - 1;
        size_t k = last;
        while (k > 0 && !is_open(chars[k - 1].cp) && !is_close(chars[k - 1].cp)) --k;
        if (k > 0 && is_open(chars[k - 1].cp)) {
            size_t open = k - 1;
            if (open != 0 && last - open >= 2) {
                std::string_view s(stem);
                std::string name = trim(s.substr(0, chars[open].begin));
                std::string version =
                    trim(s.substr(chars[open].end, chars[last].begin - chars[open].end));
                return {name, version};
            }
        }
    }
    return {stem, ""};
}

std::pair<std::string, std::string> lyric_fields_from_txt(std::string_view bytes) {
    // 1. Strict UTF-8 (one byte-order mark dropped), else GB 18030.
    std::string decoded;
    if (is_strict_utf8(bytes)) {
        std::string_view s = bytes;
        if (s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
        decoded = std::string(s);
    } else {
        decoded = decode_gb18030(bytes);
    }

    // 2-4. One kind of line break, the whole text trimmed, then lines.
    std::string text = trim(unify_line_breaks(decoded));
    if (text.empty()) return {"", ""};
    std::vector<std::string_view> lines;
    {
        std::string_view rest(text);
        while (true) {
            size_t nl = rest.find('\n');
            lines.push_back(rest.substr(0, nl));
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
    }

    // 5. A notice line ends the head, even after a blank line.
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string t = trim(lines[i]);
        if (std::find(kNoticeLines.begin(), kNoticeLines.end(), t) != kNoticeLines.end())
            return {trim(join_lines(lines, 0, i + 1)),
                    trim(join_lines(lines, i + 1, lines.size()))};
    }
    // 6. Otherwise the first blank line separates head and body.
    for (size_t i = 0; i < lines.size(); ++i) {
        if (trim(lines[i]).empty())
            return {trim(join_lines(lines, 0, i)), trim(join_lines(lines, i + 1, lines.size()))};
    }
    // 7. Neither: all of it is body.
    return {"", text};
}

}  // namespace gadri::draft
