/*
 * Builds the Chinese texts shown to the user for progress, upload and placement failures, artist
 * confirmation, reply shape errors and read-back checks, all by plain concatenation. The read-back
 * texts nest: song_label, song_value, song_section_value and name_and_version make the items, the
 * *_differs functions wrap them into entries, and readback_failed joins the entries. joined uses
 * kSeparator both between entries and between the items of one entry.
 */
#include "draft/messages.h"

#include "service/messages.h"

namespace gadri::draft::messages {

namespace {

// Between the entries of the read-back failure, and between the items of
// one entry.
constexpr char kSeparator[] = "；";

// The separator goes only between items: an empty list gives empty text, and one item is returned
// as is.
std::string joined(const std::vector<std::string>& items, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

}  // namespace

std::string uploading_audio(int item, int items) {
    // The numbers are printed as given; for example, (2, 5) gives "正在上传音频 2/5".
    return "正在上传音频 " + std::to_string(item) + "/" + std::to_string(items);
}

std::string uploading(const std::string& role) {
    return "正在上传 " + role;
}

std::string with_file(const std::string& stage, const std::string& file) {
    return stage + "：" + file;
}

std::string material_missing(const std::string& role) {
    return "缺少" + role + "文件";
}

std::string audio_count_mismatch(const std::string& declared,
                                 const std::vector<std::string>& names) {
    // Names are joined as they are, empty ones too; only an empty result is "无".
    std::string listed = joined(names, "、");
    // Only an entirely empty result becomes "无". Two empty names still give "、", so they do not
    // count as none.
    if (listed.empty()) listed = "无";
    // The declared count is shown as the text received, while the received count is the number of
    // names.
    return "音频数量不一致：Gadri 声明 " + declared + " 首，但连接器实际收到 " +
           std::to_string(names.size()) + " 首（" + listed +
           "）。请重新选择整个素材文件夹后再保存。";
}

std::string lyric_file_too_large(const std::string& name, std::uint64_t limit_mib) {
    // The limit is printed as a whole number of MiB.
    return "歌词文件 " + name + " 超过 " + std::to_string(limit_mib) + " MiB 上限";
}

std::string file_name_not_placeable(const std::string& name) {
    return "无法把上传文件写入临时目录：文件名无效（" + name + "）";
}

std::string file_not_placed(const std::string& name, const std::string& why) {
    return "无法把上传文件写入临时目录（" + name + "）：" + why;
}

std::string artist_not_confirmed(const std::string& performer) {
    return "所属艺人“" + performer + "”尚未确认。请回 Gadri 选择正确的 Nadiro 艺人后重试。";
}

std::string reply_not_object(const std::string& reply) {
    return reply + "返回的 JSON 不是对象";
}

std::string reply_data_not_object(const std::string& reply) {
    return reply + "返回的 data 不是对象";
}

std::string template_song_lacks_section(const std::string& section) {
    return "模板草稿的歌曲缺少版权信息（" + section + "）";
}

std::string new_draft_unreadable(const std::string& album) {
    return "无法读取新建草稿（album_id=" + album + "）";
}

std::string new_draft_not_object(const std::string& album) {
    return "新草稿的内容不是对象（album_id=" + album + "）";
}

std::string new_draft_lacks_parts(const std::string& album) {
    return "新草稿缺少专辑或歌曲信息（album_id=" + album + "）";
}

std::string details_not_saved(const std::string& album) {
    return "授权信息草稿保存失败（album_id=" + album + "）";
}

std::string draft_not_listed(const std::string& album) {
    return "草稿未出现在待提交列表（album_id=" + album + "）";
}

std::string readback_refused(const std::string& message, const std::string& album) {
    // An empty message is replaced by the service's unknown-error text, so the sentence is never
    // left without a reason.
    return "草稿详情验收失败：" + (message.empty() ? service::messages::kUnknownError : message) +
           "（album_id=" + album + "）";
}

std::string readback_failed(const std::string& album, const std::vector<std::string>& entries) {
    // Entries are joined with the full-width semicolon, the same mark that joins the items inside
    // an entry.
    return "授权信息回读验收失败（album_id=" + album + "）：" + joined(entries, kSeparator);
}

std::string song_label(std::size_t index) {
    // The index is zero-based and the label is one-based: index 0 gives "第1首".
    return "第" + std::to_string(index + 1) + "首";
}

std::string song_count_differs(std::size_t count, std::size_t expected) {
    return "歌曲数=" + std::to_string(count) + "，预期=" + std::to_string(expected);
}

std::string album_type_differs(const std::string& got) {
    return "专辑类型=" + got;
}

std::string pay_pattern_differs(const std::string& got) {
    return "付费模式=" + got;
}

std::string accompaniment_differs(const std::string& got) {
    return "发行伴奏=" + got;
}

std::string contracts_not_incomplete(const std::vector<std::string>& items) {
    return "合同是否齐全未设为否：" + joined(items, kSeparator);
}

std::string remark_not_written(const std::string& got) {
    return "备注未写入（=" + got + "）";
}

std::string lyric_right_differs(const std::string& got) {
    return "词著作权=" + got;
}

std::string planner_differs(const std::string& got) {
    return "策划=" + got;
}

std::string brand_id_differs(const std::string& got) {
    return "发行口=" + got;
}

std::string brand_name_differs(const std::string& got, const std::string& expected) {
    return "外显厂牌=" + got + "，预期=" + expected;
}

std::string copyright_owners_differ(const std::vector<std::string>& items) {
    return "原始版权公司未同步：" + joined(items, kSeparator);
}

std::string album_language_differs(const std::string& got, std::int64_t expected) {
    return "专辑语言=" + got + "，预期=" + std::to_string(expected);
}

std::string song_languages_differ(const std::vector<std::string>& got, std::int64_t expected) {
    // Song languages are joined with an ASCII comma, not kSeparator.
    return "歌曲语言未同步=" + joined(got, ",") + "，预期=" + std::to_string(expected);
}

std::string names_and_versions_differ(const std::vector<std::string>& items) {
    return "歌曲名/版本错配：" + joined(items, kSeparator);
}

std::string song_value(const std::string& label, const std::string& value) {
    return label + "=" + value;
}

std::string song_section_value(const std::string& label, const std::string& section,
                               const std::string& value) {
    // For example, song_label(1), "lyrics" and "0" give "第2首/lyrics=0".
    return label + "/" + section + "=" + value;
}

std::string name_and_version(const std::string& label, const std::string& got_name,
                             const std::string& got_version, const std::string& name,
                             const std::string& version) {
    // The found name and version come first, each version in full-width parentheses, followed by
    // the expected pair.
    return label + "=" + got_name + "（" + got_version + "），预期=" + name + "（" + version + "）";
}

}  // namespace gadri::draft::messages
