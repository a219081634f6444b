// Test driver: uploads and registers files through one service session, as
// the draft pipeline and the command-line tool do.
//
//     upload_driver [--call-limits=SERVICE_MS,UPLOAD_BASE_MS,FLOOR_BYTES_PER_S]
//                   [--progress] ROLE FILE [ROLE FILE ...]
//
// ROLE is audio, cover, lyrics or contract. --call-limits replaces the
// whole-call limits (CallLimits), so that a test can reach them in seconds.
// --progress prints every upload progress count as "progress {bytes}".
// Prints each file id on a line of its own; on a failure prints
// "error: {message}" to stderr and exits with 1.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "common/settings.h"
#include "service/session.h"
#include "service/upload.h"

int main(int argc, char** argv) {
    using namespace gadri::service;
    constexpr std::string_view kLimits = "--call-limits=";
    if (argc > 1 && std::string_view(argv[1]).starts_with(kLimits)) {
        CallLimits limits;
        unsigned long long service = 0, base = 0, floor = 0;
        if (std::sscanf(argv[1] + kLimits.size(), "%llu,%llu,%llu", &service, &base, &floor) != 3) {
            std::fprintf(stderr, "bad %s\n", argv[1]);
            return 2;
        }
        limits.service_call = std::chrono::milliseconds(service);
        limits.upload_base = std::chrono::milliseconds(base);
        limits.upload_floor_bytes_per_second = floor;
        set_call_limits(limits);
        --argc;
        ++argv;
    }
    const bool show_progress = argc > 1 && std::string_view(argv[1]) == "--progress";
    if (show_progress) {
        --argc;
        ++argv;
    }
    if (argc < 3 || argc % 2 == 0) {
        std::fprintf(stderr, "usage: %s [--call-limits=...] ROLE FILE [ROLE FILE ...]\n", argv[0]);
        return 2;
    }
    try {
        gadri::load_process_settings();
        ServiceSession session = api_session();
        std::optional<ScopedUploadProgress> progress;
        if (show_progress)
            progress.emplace(session.http(), [](std::uint64_t sent) {
                std::printf("progress %llu\n", static_cast<unsigned long long>(sent));
            });
        for (int i = 1; i + 1 < argc; i += 2) {
            const MaterialRole& role = material_role(argv[i]);
            std::int64_t id = upload_and_register(session, argv[i + 1], role.kind, role.file_type,
                                                  role.save_type);
            std::printf("%lld\n", static_cast<long long>(id));
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}
