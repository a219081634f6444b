// The path and query rules: how a request target becomes the path that
// routes the request, and how query parameters are read from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace gadri::connector {

// Path of a request target: absolute-form reduced to its path, then the
// fragment, the query and ";" parameters of the last segment split off.
// Returns {path, raw query}. The path is compared as it is: no percent
// decoding, no merging of slashes.
std::pair<std::string, std::string> route_path(std::string_view target);

// The authority of an absolute-form target (scheme "://" authority, then the
// path, query or fragment, if any): the text between "://" and the first
// "/", "?" or "#". Nothing for any other form of target.
std::optional<std::string_view> absolute_form_authority(std::string_view target);

// The query rules: split at "&", each item at its first "="; "+" is a space,
// percent escapes decode as UTF-8 with replacement; items without "=" or with
// an empty value are dropped. Names keep their first value.
std::optional<std::string> query_param(std::string_view raw_query, std::string_view name);

}  // namespace gadri::connector
