/*
 * Turns log events and span fields into single-line JSON. JsonFieldVisitor turns each field value
 * into JSON text and appends it to fields_ as ,"key":value; open_field applies the name rules, and
 * in event mode a "message" field is diverted into message_. JsonSpanFields runs a span-mode
 * visitor to build the text a span stores. JsonEventFormatter joins the timestamp, level, target,
 * the stored text of each span in the chain, the event's own fields and the message. The string,
 * number and timestamp helpers append to the caller's buffer instead of building new strings.
 */
#include "core/log/json_log_format.hpp"

#include <charconv>
#include <cmath>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/sync.hpp"

namespace qx::log {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at p (first byte >= 0x80), or 0.
size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    // The lead byte picks the length and its payload bits: 110xxxxx gives 2 bytes, 1110xxxx gives
    // 3 and 11110xxx gives 4. A continuation byte, or a byte of 0xF8 and above, gives 0.
    unsigned char c = p[0];
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1Fu; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0Fu; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07u; }
    else return 0;
    // A sequence cut off by the end of the text counts as invalid.
    if (static_cast<size_t>(end - p) < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3Fu);
    }
    // Overlong forms are rejected. For example, C0 80 decodes to 0 with n == 2, which is below
    // 0x80, so the result is 0.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// Digits are written from the end of the buffer backwards. The 40 bytes cover the 39 digits of the
// largest UInt128, and the do-while writes "0" for zero.
void append_u128(std::string& out, UInt128 v) {
    char buf[40];
    char* p = buf + sizeof buf;
    do {
        *--p = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    out.append(p, static_cast<size_t>(buf + sizeof buf - p));
}

template <typename Int>
void append_int(std::string& out, Int v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// Writes exactly two digits, so v must be in 0..99.
void append_2(char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
}

// C++ division truncates toward zero, but this rounds toward negative infinity. For example,
// floor_div(-1, 1000) is -1, not 0, so times before 1970 still get a millisecond part in 0..999.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const auto* run = p;
        while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
        out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
        if (p == end) break;
        unsigned char c = *p;
        if (c >= 0x80) {
            size_t n = utf8_sequence(p, end);
            // An invalid byte is replaced by U+FFFD on its own, and scanning resumes at the next
            // byte, so a lone 0xFF becomes EF BF BD.
            if (n == 0) {
                out.append("\xEF\xBF\xBD");
                ++p;
            } else {
                out.append(reinterpret_cast<const char*>(p), n);
                p += n;
            }
            continue;
        }
        ++p;
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: {
            char esc[6] = {'\\', 'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 0xF]};
            out.append(esc, sizeof esc);
        }
        }
    }
    out.push_back('"');
}

std::string json_string(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    append_json_string(out, s);
    return out;
}

void append_json_f64(std::string& out, double v) {
    // NaN and the infinities are not JSON numbers, so they are written as strings.
    if (std::isnan(v)) {
        out.append("\"NaN\"");
    } else if (std::isinf(v)) {
        out.append(v < 0 ? "\"-inf\"" : "\"inf\"");
    } else {
        // Fixed notation without a precision is the shortest form that reads
        // back the same; the longest (the smallest subnormal) is 326 chars.
        char buf[400];
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
        out.append(buf, static_cast<size_t>(r.ptr - buf));
    }
}

