// Structured logging: events with a level, a target (module path such as
// "qx_collector::stream"), a message and named fields, optionally inside spans.
//
//   QX_INFO("qx_collector::daemon", "Collector started",
//           {"event", "collector.started"}, {"sources", names});
//
// The macros test the filter first; the message and field expressions are
// evaluated only for events that pass it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace qx::log {

enum class Level : uint8_t { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view level_name(Level level);

// Bytes recorded as a field (written as "[00 ff]").
struct Bytes {
    std::span<const uint8_t> data;
};

// A value recorded for display: written with its display text as a string.
struct Display {
    std::string text;
};

// One named field of an event or a span.
struct Field {
    using Value = std::variant<double, int64_t, uint64_t, bool, std::string_view, std::string, Bytes, Display>;

    std::string_view name;
    Value value;

    Field(std::string_view n, double v) : name(n), value(v) {}
    Field(std::string_view n, float v) : name(n), value(static_cast<double>(v)) {}
    Field(std::string_view n, bool v) : name(n), value(v) {}
    Field(std::string_view n, const char* v) : name(n), value(std::string_view(v)) {}
    Field(std::string_view n, std::string_view v) : name(n), value(v) {}
    Field(std::string_view n, const std::string& v) : name(n), value(std::string_view(v)) {}
    Field(std::string_view n, std::string&& v) : name(n), value(std::move(v)) {}
    Field(std::string_view n, Bytes v) : name(n), value(v) {}
    Field(std::string_view n, Display v) : name(n), value(std::move(v)) {}
    template <typename T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    Field(std::string_view n, T v) {
        name = n;
        if constexpr (std::is_signed_v<T>) value = static_cast<int64_t>(v);
        else value = static_cast<uint64_t>(v);
    }
};

// Whether an event of this level and target passes the installed filter.
// False before logging is set up.
bool enabled(Level level, std::string_view target);

// Emits an event to every installed output. The "message" argument is the
// human message; a field named "message" replaces it.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// A span: while it lives on a thread, that thread's events carry its name
// and fields. Spans nest; the innermost is the most recently entered. A span
// belongs to the thread that created it and must end on that thread.
class Span {
public:
    Span(std::string_view name, std::initializer_list<Field> fields = {});
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

    // Records further fields on this span.
    void record(std::initializer_list<Field> fields);

private:
    void* impl_;
};

}  // namespace qx::log

#define QX_LOG(level, target, message, ...)                                                \
    do {                                                                                   \
        if (::qx::log::enabled(level, target))                                             \
            ::qx::log::emit(level, target, message __VA_OPT__(, {__VA_ARGS__}));           \
    } while (0)

#define QX_TRACE(target, message, ...) QX_LOG(::qx::log::Level::Trace, target, message __VA_OPT__(,) __VA_ARGS__)
#define QX_DEBUG(target, message, ...) QX_LOG(::qx::log::Level::Debug, target, message __VA_OPT__(,) __VA_ARGS__)
#define QX_INFO(target, message, ...) QX_LOG(::qx::log::Level::Info, target, message __VA_OPT__(,) __VA_ARGS__)
#define QX_WARN(target, message, ...) QX_LOG(::qx::log::Level::Warn, target, message __VA_OPT__(,) __VA_ARGS__)
#define QX_ERROR(target, message, ...) QX_LOG(::qx::log::Level::Error, target, message __VA_OPT__(,) __VA_ARGS__)
