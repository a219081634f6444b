// The tool's command line: the file ids given as its one argument, and the
// usage text. Kept apart from the run itself, which only takes the parsed ids.
#include "tool/cli.h"

#include <stdexcept>
#include <string>

#include "common/json_values.h"
#include "common/platform.h"
#include "tool/instrumental_draft.h"

namespace gadri::tool {

Json file_ids_from_argument(std::string_view argument) {
    Json files;
    try {
        files = parse_json(argument);
    } catch (const JsonTooDeep& e) {
        throw std::runtime_error(std::string("命令行参数无效：") + e.what());
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("命令行参数不是 JSON：") + e.what());
    }
    if (!files.is_object())
        throw std::runtime_error("命令行参数不是 JSON 对象（应为按物料角色给出的文件编号）");
    if (auto it = files.find("skip_lyrics"); it != files.end()) {
        bool skip = !is_empty_value(&*it);
        files.erase(it);
        if (skip) files.erase("lyrics");
    }
    return files;
}

std::string usage(const Settings& s) {
    std::string text =
        "用法：\n"
        "  nadiro_create_instrumental_draft\n"
        "      上传内置发行的四个物料并登记，再创建纯音乐草稿。";
    if (s.release) {
        text += "物料依次为：\n";
        for (const auto& m : builtin_materials(*s.release))
            text +=
                "        " + m.role + std::string(10 - m.role.size(), ' ') + platform::utf8_of(m.path) + "\n";
    } else {
        text +=
            "\n      设置文件中还没有 [release] 表，本工具不会运行；写法见示例文件：\n        " +
            platform::utf8_of(example_settings_path()) + "\n";
    }
    text +=
        "  nadiro_create_instrumental_draft '{\"audio\": 1, \"cover\": 2, \"lyrics\": 3, "
        "\"contract\": 4}'\n"
        "      不上传文件，用已登记的文件编号创建草稿。audio、cover、contract 必填，lyrics 可选；\n"
        "      \"skip_lyrics\": true 表示不用 "
        "lyrics。给出两个及以上参数时忽略参数，按第一种方式运行。\n"
        "  nadiro_create_instrumental_draft --help\n"
        "      显示本说明。\n"
        "\n"
        "只保存为草稿，从不提交审核。每次的请求与服务的回复保存在当前目录下的\n" +
        std::string(TRACE_DIR) +
        "/create-{时间}.json。\n"
        "发行资料（艺人、艺人编号、标题、物料文件夹）在设置文件的 [release] 表中：\n"
        "  " +
        platform::utf8_of(settings_path()) + "\n";
    return text;
}

}  // namespace gadri::tool
