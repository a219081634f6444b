/*
 * Builds one request's private folder with its "spool" and "files" sub-folders, and clears folders
 * left behind by ended processes, both through the platform layer.
 */
#include "connector/request_dir.h"

namespace gadri::connector {
namespace fs = std::filesystem;

RequestDir RequestDir::make() {
    RequestDir dir;
    dir.folder_ = platform::RequestFolder::make();
    for (const fs::path& sub : {dir.spool(), dir.files()}) {
        fs::create_directory(sub);
        // Replacing the permissions leaves only the owner's read, write and execute bits, so group
        // and others get no access to either sub-folder.
        fs::permissions(sub, fs::perms::owner_all, fs::perm_options::replace);
    }
    return dir;
}

void remove_abandoned_request_dirs() { platform::remove_abandoned_request_folders(); }

}  // namespace gadri::connector
