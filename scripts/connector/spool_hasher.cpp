#include "connector/spool_hasher.h"

#include <cstring>

namespace gadri::connector {

SpoolHasher::SpoolHasher(std::size_t buffer_size, bool threaded) {
    std::size_t count = threaded ? kBuffers : 1;
    for (std::size_t i = 0; i < count; ++i) {
        buffers_.emplace_back(new char[buffer_size]);
        free_.push_back(buffers_.back().get());
    }
    if (threaded) worker_ = std::thread([this] { run(); });
}

SpoolHasher::~SpoolHasher() {
    if (!worker_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_worker_.notify_one();
    worker_.join();
}

char* SpoolHasher::acquire() {
    std::unique_lock lock(mutex_);
    wake_reader_.wait(lock, [&] { return !free_.empty() || failure_; });
    rethrow_locked();
    char* b = free_.back();
    free_.pop_back();
    return b;
}

void SpoolHasher::update(std::uint64_t slot, const char* p, std::size_t n) {
    if (n == 0) return;
    Segment s{slot, p, n, false, {}};
    if (n <= sizeof s.copy) {
        std::memcpy(s.copy, p, n);
        s.data = nullptr;
    }
    batch_.push_back(s);
}

void SpoolHasher::finish(std::uint64_t slot) { batch_.push_back({slot, nullptr, 0, true, {}}); }

void SpoolHasher::hand_over(char* buffer) {
    Batch b{buffer, std::move(batch_)};
    batch_.clear();
    if (!worker_.joinable()) {
        work(b);
        free_.push_back(buffer);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        rethrow_locked();
        queue_.push_back(std::move(b));
    }
    wake_worker_.notify_one();
}

std::map<std::uint64_t, service::FileDigest> SpoolHasher::digests() {
    std::unique_lock lock(mutex_);
    wake_reader_.wait(lock, [&] { return (queue_.empty() && !busy_) || failure_; });
    rethrow_locked();
    return std::move(done_);
}

void SpoolHasher::work(const Batch& b) {
    for (const Segment& s : b.segments) {
        auto it = open_.try_emplace(s.slot).first;
        if (s.finish) {
            done_[s.slot] = it->second.finish();
            open_.erase(it);
        } else {
            it->second.update(s.data ? s.data : s.copy, s.size);
        }
    }
}

void SpoolHasher::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_worker_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        Batch b = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        std::exception_ptr failed;
        try {
            work(b);
        } catch (...) {
            failed = std::current_exception();
        }
        lock.lock();
        busy_ = false;
        if (failed && !failure_) failure_ = failed;
        free_.push_back(b.buffer);
        wake_reader_.notify_one();
    }
}

void SpoolHasher::rethrow_locked() {
    if (failure_) std::rethrow_exception(failure_);
}

}  // namespace gadri::connector
