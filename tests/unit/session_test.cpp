/*
 * Checks the session helpers: reading cookie text from the file named by NADIRO_COOKIE_FILE or the
 * home-directory fallback, finding the CSRF token, decoding a landing page by its declared
 * charset, the per-caller zero rules, parsing reply bodies as JSON, and form-encoding fields. The
 * cookie tests share a fixture that gives each test a scratch folder and restores the variable
 * afterwards.
 */
#include "service/session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "case_names.h"
#include "common/errors.h"
#include "common/platform.h"
#include "support/scratch_dir.h"
#include "unit_environment.h"

namespace gadri::service {
namespace {
namespace fs = std::filesystem;

class CookieFile : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_ = std::make_unique<gadri::testing::ScratchDir>("cookie");
        dir_ = scratch_->path();
        saved_ = platform::env("NADIRO_COOKIE_FILE");
    }
    void TearDown() override {
        if (saved_) platform::set_env("NADIRO_COOKIE_FILE", *saved_);
        else platform::unset_env("NADIRO_COOKIE_FILE");
        scratch_.reset();
    }
    fs::path write(const std::string& name, const std::string& bytes) {
        fs::path p = dir_ / name;
        // Binary mode keeps the bytes as given, so the '\r\n' of a case is not rewritten on
        // Windows before the trim is checked.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    std::unique_ptr<gadri::testing::ScratchDir> scratch_;
    fs::path dir_;
    std::optional<std::string> saved_;
};

// Each read follows the variable to a new file and keeps nothing from the one before. The trailing
// '\r\n' of the first file is cut, and so is the white space around the second pair.
TEST_F(CookieFile, IsReadAnewAtEveryUseAndTrimmed) {
    platform::set_env("NADIRO_COOKIE_FILE", write("a", "sid=1; t=2\r\n").string());
    EXPECT_EQ(read_cookie_text(), "sid=1; t=2");
    platform::set_env("NADIRO_COOKIE_FILE", write("b", "\xE3\x80\x80 sid=2\t\n").string());
    EXPECT_EQ(read_cookie_text(), "sid=2");
}

TEST_F(CookieFile, ReplacesBadBytes) {
    platform::set_env("NADIRO_COOKIE_FILE", write("c", "sid=\xFF\xFE").string());
    EXPECT_EQ(read_cookie_text(), "sid=\xEF\xBF\xBD\xEF\xBF\xBD");
}

// The unit environment points HOME at a folder of its own and unsets the
// variable before the first test, so the home-directory file here is the
// tests' own.
TEST_F(CookieFile, NamedFileWinsAndTheHomeFileIsTheFallbackOnlyWhenUnset) {
    // The order matters. A named file wins over an existing home file, and a named file that is
    // absent throws instead of falling back. The home file is read only once the variable is
    // unset.
    const fs::path home_file = gadri::testing::unit_home() / ".gadri-nadiro-cookie";
    ASSERT_EQ(cookie_file_default(), home_file);
    std::ofstream(home_file, std::ios::binary) << "sid=home";
    platform::set_env("NADIRO_COOKIE_FILE", write("named", "sid=named").string());
    EXPECT_EQ(read_cookie_text(), "sid=named");
    platform::set_env("NADIRO_COOKIE_FILE", (dir_ / "absent").string());
    EXPECT_THROW(read_cookie_text(), std::runtime_error);
    platform::unset_env("NADIRO_COOKIE_FILE");
    EXPECT_EQ(read_cookie_text(), "sid=home");
    fs::remove(home_file);
}

TEST_F(CookieFile, IsReadUpToItsLimitAndRefusedPastIt) {
    const std::string pair = "sid=1";
    // The pair plus kMaxCookieFileBytes minus its five bytes of spaces fills the file exactly to
    // the limit, and trimming leaves the pair. The 'over' file holds one byte more and is refused
    // with its path in the message.
    const std::string at_limit = pair + std::string(kMaxCookieFileBytes - pair.size(), ' ');
    platform::set_env("NADIRO_COOKIE_FILE", write("limit", at_limit).string());
    EXPECT_EQ(read_cookie_text(), "sid=1");
    const fs::path over = write("over", at_limit + "x");
    platform::set_env("NADIRO_COOKIE_FILE", over.string());
    try {
        read_cookie_text();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cookie 文件 " + over.string() + " 超过 64 KiB 上限，不是有效的 Cookie");
    }
}

// Only a tag written exactly as in the first case counts. A self-closing tag, reversed attributes,
// an upper-case tag name or empty content give no token. A tag that does not match is passed over,
// so a later exact tag is still found.
TEST(CsrfToken, TakesTheFirstExactTag) {
    EXPECT_EQ(find_csrf_token(R"(<meta name="csrf-token" content="T1"><meta name="csrf-token" content="T2">)"), "T1");
    EXPECT_EQ(find_csrf_token(R"(<meta name="csrf-token" content="T1" />)"), "");
    EXPECT_EQ(find_csrf_token(R"(<meta content="T1" name="csrf-token">)"), "");
    EXPECT_EQ(find_csrf_token(R"(<META name="csrf-token" content="T1">)"), "");
    EXPECT_EQ(find_csrf_token(R"(<meta name="csrf-token" content="">)"), "");
    EXPECT_EQ(find_csrf_token(R"(<meta name="csrf-token" content="a"/><meta name="csrf-token" content="b">)"), "b");
    EXPECT_EQ(find_csrf_token("no tag"), "");
}

// The page "é" in the bytes of each reply; the charset parameter of the
// Content-Type names the decoding, and ISO-8859-1 is the fallback.
struct LandingCase {
    const char* content_type;
    const char* body;
    const char* text;
};

class LandingPage : public ::testing::TestWithParam<LandingCase> {};

TEST_P(LandingPage, IsReadInTheCharsetItsReplyDeclares) {
    HttpReply r{200, GetParam().body, GetParam().content_type, "", ""};
    EXPECT_EQ(landing_page_text(r), GetParam().text) << GetParam().content_type;
}

// A charset name is found case-insensitively, may be quoted and may be followed by other
// parameters. With no charset, or one not known, the body is read as ISO-8859-1, so a two-byte
// UTF-8 body read that way becomes four bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, LandingPage,
    ::testing::Values(LandingCase{"text/html; charset=utf-8", "\xC3\xA9", "\xC3\xA9"},
                      LandingCase{"text/html;charset=\"GB18030\"", "\xA8\xA6", "\xC3\xA9"},
                      LandingCase{"text/html; Charset=UTF-8; q=1", "\xC3\xA9", "\xC3\xA9"},
                      LandingCase{"text/html", "\xE9", "\xC3\xA9"},
                      LandingCase{"text/html; charset=x-unknown", "\xE9", "\xC3\xA9"},
                      // Another parameter whose name ends in "charset" is not the charset.
                      LandingCase{"text/html; x-charset=utf-8", "\xC3\xA9", "\xC3\x83\xC2\xA9"}),
    NamedBy<&LandingCase::content_type>{});

