// The private folder of one draft request: the form reader spools file parts
// into "spool", and the pipeline places each file under its own name in
// "files", so a user's file name can never meet one of ours. The folder and
// everything in it go with the object that made it.
#pragma once

#include <filesystem>

#include "common/platform.h"

namespace gadri::connector {

class RequestDir {
  public:
    // Makes the folder, with its lock, and its two sub-folders; a folder
    // whose set-up fails halfway is removed again. Throws on failure.
    static RequestDir make();

    RequestDir(RequestDir&& other) noexcept = default;
    RequestDir& operator=(RequestDir&&) = delete;

    std::filesystem::path spool() const { return folder_.path() / "spool"; }
    std::filesystem::path files() const { return folder_.path() / "files"; }

    // Removes the folder with everything in it, then drops its lock.
    void remove() noexcept { folder_.remove(); }

  private:
    RequestDir() = default;
    platform::RequestFolder folder_;
};

// Removes the request folders that a connector process which ended
// mid-request left behind (their lock no longer held), and nothing else.
// Called once when a connector starts, after its listening socket is bound.
void remove_abandoned_request_dirs();

}  // namespace gadri::connector
