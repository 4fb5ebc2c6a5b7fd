// The plumbing between the logging API (core/log.hpp) and the outputs the
// logging set-up installs (core/logging.hpp): the event record handed to the
// outputs, the span records of the current thread, and the one global
// subscriber.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/log/log.hpp"
#include "core/log/log_filter.hpp"
#include "core/sync.hpp"

namespace qx::log {

// What a live span holds. Its field texts are formatted once when the span
// starts and extended when values are recorded later.
struct SpanRecord {
    std::string name;
    SpanRecord* parent = nullptr;        // the enclosing span on the same thread
    mutable Mutex mu;  // guards the two field texts
    std::string json_fields QX_GUARDED_BY(mu);  // "key":value pairs joined by commas
    std::string text_fields QX_GUARDED_BY(mu);  // " name=value" pairs
};

// The innermost span entered on this thread and still alive, or null.
const SpanRecord* current_span();

struct Event {
    Level level;
    std::string_view target;
    std::string_view message;  // replaced by a field named "message"
    std::span<const Field> fields;
    const SpanRecord* span;  // innermost enclosing span, or null
    int64_t time_ms;         // wall-clock time of the event, ms since the Unix epoch
};

// Receives every event that passes its filter.
class Subscriber {
public:
    explicit Subscriber(Filter filter) : filter_(std::move(filter)) {}
    virtual ~Subscriber() = default;
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    const Filter& filter() const { return filter_; }
    virtual void on_event(const Event& event) = 0;

private:
    Filter filter_;
};

// Makes `subscriber` the process's global one. It is never destroyed
// afterwards (nor removed, but by release_global_subscriber), so threads
// still logging while the process ends never see it go. False, with `subscriber` destroyed here, when one is
// already installed.
bool install_global_subscriber(std::unique_ptr<Subscriber> subscriber);

// Leaves the process with no global subscriber, as when it started, and
// hands back the one that was installed (null when none was). It is not
// destroyed: a thread may still be inside it, so the caller keeps it alive
// for as long as such a thread may run. For a process that sets its logging
// up afresh, such as a child forked to run a program's start-up again.
Subscriber* release_global_subscriber();

}  // namespace qx::log