void append_timestamp(std::string& out, int64_t unix_ms) {
    int64_t secs = floor_div(unix_ms, 1000);
    auto ms = static_cast<int>(unix_ms - secs * 1000);
    // sod is the second of the day, in 0..86399, because of the floor division above.
    int64_t days = floor_div(secs, 86400);
    auto sod = static_cast<int>(secs - days * 86400);

    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    days += 719468;
    // Days are shifted so that day 0 is 0000-03-01, and are split into 400-year eras of 146097
    // days. Each year starts in March, which puts the leap day last.
    int64_t era = floor_div(days, 146097);
    auto doe = static_cast<int>(days - era * 146097);
    int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t year = yoe + era * 400;
    int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int mp = (5 * doy + 2) / 153;
    int day = doy - (153 * mp + 2) / 5 + 1;
    int month = mp < 10 ? mp + 3 : mp - 9;
    // A worked case, unix_ms 0: doe is 135080 and yoe is 369; doy is 306, so mp is 10, which gives
    // day 1 and month 1. Because January counts in the March-based year 1969, it is bumped to
    // 1970.
    if (month <= 2) ++year;

    // Negative years and years past 9999 cannot use the fixed four-digit form.
    if (year < 0 || year > 9999) {
        append_int(out, year);  // outside four digits: as many as it takes
    } else {
        auto y = static_cast<int>(year);
        char yb[4];
        append_2(yb, y / 100);
        append_2(yb + 2, y % 100);
        out.append(yb, 4);
    }
    // The template fixes the separators, and each placeholder is overwritten below.
    char b[20] = "-MM-DDTHH:MM:SS.mmm";
    append_2(b + 1, month);
    append_2(b + 4, day);
    append_2(b + 7, sod / 3600);
    append_2(b + 10, sod / 60 % 60);
    append_2(b + 13, sod % 60);
    // The milliseconds are written as their hundreds digit followed by the last two digits.
    b[16] = static_cast<char>('0' + ms / 100);
    append_2(b + 17, ms % 100);
    out.append(b, 19);
    out.push_back('Z');
}

void JsonFieldVisitor::reset(bool event_mode) {
    fields_.clear();
    message_.clear();
    has_message_ = false;
    event_mode_ = event_mode;
}

bool JsonFieldVisitor::open_field(std::string_view name) {
    // A dropped name returns false before the comma is written, so the field leaves no trace at
    // all.
    if (name.starts_with("log.")) return false;
    fields_.push_back(',');
    // These names would clash with the line's own keys. In event mode, takes_message catches
    // "message" earlier, so only a span's "message" is renamed here.
    if (name == "span" || name == "level" || name == "target" || name == "message" || name == "timestamp") {
        fields_.append("\"field.");
        fields_.append(name);  // plain ASCII: no escaping needed
        fields_.push_back('"');
    } else {
        append_json_string(fields_, name);
    }
    fields_.push_back(':');
    return true;
}

void JsonFieldVisitor::set_message(std::string_view text) {
    message_.assign(text);
    has_message_ = true;
}

void push_field(JsonFieldVisitor& v, std::string_view name, std::string_view json) {
    if (v.takes_message(name)) {
        // Parses without exceptions: the third argument false makes bad input come back as a
        // discarded value.
        auto parsed = nlohmann::json::parse(json, nullptr, false);
        // A non-string value keeps its JSON text. For example, a number 42 gives the message "42".
        if (!parsed.is_discarded() && parsed.is_string()) v.set_message(parsed.get_ref<const std::string&>());
        else v.set_message(json);
        return;
    }
    if (v.open_field(name)) v.fields_.append(json);
}

// Every kind but text goes through the scratch buffer when it is the event's
// message, so that push_field applies the same rule to all of them.
#define QX_RECORD_VALUE(append_value)                       \
    do {                                                    \
        if (takes_message(name)) {                          \
            std::string& out = scratch_;                    \
            out.clear();                                    \
            append_value;                                   \
            push_field(*this, name, scratch_);              \
        } else if (open_field(name)) {                      \
            std::string& out = fields_;                     \
            append_value;                                   \
        }                                                   \
    } while (0)

// Each record_ method writes its value either into fields_ after the key, or into scratch_ when it
// becomes the message.
void JsonFieldVisitor::record_f64(std::string_view name, double v) { QX_RECORD_VALUE(append_json_f64(out, v)); }
void JsonFieldVisitor::record_i64(std::string_view name, int64_t v) { QX_RECORD_VALUE(append_int(out, v)); }
void JsonFieldVisitor::record_u64(std::string_view name, uint64_t v) { QX_RECORD_VALUE(append_int(out, v)); }

// A negative value's magnitude is taken through unsigned subtraction, so the smallest Int128 is
// handled without overflow.
void JsonFieldVisitor::record_i128(std::string_view name, Int128 v) {
    QX_RECORD_VALUE({
        out.push_back('"');
        if (v < 0) {
            out.push_back('-');
            append_u128(out, static_cast<UInt128>(0) - static_cast<UInt128>(v));
        } else {
            append_u128(out, static_cast<UInt128>(v));
        }
        out.push_back('"');
    });
}

void JsonFieldVisitor::record_u128(std::string_view name, UInt128 v) {
    QX_RECORD_VALUE({
        out.push_back('"');
        append_u128(out, v);
        out.push_back('"');
    });
}

