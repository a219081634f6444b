// The multipart reader on a body stored in a file.
//
//   multipart_bench make BODY MIB        writes a body of about MIB MiB: six
//                                        text fields and three files of random
//                                        bytes; prints its Content-Type
//   multipart_bench parse BODY SPOOL     parses BODY with the files spooled
//                                        into SPOOL; prints one JSON line
//   multipart_bench copy BODY FILE       copies BODY into FILE in 1 MiB
//                                        blocks: the floor that writing the
//                                        files to disk sets for any parser
//
// bench/multipart_peers.sh runs it side by side with peer parsers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "connector/multipart.h"

namespace {

using gadri::connector::ByteSource;

// The boundary written into every generated body and declared by parse in its Content-Type, so the
// two modes agree on it; make also prints it.
constexpr const char* kBoundary = "----GadriBenchBoundary7MA4YWxkTrZu0gW";

// A ByteSource over a file descriptor: read_some returns 0 at end of file, which ends copy's loop,
// and throws on a read error, as the constructor throws when the file cannot be opened.
class FileSource : public ByteSource {
  public:
    explicit FileSource(const char* path) : fd_(::open(path, O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error(std::string("cannot open ") + path);
    }
    ~FileSource() override { ::close(fd_); }
    size_t read_some(char* buf, size_t max) override {
        ssize_t n = ::read(fd_, buf, max);
        if (n < 0) throw std::runtime_error(std::strerror(errno));
        return static_cast<size_t>(n);
    }

  private:
    int fd_;
};

// Resident set now and at its peak, in KiB, from /proc/self/status.
std::pair<long, long> rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    long now = 0, peak = 0;
    while (std::getline(in, line)) {
        // Each value follows its six-character label; stol skips the leading blanks and stops at
        // the kB unit, and a label that is not found leaves its value at 0.
        if (line.rfind("VmRSS:", 0) == 0) now = std::stol(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6));
    }
    return {now, peak};
}

int make(const char* path, long mib) {
    std::FILE* out = std::fopen(path, "wb");
    if (!out) return 1;
    auto put = [&](const std::string& s) { std::fwrite(s.data(), 1, s.size(), out); };
    const char* names[] = {"songName", "albumName", "artist", "lyricist", "composer", "languages"};
    const char* values[] = {"星河漫步", "星河漫步", "林夕语", "林夕语", "林夕语", "9"};
    for (int i = 0; i < 6; ++i) {
        put(std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" +
            names[i] + "\"\r\n\r\n" + values[i] + "\r\n");
    }
    // Three files sharing the size; random bytes, so "-" and CR LF turn up
    // as often as in compressed audio.
    std::mt19937_64 rng(20240601);
    // MIB shifted by 20 gives bytes. Each file takes a third less 4096, which leaves room for the
    // fields and part headers, so the body lands near MIB MiB: for MIB 30, each is 10485760 - 4096
    // = 10481664 bytes.
    std::uint64_t total = static_cast<std::uint64_t>(mib) << 20;
    std::uint64_t each = total / 3 - 4096;
    // 1 << 17 words of 8 bytes make a 1 MiB block, refilled with fresh random words before every
    // write.
    std::vector<std::uint64_t> block(1 << 17);
    const char* files[][2] = {
        {"audio", "星河漫步.wav"}, {"audio", "素材/伴奏.wav"}, {"cover", "封面.png"}};
    for (auto& f : files) {
        put(std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + f[0] +
            "\"; filename=\"" + f[1] + "\"\r\nContent-Type: application/octet-stream\r\n\r\n");
        for (std::uint64_t left = each; left > 0;) {
            for (auto& w : block) w = rng();
            // The last write of a file takes only what is left, so each file holds exactly `each`
            // bytes.
            size_t n = static_cast<size_t>(std::min<std::uint64_t>(left, block.size() * 8));
            std::fwrite(block.data(), 1, n, out);
            left -= n;
        }
        // The CR LF before the next delimiter ends the file part and does not count among the
        // file's bytes.
        put("\r\n");
    }
    // The delimiter followed by "--" closes the body.
    put(std::string("--") + kBoundary + "--\r\n");
    std::fclose(out);
    std::printf("multipart/form-data; boundary=%s\n", kBoundary);
    return 0;
}

int parse(const char* path, const char* spool) {
    struct stat st {};
    if (::stat(path, &st) != 0) return 1;
    gadri::connector::Request req;
    // Only these two headers are filled in, and the Content-Length comes from the file's size on
    // disk.
    req.headers = {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary},
                   {"Content-Length", std::to_string(st.st_size)}};
    FileSource source(path);
    // Memory is read before and after the parse: idle shows the resident set at rest and peak the
    // high-water mark the parse reached. Only the parse call itself is timed.
    auto [idle, idle_peak] = rss_kib();
    auto t0 = std::chrono::steady_clock::now();
    auto form = gadri::connector::parse_multipart(req, source, spool);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto [now, peak] = rss_kib();
    std::uint64_t file_bytes = 0;
    // Sums the sizes of the spooled files across every field.
    for (const auto& [name, list] : form.files)
        for (const auto& f : list) file_bytes += f.size;
    std::printf(
        "{\"parser\": \"gadri parse_multipart\", \"body_bytes\": %lld, \"file_bytes\": %llu, "
        "\"fields\": %zu, \"seconds\": %.4f, \"mib_per_s\": %.0f, \"idle_rss_kib\": %ld, "
        "\"peak_rss_kib\": %ld}\n",
        static_cast<long long>(st.st_size), static_cast<unsigned long long>(file_bytes),
        form.fields.size(), seconds, st.st_size / 1048576.0 / seconds, idle, peak);
    return 0;
}

int copy(const char* path, const char* target) {
    FileSource source(path);
    // With O_EXCL, copy returns 1 if FILE already exists rather than overwriting it.
    int out = ::open(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) return 1;
    // Reads in the multipart reader's own block size, so that the floor compares like with like.
    std::vector<char> buf(gadri::connector::kMultipartReadBlock);
    auto [idle, idle_peak] = rss_kib();
    auto t0 = std::chrono::steady_clock::now();
    std::uint64_t total = 0;
    while (size_t n = source.read_some(buf.data(), buf.size())) {
        if (::write(out, buf.data(), n) != static_cast<ssize_t>(n)) return 1;
        total += n;
    }
    ::close(out);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto [now, peak] = rss_kib();
    std::printf(
        "{\"parser\": \"plain copy into one file (floor)\", \"body_bytes\": %llu, \"file_bytes\": "
        "%llu, "
        "\"fields\": 0, \"seconds\": %.4f, \"mib_per_s\": %.0f, \"idle_rss_kib\": %ld, "
        "\"peak_rss_kib\": %ld}\n",
        static_cast<unsigned long long>(total), static_cast<unsigned long long>(total), seconds,
        total / 1048576.0 / seconds, idle, peak);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Each mode takes exactly two arguments after its name; anything else prints the usage line
    // and returns 2.
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc == 4) return make(argv[2], std::stol(argv[3]));
    if (mode == "parse" && argc == 4) return parse(argv[2], argv[3]);
    if (mode == "copy" && argc == 4) return copy(argv[2], argv[3]);
    std::fprintf(stderr, "usage: %s make BODY MIB | parse BODY SPOOL | copy BODY FILE\n", argv[0]);
    return 2;
}
