/*
 * Hashes the bytes of spooled parts per slot, either inline or on two threads. The reader takes a
 * buffer from acquire(), records segments with update() and finish(), then passes the batch on
 * with hand_over(). Threaded, each worker hashes every batch under its own Md5Scope (whole or
 * parts), and the last to finish returns the buffer to free_. digests() waits until every queue is
 * empty and no worker is busy, then joins the two scopes per slot. A worker's exception is kept
 * and rethrown by the reader's next acquire, hand_over or digests.
 */
#include "connector/spool_hasher.h"

#include <cstring>

namespace gadri::connector {

SpoolHasher::SpoolHasher(std::size_t buffer_size, bool threaded) : threaded_(threaded) {
    // Threaded, several buffers let the reader fill one while workers hash others; inline, one is
    // enough, as hand_over hashes it before returning it.
    std::size_t count = threaded ? kBuffers : 1;
    for (std::size_t i = 0; i < count; ++i) {
        buffers_.emplace_back(new char[buffer_size]);
        free_.push_back(buffers_.back().get());
    }
    const auto scopes = threaded
                            ? std::vector{service::Md5Scope::whole, service::Md5Scope::parts}
                            : std::vector{service::Md5Scope::both};
    for (auto scope : scopes) {
        workers_.push_back(std::make_unique<Worker>());
        workers_.back()->scope = scope;
    }
    if (threaded)
        for (auto& w : workers_) w->thread = std::thread([this, worker = w.get()] { run(*worker); });
}

SpoolHasher::~SpoolHasher() {
    // Inline mode started no threads, so there is nothing to stop or join.
    if (!threaded_) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_workers_.notify_all();
    for (auto& w : workers_) w->thread.join();
}

char* SpoolHasher::acquire() {
    std::unique_lock lock(mutex_);
    // A failure also ends the wait, so the reader throws rather than waiting for a buffer that may
    // never come back.
    wake_reader_.wait(lock, [&] { return !free_.empty() || failure_; });
    rethrow_locked();
    char* b = free_.back();
    free_.pop_back();
    return b;
}

void SpoolHasher::update(std::uint64_t slot, const char* p, std::size_t n) {
    if (n == 0) return;
    Segment s{slot, p, n, false, {}};
    // Small segments are copied into the segment itself; larger ones point into the buffer, which
    // stays valid until it returns to free_.
    if (n <= sizeof s.copy) {
        std::memcpy(s.copy, p, n);
        s.data = nullptr;
    }
    batch_.push_back(s);
}

void SpoolHasher::finish(std::uint64_t slot) { batch_.push_back({slot, nullptr, 0, true, {}}); }

void SpoolHasher::hand_over(char* buffer) {
    auto b = std::make_shared<Batch>(
        Batch{buffer, std::move(batch_), static_cast<int>(workers_.size())});
    // Clearing the moved-from vector puts it in a known empty state for the next batch.
    batch_.clear();
    if (!threaded_) {
        work(*workers_.front(), *b);
        free_.push_back(buffer);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        rethrow_locked();
        for (auto& w : workers_) w->queue.push_back(b);
    }
    wake_workers_.notify_all();
}

std::map<std::uint64_t, service::FileDigest> SpoolHasher::digests() {
    std::unique_lock lock(mutex_);
    wake_reader_.wait(lock, [&] {
        if (failure_) return true;
        for (auto& w : workers_)
            if (!w->queue.empty() || w->busy) return false;
        return true;
    });
    rethrow_locked();
    if (!threaded_) return std::move(workers_.front()->done);
    auto whole = std::move(workers_[0]->done);
    auto& parts = workers_[1]->done;
    // at() throws for a slot finished in the whole scope but not in the parts scope; both workers
    // see the same batches, so the two maps have the same slots.
    for (auto& [slot, digest] : whole) digest = service::join_digests(std::move(digest), parts.at(slot));
    return whole;
}

void SpoolHasher::work(Worker& w, const Batch& b) {
    for (const Segment& s : b.segments) {
        auto it = w.open.find(s.slot);
        // A slot's stream opens at its first segment and is erased at finish, so a reused slot
        // starts fresh.
        if (it == w.open.end()) it = w.open.emplace(s.slot, service::Md5Stream(w.scope)).first;
        if (s.finish) {
            w.done[s.slot] = it->second.finish();
            w.open.erase(it);
        } else {
            it->second.update(s.data ? s.data : s.copy, s.size);
        }
    }
}

void SpoolHasher::run(Worker& w) {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_workers_.wait(lock, [&] { return stopping_ || !w.queue.empty(); });
        // stopping_ is checked before the queue, so batches still queued at destruction are not
        // hashed.
        if (stopping_) return;
        std::shared_ptr<Batch> b = std::move(w.queue.front());
        w.queue.pop_front();
        w.busy = true;
        // The lock is dropped while hashing so the reader and the other worker can go on.
        lock.unlock();
        std::exception_ptr failed;
        try {
            work(w, *b);
        } catch (...) {
            failed = std::current_exception();
        }
        lock.lock();
        w.busy = false;
        // Only the first failure is kept.
        if (failed && !failure_) failure_ = failed;
        if (--b->pending == 0) free_.push_back(b->buffer);
        // notify_one is enough, as only the reader waits on wake_reader_.
        wake_reader_.notify_one();
    }
}

void SpoolHasher::rethrow_locked() {
    if (failure_) std::rethrow_exception(failure_);
}

}  // namespace gadri::connector