void JsonFieldVisitor::record_bool(std::string_view name, bool v) {
    QX_RECORD_VALUE(out.append(v ? "true" : "false"));
}

void JsonFieldVisitor::record_str(std::string_view name, std::string_view v) {
    if (takes_message(name)) set_message(v);  // decoding its JSON string would give v back
    else if (open_field(name)) append_json_string(fields_, v);
}

// Each byte becomes two lowercase hex digits separated by spaces, so {0x00, 0xff} gives "[00 ff]".
void JsonFieldVisitor::record_bytes(std::string_view name, std::span<const uint8_t> v) {
    QX_RECORD_VALUE({
        out.append("\"[");
        for (size_t i = 0; i < v.size(); ++i) {
            if (i) out.push_back(' ');
            out.push_back(hex_digits[v[i] >> 4]);
            out.push_back(hex_digits[v[i] & 0xF]);
        }
        out.append("]\"");
    });
}

void JsonFieldVisitor::record_error(std::string_view name, const Error& e) { record_str(name, e.message()); }
void JsonFieldVisitor::record_debug(std::string_view name, std::string_view text) { record_str(name, text); }

#undef QX_RECORD_VALUE

// The static_assert makes the build fail if a new variant alternative is added to Field::Value
// without a case here.
void JsonFieldVisitor::record(const Field& f) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, double>) record_f64(f.name, v);
            else if constexpr (std::is_same_v<T, int64_t>) record_i64(f.name, v);
            else if constexpr (std::is_same_v<T, uint64_t>) record_u64(f.name, v);
            else if constexpr (std::is_same_v<T, bool>) record_bool(f.name, v);
            else if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string>)
                record_str(f.name, v);
            else if constexpr (std::is_same_v<T, Bytes>) record_bytes(f.name, v.data);
            else if constexpr (std::is_same_v<T, Display>) record_str(f.name, v.text);
            else static_assert(!sizeof(T), "unhandled field value");
        },
        f.value);
}

std::string JsonSpanFields::format(std::span<const Field> fields) {
    std::string text;
    append(text, fields);
    return text;
}

void JsonSpanFields::append(std::string& text, std::span<const Field> fields) {
    // A span-mode visitor treats "message" as an ordinary field, which is written as
    // "field.message".
    JsonFieldVisitor v(false);
    for (const auto& f : fields) v.record(f);
    std::string_view joined = v.fields();
    // For example, with text "a":1 and a new field b=2, joined is ,"b":2, and the result is
    // "a":1,"b":2.
    if (joined.empty()) return;
    if (text.empty()) joined.remove_prefix(1);  // the pairs start with a comma
    text.append(joined);
}

void JsonEventFormatter::format(std::string& out, const Event& ev) {
    // Each thread keeps one visitor and reuses its buffers across events; reset must run first to
    // clear the previous event.
    thread_local JsonFieldVisitor visitor(true);
    visitor.reset(true);
    for (const auto& f : ev.fields) visitor.record(f);

    out.append("{\"timestamp\":\"");
    append_timestamp(out, ev.time_ms);
    out.append("\",\"level\":\"");
    out.append(level_name(ev.level));
    out.append("\",\"target\":");
    append_json_string(out, ev.target);

    if (ev.span) {
        // Outermost first: collect the chain, then walk it backwards (nesting
        // deeper than the array keeps the innermost spans).
        const SpanRecord* chain[64];
        size_t n = 0;
        // The chain is collected innermost first, so walking it backwards emits the outermost span
        // first.
        for (const SpanRecord* s = ev.span; s && n < std::size(chain); s = s->parent) chain[n++] = s;
        while (n > 0) {
            const SpanRecord* s = chain[--n];
            // Span::record appends to json_fields under this same mutex.
            MutexLock g(s->mu);
            if (!s->json_fields.empty()) {
                out.push_back(',');
                out.append(s->json_fields);
            }
        }
        out.append(",\"span\":");
        append_json_string(out, ev.span->name);
    }

    // The event's own fields follow all span fields, in the order they were recorded.
    out.append(visitor.fields());
    out.append(",\"message\":");
    append_json_string(out, visitor.has_message() ? std::string_view(visitor.message()) : ev.message);
    out.append("}\n");
}

}  // namespace qx::log
