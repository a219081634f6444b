// The draft run's texts that reach the user (the window's stage texts, and the
// failures of a run), kept here as one place to read and change what it says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace gadri::draft::messages {

// ---- stages, as the window shows them

inline constexpr char kConnecting[] = "正在连接 Nadiro";
std::string uploading_audio(int item, int items);
inline constexpr char kUploadingCover[] = "正在上传封面";
inline constexpr char kUploadingLyrics[] = "正在上传歌词文件";
inline constexpr char kUploadingContract[] = "正在上传合同";
// A material of another role, named by its role.
std::string uploading(const std::string& role);
// An upload's stage with the name of the file it sends.
std::string with_file(const std::string& stage, const std::string& file);
inline constexpr char kCreating[] = "正在创建草稿";
inline constexpr char kWritingDetails[] = "正在写入详细信息";
inline constexpr char kReadingBack[] = "正在回读核对";
inline constexpr char kCheckingList[] = "正在检查待提交列表";

// ---- the materials that arrived

// No file of a required role ("audio", "cover") in the form.
std::string material_missing(const std::string& role);
// The form declared `declared` tracks and carried the audio files `names`.
std::string audio_count_mismatch(const std::string& declared,
                                 const std::vector<std::string>& names);
std::string lyric_file_too_large(const std::string& name, std::uint64_t limit_mib);
std::string file_name_not_placeable(const std::string& name);
std::string file_not_placed(const std::string& name, const std::string& why);

// ---- the artists

inline constexpr char kNoPerformers[] = "缺少表演者，无法选择 Nadiro 所属艺人";
inline constexpr char kArtistChoiceInvalid[] = "Gadri 传来的艺人选择无效，请重新选择所属艺人";
std::string artist_not_confirmed(const std::string& performer);
inline constexpr char kArtistReplyNotObject[] = "艺人查询返回的 JSON 不是对象";
inline constexpr char kArtistDataNotObject[] = "艺人查询返回的 data 不是对象";
inline constexpr char kArtistListNotList[] = "艺人查询返回的艺人列表不是列表";
inline constexpr char kArtistRecordNotObject[] = "艺人查询返回的艺人记录不是对象";

// ---- the template and the drafts' replies

// What a reply is, as the failures below name it.
inline constexpr char kDraftList[] = "草稿列表";
inline constexpr char kDraftDetail[] = "草稿详情";
// `reply` names the reply: kDraftList or kDraftDetail.
std::string reply_not_object(const std::string& reply);
std::string reply_data_not_object(const std::string& reply);
inline constexpr char kDraftListNotList[] = "草稿列表返回的 list 不是列表";
inline constexpr char kDraftListRowNotObject[] = "草稿列表返回的行不是对象";
inline constexpr char kTemplateLacksAlbum[] = "模板草稿缺少专辑信息（album）";
inline constexpr char kTemplateLacksSongs[] = "模板草稿缺少歌曲（songList）";
std::string template_song_lacks_section(const std::string& section);

// ---- creating and writing the draft

inline constexpr char kFirstWriteLacksAlbum[] = "首次保存的草稿缺少 album";
inline constexpr char kFirstWriteLacksSongs[] = "首次保存的草稿缺少歌曲";
// The service's refusal of the create, when it gives no message of its own.
inline constexpr char kDraftRefused[] = "Nadiro 拒绝保存草稿";
inline constexpr char kCreateReplyLacksAlbumId[] = "创建专辑的响应缺少 album_id";
// `album` is the new draft's album id.
std::string new_draft_unreadable(const std::string& album);
std::string new_draft_not_object(const std::string& album);
std::string new_draft_lacks_parts(const std::string& album);
std::string details_not_saved(const std::string& album);
std::string draft_not_listed(const std::string& album);

// ---- the read-back

// The service refused the read (`message` may be empty).
std::string readback_refused(const std::string& message, const std::string& album);
// The differences, each one entry below, joined into one failure.
std::string readback_failed(const std::string& album, const std::vector<std::string>& entries);

// A song by its place in the list, from 0: "第1首".
std::string song_label(std::size_t index);
// An absent value.
inline constexpr char kNotReturned[] = "（未返回）";

// One entry per check; values are already in readable form.
std::string song_count_differs(std::size_t count, std::size_t expected);
std::string album_type_differs(const std::string& got);
inline constexpr char kSongListEmpty[] = "歌曲列表为空";
std::string pay_pattern_differs(const std::string& got);
std::string accompaniment_differs(const std::string& got);
inline constexpr char kUpstreamContractMissing[] = "上游版权合同未回读";
// Items: song_value(label, value).
std::string contracts_not_incomplete(const std::vector<std::string>& items);
std::string remark_not_written(const std::string& got);
inline constexpr char kRedactedContractMissing[] = "脱敏合同未回读";
std::string lyric_right_differs(const std::string& got);
std::string planner_differs(const std::string& got);
std::string brand_id_differs(const std::string& got);
std::string brand_name_differs(const std::string& got, const std::string& expected);
// Items: song_section_value(label, section, value).
std::string copyright_owners_differ(const std::vector<std::string>& items);
std::string album_language_differs(const std::string& got, std::int64_t expected);
// `got`: the readable language of each song that differs.
std::string song_languages_differ(const std::vector<std::string>& got, std::int64_t expected);
// Items: name_and_version(…).
std::string names_and_versions_differ(const std::vector<std::string>& items);

// The items of the entries above.
std::string song_value(const std::string& label, const std::string& value);
std::string song_section_value(const std::string& label, const std::string& section,
                               const std::string& value);
std::string name_and_version(const std::string& label, const std::string& got_name,
                             const std::string& got_version, const std::string& name,
                             const std::string& version);

}  // namespace gadri::draft::messages
