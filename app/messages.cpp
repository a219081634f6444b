/*
 * Builds each notice by splicing the caller's texts between fixed phrases. settings_keys_missing
 * expects `keys` already joined from key_not_set lines, each of which ends in its own line break,
 * so the key list can be placed straight into the notice.
 */
#include "messages.h"

namespace gadri::app::messages {

std::string settings_file_wrong(const std::string& what, const std::string& example_file) {
    return "设置文件有误，连接器无法启动：\n" + what + "\n\n改好该文件后再按“" + kButton +
           "”。每个键的写法见示例文件：\n" + example_file;
}

std::string key_not_set(const std::string& key, const std::string& meaning) {
    return "  " + key + "：未设置（" + meaning + "）\n";
}

std::string settings_keys_missing(const std::string& file, bool file_exists,
                                  const std::string& keys, const std::string& example_file) {
    // A file that is missing gets a different opening from an existing file that lacks keys; the
    // rest of the notice is the same for both.
    std::string head = file_exists ? "设置文件 " + file + " 缺少以下键" : "还没有设置文件 " + file;
    return head + "。连接器可以启动，但设置好以下各键之前无法访问 Nadiro：\n" + keys +
           "\n可复制示例文件，改为你的账号的值，然后重新启动本程序：\n" + example_file;
}

std::string cookie_not_saved(const std::string& why) {
    return "无法保存 Cookie：" + why;
}

std::string port_taken(const std::string& where) {
    return "无法启动连接器：" + where + " 已被占用，可能已有一个连接器在运行";
}

std::string connector_not_started(const std::string& where, const std::string& why) {
    return "无法启动连接器（" + where + "）：" + why;
}

}  // namespace gadri::app::messages
