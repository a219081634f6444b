/*
 * DirectorySpool makes its folder on the first create() and names files by a counter. Spool
 * records each name its store makes and removes them all when destroyed, unless released.
 */
#include "connector/spool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "common/platform.h"
#include "connector/messages.h"

namespace gadri::connector {

namespace fs = std::filesystem;

std::FILE* DirectorySpool::create(fs::path* path) {
    if (!dir_ready_) {
        std::error_code ec;
        // create_directories gives false for a folder that already existed, so made_dir_ is set
        // only when this spool made it.
        made_dir_ = fs::create_directories(dir_, ec);
        if (ec) throw std::runtime_error(messages::spool_folder_not_made(ec.message()));
        dir_ready_ = true;
    }
    *path = dir_ / std::to_string(next_++);
    // The "x" mode fails on a name that already exists, so a file is never overwritten.
    std::FILE* f = platform::open_file(*path, "wbx");
    if (!f) throw std::runtime_error(messages::spool_file_not_made(std::strerror(errno)));
    std::setvbuf(f, nullptr, _IONBF, 0);  // blocks go straight to the file
    return f;
}

void DirectorySpool::remove(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

void DirectorySpool::remove_directory_if_made() {
    std::error_code ec;
    if (made_dir_) fs::remove(dir_, ec);
}

Spool::~Spool() {
    if (released_) return;
    for (const auto& p : made_) store_.remove(p);
}

std::FILE* Spool::create(fs::path* path) {
    std::FILE* f = store_.create(path);
    // The name is recorded only after create() succeeds; a throw leaves made_ unchanged.
    made_.push_back(*path);
    return f;
}

void Spool::remove(const fs::path& path) {
    store_.remove(path);
    // Every copy of the path is dropped, so the destructor will not remove it a second time.
    made_.erase(std::remove(made_.begin(), made_.end(), path), made_.end());
}

}  // namespace gadri::connector
