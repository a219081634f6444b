/*
 * Pins the naming and registration rules for uploads. These cover the object key and MIME type
 * built from a file name, the material roles, the registration JSON body, and the file id read
 * from the reply. The last case checks the size and MD5 digest of a file on disk. Each test calls
 * one function with fixed inputs and compares its output with an exact expected value.
 */
#include "service/upload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "case_names.h"
#include "common/platform.h"
#include "service/digest.h"
#include "service/mime_types.h"
#include "support/scratch_dir.h"

namespace gadri::service {
namespace {

// One file name, the part of its object key after the upload folder, and the MIME type expected
// for it.
struct NameCase {
    const char* name;
    const char* key_tail;  // after "{dir}/"
    const char* mime;      // nullptr: none
};

class KeyAndMime : public ::testing::TestWithParam<NameCase> {};

TEST_P(KeyAndMime, FollowTheNameRules) {
    const NameCase& c = GetParam();
    // upload_dir puts the date into the fixed prefix albums/material/<date>/x.
    const std::string dir = upload_dir("2026-03-01");
    // The key tail is the hex MD5 of the name with every dot removed, then a dot, then the
    // extension with its case kept. So a.b.wav and ab.wav share one key. A name with no extension,
    // or with only an extension like .wav, ends in a bare dot.
    EXPECT_EQ(object_key(dir, c.name), "albums/material/2026-03-01/x/" + std::string(c.key_tail));
    // The MIME type is looked up by extension without regard to case. A name with no extension, or
    // with an unlisted one such as lrc, gets none.
    auto mime = mime_type_of(c.name);
    if (c.mime) {
        EXPECT_EQ(mime, std::optional<std::string>(c.mime));
    } else {
        EXPECT_EQ(mime, std::nullopt);
    }
}

// Digests from an independent MD5 of each name with its dots removed.
INSTANTIATE_TEST_SUITE_P(
    Names, KeyAndMime,
    ::testing::Values(NameCase{"歌名（伴奏）.wav", "6fa29afecb0015caaa8e1f8077201772.wav",
                               "audio/x-wav"},
                      NameCase{"COVER.PNG", "d1c6466e4fa4cf7e51e9bddd97337f32.PNG", "image/png"},
                      NameCase{"README", "c47c7c7383225ab55ff591cb59c41e6b.", nullptr},
                      NameCase{"a.", "0cc175b9c0f1b6a831c399e269772661.", nullptr},
                      NameCase{".wav", "4bda4933646d3ce6ceedcdb1e5f982d8.", nullptr},
                      NameCase{"a.b.wav", "9514dabab31ac9a0c2f92346bba1d5d1.wav", "audio/x-wav"},
                      NameCase{"ab.wav", "9514dabab31ac9a0c2f92346bba1d5d1.wav", "audio/x-wav"},
                      NameCase{"x.Jpeg", "df436aad8d8f967fdd5ca80968d3263b.Jpeg", "image/jpeg"},
                      NameCase{"x.lrc", "bf5e3ad78b1258555a77ae10d738827f.lrc", nullptr}),
    NamedBy<&NameCase::name>{});

// Covers the other material types in the table. The upper-case WAV shows the lookup ignores case
// here too.
TEST(MimeTable, GivesTheMaterialTypes) {
    for (auto [name, mime] : {std::pair{"a.jpg", "image/jpeg"},
                              {"b.txt", "text/plain"},
                              {"c.pdf", "application/pdf"},
                              {"d.WAV", "audio/x-wav"}}) {
        EXPECT_EQ(mime_type_of(name), std::optional<std::string>(mime)) << name;
    }
}

TEST(MaterialRoles, HoldTheFourRoles) {
    auto check = [](const char* role, int kind, const char* type, int save) {
        // Role names must match exactly: "Audio" is unknown and throws out_of_range.
        const MaterialRole& r = material_role(role);
        EXPECT_EQ(std::tie(r.kind, r.file_type, r.save_type),
                  std::make_tuple(kind, std::string(type), save))
            << role;
    };
    check("audio", 11, "other", 1);
    check("cover", 4, "other", 0);
    check("lyrics", 3, "other", 1);
    check("contract", 0, "contract", 0);
    EXPECT_THROW(material_role("Audio"), std::out_of_range);
}

TEST(RegistrationBody, IsPureAsciiInKeyOrder) {
    Registration r{1,
                   "歌名（伴奏）🎵.wav",
                   11,
                   "albums/material/2026-03-01/x",
                   "albums/material/2026-03-01/x/6fa29afecb0015caaa8e1f8077201772.wav",
                   "legal-1250000000.cos.ap-shanghai.localhost:9443/albums/material/2026-03-01/x/"
                   "6fa29afecb0015caaa8e1f8077201772.wav",
                   "audio/x-wav",
                   13,
                   "990fdf561f35e45de4e930149bc9b47a"};
    EXPECT_EQ(
        registration_body(r),
        R"({"type": 1, "name": "\u6b4c\u540d\uff08\u4f34\u594f\uff09\ud83c\udfb5.wav", "kind": 11, )"
        R"("dir": "albums/material/2026-03-01/x", )"
        R"("url": "albums/material/2026-03-01/x/6fa29afecb0015caaa8e1f8077201772.wav", )"
        R"("location": "legal-1250000000.cos.ap-shanghai.localhost:9443/albums/material/2026-03-01/x/)"
        R"(6fa29afecb0015caaa8e1f8077201772.wav", "mime": "audio/x-wav", "size": 13, )"
        R"("md5": "990fdf561f35e45de4e930149bc9b47a"})");
}

