// The tool's texts that reach the user (usage, progress and result lines,
// failures), kept here as one place to read and change what it says.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gadri::tool::messages {

// ---- usage (--help)

// The first way to run the tool, up to the list of its materials.
inline constexpr char kUsageHead[] =
    "用法：\n"
    "  nadiro_create_instrumental_draft\n"
    "      上传内置发行的四个物料并登记，再创建纯音乐草稿。";
inline constexpr char kUsageMaterialsHead[] = "物料依次为：\n";
// One material of the list: its role in a column of ten, then its file.
std::string usage_material(const std::string& role, const std::string& file);
// In place of the list when the settings name no release.
std::string usage_without_release(const std::string& example_file);
// The other ways to run it, where the traces go and where the release is set.
std::string usage_tail(const std::string& trace_folder, const std::string& settings_file);

// ---- the command line and the file ids

std::string argument_invalid(const std::string& why);
std::string argument_not_json(const std::string& why);
inline constexpr char kArgumentNotObject[] =
    "命令行参数不是 JSON 对象（应为按物料角色给出的文件编号）";
std::string file_ids_lacking(const std::vector<std::string>& roles);
std::string file_id_not_id(const std::string& role, const std::string& given);

// ---- the settings

// What the settings' "release" key lacks, naming the example file.
std::string no_release_table(const std::string& example_file);

// ---- a run

std::string material_missing(const std::string& file);
// One upload's progress, figures in MiB already written out.
std::string uploading(const std::string& role, const std::string& sent_mib,
                      const std::string& total_mib, int percent);
std::string uploaded(const std::string& role, std::int64_t file_id);
std::string trace_folder_not_made(const std::string& folder, const std::string& why);
std::string trace_saved(const std::string& file);
// A reply status past the range the HTTP client words, as it words the rest.
std::string status_refused(long status, const std::string& url);
// A line of standard error: the program's name, then the failure.
std::string program_failed(const std::string& why);

}  // namespace gadri::tool::messages
