// Request folders: the only thing the program removes. A folder goes only
// when its name, owner, mode, lock file and lock all show that this program
// made it and nobody uses it any more; everything else is refused with the
// path named, and a removal never follows a link.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
using gadri::testing::plant_abandoned_request_folder;
using gadri::testing::plant_folder;
using gadri::testing::request_lock_content;
using gadri::testing::ScratchDir;

const std::string kPrefix(gadri::platform::kRequestFolderPrefix);
std::string shaped(char fill) {
    return kPrefix + std::string(gadri::platform::kRequestFolderSuffixLength, fill);
}

// A private temporary-files folder for each test, through TMPDIR.
class RequestFolders : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = gadri::platform::env("TMPDIR");
        gadri::platform::set_env("TMPDIR", (scratch_ / "tmp").string());
        fs::create_directory(scratch_ / "tmp");
        base_ = fs::canonical(scratch_ / "tmp");
    }
    void TearDown() override {
        if (saved_)
            gadri::platform::set_env("TMPDIR", *saved_);
        else
            ::unsetenv("TMPDIR");
    }
    static void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    static bool lock_is_free(const fs::path& lock) {
        int fd = ::open(lock.c_str(), O_RDONLY);
        bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) ::close(fd);
        return free;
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
        EXPECT_TRUE(gadri::platform::is_request_folder_name(path.filename().string()))
            << path;
        EXPECT_EQ(gadri::platform::file_mode(path), 0700u);
        EXPECT_EQ(gadri::platform::read_file(path / "lock"),
                  request_lock_content(static_cast<int>(::getpid())));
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

    std::vector<fs::path> refused = {"/", "/usr/lib", ".", "/home/nobody", "/tmp", base_,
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
    // The right content, but a lock that is a link, or a folder of another mode.
    refused.push_back(plant_folder(base_, shaped('f'), ""));
    fs::remove(base_ / shaped('f') / "lock");
    fs::create_symlink(ok_lock, base_ / shaped('f') / "lock");
    refused.push_back(plant_folder(base_, shaped('g'), request_lock_content()));
    ::chmod((base_ / shaped('g')).c_str(), 0755);
    // A link of the right name to a folder that would pass.
    fs::create_directory_symlink(real, base_ / shaped('h'));
    refused.push_back(base_ / shaped('h'));

    // Entries under the test's own folder, counted before and after.
    auto count = [this] {
        return std::distance(fs::recursive_directory_iterator(scratch_.path()),
                             fs::recursive_directory_iterator());
    };
    const auto before = count();
    for (const fs::path& path : refused) {
        SCOPED_TRACE(path.string());
        std::error_code ec;
        const bool existed = fs::exists(fs::symlink_status(path, ec));
        try {
            remove_request_folder(path);
            ADD_FAILURE() << "removed";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("'" + path.string() + "'"), std::string::npos)
                << e.what();
        }
        EXPECT_EQ(fs::exists(fs::symlink_status(path, ec)), existed);
        EXPECT_EQ(count(), before);
    }
    EXPECT_TRUE(fs::exists(real / "spool" / "part-0"));
}

// An abandoned folder goes, however its path is spelled; a link inside it is
// removed as a link, and what it points at stays.
TEST_F(RequestFolders, AnAbandonedFolderGoesWithoutFollowingLinks) {
    const fs::path outside = scratch_ / "outside";
    write(outside / "keep" / "notes.txt", "mine");
    for (const std::string spelling : {"", "/", "/.", "/spool/.."}) {
        SCOPED_TRACE(spelling);
        const fs::path dir = plant_abandoned_request_folder(base_);
        fs::create_directory_symlink(outside, dir / "spool" / "link");
        fs::create_symlink(outside / "keep" / "notes.txt", dir / "file-link");
        remove_request_folder(dir.string() + spelling);
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
        EXPECT_EQ(gadri::platform::read_file(outside / "keep" / "notes.txt"), "mine");
    }
    // Reached through a link to the temporary-files folder: resolved first.
    fs::create_directory_symlink(base_, scratch_ / "tmp-link");
    const fs::path dir = plant_abandoned_request_folder(base_);
    remove_request_folder(scratch_ / "tmp-link" / dir.filename());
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
        const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
        fs::last_write_time(p, old);
    }
    RequestFolder in_use = RequestFolder::make();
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
            ::unsetenv("TMPDIR");
        EXPECT_EQ(temp_base(), c.expected);
    }
    for (size_t i = 0; i < saved_names.size(); ++i) {
        if (saved[i])
            gadri::platform::set_env(saved_names[i].c_str(), *saved[i]);
        else
            ::unsetenv(saved_names[i].c_str());
    }
}

}  // namespace