// The id is read from data.file_id. Integers, floats with no fraction and decimal text with
// surrounding whitespace or leading zeros are all accepted, up to the int64 maximum. Fractions,
// non-digits, empty text, booleans, null, 2^63 in either form, and a missing id or data all throw.
TEST(RegisteredFileId, AcceptsIntegralNumbersAndDecimalText) {
    for (auto [reply, id] :
         {std::pair{R"({"data": {"file_id": 123}})", 123LL},
          {R"({"data": {"file_id": "123"}})", 123LL},
          {R"({"data": {"file_id": " 0042\n"}})", 42LL},
          {R"({"data": {"file_id": 77.0}})", 77LL},
          {R"({"data": {"file_id": 9223372036854775807}})", 9223372036854775807LL}}) {
        EXPECT_EQ(registered_file_id(Json::parse(reply)), id) << reply;
    }
    for (const char* reply :
         {R"({"data": {"file_id": 12.5}})", R"({"data": {"file_id": "12a"}})",
          R"({"data": {"file_id": ""}})", R"({"data": {"file_id": true}})",
          R"({"data": {"file_id": null}})", R"({"data": {"file_id": 9223372036854775808}})",
          R"({"data": {"file_id": "9223372036854775808"}})", R"({"data": {}})", R"({"data": null})",
          R"({"code": 0})"}) {
        EXPECT_THROW(registered_file_id(Json::parse(reply)), std::runtime_error) << reply;
    }
}

TEST(FileDigest, StreamsSizeAndMd5) {
    gadri::testing::ScratchDir scratch("digest");
    const auto& dir = scratch.path();
    std::ofstream(dir / "f", std::ios::binary) << "ObjectContent";
    FileDigest d = digest_file(dir / "f");
    EXPECT_EQ(d.size, 13u);
    // Both forms encode the same 16 raw digest bytes: hex gives 32 characters and base64 gives 24.
    EXPECT_EQ(d.md5_hex(), "990fdf561f35e45de4e930149bc9b47a");
    EXPECT_EQ(d.md5_base64(), "mQ/fVh815F3k6TAUm8m0eg==");
    EXPECT_THROW(digest_file(dir / "absent"), std::runtime_error);
}

}  // namespace
}  // namespace gadri::service
