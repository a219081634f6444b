#include "service/object_upload.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "service/messages.h"
#include "service/retry_policy.h"
#include "service/timeouts.h"

namespace gadri::service {

HttpClient& UploadLanes::lane(unsigned i) {
    auto& slot = lanes_.at(i);
    if (!slot) slot = std::make_unique<HttpClient>(ca_bundle_);
    return *slot;
}

namespace {

// The bytes of an upload shown so far: the parts the store has acknowledged
// and what the requests in flight have sent. A try that fails drops its
// bytes, and the count then stays where it was until the others and the next
// try have made up for them.
class UploadCount {
  public:
    explicit UploadCount(const HttpClient::UploadProgress& out) : out_(out) {}

    void sending(unsigned lane, std::uint64_t sent) {
        std::lock_guard lock(mutex_);
        in_flight_[lane] = sent;
        report();
    }
    void stored(unsigned lane, std::uint64_t length) {
        std::lock_guard lock(mutex_);
        in_flight_[lane] = 0;
        stored_ += length;
        report();
    }
    void failed(unsigned lane) {
        std::lock_guard lock(mutex_);
        in_flight_[lane] = 0;
    }

  private:
    void report() {
        std::uint64_t now = stored_;
        for (auto b : in_flight_) now += b;
        if (now <= shown_) return;
        shown_ = now;
        if (out_) out_(shown_);
    }

    const HttpClient::UploadProgress& out_;
    std::mutex mutex_;
    std::array<std::uint64_t, kPartsInFlight> in_flight_{};
    std::uint64_t stored_ = 0;
    std::uint64_t shown_ = 0;
};

// Set while an upload runs on a lane: its progress goes to the count, and
// its PUT stops when the upload gives up.
class LaneHook {
  public:
    LaneHook(HttpClient& http, unsigned lane, UploadCount& count, const std::atomic<bool>& stop)
        : http_(http) {
        http_.set_upload_progress([&count, lane](std::uint64_t sent) { count.sending(lane, sent); });
        http_.set_stop_flag(&stop);
    }
    ~LaneHook() {
        http_.set_stop_flag(nullptr);
        http_.set_upload_progress({});
    }
    LaneHook(const LaneHook&) = delete;
    LaneHook& operator=(const LaneHook&) = delete;

  private:
    HttpClient& http_;
};

// What the tries of one upload share: the stop flag that ends them all once
// one has failed for good, and the wait between tries, which a stop cuts
// short.
class Tries {
  public:
    const std::atomic<bool>& stop_flag() const { return stop_; }
    bool stopped() const { return stop_.load(); }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
    }

    // `attempt` until it succeeds, fails in a way not worth another try, or
    // has been tried kMaxTries times, or the upload stops.
    template <typename Attempt>
    auto run(Attempt&& attempt, const std::function<void()>& on_failed_try) {
        for (int tries = 1;; ++tries) {
            try {
                return attempt();
            } catch (const StoreFailure& e) {
                if (stopped() || tries == kMaxTries || !worth_retrying(e.outcome())) throw;
            }
            on_failed_try();
            if (!wait(retry_delay(tries, draw()))) throw Stopped{};
        }
    }

    // Thrown out of a wait that a stop cut short.
    struct Stopped {};

  private:
    static double draw() {
        thread_local std::mt19937 rng{std::random_device{}()};
        return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    }

