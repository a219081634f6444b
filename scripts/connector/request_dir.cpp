#include "connector/request_dir.h"

#include <chrono>
#include <utility>

namespace gadri::connector {
namespace fs = std::filesystem;

namespace {
constexpr const char* kDirPrefix = "gadri-nadiro-";
constexpr const char* kLockName = "lock";
// How long a request directory without its lock file is taken to be still
// in the making by another process.
constexpr std::chrono::seconds kSetUpGrace{60};
}  // namespace

RequestDir RequestDir::make() {
    RequestDir dir;
    dir.root_ = platform::make_private_temp_dir(kDirPrefix);
    dir.lock_ = platform::create_locked_file(dir.root_ / kLockName);
    for (const fs::path& sub : {dir.spool(), dir.files()}) {
        fs::create_directory(sub);
        fs::permissions(sub, fs::perms::owner_all, fs::perm_options::replace);
    }
    return dir;
}

RequestDir::RequestDir(RequestDir&& other) noexcept
    : root_(std::exchange(other.root_, {})), lock_(std::move(other.lock_)) {}

void RequestDir::remove() noexcept {
    if (!root_.empty()) platform::remove_tree(root_);
    root_.clear();
    lock_.release();
}

void remove_abandoned_request_dirs() {
    platform::remove_abandoned_temp_dirs(kDirPrefix, kLockName, kSetUpGrace);
}

}  // namespace gadri::connector
