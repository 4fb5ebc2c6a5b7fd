#include "core/log_writer.hpp"

#include <chrono>

namespace qx::log {

using namespace std::chrono_literals;

std::pair<std::shared_ptr<NonBlockingWriter>, WorkerGuard> NonBlockingWriter::start(std::unique_ptr<LineSink> sink,
                                                                                    size_t capacity) {
    auto writer = std::make_shared<NonBlockingWriter>(capacity);
    // The worker holds the writer too, so a worker left running after its
    // guard gave up waiting never outlives what it reads.
    std::jthread worker([writer, sink = std::move(sink)](std::stop_token stop) mutable {
        writer->run(stop, *sink);
        sink.reset();  // closes the file before the worker reports it has stopped
        writer->finished_.raise();
    });
    return {writer, WorkerGuard(writer, std::move(worker))};
}

void NonBlockingWriter::run(std::stop_token stop, LineSink& sink) {
    const SteadyClock& clock = system_steady_clock();
    while (true) {
        auto line = queue_.pop_until(stop, clock.now() + 1s);
        if (!line) {
            if (stop.stop_requested() || (queue_.closed() && queue_.size() == 0)) return;
            continue;
        }
        if (line->empty()) return;
        (void)sink.write_all(*line);  // a failed line is lost; the sink reports it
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
    const SteadyClock& clock = system_steady_clock();
    std::stop_token none;
    bool queued = writer->queue_.push_until(std::string(), none, clock.now() + 100ms, clock);
    writer->queue_.close();
    if (queued && writer->finished_.wait_for(none, 1s, clock)) worker_.join();
    else if (worker_.joinable()) worker_.detach();
}

}  // namespace qx::log
