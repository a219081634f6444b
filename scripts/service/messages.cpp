/*
 * Builds the texts the service layer shows the user by joining fixed wording with the values a
 * failure carries; every function returns a new std::string and keeps no state. Some texts are
 * built from others: call_out_of_time wraps cannot_connect, and the redirect, upload and
 * reply-not-JSON texts all write their status through the local http_code helper. Changing one of
 * these shared pieces changes every text built on it.
 */
#include "service/messages.h"

namespace gadri::service::messages {

namespace {

// Gives one shared form for a status, "HTTP 404" with a single space, to the redirect,
// object-store upload and reply-not-JSON texts; status_failed writes its number without it.
std::string http_code(long status) {
    return "HTTP " + std::to_string(status);
}

}  // namespace

std::string cookie_file_too_large(const std::string& file, std::uint64_t limit_kib) {
    return "Cookie 文件 " + file + " 超过 " + std::to_string(limit_kib) +
           " KiB 上限，不是有效的 Cookie";
}

std::string header_not_sendable(const std::string& name) {
    return "请求头 " + name +
           " 含有无法作为 HTTP 头发送的字符（只能使用 ISO-8859-1 字符，且不得含换行或空字符）";
}

std::string in_seconds(long long seconds) {
    return std::to_string(seconds) + " 秒";
}

std::string in_milliseconds(long long milliseconds) {
    return std::to_string(milliseconds) + " 毫秒";
}

std::string cannot_connect(const std::string& url, const std::string& detail) {
    return "无法连接 " + url + "：" + detail;
}

std::string call_out_of_time(const std::string& url, const std::string& limit) {
    // Wraps cannot_connect, so a call that ran out of time reads as a failure to connect to that
    // URL; `limit` arrives already in words, for example the text in_seconds(30) gives.
    return cannot_connect(url, "整个请求超过 " + limit + "上限，已中止");
}

std::string reply_too_large(const std::string& url, std::uint64_t limit_mib) {
    return "来自 " + url + " 的回复超过 " + std::to_string(limit_mib) + " MiB 上限，已停止接收";
}

std::string request_not_completed(const std::string& url, const std::string& why) {
    return "无法完成对 " + url + " 的请求：" + why;
}

std::string too_many_redirects(int limit) {
    return "重定向超过 " + std::to_string(limit) + " 次";
}

std::string status_failed(long status, const std::string& reason, const std::string& url) {
    // The label depends only on the 500 boundary: 404 becomes a client error and 503 a server
    // error. The status leads the text, unlike the other texts, which put it in brackets through
    // http_code.
    const char* kind = status < 500 ? "Client Error" : "Server Error";
    return std::to_string(status) + " " + kind + ": " + reason + " for url: " + url;
}

std::string file_unreadable(const std::string& file) {
    return "无法读取文件：" + file;
}

std::string redirect_target_unreadable(long status) {
    return "重定向（" + http_code(status) + "）的目标地址无法识别，已拒绝跟随";
}

std::string redirect_not_https(long status, const std::string& target) {
    return "重定向（" + http_code(status) + "）指向非 https 地址 " + target + "，已拒绝跟随";
}

std::string redirect_to_other_host(long status, const std::string& target,
                                   const std::string& origin) {
    return "重定向（" + http_code(status) + "）指向其他主机 " + target +
           "，已拒绝跟随：登录信息只发往 " + origin;
}

std::string write_not_resent(long status, const std::string& target) {
    return "服务以 " + http_code(status) + " 要求把写请求连同正文重发到 " + target +
           "，为免重复写入，未重发";
}

std::string store_upload_failed(std::optional<long> status, const std::string& detail) {
    // A transport failure passes no status, so the text carries only the detail; with a status,
    // the HTTP code goes in brackets before the colon and detail.
    if (!status) return "对象存储上传失败：" + detail;
    return "对象存储上传失败（" + http_code(*status) + "）：" + detail;
}

std::string store_upload_failed(const std::string& name, std::optional<long> status,
                                const std::string& detail) {
    // The bracket always holds the file name, and the HTTP code joins it only when present. For
    // example, name "a.wav" with status 403 puts both in the bracket, separated by a full-width
    // comma, while a transport failure leaves only "a.wav".
    std::string head = "对象存储上传失败（" + name;
    if (status) head += "，" + http_code(*status);
    return head + "）：" + detail;
}

std::string store_reply_lacks(const std::string& what) {
    return "存储回复缺少 " + what;
}

std::string unknown_material_role(const std::string& role) {
    return "未知的素材角色：" + role;
}

std::string file_name_not_utf8(const std::string& name) {
    return "文件名不是有效的 UTF-8 文本：" + name;
}

std::string upload_file_changed(const std::string& name) {
    return "上传文件已不是收到时的样子：" + name;
}

std::string token_reply_not_json(long status) {
    return "Nadiro 获取上传授权失败（" + http_code(status) +
           "）：响应不是 JSON，请重新登录并更新 Cookie";
}

std::string token_refused(const std::string& message) {
    return "无法申请 Nadiro 上传凭证：" + message;
}

std::string token_reply_lacks(const std::string& path) {
    return "Nadiro 上传凭证回复缺少 " + path;
}

std::string token_value_not_text(const std::string& path) {
    return "Nadiro 上传凭证回复中的 " + path + " 不是文本";
}

std::string registration_reply_not_json(long status) {
    return "Nadiro 文件登记失败（" + http_code(status) +
           "）：响应不是 JSON，请重新登录并更新 Cookie";
}

std::string registration_refused(const std::string& name, const std::string& message) {
    return "Nadiro 文件登记失败（" + name + "）：" + message;
}

std::string file_id_not_integer(const std::string& given) {
    return "Nadiro 文件登记回复中的 file_id 不是整数：" + given;
}

}  // namespace gadri::service::messages
