/*
 * A gtest global environment that runs before any test. It points GADRI_NADIRO_SETTINGS at the
 * unit tests' settings file, clears NADIRO_COOKIE_FILE and makes a scratch folder the home
 * directory through HOME, or USERPROFILE on Windows. unit_home() exposes that folder.
 */
#include "unit_environment.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "common/platform.h"
#include "support/scratch_dir.h"

namespace gadri::testing {
namespace {

class UnitEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // GADRI_SOURCE_DIR is joined to the literal at compile time, so the path does not depend
        // on the working directory.
        platform::set_env("GADRI_NADIRO_SETTINGS", GADRI_SOURCE_DIR "/tests/unit/data/settings.toml");
        platform::unset_env("NADIRO_COOKIE_FILE");
        home_ = std::make_unique<ScratchDir>("unit-home");
#ifdef _WIN32
        platform::set_env("USERPROFILE", platform::utf8_of(home_->path()));
#else
        platform::set_env("HOME", home_->path().string());
#endif
    }

    // Drops the scratch folder object; after this, home() throws.
    void TearDown() override { home_.reset(); }

    const std::filesystem::path& home() const {
        // Calling this before SetUp or after TearDown throws std::logic_error rather than
        // returning a dangling path.
        if (!home_) throw std::logic_error("the unit environment is not set up");
        return home_->path();
    }

  private:
    std::unique_ptr<ScratchDir> home_;
};

// Registered before main(), as gtest_main's RUN_ALL_TESTS sets up every
// environment registered by then; gtest owns it from here on.
UnitEnvironment* const kEnvironment = static_cast<UnitEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new UnitEnvironment));

}  // namespace

// Valid only while the environment is set up, which means inside tests.
const std::filesystem::path& unit_home() { return kEnvironment->home(); }

}  // namespace gadri::testing
