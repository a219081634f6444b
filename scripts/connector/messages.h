// The connector's texts that reach the page or the console (replies, refusals,
// the start line), kept here as one place to read and change what it says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace gadri::connector::messages {

// ---- the stand-alone server's console

// The first line the server prints once its settings are read.
std::string start_line(int port);
// The server's last line when it cannot go on.
std::string server_stopped(const std::string& why);

// ---- refusals before any route (plain-text bodies and the first checks)

inline constexpr char kBadRequest[] = "Bad request";
inline constexpr char kHeaderTooLarge[] = "Request header fields too large";
inline constexpr char kUriTooLong[] = "Request-URI too long";
inline constexpr char kVersionNotSupported[] = "HTTP version not supported";
inline constexpr char kTooManyConnections[] = "Too many connections";
inline constexpr char kUnsupportedMethod[] = "Unsupported method";
inline constexpr char kNotFound[] = "Not found";
inline constexpr char kOnlyThisUser[] = "只接受本机当前用户的程序发来的请求";
inline constexpr char kOnlyLocalHost[] = "只接受发往 127.0.0.1 或 localhost 的本机请求";

// ---- reading a request and writing its reply

inline constexpr char kClosedForNewConnection[] = "连接已关闭，为新的连接腾出位置";
std::string read_stalled(int seconds);
std::string body_too_slow(std::int64_t seconds, std::uint64_t kib);
std::string read_failed(const std::string& why);
std::string write_failed(const std::string& why);

// ---- the draft form (POST /drafts)

inline constexpr char kNotMultipart[] = "请求必须是 multipart/form-data";
inline constexpr char kContentLengthInvalid[] = "Content-Length 无效";
inline constexpr char kBodyEmpty[] = "请求体为空";
inline constexpr char kUploadTooLarge[] = "上传文件总大小超过 1 GB 限制";
inline constexpr char kBoundaryMissing[] = "multipart/form-data 缺少有效 boundary";
inline constexpr char kBoundaryNotAscii[] = "multipart/form-data boundary 含有非 ASCII 字符";
inline constexpr char kBoundaryIncomplete[] = "multipart/form-data boundary 不完整";
inline constexpr char kPartHeadTooLong[] = "表单分段的头部过长";
inline constexpr char kFieldsTooMany[] = "表单文本字段过多或过大";
std::string charset_unknown(const std::string& name);
inline constexpr char kTooManyForms[] = "连接器正忙：同时读取的表单过多，请稍后再试";
inline constexpr char kFormNotRead[] = "连接已关闭，表单未读取";
inline constexpr char kDigestSizeMismatch[] = "上传文件的摘要与其大小不符";
std::string upload_not_spooled(const std::string& why);
std::string spool_folder_not_made(const std::string& why);
std::string spool_file_not_made(const std::string& why);

// ---- drafts and their jobs (POST /drafts, GET /draft-status)

inline constexpr char kOnlyGadriPage[] = "只接受 Gadri 网页的草稿请求";
inline constexpr char kSongOrArtistMissing[] = "缺少歌名或艺人";
std::string request_id_too_long(std::size_t max_chars);
std::string too_many_draft_jobs(std::size_t running);
std::string job_not_started(const std::string& why);
inline constexpr char kRequestIdMissing[] = "缺少 requestId 参数";
inline constexpr char kRequestIdUnknown[] = "requestId 不存在或已过期";

// ---- the login (GET /health, POST /auth/cookie)

inline constexpr char kLoginExpired[] = "Nadiro 登录状态失效";
inline constexpr char kCookieRefused[] = "Nadiro 拒绝 Cookie";
inline constexpr char kReplyNotJsonObject[] = "接口返回的 JSON 不是对象";
inline constexpr char kCookieStored[] = "Nadiro 登录状态已同步到本机连接器";
std::string cookie_not_stored(const std::string& why);
inline constexpr char kOnlyLoginSyncExtension[] = "只接受 Gadri 登录同步扩展的本机请求";
std::string extension_not_listed(const std::string& id);
inline constexpr char kCookieLengthInvalid[] = "Cookie 数据长度无效";
inline constexpr char kContentLengthNotInteger[] = "Content-Length 不是整数";
inline constexpr char kRequestIncomplete[] = "请求数据不完整";
inline constexpr char kRequestNotUtf8[] = "请求数据不是有效的 UTF-8 文本";
std::string request_not_json(std::size_t near_byte);
inline constexpr char kRequestNotJsonObject[] = "请求数据不是 JSON 对象";
inline constexpr char kCookieFormInvalid[] = "Cookie 格式无效";

// ---- artists (GET /artist-search)

inline constexpr char kArtistNameMissing[] = "缺少艺人名称";

}  // namespace gadri::connector::messages
