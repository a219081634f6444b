/*
 * Turns a parsed request head into framing choices: frame_body first folds repeated Content-Length
 * lines together with combine_content_lengths, then reads the body length from the merged line,
 * and keep_alive decides reuse of the connection, using has_token to scan the Connection list.
 */
#include "connector/framing.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "common/unicode.h"

namespace gadri::connector {

bool has_token(std::string_view value, std::string_view token) {
    size_t i = 0;
    // Using <= makes an empty value, or a trailing comma, still yield one empty item; for "close,"
    // the items are "close", then "" at i = 6.
    while (i <= value.size()) {
        size_t comma = value.find(',', i);
        if (comma == std::string_view::npos) comma = value.size();
        if (ascii_iequals(trim_blanks(value.substr(i, comma - i)), token)) return true;
        i = comma + 1;
    }
    return false;
}

void combine_content_lengths(Request& req) {
    auto& headers = req.headers;
    auto first = std::find_if(headers.begin(), headers.end(), [](const auto& h) {
        return ascii_iequals(h.first, "Content-Length");
    });
    if (first == headers.end()) return;
    for (auto it = std::next(first); it != headers.end();) {
        if (!ascii_iequals(it->first, "Content-Length")) {
            ++it;
            continue;
        }
        // Equal repeats vanish; "5" then "7" leaves "5, 7" in the first line.
        if (it->second != first->second) {
            first->second += ", ";
            first->second += it->second;
        }
        it = headers.erase(it);
    }
}

BodyFraming frame_body(Request& req) {
    combine_content_lengths(req);
    // A Transfer-Encoding makes the length unknown, whatever Content-Length says.
    if (req.find_header("Transfer-Encoding")) return {0, false};
    const std::string* cl = req.find_header("Content-Length");
    // No Content-Length: a known body of zero bytes.
    if (!cl) return {};
    auto n = parse_integer_text(*cl);
    if (!n || n->negative) return {0, false};
    return {static_cast<std::uint64_t>(n->clamped()), true};
}

bool keep_alive(const Request& req) {
    const std::string* connection = req.find_header("Connection");
    if (req.version == "HTTP/1.0") return connection && has_token(*connection, "keep-alive");
    return !(connection && has_token(*connection, "close"));
}

}  // namespace gadri::connector
