// Error values with a chain of context messages, and Result<T>.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/said.hpp"

namespace qx {

// What kind of failure sits at the bottom of a chain, for callers that must
// tell failures apart (a refused connection, a wrong database key, ...).
enum class ErrorKind {
    Other,
    Io,
    NotFound,
    Refused,
    Timeout,
    WrongKey,
    Unavailable,
};

class Error {
public:
    Error() = default;
    explicit Error(std::string message, ErrorKind kind = ErrorKind::Other, int code = 0)
        : chain_{std::move(message)}, kind_(kind), code_(code) {}

    // An error from errno (or a given errno value), with the OS's text.
    static Error from_errno(int err);
    static Error from_errno();

    // Adds an outer context message; the chain reads outermost first.
    Error& context(std::string message) & {
        chain_.insert(chain_.begin(), std::move(message));
        return *this;
    }
    Error&& context(std::string message) && {
        chain_.insert(chain_.begin(), std::move(message));
        return std::move(*this);
    }

    // The outermost message alone.
    const std::string& message() const;
    // Messages from the outermost to the innermost.
    const std::vector<std::string>& chain() const { return chain_; }
    ErrorKind kind() const { return kind_; }
    // errno, a library's result code, ... (0 when none).
    int code() const { return code_; }

    // Multi-line form: the outermost message; then, when there are causes,
    // an empty line, "Caused by:" and the causes one per line.
    std::string report() const;
    // One-line form: every message joined by ": ". Then the lines below,
    // each after a line feed.
    std::string compact() const;

    // A line the program adds below the error's messages, whatever context
    // is added later: a command that mends what failed (made by the remedy
    // module), which a terminal shows on its own line while every line
    // feed inside the messages is shown as an escape (said_error).
    Error& below(Said line) & {
        below_.push_back(std::move(line));
        return *this;
    }
    Error&& below(Said line) && {
        below_.push_back(std::move(line));
        return std::move(*this);
    }
    const std::vector<Said>& lines_below() const { return below_; }

private:
    // Empty only for a default-constructed value (the unused error slot of a
    // successful Status), which then costs no allocation.
    std::vector<std::string> chain_;
    std::vector<Said> below_;
    ErrorKind kind_ = ErrorKind::Other;
    int code_ = 0;
};

template <typename... Args>
Error make_error(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
}

// A value or an Error.
template <typename T>
class [[nodiscard]] Result {
public:
    using value_type = T;

    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    Error& error() & { assert(!ok()); return std::get<1>(v_); }
    const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
    Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

    // Adds a context message when this holds an error.
    Result&& context(std::string message) && {
        if (!ok()) std::get<1>(v_).context(std::move(message));
        return std::move(*this);
    }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : err_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    Error& error() & { assert(failed_); return err_; }
    const Error& error() const& { assert(failed_); return err_; }
    Error&& error() && { assert(failed_); return std::move(err_); }

    Result&& context(std::string message) && {
        if (failed_) err_.context(std::move(message));
        return std::move(*this);
    }

private:
    Error err_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace qx

// Returns the error of a Result expression from the enclosing function.
#define QX_TRY(expr)                                        \
    do {                                                    \
        auto qx_try_result_ = (expr);                       \
        if (!qx_try_result_.ok()) return std::move(qx_try_result_).error(); \
    } while (0)
