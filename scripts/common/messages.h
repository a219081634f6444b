// The shared layer's texts that reach the user (the failure line, the settings
// file's complaints), kept here as one place to read and change what it says.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace gadri::common::messages {

// ---- failures of an operation

// "{interface} 失败（HTTP {status}）：{message}"
std::string operation_failed(const std::string& interface, int status, const std::string& message);

// A JSON text nested deeper than the reader takes.
std::string json_too_deep(int limit);

// ---- the settings file

// The object store's buckets are named after the storage account.
inline constexpr char kStorageAccountNotSet[] = "未配置 storage_account_id，无法确定对象存储桶";

// What is wrong with one key: "settings file {file}: key '{key}': {what}".
// `key` is written as given; quote-worthy text is the caller's to escape.
std::string settings_key_wrong(const std::string& file, const std::string& key,
                               const std::string& what);
// A file the TOML reader refused: "settings file {file}: line {line}: {what}".
std::string settings_syntax_wrong(const std::string& file, long long line, const std::string& what);

// The key named when the file itself cannot be looked at.
inline constexpr char kWholeFile[] = "(file)";

// What a key's value should have been.
inline constexpr char kExpectedString[] = "expected a string";
inline constexpr char kExpectedInteger[] = "expected an integer";
inline constexpr char kExpectedStringList[] = "expected a list of strings";
inline constexpr char kExpectedIntegerList[] = "expected a list of integers";
inline constexpr char kExpectedTable[] = "expected a table";
inline constexpr char kUnknownKey[] = "unknown key";
inline constexpr char kNotTcpPort[] = "not a TCP port";
inline constexpr char kEmptyExtensionId[] = "an extension id must not be empty";

// The release's names, which are parts of file names.
inline constexpr char kMustNotBeEmpty[] = "must not be empty";
inline constexpr char kNotPartOfFileName[] =
    "must not contain '/', '\\' or NUL (it is part of file names)";
inline constexpr char kExpectedSingerId[] = "expected eight decimal digits as a string";
inline constexpr char kMustBeAbsolutePath[] = "must be an absolute path";
inline constexpr char kReleaseIncomplete[] =
    "missing (the [release] table needs artist, singer_id and title)";

// Origins: "must be an origin: https:// or http://host[:port]" for the
// schemes accepted.
std::string must_be_origin(std::initializer_list<std::string_view> schemes);
// One origin of a list, and what is wrong with it: "'{origin}' {problem}".
std::string listed_origin_wrong(const std::string& origin, const std::string& problem);
inline constexpr char kOriginWithoutAuthority[] = "must be an origin: scheme://host[:port]";
inline constexpr char kOriginWithPath[] =
    "must be an origin: scheme://host[:port], without a path, query or trailing '/'";
inline constexpr char kOriginWithUserInfo[] =
    "must be an origin: scheme://host[:port], without user information, spaces or controls";

}  // namespace gadri::common::messages
