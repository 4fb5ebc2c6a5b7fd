// The non-blocking writer in front of the log file: emitting threads hand
// finished lines to a bounded lossy queue, and one worker thread writes them
// to the sink in order. No emitting thread ever waits for the disk: a full
// queue drops the line at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/sync.hpp"

namespace qx::log {

// Where the worker writes lines. Used by the worker thread alone.
class LineSink {
public:
    virtual ~LineSink() = default;
    // Writes one whole line; on an error the line is lost.
    virtual std::error_code write_all(std::string_view line) = 0;
};

class WorkerGuard;

class NonBlockingWriter {
public:
    static constexpr size_t default_capacity = 128'000;

    // Starts the worker thread that owns `sink`; it runs until the returned
    // guard is dropped. A thread that cannot be started throws std::system_error.
    static std::pair<std::shared_ptr<NonBlockingWriter>, WorkerGuard> start(std::unique_ptr<LineSink> sink,
                                                                            size_t capacity = default_capacity);

    // Queues a line for the worker; false, the line dropped, when the queue
    // is full or the worker was told to stop.
    bool try_send(std::string line) { return queue_.try_push(std::move(line)); }

    explicit NonBlockingWriter(size_t capacity) : queue_(capacity) {}

private:
    friend class WorkerGuard;
    void run(std::stop_token stop, LineSink& sink);

    BoundedQueue<std::string> queue_;  // an empty line is the stop request
    Latch finished_;                   // raised when the worker has stopped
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
