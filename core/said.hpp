// What the program says on a terminal: its own words, and the values from
// outside that they quote, kept apart by type. A value from outside (the
// contents or the name of a file, a setting, an environment, a record that
// another user may write) is an Outside, which renders quoted on one line
// with everything a terminal acts on shown as an escape: C0 and C1
// controls (line feed and carriage return too), DEL, the line and paragraph
// separators and the bidirectional controls (text::shown_visibly). The
// program's own words are a Said, made only from string literals and from
// formats (said()) of Saids, Outsides and numbers; the console's writer
// (collector/console/console.hpp) takes nothing else, so no std::string,
// whatever it holds, reaches a terminal unquoted: that is a compile error.
//
// Thread contract: values; safe from any thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"

namespace qx {

// A value from outside the program, to be quoted.
class Outside {
public:
    explicit Outside(std::string_view value) : value_(value) {}
    template <typename P>
        requires std::same_as<P, std::filesystem::path>
    explicit Outside(const P& value) : value_(value.string()) {}
    // As it was given: for comparisons and tests, never for printing.
    const std::string& raw() const { return value_; }
    // "…", on one line: every character a terminal acts on an escape, a
    // double quote and a backslash escaped with a backslash.
    std::string quoted() const {
        std::string out = "\"";
        for (const char c : value_) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return text::shown_visibly(out) + "\"";
    }

private:
    std::string value_;
};

// A value from outside set in a report's column after its label, where
// quotes would only pad it: one line, every character a terminal acts on
// an escape (text::shown_visibly), unquoted.
class Shown {
public:
    explicit Shown(std::string_view value) : shown_(text::shown_visibly(value)) {}
    template <typename P>
        requires std::same_as<P, std::filesystem::path>
    explicit Shown(const P& value) : shown_(text::shown_visibly(value.string())) {}
    const std::string& text() const { return shown_; }

private:
    std::string shown_;
};

class Said;
class Error;
class SaidJson;
template <typename T>
concept SaidPart = std::same_as<T, Said> || std::same_as<T, Outside> || std::same_as<T, Shown> ||
                   (std::is_arithmetic_v<T> && !std::same_as<T, char> && !std::same_as<T, bool>);

// The program's own words.
class Said {
public:
    Said() = default;
    // A string literal (an array of characters, which no std::string,
    // string_view or pointer converts to).
    template <size_t N>
    Said(const char (&words)[N]) : text_(words, N - 1) {}  // NOLINT: implicit by design
    Said(const std::string&) = delete;
    Said(std::string_view) = delete;

    const std::string& text() const { return text_; }
    bool empty() const { return text_.empty(); }

    Said& operator+=(const Said& more) {
        text_ += more.text_;
        return *this;
    }
    friend Said operator+(Said a, const Said& b) { return a += b; }

    template <SaidPart... A>
    friend Said said(fmt::format_string<const A&...> f, const A&... args);

    friend std::optional<Said> shell_word(const Outside& value);
    friend Said said_error(const Error& error);
    friend Said said_error_report(const Error& error);
    friend Said tokens_hidden(const Said& words);
    friend class SaidJson;

private:
    std::string text_;
};

// `value` as one word of a shell command, in single quotes where it needs
// them; none when it holds a character that shown_visibly would change (a
// line feed ends a command pasted as it stands).
inline std::optional<Said> shell_word(const Outside& value) {
    if (value.raw().empty() || text::shown_visibly(value.raw()) != value.raw()) return std::nullopt;
    Said s;
    s.text_ = text::shell_quote(value.raw());
    return s;
}

// An error as one line (its messages joined by ": ", each shown visibly,
// line feeds included), then the lines the program put below it
// (Error::below), each on its own line.
Said said_error(const Error& error);
// The same in the long form: the outermost message, then its causes under
// "Caused by:".
Said said_error_report(const Error& error);

// `words` with any enrolment token they quote hidden (url::hide_tokens_in_text).
Said tokens_hidden(const Said& words);

// The words `f` with each argument in its place: a Said as it stands, an
// Outside quoted, a number as digits.
template <SaidPart... A>
Said said(fmt::format_string<const A&...> f, const A&... args) {
    Said s;
    s.text_ = fmt::format(f, args...);
    return s;
}

// The items of `parts` joined by `between`.
template <typename Range>
Said said_joined(const Range& parts, const Said& between) {
    Said out;
    bool first = true;
    for (const auto& p : parts) {
        if (!first) out += between;
        first = false;
        out += said("{}", p);
    }
    return out;
}

}  // namespace qx

template <>
struct fmt::formatter<qx::Said> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const qx::Said& s, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(s.text(), ctx);
    }
};

template <>
struct fmt::formatter<qx::Shown> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const qx::Shown& v, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(v.text(), ctx);
    }
};

template <>
struct fmt::formatter<qx::Outside> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const qx::Outside& v, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(v.quoted(), ctx);
    }
};
