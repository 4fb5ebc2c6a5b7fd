/*
 * Holds the process-wide subscriber and each thread's current span, and routes events to the
 * subscriber. enabled and emit read the subscriber atomically and consult its filter. A Span
 * builds a SpanRecord with its fields already formatted as JSON and as text, pushes it onto the
 * thread's span chain, and unlinks it when destroyed. Each event carries the current span pointer,
 * so formatters can walk the chain through its parent links.
 */
#include "core/log/log.hpp"

#include <atomic>

#include "core/clock.hpp"
#include "core/log/json_log_format.hpp"
#include "core/log/log_sink.hpp"
#include "core/log/log_text_format.hpp"
#include "core/sync.hpp"

namespace qx::log {

namespace {

std::atomic<Subscriber*> g_subscriber{nullptr};
thread_local SpanRecord* t_current_span = nullptr;

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    }
    // A value outside the enumerators falls back to "INFO".
    return "INFO";
}

bool install_global_subscriber(std::unique_ptr<Subscriber> subscriber) {
    Subscriber* expected = nullptr;
    // Only the first install succeeds. A later call returns false, and its subscriber is destroyed
    // along with the unique_ptr.
    if (!g_subscriber.compare_exchange_strong(expected, subscriber.get(), std::memory_order_acq_rel))
        return false;
    subscriber.release();  // lives as long as the process
    return true;
}

// The caller takes ownership of the returned pointer, which may be null.
Subscriber* release_global_subscriber() { return g_subscriber.exchange(nullptr, std::memory_order_acq_rel); }

const SpanRecord* current_span() { return t_current_span; }

bool enabled(Level level, std::string_view target) {
    const Subscriber* s = g_subscriber.load(std::memory_order_acquire);
    return s != nullptr && s->filter().enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    Subscriber* s = g_subscriber.load(std::memory_order_acquire);
    // The filter is checked again here, because emit can also be called directly, not only through
    // the macros.
    if (s == nullptr || !s->filter().enabled(level, target)) return;
    s->on_event(Event{level, target, message, {fields.begin(), fields.size()}, t_current_span,
                      system_wall_clock().now_ms()});
}

Span::Span(std::string_view name, std::initializer_list<Field> fields) {
    auto* r = new SpanRecord;
    r->name.assign(name);
    r->json_fields = JsonSpanFields::format({fields.begin(), fields.size()});
    append_text_fields(r->text_fields, {fields.begin(), fields.size()}, false);
    r->parent = t_current_span;
    t_current_span = r;
    impl_ = r;
}

Span::~Span() {
    auto* r = static_cast<SpanRecord*>(impl_);
    if (t_current_span == r) {
        t_current_span = r->parent;
    } else {
        // Ended out of order: unlink it from the spans entered after it.
        for (SpanRecord* s = t_current_span; s != nullptr; s = s->parent) {
            // Example: with spans A, B and C entered in that order, if B ends first, the walk from
            // C finds C->parent == B and relinks C to A.
            if (s->parent == r) {
                s->parent = r->parent;
                break;
            }
        }
    }
    delete r;
}

void Span::record(std::initializer_list<Field> fields) {
    auto* r = static_cast<SpanRecord*>(impl_);
    std::string text;
    std::span<const Field> list(fields.begin(), fields.size());
    // The text form is built before locking, so only the appends happen under the mutex.
    append_text_fields(text, list, false);
    MutexLock g(r->mu);
    JsonSpanFields::append(r->json_fields, list);
    r->text_fields.append(text);
}

}  // namespace qx::log
