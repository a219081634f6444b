// Paths as the program holds them (UTF-8) and as the system takes them, file
// names that must stay inside their folder, and owner-only files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/platform.h"
#include "support/request_folders.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using gadri::platform::path_from_utf8;
using gadri::platform::utf8_of;

TEST(Utf8Paths, ChineseNamesRoundTripThroughTheFileSystem) {
    gadri::testing::ScratchDir scratch("utf8-paths");
    const std::vector<std::string> names = {
        "歌曲（伴奏）.wav", "桌面", "𠀀 four-byte.txt", "plain.txt", "é-composed.txt"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(utf8_of(path_from_utf8(name)), name);
        gadri::platform::write_file_owner_only(scratch / path_from_utf8(name), name);
    }
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(scratch.path()))
        listed.push_back(utf8_of(entry.path().filename()));
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected = names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    for (const std::string& name : names)
        EXPECT_EQ(gadri::platform::read_file(scratch / path_from_utf8(name)), name);
#ifdef _WIN32
    // What the system is given: UTF-16, not one character per byte.
    EXPECT_EQ(path_from_utf8("桌面/歌").native(), L"\u684c\u9762/\u6b4c");
#endif
}

TEST(OpenFile, MakesANewFileOnlyWithX) {
    gadri::testing::ScratchDir scratch("open-file");
    const fs::path file = scratch / path_from_utf8("分片-0");
    std::FILE* f = gadri::platform::open_file(file, "wbx");
    ASSERT_NE(f, nullptr);
    std::fputs("RIFF", f);
    std::fclose(f);
    errno = 0;
    EXPECT_EQ(gadri::platform::open_file(file, "wbx"), nullptr);
    EXPECT_EQ(errno, EEXIST);
    f = gadri::platform::open_file(file, "rb");
    ASSERT_NE(f, nullptr);
    char buf[8] = {};
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 4u);
    std::fclose(f);
    EXPECT_EQ(std::string(buf), "RIFF");
}

// A name given by a form becomes one file in one folder, or is refused.
TEST(PlainFileName, StaysOneFileInItsFolder) {
    const struct {
        const char* name;
        bool posix, windows;
    } cases[] = {
        {"歌曲.wav", true, true},
        {"a b.wav", true, true},
        {".hidden", true, true},
        {"", false, false},
        {".", false, false},
        {"..", false, false},
        {"a/b", false, false},
        {"../x", false, false},
        {"a\\b", true, false},
        {"..\\x", true, false},
        {"C:x.wav", true, false},
        {"a.wav:stream", true, false},
        {"a?.wav", true, false},
        {"a\x01.wav", true, false},
        {"name.", true, false},
        {"name ", true, false},
        {"CON", true, false},
        {"nul.txt", true, false},
        {"Com1.wav", true, false},
        {"LPT9", true, false},
        {"COM\xc2\xb9", true, false},
        {"CONSOLE.wav", true, true},
        {"COM10", true, true},
    };
    for (const auto& c : cases) {
#ifdef _WIN32
        const bool expected = c.windows;
#else
        const bool expected = c.posix;
#endif
        EXPECT_EQ(gadri::platform::is_plain_file_name(c.name), expected) << c.name;
    }
    EXPECT_FALSE(gadri::platform::is_plain_file_name(std::string("a\0b", 3)));
}

// The cookie file's writer: owner-only from the start, and again after
// replacing a file that others could use.
TEST(OwnerOnlyFile, IsWrittenOwnerOnlyAndReplacesAFileOthersCouldUse) {
    gadri::testing::ScratchDir scratch("owner-only");
    const fs::path file = scratch / "sub" / ".gadri-nadiro-cookie";
    gadri::platform::write_file_owner_only(file, "sid=1");
    EXPECT_TRUE(gadri::platform::is_owner_only(file));
    gadri::testing::open_to_others(file);
    EXPECT_FALSE(gadri::platform::is_owner_only(file));
    gadri::platform::write_file_owner_only(file, "sid=2", /*mode_required=*/true);
    EXPECT_TRUE(gadri::platform::is_owner_only(file));
    EXPECT_EQ(gadri::platform::read_file(file), "sid=2");
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
