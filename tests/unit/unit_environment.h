// The surroundings every unit test runs in, set up once before the first
// test by the environment in unit_environment.cpp: the tests' own settings
// file (tests/unit/data/settings.toml, never the machine's), a private home
// folder, and no cookie file named by the caller's environment, so that the
// default cookie location is the private home's.
#pragma once

#include <filesystem>

namespace gadri::testing {

// The private home folder that HOME (USERPROFILE on Windows) names while the
// tests run; removed after the last test.
const std::filesystem::path& unit_home();

}  // namespace gadri::testing
