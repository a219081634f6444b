#include "connector/spool.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "support/scratch_dir.h"

namespace gadri::connector {
namespace {

namespace fs = std::filesystem;

void plant(const fs::path& path, const char* text) { std::ofstream(path) << text; }

// A spool removes the files it made and, after a failed parse, the folder it
// made when that is empty; anything it did not make stays.
TEST(DirectorySpool, RemovesOnlyWhatItMade) {
    testing::ScratchDir scratch("spool");
    struct Row {
        const char* label;
        bool folder_exists;  // the folder is there before the spool
        bool plant_after;    // a foreign file arrives while the spool works
        bool folder_left;
    };
    for (const Row& r : {Row{"its own folder", false, false, false},
                         Row{"a folder it found", true, false, true},
                         Row{"its own folder, with a foreign file", false, true, true}}) {
        SCOPED_TRACE(r.label);
        const fs::path dir = scratch.path() / r.label;
        if (r.folder_exists) {
            fs::create_directory(dir);
            plant(dir / "notes.txt", "kept");
        }
        DirectorySpool store(dir);
        {
            Spool spool(store);
            fs::path made;
            std::unique_ptr<std::FILE, FileCloser> f(spool.create(&made));
            ASSERT_TRUE(fs::exists(made));
            if (r.plant_after) plant(dir / "notes.txt", "kept");
        }
        store.remove_directory_if_made();
        EXPECT_EQ(fs::exists(dir), r.folder_left);
        EXPECT_FALSE(fs::exists(dir / "0"));
        if (r.folder_left) {
            EXPECT_TRUE(fs::exists(dir / "notes.txt"));
        }
    }
}

TEST(DirectorySpool, NeverTakesOverAFileOfItsName) {
    testing::ScratchDir scratch("spool");
    const fs::path dir = scratch.path() / "found";
    fs::create_directory(dir);
    plant(dir / "0", "foreign");
    DirectorySpool store(dir);
    {
        Spool spool(store);
        fs::path made;
        EXPECT_THROW(spool.create(&made), std::runtime_error);
    }
    store.remove_directory_if_made();
    std::ifstream in(dir / "0");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "foreign");
}

}  // namespace
}  // namespace gadri::connector
