// The job table of background drafts: request id -> the job's entry, which
// the page polls. It is bounded three ways, so that no caller can grow the
// process without end:
//
// - at most kMaxRunningJobs jobs run at once; a job past that is refused
//   before anything of it is read, and changes no entry;
// - a finished entry (success or error) is dropped kFinishedJobLifetime after
//   its outcome was stored;
// - at most kMaxFinishedJobs finished entries are kept; a further one pushes
//   out the one whose outcome is oldest.
//
// An entry that is still processing belongs to a running job, so there are
// never more of those than running jobs. Request ids are bounded by
// kMaxRequestIdChars, checked by the routes before a job is reserved.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json_text.h"

namespace gadri::connector {

// A finished entry is kept this long after its outcome is stored: ample for
// a page that polls every second or so, even one that was put to sleep.
inline constexpr std::chrono::seconds kFinishedJobLifetime{3600};

// Most finished entries kept at once, oldest outcome out first. An entry
// with a request id at its length bound costs under 1 KiB.
inline constexpr std::size_t kMaxFinishedJobs = 1000;

// Most background jobs running at once. Each holds its files (up to 1 GiB)
// on disk and its own connections to the service and the object store; the
// page sends one release at a time, so a handful is plenty.
inline constexpr std::size_t kMaxRunningJobs = 4;

// Longest request id, in characters. The page's ids are UUIDs and the like.
inline constexpr std::size_t kMaxRequestIdChars = 128;

// True when `id` (UTF-8 text) has more than kMaxRequestIdChars characters.
bool request_id_too_long(std::string_view id);

// The bounds of a table: the documented ones unless a test asks for others.
struct JobLimits {
    std::chrono::steady_clock::duration finished_lifetime = kFinishedJobLifetime;
    std::size_t max_finished = kMaxFinishedJobs;
    std::size_t max_running = kMaxRunningJobs;
};

class JobTable {
  public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    explicit JobTable(JobLimits limits = {}, Now now = &Clock::now);
    JobTable(const JobTable&) = delete;
    JobTable& operator=(const JobTable&) = delete;

    // A running job's place in the table; the place is given back when the
    // slot goes (at the end of the job, or of a request refused after it was
    // reserved). The table must outlive its slots.
    class Slot {
      public:
        Slot(Slot&& other) noexcept : table_(std::exchange(other.table_, nullptr)) {}
        Slot& operator=(Slot&&) = delete;
        ~Slot();

      private:
        friend class JobTable;
        explicit Slot(JobTable* table) : table_(table) {}
        JobTable* table_;
    };

    // A slot while fewer than max_running slots are held, else nothing.
    // Touches no entry.
    std::optional<Slot> reserve();

    // Stores the processing form under `id`, replacing any entry of that id.
    void start(const std::string& id);
    // Stores a job's outcome under `id`; its lifetime starts now.
    void finish(const std::string& id, Json outcome);
    // The entry under `id`, unless there is none or it has expired. Entries
    // are never changed after they are stored, so the caller may read it
    // after the lock is released.
    std::shared_ptr<const Json> find(const std::string& id);

    // Entries held now, expired ones not yet dropped included; for tests.
    std::size_t size();

  private:
    struct Entry {
        std::shared_ptr<const Json> job;
        std::optional<std::uint64_t> finished;  // its place in finished_order_
        Clock::time_point stored_at;
    };

    void store(const std::string& id, Json job, bool finished);
    void release_slot();
    // Drops expired finished entries, then the oldest ones past the bound.
    void prune(Clock::time_point now);

    const JobLimits limits_;
    const Now now_;
    std::mutex jobs_lock_;  // guards everything below; held for one store or lookup
    std::map<std::string, Entry> draft_jobs_;
    std::map<std::uint64_t, std::string> finished_order_;  // store order -> id
    std::uint64_t next_order_ = 0;
    std::size_t running_ = 0;
};

// The process's table. It is never destroyed, so that a job still running
// while the process exits finds it in place.
JobTable& draft_jobs();

}  // namespace gadri::connector
