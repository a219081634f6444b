#include "service/upload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "case_names.h"
#include "common/platform.h"
#include "service/digest.h"
#include "service/mime_types.h"
#include "service/object_store.h"
#include "support/scratch_dir.h"

namespace gadri::service {
namespace {

// The worked examples of the object store's public signing documentation.
constexpr const char* kDocSecretId = "AKIDQjz3ltompVjBni5LitkWHFlFpwkn9U5q";
constexpr const char* kDocSecretKey = "BQYIM75p8x0iWVFSIgqEKwFprpRSVHlz";

TEST(StoreSignature, MatchesTheDocumentedUploadExample) {
    SignatureInput in;
    in.method = "PUT";
    in.path = "/exampleobject(腾讯云)";
    in.headers = {{"Date", "Thu, 16 May 2019 06:45:51 GMT"},
                  {"Host", "examplebucket-1250000000.cos.ap-beijing.myqcloud.com"},
                  {"Content-Type", "text/plain"},
                  {"Content-Length", "13"},
                  {"Content-MD5", "mQ/fVh815F3k6TAUm8m0eg=="},
                  {"x-cos-acl", "private"},
                  {"x-cos-grant-read", "uin=\"100000000011\""}};
    in.start = 1557989151;
    in.end = 1557996351;
    Signature s = sign_request(in, kDocSecretId, kDocSecretKey);
    EXPECT_EQ(s.key_time, "1557989151;1557996351");
    EXPECT_EQ(s.sign_key, "eb2519b498b02ac213cb1f3d1a3d27a3b3c9bc5f");
    EXPECT_EQ(s.url_param_list, "");
    EXPECT_EQ(s.http_parameters, "");
    EXPECT_EQ(s.header_list,
              "content-length;content-md5;content-type;date;host;x-cos-acl;x-cos-grant-read");
    EXPECT_EQ(
        s.http_headers,
        "content-length=13&content-md5=mQ%2FfVh815F3k6TAUm8m0eg%3D%3D&content-type=text%2Fplain&"
        "date=Thu%2C%2016%20May%202019%2006%3A45%3A51%20GMT&"
        "host=examplebucket-1250000000.cos.ap-beijing.myqcloud.com&x-cos-acl=private&"
        "x-cos-grant-read=uin%3D%22100000000011%22");
    EXPECT_EQ(s.string_to_sign,
              "sha1\n1557989151;1557996351\n8b2751e77f43a0995d6e9eb9477f4b685cca4172\n");
    EXPECT_EQ(s.signature, "3b8851a11a569213c17ba8fa7dcf2abec6935172");
    EXPECT_EQ(s.authorization,
              "q-sign-algorithm=sha1&q-ak=AKIDQjz3ltompVjBni5LitkWHFlFpwkn9U5q&"
              "q-sign-time=1557989151;1557996351&q-key-time=1557989151;1557996351&"
              "q-header-list=content-length;content-md5;content-type;date;host;x-cos-acl;x-cos-"
              "grant-read&"
              "q-url-param-list=&q-signature=3b8851a11a569213c17ba8fa7dcf2abec6935172");
    // The example's request line carries the same path encoded.
    EXPECT_EQ(object_url_path("exampleobject(腾讯云)"),
              "/exampleobject%28%E8%85%BE%E8%AE%AF%E4%BA%91%29");
}

TEST(StoreSignature, MatchesTheDocumentedDownloadExampleWithParameters) {
    SignatureInput in;
    in.method = "GET";
    in.path = "/exampleobject(腾讯云)";
    in.params = {{"response-content-type", "application/octet-stream"},
                 {"response-cache-control", "max-age=600"}};
    in.headers = {{"Date", "Thu, 16 May 2019 06:55:53 GMT"},
                  {"Host", "examplebucket-1250000000.cos.ap-beijing.myqcloud.com"}};
    in.start = 1557989753;
    in.end = 1557996953;
    Signature s = sign_request(in, kDocSecretId, kDocSecretKey);
    EXPECT_EQ(s.sign_key, "937914bf490e9e8c189836aad2052e4feeb35eaf");
    EXPECT_EQ(s.url_param_list, "response-cache-control;response-content-type");
    EXPECT_EQ(
        s.http_parameters,
        "response-cache-control=max-age%3D600&response-content-type=application%2Foctet-stream");
    EXPECT_EQ(s.header_list, "date;host");
    EXPECT_EQ(s.string_to_sign,
              "sha1\n1557989753;1557996953\n54ecfe22f59d3514fdc764b87a32d8133ea611e6\n");
    EXPECT_EQ(s.signature, "01681b8c9d798a678e43b685a9f1bba0f6c0e012");
}

TEST(StoreEncoding, EncodesEverythingButUnreservedAndTheKeysSlashes) {
    EXPECT_EQ(cos_url_encode("a-_.~Z9 /?=&%+;"), "a-_.~Z9%20%2F%3F%3D%26%25%2B%3B");
    EXPECT_EQ(object_url_path("albums/material/2026-01-01/x/0a.b c%#?"),
              "/albums/material/2026-01-01/x/0a.b%20c%25%23%3F");
}

TEST(StoreError, ReadsCodeAndMessageFromTheXmlBody) {
    StoreError e = parse_store_error(
        "<?xml version='1.0' encoding='utf-8' ?>\n<Error>\n<Code>SignatureDoesNotMatch</Code>\n"
        "<Message>The &quot;Signature&quot; &lt;you&gt; sent &amp; more</Message>\n"
        "<RequestId>NjQ=</RequestId></Error>");
    EXPECT_EQ(e.code, "SignatureDoesNotMatch");
    EXPECT_EQ(e.message, "The \"Signature\" <you> sent & more");
    e = parse_store_error("<html>gateway</html>");
    EXPECT_EQ(e.code, "");
    EXPECT_EQ(e.message, "");
}

struct NameCase {
    const char* name;
    const char* key_tail;  // after "{dir}/"
    const char* mime;      // nullptr: none
};

class KeyAndMime : public ::testing::TestWithParam<NameCase> {};

TEST_P(KeyAndMime, FollowTheNameRules) {
    const NameCase& c = GetParam();
    const std::string dir = upload_dir("2026-03-01");
    EXPECT_EQ(object_key(dir, c.name), "albums/material/2026-03-01/x/" + std::string(c.key_tail));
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
    EXPECT_EQ(d.md5_hex(), "990fdf561f35e45de4e930149bc9b47a");
    EXPECT_EQ(d.md5_base64(), "mQ/fVh815F3k6TAUm8m0eg==");
    EXPECT_THROW(digest_file(dir / "absent"), std::runtime_error);
}

}  // namespace
}  // namespace gadri::service
