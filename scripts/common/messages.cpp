/*
 * Builds the user-facing texts of the shared layer by plain concatenation; no argument is quoted
 * or escaped.
 */
#include "common/messages.h"

namespace gadri::common::messages {

std::string operation_failed(const std::string& interface, int status, const std::string& message) {
    // Full-width parentheses and colon surround the status: interface "upload" with status 403
    // gives "upload 失败（HTTP 403）：" followed by the message.
    return interface + " 失败（HTTP " + std::to_string(status) + "）：" + message;
}

std::string json_too_deep(int limit) {
    return "JSON 嵌套超过 " + std::to_string(limit) + " 层";
}

std::string settings_key_wrong(const std::string& file, const std::string& key,
                               const std::string& what) {
    return "settings file " + file + ": key '" + key + "': " + what;
}

std::string settings_syntax_wrong(const std::string& file, long long line,
                                  const std::string& what) {
    return "settings file " + file + ": line " + std::to_string(line) + ": " + what;
}

std::string must_be_origin(std::initializer_list<std::string_view> schemes) {
    std::string names;
    for (auto s : schemes) names += (names.empty() ? "" : " or ") + std::string(s) + "://";
    return "must be an origin: " + names + "host[:port]";
}

std::string listed_origin_wrong(const std::string& origin, const std::string& problem) {
    return "'" + origin + "' " + problem;
}

}  // namespace gadri::common::messages
