// The MD5 of every file part of a form, and of each of its upload parts,
// taken from the read blocks as the form reader spools them, so that no file
// has to be read back for its digests. MD5 runs at well under the speed of
// the rest of the reader (read, delimiter search, spool write), so a large
// body is hashed on threads of its own: the reader hands over each block
// once it has spooled it and goes on into the next of a few buffers, while
// two hashers work through the blocks in order, one taking each file's whole
// MD5 and the other its parts' (each about as dear as the other, so the two
// halves take no longer than one). A buffer comes back free once both are
// done with it. A body that fits in one block is hashed on the reader's
// thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "service/digest.h"

namespace gadri::connector {

class SpoolHasher {
  public:
    // Buffers of `buffer_size` bytes: kBuffers of them and two threads when
    // `threaded`, else one, hashed on the caller's thread.
    SpoolHasher(std::size_t buffer_size, bool threaded);
    SpoolHasher(const SpoolHasher&) = delete;
    SpoolHasher& operator=(const SpoolHasher&) = delete;
    ~SpoolHasher();

    static constexpr std::size_t kBuffers = 4;

    // A buffer for the next block; waits while every buffer is still being
    // hashed. Rethrows a failure of the hasher.
    char* acquire();

    // Bytes of the file in `slot`: a range of the current block, or a copy
    // of up to two bytes held back from an earlier one.
    void update(std::uint64_t slot, const char* p, std::size_t n);

    // The file in `slot` is complete.
    void finish(std::uint64_t slot);

    // The block in `buffer` has been spooled: its ranges go to the hasher,
    // and the buffer comes back free once they are hashed.
    void hand_over(char* buffer);

    // Waits for every block handed over; the digest of each finished file.
    std::map<std::uint64_t, service::FileDigest> digests();

  private:
    struct Segment {
        std::uint64_t slot;
        const char* data;  // null: the bytes are in `copy`
        std::size_t size;
        bool finish;
        char copy[2];
    };
    struct Batch {
        char* buffer;
        std::vector<Segment> segments;
        int pending;  // hashers not yet done with it
    };
    // One hasher: its scope, its queue of blocks, and the digests it keeps
    // (its own, the reader's once it is idle).
    struct Worker {
        service::Md5Scope scope;
        std::deque<std::shared_ptr<Batch>> queue;
        bool busy = false;
        std::map<std::uint64_t, service::Md5Stream> open;
        std::map<std::uint64_t, service::FileDigest> done;
        std::thread thread;
    };

    static void work(Worker& w, const Batch& b);
    void run(Worker& w);
    void rethrow_locked();

    std::vector<std::unique_ptr<char[]>> buffers_;
    std::vector<Segment> batch_;  // the current block's ranges (reader only)

    std::mutex mutex_;
    std::condition_variable wake_workers_, wake_reader_;
    std::vector<char*> free_;
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::vector<std::unique_ptr<Worker>> workers_;
    bool threaded_;
};

}  // namespace gadri::connector
