// The launcher window's texts (labels, status lines, notices), the same in
// every view, kept here as one place to read and change what the window says.
#pragma once

#include <string>

#include "draft/messages.h"

namespace gadri::app::messages {

// ---- the window's fixed texts

inline constexpr char kWindowTitle[] = "Gadri Nadiro 连接器";
inline constexpr char kHeading[] = "Nadiro Cookie（仅保存在本机）";
inline constexpr char kButton[] = "保存并启动连接器";
inline constexpr char kOk[] = "确定";  // the notice's button
// A common stage text, the least the stage column of a draft row is sized to.
inline constexpr const char* kStageColumnSample = draft::messages::kWritingDetails;

// ---- the status line

inline constexpr char kStatusNotStarted[] = "未启动";
inline constexpr char kStatusNoCookie[] = "请粘贴 Nadiro Cookie";
inline constexpr char kStatusStarted[] = "已启动：可返回 Gadri 保存草稿";

// ---- notices about the settings file

// A file the connector cannot start with: what is wrong, and how to put it
// right.
std::string settings_file_wrong(const std::string& what, const std::string& example_file);

// One key that reaching the service needs, with what it holds.
inline constexpr char kBaseUrlMeaning[] = "Nadiro 服务的 https 地址";
inline constexpr char kStorageAccountIdMeaning[] = "对象存储账号的数字编号";
inline constexpr char kObjectStoreDomainMeaning[] = "对象存储的公共域名";
std::string key_not_set(const std::string& key, const std::string& meaning);
// The keys not set (lines of key_not_set), in a file that exists or not.
std::string settings_keys_missing(const std::string& file, bool file_exists,
                                  const std::string& keys, const std::string& example_file);

// ---- a press of the button that fails

std::string cookie_not_saved(const std::string& why);
// `where` is "address:port".
std::string port_taken(const std::string& where);
std::string connector_not_started(const std::string& where, const std::string& why);

}  // namespace gadri::app::messages
