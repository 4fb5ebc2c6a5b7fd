// The JSON line of one log event, as written to collector.log and to a JSON
// console:
//
//   {"timestamp":"2026-03-01T08:05:09.042Z","level":"INFO","target":"qx_core::logging",
//    <span fields, outermost span first>,"span":"<innermost span>",
//    <event fields in recorded order>,"message":"..."}\n
//
// compact, on one line. Field names starting "log." are dropped; the names
// span, level, target, timestamp (and message, in a span) are written as
// "field.<name>"; an event field named "message" becomes the message.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/log/log.hpp"
#include "core/log/log_sink.hpp"

namespace qx::log {

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

// `s` as a JSON string literal: quotes, backslash escapes for " \ \b \f \n \r \t,
// \u00xx for the other control characters, everything else as it is (UTF-8;
// a byte that is not valid UTF-8 becomes U+FFFD).
std::string json_string(std::string_view s);
void append_json_string(std::string& out, std::string_view s);

// A finite value as the shortest decimal that reads back the same, never in
// exponent form (2.0 -> 2, -0.0 -> -0, 1e21 -> 1000000000000000000000); NaN
// and the infinities as the strings "NaN", "inf" and "-inf".
void append_json_f64(std::string& out, double v);

// UTC time as 2026-03-01T08:05:09.042Z (milliseconds truncated), no quotes.
void append_timestamp(std::string& out, int64_t unix_ms);

// Collects the fields of one event (event mode) or one span, each value
// turned into JSON text once.
class JsonFieldVisitor {
public:
    explicit JsonFieldVisitor(bool event_mode) : event_mode_(event_mode) {}
    // Empties the visitor for reuse, keeping its buffers.
    void reset(bool event_mode);

    void record_f64(std::string_view name, double v);
    void record_i64(std::string_view name, int64_t v);
    void record_u64(std::string_view name, uint64_t v);
    void record_i128(std::string_view name, Int128 v);   // a string of digits
    void record_u128(std::string_view name, UInt128 v);  // a string of digits
    void record_bool(std::string_view name, bool v);
    void record_str(std::string_view name, std::string_view v);
    void record_bytes(std::string_view name, std::span<const uint8_t> v);  // "[00 ff]"
    void record_error(std::string_view name, const Error& e);              // its own message only
    void record_debug(std::string_view name, std::string_view debug_text);  // any other value
    void record(const Field& field);

    bool event_mode() const { return event_mode_; }
    // The collected pairs, each written as ,"key":value in recording order.
    const std::string& fields() const { return fields_; }
    bool has_message() const { return has_message_; }
    const std::string& message() const { return message_; }

private:
    friend void push_field(JsonFieldVisitor& visitor, std::string_view name, std::string_view json);
    bool takes_message(std::string_view name) const { return event_mode_ && name == "message"; }
    // Writes ,"key": for the name, or returns false when the name is dropped.
    bool open_field(std::string_view name);
    void set_message(std::string_view text);

    std::string fields_;
    std::string message_;
    std::string scratch_;
    bool has_message_ = false;
    bool event_mode_;
};

// Applies the name rules to one field whose value is already JSON text: the
// event's "message" takes the value (decoded when it is a JSON string), a
// "log." name is dropped, a reserved name becomes "field.<name>".
void push_field(JsonFieldVisitor& visitor, std::string_view name, std::string_view json);

// The field text a span keeps: "key":value pairs joined by commas, no braces.
struct JsonSpanFields {
    static std::string format(std::span<const Field> fields);
    // Appends values recorded later; earlier values stay.
    static void append(std::string& text, std::span<const Field> fields);
};

struct JsonEventFormatter {
    // Appends the event's line, newline included, to `out`.
    static void format(std::string& out, const Event& event);
};

}  // namespace qx::log
