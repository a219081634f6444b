// The multipart reader on raw requests: a request head (only Content-Type
// and Content-Length are used) and a body after the blank line, as the seed
// captures hold them. Each input is parsed twice, once in one read and once
// in small reads whose size comes from the input, and the two results must
// agree; a failed parse must leave no spool file, a successful one exactly
// the files it hands back, each of the size it says.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "byte_sources.h"
#include "common/errors.h"
#include "common/unicode.h"
#include "connector/multipart.h"

namespace fs = std::filesystem;
using namespace gadri;
using namespace gadri::connector;

namespace {

// A private directory for this process's spool files, removed at exit.
const fs::path& spool_parent() {
    static const fs::path* dir = [] {
        std::string tmpl = (fs::temp_directory_path() / "gadri-fuzz-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        auto* path = new fs::path(tmpl);  // outlives the exit handler below
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(*dir, ec);
        });
        return path;
    }();
    return *dir;
}

struct Result {
    std::string error;  // "" on success
    std::map<std::string, std::string> fields;
    std::vector<std::string> files;  // field, name, size, one string each

    bool operator==(const Result&) const = default;
};

Result parse(const Request& req, const std::string& body, size_t block) {
    fs::path spool = spool_parent() / "spool";
    testing::ChunkedSource source(body, block);
    Result r;
    std::set<fs::path> handed;
    try {
        ParsedForm form = parse_multipart(req, source, spool);
        r.fields = form.fields;
        for (const auto& [field, list] : form.files) {
            for (const auto& f : list) {
                if (fs::file_size(f.spool) != f.size) std::abort();
                handed.insert(f.spool);
                r.files.push_back(field + "\n" + f.name + "\n" + std::to_string(f.size));
            }
        }
        for (const auto& [k, v] : form.fields)
            if (!is_strict_utf8(v) || trim(v) != v) std::abort();
    } catch (const ConnectorError& e) {
        r.error = std::string("refused: ") + e.what();
    } catch (const std::exception& e) {
        r.error = std::string("failed: ") + e.what();
    }
    std::set<fs::path> present;
    if (fs::exists(spool))
        for (const auto& entry : fs::directory_iterator(spool)) present.insert(entry.path());
    if (present != handed) std::abort();
    std::error_code ec;
    fs::remove_all(spool, ec);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    auto capture = testing::split_capture({reinterpret_cast<const char*>(data), size});
    if (!capture) return 0;
    const Request& req = capture->request;
    const std::string& body = capture->body;
    Result whole = parse(req, body, kMultipartReadBlock);
    size_t small = 1 + (size * 7 + (size ? data[size / 2] : 0)) % 61;
    Result pieces = parse(req, body, small);
    if (!(whole == pieces)) std::abort();
    return 0;
}
