// The non-blocking writer in front of the log file: emitting threads hand
// finished lines to a bounded lossy queue, and one worker thread writes them
// to the sink in order. No emitting thread ever waits for the disk: a full
// queue drops the line at once. (Besides the queue, the worker holds at most
// the small batch it is writing.)
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/sync.hpp"

namespace qx::log {

// Where the worker writes lines. Used by the worker thread alone.
class LineSink {
public:
    virtual ~LineSink() = default;
    // Writes one whole line; on an error the line is lost.
    virtual std::error_code write_all(std::string_view line) = 0;
    // How long the worker may sleep without a line before it calls
    // on_idle; zero: it sleeps until a line comes.
    virtual SteadyClock::duration idle_period() const { return {}; }
    // Upkeep of a sink that no line has reached for idle_period.
    virtual void on_idle() {}
    // Each time the worker goes to sleep for want of lines, with how long
    // it may sleep (zero: until a line comes). Called under the writer's
    // lock: it must not block or log.
    virtual void on_sleep(SteadyClock::duration /*longest*/) {}
};

class WorkerGuard;

class NonBlockingWriter {
public:
    static constexpr size_t default_capacity = 128'000;

    // Starts the worker thread that owns `sink`; it runs until the returned
    // guard is dropped. A thread that cannot be started throws std::system_error.
    static std::pair<std::shared_ptr<NonBlockingWriter>, WorkerGuard> start(
        std::unique_ptr<LineSink> sink, size_t capacity = default_capacity);

    // Queues a line for the worker and leaves an empty buffer in its place,
    // recycled from a line already written when there is one, so that a
    // steady flow of lines allocates nothing. False, the line dropped (and
    // left as it was), when the queue is full or the worker was told to stop.
    bool try_send(std::string& line);
    bool try_send(std::string&& line) { return try_send(line); }

    explicit NonBlockingWriter(size_t capacity) : capacity_(capacity ? capacity : 1) {}

private:
    friend class WorkerGuard;
    void run(std::stop_token stop, LineSink& sink);
    // Queues the stop request behind the lines already queued, waiting at
    // most `wait` for room, and refuses lines from then on.
    bool request_stop(SteadyClock::duration wait);

    // Waking a sleeping thread, or waiting for a lock the other side holds,
    // is a system call, dearer than formatting the line. So an emitter
    // signals the worker only when it sleeps, and the worker takes the lines
    // in batches, pausing briefly after a short one: a burst of lines costs
    // one wake-up and few turns of the lock, not one of each per line.
    Mutex mu_;
    std::condition_variable_any readable_;  // lines to write, or the stop
    std::condition_variable room_;      // a line left a full queue
    std::deque<std::string> lines_ QX_GUARDED_BY(mu_);  // an empty line is the stop request
    std::vector<std::string> spare_ QX_GUARDED_BY(mu_);  // written lines' buffers, for reuse
    size_t capacity_;
    bool closed_ QX_GUARDED_BY(mu_) = false;
    bool sleeping_ QX_GUARDED_BY(mu_) = false;  // the worker waits on readable_
    Latch finished_;  // raised when the worker has stopped
};

// While held, the worker runs. Dropping it queues a stop request behind the
// lines already queued (waiting at most 100 ms for room, else the flush is
// skipped), refuses later lines, and waits at most 1 s for the worker to
// write what was queued and stop; a worker still busy then is left to finish
// on its own.
class WorkerGuard {
public:
    WorkerGuard() = default;
    WorkerGuard(std::shared_ptr<NonBlockingWriter> writer, std::jthread worker)
        : writer_(std::move(writer)), worker_(std::move(worker)) {}
    WorkerGuard(WorkerGuard&&) noexcept = default;
    WorkerGuard& operator=(WorkerGuard&& other) noexcept;
    ~WorkerGuard() { stop(); }

    std::thread::id worker_id() const { return worker_.get_id(); }

private:
    void stop();

    std::shared_ptr<NonBlockingWriter> writer_;
    std::jthread worker_;
};

}  // namespace qx::log