struct ZeroCase {
    const char* reply;
    bool common;
    bool health;
    bool upload;
};

class ZeroRule : public ::testing::TestWithParam<ZeroCase> {};

TEST_P(ZeroRule, DecidesSuccessPerCaller) {
    Json r = Json::parse(GetParam().reply);
    EXPECT_EQ(common_success(r), GetParam().common) << GetParam().reply;
    EXPECT_EQ(health_success(r), GetParam().health) << GetParam().reply;
    EXPECT_EQ(upload_success(r), GetParam().upload) << GetParam().reply;
}

// The rows show these rules. upload_success accepts a code of 0, 0.0 or false, whatever the
// status. common_success also accepts a status of 0. health_success also accepts a missing or null
// status. The string "0" and true do not count as zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZeroRule,
    ::testing::Values(ZeroCase{R"({"code": 0, "status": 1})", true, true, true},
                      ZeroCase{R"({"code": 1, "status": 0})", true, true, false},
                      ZeroCase{R"({"code": 0.0})", true, true, true},
                      ZeroCase{R"({"code": false, "status": 5})", true, true, true},
                      ZeroCase{R"({"code": "0", "status": 1})", false, false, false},
                      ZeroCase{R"({"code": 1, "status": null})", false, true, false},
                      ZeroCase{R"({})", false, true, false},
                      ZeroCase{R"({"code": 403, "status": 1})", false, false, false},
                      ZeroCase{R"({"code": true, "status": true})", false, false, false}),
    NamedBy<&ZeroCase::reply>{});

// The body is parsed whatever the HTTP status, so a 500 still yields its JSON. A body that is not
// JSON, or is empty, throws ConnectorError carrying the given label as the interface and the
// reply's status.
TEST(NadiroJson, ParsesAnyStatusButFailsOnNonJson) {
    HttpReply r{500, R"({"code": 1})", "application/json", "", ""};
    EXPECT_EQ(nadiro_json(r, "X").at("code"), 1);
    try {
        nadiro_json(HttpReply{200, "<html></html>", "text/html", "", ""}, "label");
        FAIL();
    } catch (const ConnectorError& e) {
        EXPECT_EQ(e.interface(), "label");
        EXPECT_EQ(e.http_status(), 200);
        EXPECT_STREQ(e.what(), "接口返回为空或非 JSON，请重新登录 Nadiro 后更新 Cookie");
    }
    EXPECT_THROW(nadiro_json(HttpReply{200, "", "", "", ""}, "x"), ConnectorError);
}

TEST(NadiroJson, NestedPastTheBoundFailsLikeNonJson) {
    // A hundred thousand nested arrays pass the parser's depth bound. This is reported with the
    // same label, status and message as a body that is not JSON.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    try {
        nadiro_json(HttpReply{200, deep, "application/json", "", ""}, "label");
        FAIL();
    } catch (const ConnectorError& e) {
        EXPECT_EQ(e.interface(), "label");
        EXPECT_EQ(e.http_status(), 200);
        EXPECT_STREQ(e.what(), "接口返回为空或非 JSON，请重新登录 Nadiro 后更新 Cookie");
    }
}

TEST(FormEncode, EncodesAsUtf8FormData) {
    // Slashes, spaces, '&' and each UTF-8 byte of a non-ASCII name are escaped, a space as '+'.
    // The pairs are joined in the given order with '&'.
    EXPECT_EQ(form_encode({{"dir", "albums/material/2026-01-02/x"}, {"type", "material"}}),
              "dir=albums%2Fmaterial%2F2026-01-02%2Fx&type=material");
    EXPECT_EQ(form_encode({{"name", "张 三&"}}), "name=%E5%BC%A0+%E4%B8%89%26");
}

}  // namespace
}  // namespace gadri::service
