// The rules of the settings file, and the unit tests' own settings and home
// folder as the unit environment sets them.
#include "common/settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "case_names.h"
#include "common/platform.h"
#include "unit_environment.h"

namespace gadri {
namespace {
namespace fs = std::filesystem;

// Both values come from the file that the unit environment names in GADRI_NADIRO_SETTINGS.
// home_dir() must give back the scratch folder that the environment set as home.
TEST(TestSettings, ComeFromTheTestsOwnFile) {
    EXPECT_EQ(settings().stamper, "单元测试-13800000000");
    EXPECT_EQ(settings().storage_account_id, 1250000000);
    EXPECT_EQ(platform::home_dir(), gadri::testing::unit_home());
}

// One origin text, and whether it is acceptable as a web origin; base_url also requires the text
// to start with https.
struct OriginCase {
    const char* text;
    bool accepted;
};

class OriginSettings : public ::testing::TestWithParam<OriginCase> {};

// One line naming the file and the key for anything but a bare origin.
TEST_P(OriginSettings, TakeOnlyBareOrigins) {
    const auto& c = GetParam();
    const fs::path file = "/etc/test-settings.toml";
    for (const std::string key : {"base_url", "allowed_web_origins"}) {
        std::string value = "\"" + std::string(c.text) + "\"";
        std::string text = key + " = " + (key == "base_url" ? value : "[" + value + "]");
        // A web page's origin may be plain http (a page served from this
        // machine); the service is reached over https only.
        bool accepted = c.accepted && (key == "allowed_web_origins" ||
                                       std::string_view(c.text).starts_with("https"));
        if (accepted) {
            EXPECT_NO_THROW(settings_from_text(text, file)) << text;
            continue;
        }
        // A refusal must be a SettingsError with a one-line message that starts with the file and
        // the key. Any other exception escapes and fails the test.
        try {
            settings_from_text(text, file);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const SettingsError& e) {
            std::string message = e.what();
            EXPECT_TRUE(
                message.starts_with("settings file /etc/test-settings.toml: key '" + key + "': "))
                << message;
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        }
    }
}

// Each instance is named after its text through NamedBy.
INSTANTIATE_TEST_SUITE_P(Cases, OriginSettings,
                         ::testing::Values(OriginCase{"https://nadiro.example", true},
                                           OriginCase{"https://nadiro.example:8443", true},
                                           OriginCase{"https://127.0.0.1:9443", true},
                                           OriginCase{"http://localhost:3000", true},
                                           OriginCase{"https://nadiro.example/legal", false},
                                           OriginCase{"https://nadiro.example?x=1", false},
                                           OriginCase{"https://nadiro.example#top", false},
                                           OriginCase{"https://user@nadiro.example", false},
                                           OriginCase{"https://", false}, OriginCase{"null", false},
                                           OriginCase{"nadiro.example", false},
                                           OriginCase{"ftp://nadiro.example", false}),
                         NamedBy<&OriginCase::text>{});

TEST(OriginSettings, BaseUrlLosesTrailingSlashesWhileAWebOriginWithOneIsRefused) {
    const fs::path file = "/etc/test-settings.toml";
    EXPECT_EQ(settings_from_text("base_url = \"https://nadiro.example/\"", file).base_url,
              "https://nadiro.example");
    EXPECT_THROW(settings_from_text("allowed_web_origins = [\"https://gadri.example/\"]", file),
                 SettingsError);
}

}  // namespace
}  // namespace gadri
