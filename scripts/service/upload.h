// Material upload: one local file into the service's object store with
// temporary credentials, then registered with the service, which answers
// with the file's integer id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "service/session.h"

namespace gadri::service {

struct MaterialRole {
    int kind;
    std::string file_type;  // "contract" or "other"
    int save_type;
};

// The role table: "audio", "cover", "lyrics", "contract". Throws
// std::out_of_range for any other name.
const MaterialRole& material_role(std::string_view role);

// Uploads `source` (its own name is the name registered) and returns the
// service's file id. Every failure is a plain std::runtime_error.
std::int64_t upload_and_register(ServiceSession& session, const std::filesystem::path& source,
                                 int kind, const std::string& file_type, int save_type);

}  // namespace gadri::service
