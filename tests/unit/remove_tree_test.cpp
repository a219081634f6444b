// Removing a directory tree: what lies two or more levels below the root
// goes, whatever the spelling; the root and the folders right under it stay,
// however a wrong name comes to spell them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/platform.h"

namespace {

namespace fs = std::filesystem;
using gadri::platform::make_private_temp_dir;
using gadri::platform::remove_tree;

void fill(const fs::path& dir) {
    fs::create_directories(dir / "a" / "b");
    std::ofstream(dir / "a" / "b" / "f") << "x";
}

TEST(RemoveTree, RemovesAFolderBelowTheTopLevelHoweverSpelled) {
    const fs::path base = make_private_temp_dir("remove-tree-test-");
    for (const std::string spelling : {"", "/", "/.", "/a/.."}) {
        SCOPED_TRACE(spelling);
        fill(base);
        remove_tree(base.string() + spelling);
        EXPECT_FALSE(fs::exists(base));
        fs::create_directory(base);
    }
    remove_tree(base);
}

// The guard is seen to hold on a folder of the test's own at the top level
// (where only root may write), never on a folder of the system's.
TEST(RemoveTree, LeavesTheRootsOwnFolders) {
    const fs::path top = "/gadri-remove-tree-test-" + std::to_string(::getpid());
    std::error_code ec;
    if (!fs::create_directory(top, ec)) GTEST_SKIP() << "cannot write to /: " << ec.message();
    fill(top);
    const fs::path tmp = make_private_temp_dir("remove-tree-test-");
    const std::string name = top.filename().string();
    for (const std::string& spelling :
         {top.string(), top.string() + "/", top.string() + "/a/..", "/" + top.string(),
          tmp.string() + "/../.." + top.string()}) {
        SCOPED_TRACE(spelling);
        remove_tree(spelling);
        EXPECT_TRUE(fs::exists(top / "a" / "b" / "f"));
    }
    // A relative name, from the root.
    const fs::path cwd = fs::current_path();
    fs::current_path("/");
    remove_tree(name);
    fs::current_path(cwd);
    EXPECT_TRUE(fs::exists(top / "a" / "b" / "f"));
    fs::remove_all(top);
    remove_tree(tmp);
}

}  // namespace
