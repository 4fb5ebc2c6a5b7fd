#include "core/log/log_writer.hpp"

#include <chrono>
#include <vector>

#include "core/sync.hpp"

namespace qx::log {

using namespace std::chrono_literals;

std::pair<std::shared_ptr<NonBlockingWriter>, WorkerGuard> NonBlockingWriter::start(
    std::unique_ptr<LineSink> sink, size_t capacity) {
    auto writer = std::make_shared<NonBlockingWriter>(capacity);
    // The worker holds the writer too, so a worker left running after its
    // guard gave up waiting never outlives what it reads.
    std::jthread worker([writer, sink = std::move(sink)](std::stop_token stop) mutable {
        name_this_thread("qx-log");
        writer->run(stop, *sink);
        sink.reset();  // closes the file before the worker reports it has stopped
        writer->finished_.raise();
    });
    return {writer, WorkerGuard(writer, std::move(worker))};
}

bool NonBlockingWriter::try_send(std::string& line) {
    bool wake;
    {
        MutexLock g(mu_);
        if (closed_ || lines_.size() >= capacity_) return false;
        lines_.push_back(std::move(line));
        if (spare_.empty()) {
            line = std::string();
            line.reserve(lines_.back().size());  // one allocation, not a string of regrowths
        } else {
            line = std::move(spare_.back());
            spare_.pop_back();
        }
        wake = sleeping_;
        sleeping_ = false;
    }
    if (wake) readable_.notify_one();
    return true;
}

bool NonBlockingWriter::request_stop(SteadyClock::duration wait) {
    bool queued = false;
    {
        MutexLock lk(mu_);
        const auto room = [&]() QX_REQUIRES(mu_) { return lines_.size() < capacity_; };
        if (!closed_ && room_.wait_for(lk.waitable(), wait, room)) {
            lines_.emplace_back();
            queued = true;
        }
        closed_ = true;
    }
    readable_.notify_one();
    return queued;
}

void NonBlockingWriter::run(std::stop_token stop, LineSink& sink) {
    constexpr size_t batch_max = 64;          // lines taken per turn of the lock
    constexpr auto nap = 1ms;                 // after a short batch, for lines to gather
    constexpr size_t spare_max = 64;          // buffers kept for reuse
    constexpr size_t spare_bytes_max = 4096;  // a buffer grown larger is freed
    const SteadyClock::duration idle_period = sink.idle_period();
    std::vector<std::string> batch;
    batch.reserve(batch_max);
    while (!stop.stop_requested()) {
        {
            MutexLock lk(mu_);
            for (auto& done : batch) {
                if (spare_.size() >= spare_max) break;
                if (done.capacity() > spare_bytes_max) continue;
                done.clear();
                spare_.push_back(std::move(done));
            }
            batch.clear();
            if (lines_.empty() && !closed_) {
                sleeping_ = true;
                // An idle worker sleeps until a line, the stop request or
                // its thread's stop comes, or the sink's upkeep is due: at
                // most `longest` (zero: no limit), which the sink is told.
                const SteadyClock::duration longest = idle_period;
                sink.on_sleep(longest);
                const auto ready_to_go = [&]() QX_REQUIRES(mu_) { return !lines_.empty() || closed_; };
                bool ready = longest.count() > 0 ? readable_.wait_for(lk.waitable(), stop, longest, ready_to_go)
                                                 : readable_.wait(lk.waitable(), stop, ready_to_go);
                sleeping_ = false;
                if (!ready) {
                    if (stop.stop_requested()) continue;
                    lk.unlock();
                    sink.on_idle();
                    continue;
                }
            }
            if (lines_.empty()) return;  // closed, and everything written
            bool was_full = lines_.size() >= capacity_;
            while (!lines_.empty() && batch.size() < batch_max) {
                batch.push_back(std::move(lines_.front()));
                lines_.pop_front();
            }
            if (was_full) room_.notify_one();
        }
        for (const auto& line : batch) {
            if (line.empty()) return;
            (void)sink.write_all(line);  // a failed line is lost; the sink reports it
        }
        // Taking lines one at a time as they come would fight the emitters
        // for the lock on every line.
        if (batch.size() < batch_max) std::this_thread::sleep_for(nap);
    }
}

WorkerGuard& WorkerGuard::operator=(WorkerGuard&& other) noexcept {
    if (this != &other) {
        stop();
        writer_ = std::move(other.writer_);
        worker_ = std::move(other.worker_);
    }
    return *this;
}

void WorkerGuard::stop() {
    if (!writer_) return;
    auto writer = std::move(writer_);
    bool queued = writer->request_stop(100ms);
    if (queued && writer->finished_.wait_for(std::stop_token(), 1s)) worker_.join();
    else if (worker_.joinable()) worker_.detach();
}

}  // namespace qx::log
