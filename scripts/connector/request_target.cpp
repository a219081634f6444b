/*
 * Turns a request target into the path that routes it and its raw query, and reads decoded query
 * parameters. route_path asks absolute_form_authority where an absolute-form target's path begins,
 * then cuts off the fragment, the query and the last segment's ";" parameters, in that order.
 * query_param splits the raw query and runs each name and value through form_decode.
 */
#include "connector/request_target.h"

#include <algorithm>

#include "common/unicode.h"

namespace gadri::connector {

namespace {

// Form-encoded text: "+" is a space, percent escapes are UTF-8 bytes.
std::string form_decode(std::string_view s) {
    std::string spaced(s);
    // The "+" swap comes before percent decoding, so an escaped plus stays a plus: "a+b%2B"
    // becomes "a b+".
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return utf8_with_replacement(percent_decode(spaced));
}

}  // namespace

std::optional<std::string_view> absolute_form_authority(std::string_view target) {
    // A target that begins with "//" is an origin-form path like any other.
    size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0 || target.front() == '/')
        return std::nullopt;
    for (size_t i = 0; i < scheme_end; ++i) {
        char c = target[i];
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // The first scheme character must be a letter; only later ones may also be digits, "+",
        // "-" or ".".
        if (!(alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))))
            return std::nullopt;
    }
    std::string_view rest = target.substr(scheme_end + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

std::pair<std::string, std::string> route_path(std::string_view target) {
    std::string_view t = target;
    // Absolute form: reduced to its path.
    if (auto authority = absolute_form_authority(t)) {
        size_t path_start = static_cast<size_t>(authority->data() - t.data()) + authority->size();
        t.remove_prefix(path_start);
    }
    // The fragment goes first, so a "?" inside it is never taken as the query.
    size_t hash = t.find('#');
    if (hash != std::string_view::npos) t = t.substr(0, hash);
    std::string query;
    size_t q = t.find('?');
    if (q != std::string_view::npos) {
        query = std::string(t.substr(q + 1));
        t = t.substr(0, q);
    }
    size_t last_slash = t.rfind('/');
    // The search starts at the last slash, so "/a;x/b" keeps ";x" while "/a/b;v=1" becomes "/a/b".
    size_t semi = t.find(';', last_slash == std::string_view::npos ? 0 : last_slash);
    if (semi != std::string_view::npos) t = t.substr(0, semi);
    return {std::string(t), query};
}

std::optional<std::string> query_param(std::string_view raw, std::string_view name) {
    size_t i = 0;
    // The "<=" lets an empty item after a trailing "&" be visited; i ends at size + 1.
    while (i <= raw.size()) {
        size_t amp = raw.find('&', i);
        if (amp == std::string_view::npos) amp = raw.size();
        std::string_view item = raw.substr(i, amp - i);
        i = amp + 1;
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        std::string value = form_decode(item.substr(eq + 1));
        // Empty values are skipped before the name is compared, so for "a=&a=2" the name "a" gives
        // "2".
        if (value.empty()) continue;
        if (form_decode(item.substr(0, eq)) == name) return value;
    }
    return std::nullopt;
}

}  // namespace gadri::connector
