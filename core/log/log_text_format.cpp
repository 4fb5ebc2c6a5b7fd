/*
 * Renders one event as the console's text line, reusing the JSON writer for numbers, bytes and
 * quoted strings. format_text_line writes time, padded level, target, then the span chain
 * outermost first, then the message and the event's fields; append_text_fields both renders fields
 * and pulls a field named "message" out into the message slot. With ansi, escape sequences wrap
 * the styled parts and a reset follows each.
 */
#include "core/log/log_text_format.hpp"

#include <type_traits>
#include <variant>

#include "core/log/json_log_format.hpp"
#include "core/sync.hpp"

namespace qx::log {

namespace {

constexpr std::string_view reset = "\x1b[0m";
constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view bold = "\x1b[1m";

std::string_view level_colour(Level l) {
    switch (l) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
    }
    // A level outside the five cases gets no colour sequence.
    return "";
}

bool plain_word(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7F || c == '"' || c == '=' || c == '\\') return false;
    return true;
}

void append_text_value(std::string& out, std::string_view s) {
    if (plain_word(s)) out.append(s);
    else append_json_string(out, s);
}

void append_value(std::string& out, const Field::Value& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, double>) {
                std::string tmp;
                append_json_f64(tmp, v);
                // The JSON writer quotes non-finite numbers; the quotes are stripped so the text
                // line shows them bare.
                if (tmp.front() == '"') tmp = tmp.substr(1, tmp.size() - 2);  // NaN, inf, -inf
                out.append(tmp);
            } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
                out.append(std::to_string(v));
            } else if constexpr (std::is_same_v<T, bool>) {
                out.append(v ? "true" : "false");
            } else if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string>) {
                append_text_value(out, v);
            } else if constexpr (std::is_same_v<T, Display>) {
                append_text_value(out, v.text);
            } else if constexpr (std::is_same_v<T, Bytes>) {
                JsonFieldVisitor jv(false);
                jv.record_bytes("b", v.data);
                std::string_view j = jv.fields();  // ,"b":"[..]"
                // The six-character prefix ,"b":" and the closing quote are cut, leaving the
                // bytes' text unquoted.
                out.append(j.substr(6, j.size() - 7));
            }
        },
        value);
}

}  // namespace

void append_text_fields(std::string& out, std::span<const Field> fields, bool event, std::string* message) {
    for (const auto& f : fields) {
        // Fields named "log.…" are left out of the text line.
        if (f.name.starts_with("log.")) continue;
        if (event && f.name == "message") {
            if (message) {
                message->clear();
                // Text values become the message as they are, unquoted; any other type is
                // formatted like a field value.
                if (auto* s = std::get_if<std::string_view>(&f.value)) message->assign(*s);
                else if (auto* o = std::get_if<std::string>(&f.value)) message->assign(*o);
                else if (auto* d = std::get_if<Display>(&f.value)) message->assign(d->text);
                else append_value(*message, f.value);
            }
            continue;
        }
        out.push_back(' ');
        out.append(f.name);
        out.push_back('=');
        append_value(out, f.value);
    }
}

void format_text_line(std::string& out, const Event& ev, bool ansi) {
    if (ansi) out.append(dim);
    append_timestamp(out, ev.time_ms);
    if (ansi) out.append(reset);
    out.push_back(' ');
    std::string_view level = level_name(ev.level);
    // Levels are right-aligned to five characters, so "INFO" becomes " INFO" and columns line up.
    if (level.size() < 5) out.append(5 - level.size(), ' ');
    if (ansi) out.append(level_colour(ev.level));
    out.append(level);
    if (ansi) out.append(reset);
    out.push_back(' ');
    if (ansi) out.append(dim);
    out.append(ev.target);
    out.push_back(':');
    if (ansi) out.append(reset);
    out.push_back(' ');

    if (ev.span) {
        // Spans are gathered innermost first and printed outermost first; only the 64 innermost of
        // a deeper chain are shown.
        const SpanRecord* chain[64];
        size_t n = 0;
        for (const SpanRecord* s = ev.span; s && n < std::size(chain); s = s->parent) chain[n++] = s;
        bool first = true;
        while (n > 0) {
            const SpanRecord* s = chain[--n];
            if (!first) out.push_back(':');
            first = false;
            if (ansi) out.append(bold);
            out.append(s->name);
            if (ansi) out.append(reset);
            // Each span's lock is held while its fields are read, since values may be recorded
            // into it concurrently.
            MutexLock g(s->mu);
            if (!s->text_fields.empty()) {
                out.push_back('{');
                out.append(std::string_view(s->text_fields).substr(1));  // drop the leading space
                out.push_back('}');
            }
        }
        out.append(": ");
    }

    // Buffers are per thread so steady logging reuses their storage instead of allocating per
    // event.
    thread_local std::string fields;
    thread_local std::string message;
    fields.clear();
    message.assign(ev.message);
    append_text_fields(fields, ev.fields, true, &message);
    out.append(message);
    // With no message, the fields' leading space is dropped so the text after the target starts
    // with the first field.
    if (message.empty() && !fields.empty()) out.append(std::string_view(fields).substr(1));
    else out.append(fields);
    out.push_back('\n');
}

}  // namespace qx::log
