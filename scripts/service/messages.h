// The service layer's texts that reach the user (failures of a call, an
// upload or the session), kept here as one place to read and change what it says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace gadri::service::messages {

// ---- the session

inline constexpr char kBaseUrlNotSet[] = "未配置 Nadiro 服务地址（设置文件中的 base_url）";
std::string cookie_file_too_large(const std::string& file, std::uint64_t limit_kib);
inline constexpr char kCsrfTokenMissing[] =
    "无法取得 Nadiro CSRF 校验值；请重新登录后导出新的 Cookie。";
// A service reply that is empty or not JSON.
inline constexpr char kReplyNotJson[] = "接口返回为空或非 JSON，请重新登录 Nadiro 后更新 Cookie";
// The stand-in for a refusal that carries no message of its own.
inline constexpr char kUnknownError[] = "未知错误";

// ---- HTTP calls

inline constexpr char kHttpSessionNotCreated[] = "无法创建 HTTP 会话";
// A header value that cannot travel as ISO-8859-1; names the header only.
std::string header_not_sendable(const std::string& name);
// A time limit in words: "30 秒", "1500 毫秒".
std::string in_seconds(long long seconds);
std::string in_milliseconds(long long milliseconds);
std::string cannot_connect(const std::string& url, const std::string& detail);
// The whole call, redirects included, ran past its limit (`limit` in words).
std::string call_out_of_time(const std::string& url, const std::string& limit);
std::string reply_too_large(const std::string& url, std::uint64_t limit_mib);
// A call given up between its hops: `why` says which hop and why.
std::string request_not_completed(const std::string& url, const std::string& why);
std::string too_many_redirects(int limit);
// A reply of status 4xx or 5xx: "404 Client Error: Not Found for url: {url}".
std::string status_failed(long status, const std::string& reason, const std::string& url);
std::string file_unreadable(const std::string& file);

// ---- redirects refused (`status` is the redirect's)

std::string redirect_target_unreadable(long status);
std::string redirect_not_https(long status, const std::string& target);
std::string redirect_to_other_host(long status, const std::string& target,
                                   const std::string& origin);
std::string write_not_resent(long status, const std::string& target);

// ---- digests

inline constexpr char kDigestFailed[] = "无法计算摘要";
inline constexpr char kHmacFailed[] = "无法计算 HMAC-SHA1";
inline constexpr char kPartDigestsOfOtherSize[] = "分片摘要与整个文件的大小不符";
inline constexpr char kPartDigestsMissing[] = "分片上传缺少各分片的摘要";

// ---- the object store

// An upload the store refused or never answered (`status` absent then).
std::string store_upload_failed(std::optional<long> status, const std::string& detail);
// The same, naming the file.
std::string store_upload_failed(const std::string& name, std::optional<long> status,
                                const std::string& detail);
// A 2xx reply of the store without `what`.
std::string store_reply_lacks(const std::string& what);

// ---- uploads: token, file and registration

inline constexpr char kObjectStoreDomainNotSet[] =
    "未配置对象存储域名（设置文件中的 object_store_domain）";
std::string unknown_material_role(const std::string& role);
std::string file_name_not_utf8(const std::string& name);
// The file is no longer the size it had when it arrived.
std::string upload_file_changed(const std::string& name);
std::string token_reply_not_json(long status);
std::string token_refused(const std::string& message);
// `path` names the key of the token reply, never its value.
std::string token_reply_lacks(const std::string& path);
std::string token_value_not_text(const std::string& path);
std::string registration_reply_not_json(long status);
std::string registration_refused(const std::string& name, const std::string& message);
inline constexpr char kRegistrationLacksFileId[] = "Nadiro 文件登记回复缺少 data.file_id";
std::string file_id_not_integer(const std::string& given);

}  // namespace gadri::service::messages
