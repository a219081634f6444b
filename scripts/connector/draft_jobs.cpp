#include "connector/draft_jobs.h"

namespace gadri::connector {

bool request_id_too_long(std::string_view id) {
    // Ids arrive as UTF-8 (the query reader replaces bad bytes), so a
    // character is every byte that does not continue one.
    std::size_t chars = 0;
    for (unsigned char c : id) {
        if ((c & 0xC0) != 0x80 && ++chars > kMaxRequestIdChars) return true;
    }
    return false;
}

JobTable::JobTable(JobLimits limits, Now now) : limits_(limits), now_(std::move(now)) {}

JobTable::Slot::~Slot() {
    if (table_) table_->release_slot();
}

std::optional<JobTable::Slot> JobTable::reserve() {
    std::lock_guard lock(jobs_lock_);
    if (running_ >= limits_.max_running) return std::nullopt;
    ++running_;
    return Slot(this);
}

void JobTable::release_slot() {
    std::lock_guard lock(jobs_lock_);
    --running_;
}

void JobTable::start(const std::string& id) {
    Json job = Json::object();
    job["status"] = "processing";
    store(id, std::move(job), /*finished=*/false);
}

void JobTable::finish(const std::string& id, Json outcome) {
    store(id, std::move(outcome), /*finished=*/true);
}

void JobTable::store(const std::string& id, Json job, bool finished) {
    // The entry is built before the lock is taken. The time is read under
    // it, so that outcomes are ordered by the time they were stored.
    auto shared = std::make_shared<const Json>(std::move(job));
    std::lock_guard lock(jobs_lock_);
    const Clock::time_point now = now_();
    Entry& entry = draft_jobs_[id];
    if (entry.finished) finished_order_.erase(*entry.finished);
    entry.job = std::move(shared);
    entry.stored_at = now;
    entry.finished.reset();
    if (finished) {
        entry.finished = next_order_++;
        finished_order_.emplace(*entry.finished, id);
    }
    prune(now);
}

std::shared_ptr<const Json> JobTable::find(const std::string& id) {
    std::lock_guard lock(jobs_lock_);
    prune(now_());
    auto it = draft_jobs_.find(id);
    return it == draft_jobs_.end() ? nullptr : it->second.job;
}

std::size_t JobTable::size() {
    std::lock_guard lock(jobs_lock_);
    return draft_jobs_.size();
}

void JobTable::prune(Clock::time_point now) {
    // Outcomes are stored in time order, so the oldest come first.
    while (!finished_order_.empty()) {
        auto oldest = finished_order_.begin();
        auto entry = draft_jobs_.find(oldest->second);
        const bool expired = now - entry->second.stored_at >= limits_.finished_lifetime;
        if (!expired && finished_order_.size() <= limits_.max_finished) break;
        draft_jobs_.erase(entry);
        finished_order_.erase(oldest);
    }
}

JobTable& draft_jobs() {
    static JobTable* const table = new JobTable();
    return *table;
}

}  // namespace gadri::connector
