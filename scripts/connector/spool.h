// Where the form reader puts the bytes of file parts: a store of spool
// files, the folder store that the connector uses, and the spool of one
// parse, which removes what it made unless the parse hands the files on.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace gadri::connector {

// Where the bytes of file parts go: a new file per part, open for writing,
// named by the store. The reader closes each file before it removes it.
class SpoolStore {
  public:
    virtual ~SpoolStore() = default;
    // A new empty file open for writing; `*name` receives its name. Throws
    // std::runtime_error when no file can be made.
    virtual std::FILE* create(std::filesystem::path* name) = 0;
    // Removes a file that create() made.
    virtual void remove(const std::filesystem::path& name) = 0;
};

// Spool files in a folder, made when the first file part arrives.
class DirectorySpool : public SpoolStore {
  public:
    explicit DirectorySpool(std::filesystem::path dir) : dir_(std::move(dir)) {}

    std::FILE* create(std::filesystem::path* path) override;
    void remove(const std::filesystem::path& path) override;

    // After a failed parse: the folder goes too when this spool made it.
    void remove_directory_if_made();

  private:
    std::filesystem::path dir_;
    std::uint64_t next_ = 0;
    bool dir_ready_ = false;
    bool made_dir_ = false;
};

// The spool files of one parse. Unless released, every file made here is
// removed at the end.
class Spool {
  public:
    explicit Spool(SpoolStore& store) : store_(store) {}
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;
    ~Spool();

    // A new empty spool file, opened for writing.
    std::FILE* create(std::filesystem::path* path);
    void remove(const std::filesystem::path& path);
    void release() { released_ = true; }

  private:
    SpoolStore& store_;
    std::vector<std::filesystem::path> made_;
    bool released_ = false;
};

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace gadri::connector
