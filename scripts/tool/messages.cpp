/*
 * Builds the draft tool's user-facing texts, most of them in Chinese, from the values each caller
 * passes; each function only joins text and keeps no state.
 */
#include "tool/messages.h"

namespace gadri::tool::messages {

// Pads the role with spaces to ten bytes before the file, so "audio" gets five spaces; a role of
// ten bytes or more gets none and runs straight into the file name.
std::string usage_material(const std::string& role, const std::string& file) {
    return "        " + role + std::string(role.size() < 10 ? 10 - role.size() : 0, ' ') + file +
           "\n";
}

std::string usage_without_release(const std::string& example_file) {
    return "\n      设置文件中还没有 [release] 表，本工具不会运行；写法见示例文件：\n        " +
           example_file + "\n";
}

// The trace folder and the settings file are spliced into fixed text; the example command shows
// the one-argument form that file_ids_from_argument reads.
std::string usage_tail(const std::string& trace_folder, const std::string& settings_file) {
    return "  nadiro_create_instrumental_draft '{\"audio\": 1, \"cover\": 2, \"lyrics\": 3, "
           "\"contract\": 4}'\n"
           "      不上传文件，用已登记的文件编号创建草稿。audio、cover、contract 必填，lyrics "
           "可选；\n"
           "      \"skip_lyrics\": true 表示不用 "
           "lyrics。给出两个及以上参数时忽略参数，按第一种方式运行。\n"
           "  nadiro_create_instrumental_draft --help\n"
           "      显示本说明。\n"
           "\n"
           "只保存为草稿，从不提交审核。每次的请求与服务的回复保存在当前目录下的\n" +
           trace_folder +
           "/create-{时间}.json。\n"
           "发行资料（艺人、艺人编号、标题、物料文件夹）在设置文件的 [release] 表中：\n"
           "  " +
           settings_file + "\n";
}

std::string argument_invalid(const std::string& why) {
    return "命令行参数无效：" + why;
}

std::string argument_not_json(const std::string& why) {
    return "命令行参数不是 JSON：" + why;
}

std::string file_ids_lacking(const std::vector<std::string>& roles) {
    std::string list;
    // Joins the roles with the Chinese enumeration comma: audio and cover give "audio、cover"; an
    // empty list leaves only the prefix.
    for (const std::string& role : roles) list += (list.empty() ? "" : "、") + role;
    return "文件编号缺少必需的物料：" + list;
}

std::string file_id_not_id(const std::string& role, const std::string& given) {
    return "文件编号 " + role + " 应为整数或文本：" + given;
}

std::string no_release_table(const std::string& example_file) {
    return "no [release] table; the tool creates the release that it names (artist, singer_id, "
           "title, package), see " +
           example_file;
}

std::string material_missing(const std::string& file) {
    return "缺少物料：" + file;
}

std::string uploading(const std::string& role, const std::string& sent_mib,
                      const std::string& total_mib, int percent) {
    return "上传 " + role + "：" + sent_mib + " / " + total_mib + " MiB（" +
           std::to_string(percent) + "%）";
}

std::string uploaded(const std::string& role, std::int64_t file_id) {
    return "已上传并登记：" + role + "（file_id=" + std::to_string(file_id) + "）";
}

std::string trace_folder_not_made(const std::string& folder, const std::string& why) {
    return "无法创建诊断轨迹文件夹 " + folder + "：" + why;
}

std::string trace_saved(const std::string& file) {
    return "诊断轨迹已保存：" + file;
}

std::string status_refused(long status, const std::string& url) {
    return std::to_string(status) + " Error for url: " + url;
}

std::string program_failed(const std::string& why) {
    return "nadiro_create_instrumental_draft: " + why;
}

}  // namespace gadri::tool::messages
