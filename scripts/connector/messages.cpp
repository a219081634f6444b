/*
 * Builds the connector's texts that carry a value known only at run time, each by joining fixed
 * text with the caller's numbers (through std::to_string) or strings; nothing is checked, quoted
 * or escaped here, so each value appears just as given.
 */
#include "connector/messages.h"

namespace gadri::connector::messages {

std::string start_line(int port) {
    // The port is printed as passed, after the fixed loopback address that main binds.
    return "Gadri Nadiro connector listening on http://127.0.0.1:" + std::to_string(port) +
           " (new-issue draft only)";
}

std::string server_stopped(const std::string& why) {
    // The program's name leads the line, so a reason read on stderr names what stopped.
    return "nadiro_connector_server: " + why;
}

std::string read_stalled(int seconds) {
    return "读取请求超时：" + std::to_string(seconds) + " 秒内未收到数据";
}

std::string body_too_slow(std::int64_t seconds, std::uint64_t kib) {
    // Seconds and KiB are printed as passed, with no conversion of units here.
    return "请求体到达过慢：" + std::to_string(seconds) + " 秒内不足 " + std::to_string(kib) +
           " KiB";
}

std::string read_failed(const std::string& why) {
    return "读取请求失败：" + why;
}

std::string write_failed(const std::string& why) {
    return "写入回复失败：" + why;
}

std::string charset_unknown(const std::string& name) {
    return "无法识别的字符集：" + name;
}

std::string upload_not_spooled(const std::string& why) {
    return "上传文件写入临时目录失败：" + why;
}

std::string spool_folder_not_made(const std::string& why) {
    return "无法创建上传文件的临时目录：" + why;
}

std::string spool_file_not_made(const std::string& why) {
    return "无法创建上传文件的临时文件：" + why;
}

std::string request_id_too_long(std::size_t max_chars) {
    return "requestId 超过 " + std::to_string(max_chars) + " 个字符";
}

std::string too_many_draft_jobs(std::size_t running) {
    return "已有 " + std::to_string(running) + " 个草稿任务正在进行，请等其中一个完成后再提交";
}

std::string job_not_started(const std::string& why) {
    return "无法启动后台任务：" + why;
}

std::string cookie_not_stored(const std::string& why) {
    return "无法同步 Nadiro 登录状态：" + why;
}

std::string extension_not_listed(const std::string& id) {
    // The id goes in unquoted, so an empty id leaves two adjacent spaces.
    return "扩展 " + id + " 未列入 allowed_extension_ids";
}

std::string request_not_json(std::size_t near_byte) {
    return "请求数据不是有效的 JSON（第 " + std::to_string(near_byte) + " 个字节附近）";
}

}  // namespace gadri::connector::messages
