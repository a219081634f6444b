// The desktop folder as a freedesktop user-dirs.dirs file names it. Plain
// text handling, kept apart from the system calls of platform.h so that it is
// tested (and fuzzable) on every system.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace gadri::platform {

// The desktop folder that a user-dirs.dirs file of this content names, with
// `home` for $HOME; nothing when no usable XDG_DESKTOP_DIR line is there.
std::optional<std::filesystem::path> desktop_dir_from_user_dirs(std::string_view content,
                                                                const std::filesystem::path& home);

}  // namespace gadri::platform
