// Request folders made by hand, as a connector that was killed mid-request
// leaves them (the program's lock file, which nobody holds any more), and
// look-alikes that are not the program's.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/platform.h"

namespace gadri::testing {

// A lock file's content as the program writes it.
inline std::string request_lock_content(int pid = 4242) {
    return std::string(platform::kRequestLockMarker) + "\npid " + std::to_string(pid) + "\n";
}

// Makes `base`/`name` (mode 0700) with a lock file of `lock_content` and a
// spooled file in it; returns its path.
inline std::filesystem::path plant_folder(const std::filesystem::path& base, const std::string& name,
                                          const std::string& lock_content) {
    const std::filesystem::path dir = base / name;
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    std::filesystem::create_directory(dir / "spool");
    std::ofstream(dir / "spool" / "part-0", std::ios::binary) << "RIFF....WAVE";
    std::ofstream(dir / "lock", std::ios::binary) << lock_content;
    return dir;
}

// What a killed connector leaves: a well-formed name and lock file.
inline std::filesystem::path plant_abandoned_request_folder(const std::filesystem::path& base,
                                                            char fill = 'k') {
    return plant_folder(base,
                        std::string(platform::kRequestFolderPrefix) +
                            std::string(platform::kRequestFolderSuffixLength, fill),
                        request_lock_content());
}

}  // namespace gadri::testing
