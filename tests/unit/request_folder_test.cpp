// Request folders: the only thing the program removes. A folder goes only
// when its name, owner, mode, lock file and lock all show that this program
// made it and nobody uses it any more; everything else is refused with the
// path named, and a removal never follows a link.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/platform.h"
#include "support/request_folders.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using gadri::platform::RequestFolder;
using gadri::platform::remove_abandoned_request_folders;
using gadri::platform::remove_request_folder;
using gadri::platform::temp_base;
using gadri::testing::kTempVariable;
using gadri::testing::make_dir_symlink;
using gadri::testing::plant_abandoned_request_folder;
using gadri::testing::plant_folder;
using gadri::testing::request_lock_content;
using gadri::testing::ScratchDir;
using gadri::platform::path_from_utf8;
using gadri::platform::utf8_of;

const std::string kPrefix(gadri::platform::kRequestFolderPrefix);
std::string shaped(char fill) {
    return kPrefix + std::string(gadri::platform::kRequestFolderSuffixLength, fill);
}

// A private temporary-files folder for each test, through TMPDIR (TMP).
class RequestFolders : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = gadri::platform::env(kTempVariable);
        gadri::platform::set_env(kTempVariable, utf8_of(scratch_ / "tmp"));
        fs::create_directory(scratch_ / "tmp");
        base_ = fs::canonical(scratch_ / "tmp");
    }
    void TearDown() override {
        if (saved_)
            gadri::platform::set_env(kTempVariable, *saved_);
        else
            gadri::platform::unset_env(kTempVariable);
    }
    static void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    // Whether another process could take the lock: flock on POSIX; on
    // Windows the delete access that the maker's handle does not share.
    static bool lock_is_free(const fs::path& lock) {
#ifdef _WIN32
        HANDLE h = ::CreateFileW(lock.c_str(), GENERIC_READ | DELETE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
        const bool free = h != INVALID_HANDLE_VALUE;
        if (free) ::CloseHandle(h);
        return free;
#else
        int fd = ::open(lock.c_str(), O_RDONLY);
        bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) ::close(fd);
        return free;
#endif
    }

    ScratchDir scratch_{"request-folder"};
    fs::path base_;
    std::optional<std::string> saved_;
};

TEST_F(RequestFolders, AreMadeWithTheirShapeModeAndHeldLockAndGoWithTheirMaker) {
    fs::path path;
    {
        RequestFolder folder = RequestFolder::make();
        path = folder.path();
        EXPECT_EQ(path.parent_path(), base_);
        EXPECT_TRUE(gadri::platform::is_request_folder_name(utf8_of(path.filename()))) << path;
#ifndef _WIN32
        EXPECT_EQ(gadri::platform::file_mode(path), 0700u);
#endif
        EXPECT_TRUE(gadri::platform::is_owner_only(path));
        EXPECT_TRUE(gadri::platform::is_owner_only(path / "lock"));
        EXPECT_EQ(gadri::platform::read_file(path / "lock"),
                  request_lock_content(gadri::platform::process_id()));
        EXPECT_FALSE(lock_is_free(path / "lock"));
        write(path / "files" / "a.wav", "RIFF");
        // Held by its maker: nobody else may remove it.
        EXPECT_THROW(remove_request_folder(path), std::runtime_error);
        EXPECT_TRUE(fs::exists(path / "files" / "a.wav"));
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::is_empty(base_));
}

