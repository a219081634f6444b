// The user's desktop folder, where the instrumental release's folder is by
// default: as user-dirs.dirs names it, else ~/Desktop.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/platform.h"
#include "common/settings.h"
#include "common/user_dirs.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using gadri::platform::desktop_dir_from_user_dirs;

struct UserDirsCase {
    const char* name;
    const char* content;
    std::optional<fs::path> desktop;  // with $HOME = /home/u
};

void PrintTo(const UserDirsCase& c, std::ostream* os) {
    *os << c.name;
}

class UserDirsFile : public testing::TestWithParam<UserDirsCase> {};

TEST_P(UserDirsFile, NamesTheDesktopFolder) {
    EXPECT_EQ(desktop_dir_from_user_dirs(GetParam().content, "/home/u"), GetParam().desktop);
}

const UserDirsCase kUserDirs[] = {
    {"chinese_desktop",
     "# This file is written by xdg-user-dirs-update\n"
     "XDG_DESKTOP_DIR=\"$HOME/桌面\"\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n",
     gadri::platform::path_from_utf8("/home/u/桌面")},
    {"absolute", "XDG_DESKTOP_DIR=\"/data/desk\"\n", fs::path("/data/desk")},
    {"spaces_and_escapes", "  XDG_DESKTOP_DIR = \"$HOME/my \\\"desk\\\"\"",
     fs::path("/home/u/my \"desk\"")},
    {"home_itself", "XDG_DESKTOP_DIR=\"$HOME/\"\n", fs::path("/home/u")},
    {"last_line_wins", "XDG_DESKTOP_DIR=\"$HOME/a\"\nXDG_DESKTOP_DIR=\"$HOME/b\"\n",
     fs::path("/home/u/b")},
    {"unusable_line_keeps_earlier", "XDG_DESKTOP_DIR=\"$HOME/a\"\nXDG_DESKTOP_DIR=\"desk\"\n",
     fs::path("/home/u/a")},
    {"relative_is_not_usable", "XDG_DESKTOP_DIR=\"Desk\"\n", std::nullopt},
    {"other_home_variable", "XDG_DESKTOP_DIR=\"$HOMEX/desk\"\n", std::nullopt},
    {"unquoted", "XDG_DESKTOP_DIR=$HOME/desk\n", std::nullopt},
    {"unclosed_quote", "XDG_DESKTOP_DIR=\"$HOME/desk\n", std::nullopt},
    {"commented_out", "#XDG_DESKTOP_DIR=\"$HOME/desk\"\n", std::nullopt},
    {"other_key_with_the_prefix", "XDG_DESKTOP_DIRS=\"$HOME/desk\"\n", std::nullopt},
    {"empty", "", std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Lines, UserDirsFile, testing::ValuesIn(kUserDirs),
                         [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32
// The XDG rules of a POSIX desktop; Windows names its desktop by a known
// folder instead (below).
// The environment of one case, put back afterwards.
class DesktopDir : public testing::Test {
  protected:
    void SetUp() override {
        scratch_ = std::make_unique<gadri::testing::ScratchDir>("desktop-dir");
        root_ = scratch_->path();
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "GADRI_NADIRO_SETTINGS"}) {
            saved_.emplace_back(name, gadri::platform::env(name));
            gadri::platform::unset_env(name);
        }
        gadri::platform::set_env("HOME", (root_ / "home").string());
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value)
                gadri::platform::set_env(name, *value);
            else
                gadri::platform::unset_env(name);
        }
        scratch_.reset();
    }
    static void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }

    std::unique_ptr<gadri::testing::ScratchDir> scratch_;
    fs::path root_;
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(DesktopDir, FollowsUserDirsOfTheConfigFolderElseDesktop) {
    const fs::path home = root_ / "home";
    const std::string line = "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n";
    EXPECT_EQ(gadri::platform::desktop_dir(), home / "Desktop");  // no file

    write(home / ".config" / "user-dirs.dirs", line);
    EXPECT_EQ(gadri::platform::desktop_dir(), home / "桌面");

    // XDG_CONFIG_HOME names the folder of the file; a relative one is ignored.
    gadri::platform::set_env("XDG_CONFIG_HOME", (root_ / "config").string());
    EXPECT_EQ(gadri::platform::desktop_dir(), home / "Desktop");
    write(root_ / "config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"/srv/desk\"\n");
    EXPECT_EQ(gadri::platform::desktop_dir(), fs::path("/srv/desk"));
    gadri::platform::set_env("XDG_CONFIG_HOME", "config");
    EXPECT_EQ(gadri::platform::desktop_dir(), home / "桌面");
    EXPECT_EQ(gadri::settings_path(),
              home / ".config" / "gadri-nadiro-connector" / "settings.toml");

    // The release folder's default lies there; a package setting wins.
    gadri::ReleaseProfile release{
        .artist = "艺人", .singer_id = "12345678", .title = "夜", .package = ""};
    EXPECT_EQ(release.package_dir(), home / "桌面" / "艺人-夜");
    release.package = "/srv/release";
    EXPECT_EQ(release.package_dir(), fs::path("/srv/release"));
}
#else
// On Windows the settings live under %APPDATA%, and the release folder's
// default is named in UTF-16 on the desktop known folder.
TEST(WindowsFolders, SettingsUnderAppDataAndTheReleaseFolderOnTheDesktop) {
    gadri::testing::ScratchDir scratch("windows-folders");
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
    for (const char* name : {"APPDATA", "GADRI_NADIRO_SETTINGS"}) {
        saved.emplace_back(name, gadri::platform::env(name));
        gadri::platform::unset_env(name);
    }
    const fs::path appdata = scratch / gadri::platform::path_from_utf8("漫游");
    gadri::platform::set_env("APPDATA", gadri::platform::utf8_of(appdata));
    EXPECT_EQ(gadri::platform::config_home(), appdata);
    EXPECT_EQ(gadri::settings_path(), appdata / L"gadri-nadiro-connector" / L"settings.toml");
    gadri::platform::set_env("APPDATA", "relative");
    EXPECT_NE(gadri::platform::config_home(), fs::path(L"relative"));

    gadri::ReleaseProfile release{
        .artist = "艺人", .singer_id = "12345678", .title = "夜", .package = ""};
    EXPECT_EQ(release.package_dir(), gadri::platform::desktop_dir() / L"\u827a\u4eba-\u591c");
    release.package = "D:\\发行";
    EXPECT_EQ(release.package_dir(), fs::path(L"D:\\\u53d1\u884c"));
    for (const auto& [name, value] : saved) {
        if (value)
            gadri::platform::set_env(name, *value);
        else
            gadri::platform::unset_env(name);
    }
}
#endif

}  // namespace
