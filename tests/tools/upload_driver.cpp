// Test driver: uploads and registers files through one service session, as
// the draft pipeline and the command-line tool do.
//
//     upload_driver ROLE FILE [ROLE FILE ...]
//
// ROLE is audio, cover, lyrics or contract. Prints each file id on a line of
// its own; on a failure prints "error: {message}" to stderr and exits with 1.
#include <cstdio>
#include <exception>
#include <string>

#include "common/settings.h"
#include "service/session.h"
#include "service/upload.h"

int main(int argc, char** argv) {
    using namespace gadri::service;
    if (argc < 3 || argc % 2 == 0) {
        std::fprintf(stderr, "usage: %s ROLE FILE [ROLE FILE ...]\n", argv[0]);
        return 2;
    }
    try {
        gadri::load_process_settings();
        ServiceSession session = api_session();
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