TEST(RequestFolderName, HasTheExactShape) {
    const struct {
        std::string name;
        bool ok;
    } cases[] = {
        {shaped('a'), true},
        {kPrefix + "0123456789abcdef", true},
        {kPrefix + "connector", false},
        {kPrefix + "connector-3.0", false},
        {kPrefix + "0123456789abcdeF", false},
        {kPrefix + "0123456789abcde", false},
        {kPrefix + "0123456789abcdef0", false},
        {kPrefix + "0123456789abcd_f", false},
        {"x" + shaped('a'), false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gadri::platform::is_request_folder_name(c.name), c.ok) << c.name;
}

// Whatever is not provably an abandoned request folder of this program is
// refused with its path in the message, and nothing in it is touched.
TEST_F(RequestFolders, RemovalRefusesEverythingElseNamingThePath) {
    const fs::path elsewhere = scratch_ / "elsewhere";
    fs::create_directory(elsewhere);
    const fs::path real = plant_abandoned_request_folder(elsewhere);
    const fs::path ok_lock = real / "lock";

#ifdef _WIN32
    std::vector<fs::path> refused = {L"C:\\", L"C:\\Windows", ".", L"C:\\users", base_,
#else
    std::vector<fs::path> refused = {"/", "/usr/lib", ".", "/home/nobody", "/tmp", base_,
#endif
                                     real,  // not in the temporary-files folder
                                     base_ / "sub" / shaped('n')};
    plant_folder(base_ / "sub", shaped('n'), request_lock_content());
    // Not a request folder's name, though its content is right.
    refused.push_back(plant_folder(base_, kPrefix + "connector", request_lock_content()));
    refused.push_back(plant_folder(base_, kPrefix + "connector-3.0", request_lock_content()));
    // The right name without the program's lock file, or with another one.
    refused.push_back(plant_folder(base_, shaped('b'), ""));
    fs::remove(base_ / shaped('b') / "lock");
    refused.push_back(plant_folder(base_, shaped('c'), "lock\nmy notes on the release\n"));
    refused.push_back(plant_folder(base_, shaped('d'), request_lock_content() + "more\n"));
    refused.push_back(plant_folder(base_, shaped('e'), std::string(gadri::platform::kRequestLockMarker) + "\npid x\n"));
    // The right content in a folder that others may use too (mode 0755; a
    // DACL that grants Everyone).
    refused.push_back(plant_folder(base_, shaped('g'), request_lock_content()));
    gadri::testing::open_to_others(base_ / shaped('g'));
    // The right content, but a lock that is a link; a link of the right name
    // to a folder that would pass (where the system lets a test make links).
    std::error_code link_ec;
    fs::create_symlink(ok_lock, base_ / "probe-link", link_ec);
    if (!link_ec && fs::is_symlink(base_ / "probe-link")) {
        fs::remove(base_ / "probe-link");
        refused.push_back(plant_folder(base_, shaped('f'), ""));
        fs::remove(base_ / shaped('f') / "lock");
        fs::create_symlink(ok_lock, base_ / shaped('f') / "lock");
    }
    if (make_dir_symlink(real, base_ / shaped('h'))) refused.push_back(base_ / shaped('h'));
#ifdef _WIN32
    if (gadri::testing::make_junction(real, base_ / shaped('j'))) refused.push_back(base_ / shaped('j'));
#endif

    // Entries under the test's own folder, counted before and after.
    auto count = [this] {
        return std::distance(fs::recursive_directory_iterator(scratch_.path()),
                             fs::recursive_directory_iterator());
    };
    const auto before = count();
    for (const fs::path& path : refused) {
        SCOPED_TRACE(utf8_of(path));
        std::error_code ec;
        const bool existed = fs::exists(fs::symlink_status(path, ec));
        try {
            remove_request_folder(path);
            ADD_FAILURE() << "removed";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("'" + utf8_of(path) + "'"), std::string::npos)
                << e.what();
        }
        EXPECT_EQ(fs::exists(fs::symlink_status(path, ec)), existed);
        EXPECT_EQ(count(), before);
    }
    EXPECT_TRUE(fs::exists(real / "spool" / "part-0"));
}

// An abandoned folder goes, however its path is spelled.
TEST_F(RequestFolders, AnAbandonedFolderGoesHoweverItsPathIsSpelled) {
    for (const std::string spelling : {"", "/", "/.", "/spool/.."}) {
        SCOPED_TRACE(spelling);
        const fs::path dir = plant_abandoned_request_folder(base_);
        remove_request_folder(path_from_utf8(utf8_of(dir) + spelling));
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
    }
}

// A link inside is removed as a link, and what it points at stays; a folder
// reached through a link to the temporary-files folder is resolved first.
// (Only where the system lets a test make links: not under Wine 8, whose
// links are stubs.)
TEST_F(RequestFolders, LinksInsideGoAsLinks) {
    const fs::path outside = scratch_ / "outside";
    write(outside / "keep" / "notes.txt", "mine");
    const fs::path dir = plant_abandoned_request_folder(base_);
    if (!make_dir_symlink(outside, dir / "spool" / "link"))
        GTEST_SKIP() << "this system makes no symbolic links for a test";
    fs::create_symlink(outside / "keep" / "notes.txt", dir / "file-link");
    remove_request_folder(dir);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
    EXPECT_EQ(gadri::platform::read_file(outside / "keep" / "notes.txt"), "mine");

    ASSERT_TRUE(make_dir_symlink(base_, scratch_ / "tmp-link"));
    const fs::path again = plant_abandoned_request_folder(base_);
    remove_request_folder(scratch_ / "tmp-link" / again.filename());
    EXPECT_FALSE(fs::exists(again));
}

#ifdef _WIN32
// A junction inside a request folder goes as the junction; the folder it
// leads to, and what that holds, stay.
TEST_F(RequestFolders, AJunctionInsideIsRemovedAsTheLink) {
    const fs::path outside = scratch_ / "outside";
    write(outside / "keep" / "notes.txt", "mine");
    const fs::path dir = plant_abandoned_request_folder(base_);
    if (!gadri::testing::make_junction(outside, dir / "spool" / "junction"))
        GTEST_SKIP() << "this system makes no junctions (Wine 8 does not)";
    ASSERT_TRUE(fs::exists(dir / "spool" / "junction" / "keep" / "notes.txt"));
    remove_request_folder(dir);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
    EXPECT_EQ(gadri::platform::read_file(outside / "keep" / "notes.txt"), "mine");
}
#endif

// Files with Chinese names inside a request folder go with it.
TEST_F(RequestFolders, ChineseNamesInsideGoWithTheFolder) {
    const fs::path dir = plant_abandoned_request_folder(base_);
    const fs::path song = dir / "files" / path_from_utf8("夜曲（伴奏）.wav");
    write(song, "RIFF");
    ASSERT_EQ(gadri::platform::read_file(song), "RIFF");
    remove_abandoned_request_folders();
    EXPECT_FALSE(fs::exists(dir));
}

// The start-up sweep removes what killed connectors left and nothing else:
// not a clone or a source tree whose name begins the same way, not a folder
// of notes holding a file called "lock", not a folder in use.
TEST_F(RequestFolders, TheSweepRemovesOnlyAbandonedRequestFolders) {
    const fs::path clone = base_ / (kPrefix + "connector");
    write(clone / ".git" / "HEAD", "ref: refs/heads/main\n");
    write(clone / "NOTES.md", "uncommitted notes");
    const fs::path tree = base_ / (kPrefix + "connector-3.0");
    write(tree / "CMakeLists.txt", "project(x)");
    const fs::path notes = plant_folder(base_, shaped('n'), "lock: remember the release date\n");
    const fs::path lockless = plant_folder(base_, shaped('l'), "");
    fs::remove(lockless / "lock");
    for (const fs::path& p : {clone, tree, notes, lockless}) {
        // Old enough for any rule of age to have let them go.
#ifdef _WIN32
        // (libstdc++ sets a time through _wutime, which opens no folder.)
        HANDLE h = ::CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        FILETIME now{};
        ::GetSystemTimeAsFileTime(&now);
        ULARGE_INTEGER t{{now.dwLowDateTime, now.dwHighDateTime}};
        t.QuadPart -= 24ull * 3600 * 10000000;
        const FILETIME old{t.LowPart, t.HighPart};
        ASSERT_TRUE(::SetFileTime(h, nullptr, nullptr, &old));
        ::CloseHandle(h);
#else
        const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
        fs::last_write_time(p, old);
#endif
    }
    RequestFolder in_use = RequestFolder::make();
    ASSERT_FALSE(in_use.path().empty());
    const fs::path killed = plant_abandoned_request_folder(base_, 'k');
    const fs::path killed_too = plant_abandoned_request_folder(base_, 'z');

    remove_abandoned_request_folders();

    EXPECT_FALSE(fs::exists(killed));
    EXPECT_FALSE(fs::exists(killed_too));
    EXPECT_EQ(gadri::platform::read_file(clone / "NOTES.md"), "uncommitted notes");
    EXPECT_TRUE(fs::exists(clone / ".git" / "HEAD"));
    EXPECT_TRUE(fs::exists(tree / "CMakeLists.txt"));
    EXPECT_EQ(gadri::platform::read_file(notes / "lock"), "lock: remember the release date\n");
    EXPECT_TRUE(fs::exists(lockless / "spool" / "part-0"));
    EXPECT_TRUE(fs::exists(in_use.path() / "lock"));
}

#ifdef _WIN32
// TMP, then TEMP, each only when it names an existing fully qualified folder
// other than a drive's root; else the same per-user folder whatever they say.
TEST(TempBase, IsTmpThenTempOnlyWhenTheyNameAnExistingFullPathOtherThanADriveRoot) {
    ScratchDir scratch("temp-base");
    std::ofstream(scratch / "file") << "x";
    const std::vector<std::string> names = {"TMP", "TEMP", "TMPDIR"};
    std::vector<std::optional<std::string>> saved;
    for (const auto& n : names) saved.push_back(gadri::platform::env(n.c_str()));
    auto set = [](const char* name, const std::optional<std::string>& value) {
        if (value)
            gadri::platform::set_env(name, *value);
        else
            gadri::platform::unset_env(name);
    };
    const std::string dir = utf8_of(scratch.path());
    gadri::platform::set_env("TMPDIR", dir);  // not read on Windows
    set("TMP", std::nullopt);
    set("TEMP", std::nullopt);
    const fs::path fallback = temp_base();
    EXPECT_NE(fallback, scratch.path());
    const struct {
        std::optional<std::string> tmp, temp;
        fs::path expected;
    } cases[] = {
        {dir, std::nullopt, scratch.path()},
        {std::nullopt, dir, scratch.path()},
        {"", dir, scratch.path()},
        {"C:\\", dir, scratch.path()},
        {"relative\\dir", dir, scratch.path()},
        {"\\no-drive", dir, scratch.path()},
        {utf8_of(scratch / "absent"), dir, scratch.path()},
        {utf8_of(scratch / "file"), dir, scratch.path()},
        {"C:\\", "C:\\", fallback},
        {utf8_of(scratch / "absent"), "", fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tmp.value_or("(unset)") + " | " + c.temp.value_or("(unset)"));
        set("TMP", c.tmp);
        set("TEMP", c.temp);
        EXPECT_EQ(temp_base(), c.expected);
    }
    for (size_t i = 0; i < names.size(); ++i) set(names[i].c_str(), saved[i]);
}
#else
TEST(TempBase, IsTmpdirOnlyWhenItNamesAnExistingAbsoluteFolderOtherThanRoot) {
    ScratchDir scratch("temp-base");
    std::ofstream(scratch / "file") << "x";
    const std::vector<std::string> saved_names = {"TMPDIR", "TMP", "TEMP", "TEMPDIR"};
    std::vector<std::optional<std::string>> saved;
    for (const auto& n : saved_names) saved.push_back(gadri::platform::env(n.c_str()));
    const struct {
        std::optional<std::string> tmpdir;
        fs::path expected;
    } cases[] = {
        {scratch.path().string(), scratch.path()},
        {std::nullopt, "/tmp"},
        {"", "/tmp"},
        {"/", "/tmp"},
        {"relative/dir", "/tmp"},
        {(scratch / "absent").string(), "/tmp"},
        {(scratch / "file").string(), "/tmp"},
    };
    for (const auto& n : {"TMP", "TEMP", "TEMPDIR"})
        gadri::platform::set_env(n, scratch.path().string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tmpdir.value_or("(unset)"));
        if (c.tmpdir)
            gadri::platform::set_env("TMPDIR", *c.tmpdir);
        else
            gadri::platform::unset_env("TMPDIR");
        EXPECT_EQ(temp_base(), c.expected);
    }
    for (size_t i = 0; i < saved_names.size(); ++i) {
        if (saved[i])
            gadri::platform::set_env(saved_names[i].c_str(), *saved[i]);
        else
            gadri::platform::unset_env(saved_names[i].c_str());
    }
}
#endif

}  // namespace