    // Whether the whole wait passed without a stop.
    bool wait(std::chrono::milliseconds delay) {
        std::unique_lock lock(mutex_);
        return !wake_.wait_for(lock, delay, [&] { return stop_.load(); });
    }

    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
};

// The upload's failure as the caller sees it: a store failure names the
// file; anything else (the file could not be read) is passed on as it is.
[[noreturn]] void fail(std::exception_ptr failure, std::string_view name) {
    try {
        std::rethrow_exception(failure);
    } catch (const StoreFailure& e) {
        throw std::runtime_error(e.message_for(name));
    }
}

void put_whole(UploadLanes& lanes, const ObjectAddress& address,
               const TemporaryCredentials& credentials, const std::filesystem::path& file,
               const FileDigest& digest, const std::string& content_type, std::string_view name,
               UploadCount& count) {
    Tries tries;
    HttpClient& http = lanes.lane(0);
    LaneHook hook(http, 0, count, tries.stop_flag());
    try {
        tries.run(
            [&] {
                put_object(http, address, credentials, file, digest, content_type,
                           timeouts::kObjectUpload);
            },
            [&] { count.failed(0); });
    } catch (...) {
        fail(std::current_exception(), name);
    }
    count.stored(0, digest.size);
}

void put_parts(UploadLanes& lanes, const ObjectAddress& address,
               const TemporaryCredentials& credentials, const std::filesystem::path& file,
               const FileDigest& digest, const std::string& content_type, std::string_view name,
               UploadCount& count) {
    const std::uint64_t parts = part_count(digest.size);
    std::string upload_id;
    try {
        upload_id = initiate_multipart(lanes.lane(0), address, credentials, content_type,
                                       timeouts::kRead);
    } catch (...) {
        fail(std::current_exception(), name);
    }

    Tries tries;
    std::vector<std::string> etags(parts);
    std::atomic<std::uint64_t> next{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;

    auto record = [&](std::exception_ptr e) {
        {
            std::lock_guard lock(failure_mutex);
            // The first failure is the one to report; the others are the
            // parts that the stop cut off.
            if (!failure && !tries.stopped()) failure = e;
        }
        tries.stop();
    };
    auto work = [&](unsigned lane) noexcept {
      try {
        HttpClient& http = lanes.lane(lane);
        LaneHook hook(http, lane, count, tries.stop_flag());
        while (!tries.stopped()) {
            const std::uint64_t index = next.fetch_add(1);
            if (index >= parts) return;
            const PartRange range = part_range(index, digest.size);
            try {
                etags[index] = tries.run(
                    [&] {
                        return upload_part(http, address, credentials, upload_id, index + 1, file,
                                           range, digest.part_md5[index], timeouts::kObjectUpload);
                    },
                    [&] { count.failed(lane); });
                count.stored(lane, range.length);
            } catch (const Tries::Stopped&) {
                return;
            }
        }
      } catch (...) {
        record(std::current_exception());
      }
    };

    const unsigned lanes_used = static_cast<unsigned>(std::min<std::uint64_t>(kPartsInFlight, parts));
    {
        std::vector<std::jthread> threads;
        for (unsigned lane = 1; lane < lanes_used; ++lane) threads.emplace_back(work, lane);
        work(0);
    }

    if (!failure) {
        try {
            complete_multipart(lanes.lane(0), address, credentials, upload_id, etags,
                               timeouts::kObjectUpload);
            return;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Drop what was stored of the upload, so that no parts stay behind. The
    // abort can be repeated without effect, so it gets the same tries as a
    // part; if it still fails, the upload's own failure is the one to report.
    try {
        Tries abort_tries;
        abort_tries.run(
            [&] { abort_multipart(lanes.lane(0), address, credentials, upload_id, timeouts::kRead); },
            [] {});
    } catch (...) {
    }
    fail(failure, name);
}

}  // namespace

void store_file(UploadLanes& lanes, const ObjectAddress& address,
                const TemporaryCredentials& credentials, const std::filesystem::path& file,
                const FileDigest& digest, const std::string& content_type, std::string_view name,
                const HttpClient::UploadProgress& progress) {
    UploadCount count(progress);
    if (!uses_parts(digest.size)) {
        put_whole(lanes, address, credentials, file, digest, content_type, name, count);
        return;
    }
    if (!digest.has_parts()) throw std::logic_error(messages::kPartDigestsMissing);
    put_parts(lanes, address, credentials, file, digest, content_type, name, count);
}

}  // namespace gadri::service
