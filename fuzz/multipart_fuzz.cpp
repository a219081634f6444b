// The multipart reader on raw requests: a request head (only Content-Type
// and Content-Length are used) and a body after the blank line, as the seed
// captures hold them. Each input is parsed twice, once in one read and once
// in small reads whose size comes from the input, and the two results must
// agree. File parts go to a store in memory: a failed parse must leave no
// file in it, a successful one exactly the files it hands back, each of the
// size it says and each a run of the body's own bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "byte_sources.h"
#include "check.h"
#include "common/errors.h"
#include "common/unicode.h"
#include "connector/multipart.h"

namespace fs = std::filesystem;
using namespace gadri;
using namespace gadri::connector;

namespace {

// Spool files as strings in memory, written through unbuffered cookie
// streams, so that a parse makes no system call.
class MemorySpool : public SpoolStore {
  public:
    std::FILE* create(fs::path* name) override {
        *name = "mem/" + std::to_string(next_++);
        std::string* bytes = &files_[*name];
        static const cookie_io_functions_t kWrite = {
            nullptr,
            [](void* cookie, const char* p, size_t n) -> ssize_t {
                static_cast<std::string*>(cookie)->append(p, n);
                return static_cast<ssize_t>(n);
            },
            nullptr, nullptr};
        std::FILE* f = fopencookie(bytes, "w", kWrite);
        FUZZ_CHECK(f != nullptr);
        std::setvbuf(f, nullptr, _IONBF, 0);
        return f;
    }

    void remove(const fs::path& name) override {
        FUZZ_CHECK(files_.erase(name) == 1);  // made, and not removed before
    }

    // The bytes of a file that the reader has closed.
    const std::string& bytes(const fs::path& name) const { return files_.at(name); }

    std::set<fs::path> names() const {
        std::set<fs::path> out;
        for (const auto& [name, bytes] : files_) out.insert(name);
        return out;
    }

  private:
    std::map<fs::path, std::string> files_;  // node-based: addresses stay put
    std::uint64_t next_ = 0;
};

constexpr std::int64_t kLargestDeclaredLength = 65536;

struct Result {
    std::string error;  // "" on success
    std::map<std::string, std::string> fields;
    std::vector<std::string> files;  // field, name, bytes, one string each

    bool operator==(const Result&) const = default;
};

Result parse(const Request& req, const std::string& body, size_t block) {
    MemorySpool store;
    testing::ChunkedSource source(body, block);
    Result r;
    std::set<fs::path> handed;
    try {
        ParsedForm form = parse_multipart(req, source, store);
        r.fields = form.fields;
        for (const auto& [field, list] : form.files) {
            for (const auto& f : list) {
                const std::string& bytes = store.bytes(f.spool);
                FUZZ_CHECK(bytes.size() == f.size);
                FUZZ_CHECK(bytes.empty() ||
                           memmem(body.data(), body.size(), bytes.data(), bytes.size()));
                FUZZ_CHECK(f.name.find('/') == std::string::npos);
                handed.insert(f.spool);
                r.files.push_back(field + "\n" + f.name + "\n" + bytes);
            }
        }
        for (const auto& [k, v] : form.fields) FUZZ_CHECK(is_strict_utf8(v) && trim(v) == v);
    } catch (const ConnectorError& e) {
        r.error = std::string("refused: ") + e.what();
    } catch (const std::exception& e) {
        r.error = std::string("failed: ") + e.what();
    }
    FUZZ_CHECK(store.names() == handed);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    auto capture = testing::split_capture({reinterpret_cast<const char*>(data), size});
    if (!capture) return 0;
    const Request& req = capture->request;
    const std::string& body = capture->body;
    // The reader's buffer is as large as the declared length, up to its read
    // block (1 MiB). Under ASan a block that large is a fresh mapping on
    // every parse, which costs more than the parse itself; declared lengths
    // up to 64 KiB already reach every path of a body shorter or longer than
    // declared. Lengths past the upload limit are still fed: they are refused
    // before anything is read.
    if (auto declared = parse_integer_text(req.header("Content-Length").value_or(""));
        declared && declared->compare(kLargestDeclaredLength) > 0 &&
        declared->compare(static_cast<std::int64_t>(MAX_UPLOAD_BYTES)) <= 0)
        return 0;
    Result whole = parse(req, body, kMultipartReadBlock);
    size_t small = 1 + (size * 7 + (size ? data[size / 2] : 0)) % 61;
    Result pieces = parse(req, body, small);
    FUZZ_CHECK(whole == pieces);
    return 0;
}
