// The process-wide logging set-up: the filter, the console output (text or
// JSON lines), the warning and error counters, the rolling JSON log file
// collector.log written by its own worker thread, and the terminate hook
// that logs a crash. Events are emitted through core/log.hpp.
//
// Queued file lines are flushed (within a bound) by shutdown_logging, which
// also runs when the process ends normally: on return from main or
// std::exit. Only an exit that skips exit handlers (std::_Exit, a signal)
// loses the lines still queued.
//
// Thread contract: init_logging installs once per process (a concurrent or
// later call returns false); events, log_to_file_only, take_warn_error_counts
// and shutdown_logging are safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/log/log.hpp"

namespace qx::log {

enum class LogFormat { Json, Pretty };

// "json" or "pretty".
std::string_view to_string(LogFormat format);

struct LogSettings {
    // Filter directives (see core/log_filter.hpp), such as "info" or
    // "warn,qx_collector::stream=debug".
    std::string filter;
    // Directory of collector.log; none means no log file.
    std::optional<std::filesystem::path> dir;
    // Console to standard error, else to standard output.
    bool console_stderr = true;
    LogFormat format = LogFormat::Json;
    // Whether standard error is a terminal: the text format is then
    // coloured, unless `no_colour`.
    bool stderr_is_tty = false;
    bool no_colour = false;
    // The targets the program logs under, for the filter's check of bare
    // words (see core/log/log_filter.hpp) and for the note on a directive
    // whose target selects none of them (applied as written; the note is a
    // WARN "log.config_fallback" event written whatever the filter passes,
    // since such a filter may pass nothing). Empty: neither. The caller
    // keeps the names alive.
    std::span<const std::string_view> known_targets;
};

// Reads QX_LOG_FORMAT, QX_LOG_DIR (else `default_dir`) and the filter
// (QX_LOG, else LOG_LEVEL, else "info"), then calls init_logging.
// Whether the user turned colour off: NO_COLOR set to anything but the
// empty value, or TERM=dumb (a terminal that shows escapes as text).
bool colour_turned_off(const std::optional<std::string>& no_color, const std::optional<std::string>& term);

bool init_logging_from_env(const std::filesystem::path& default_dir,
                           std::span<const std::string_view> known_targets = {});

// Installs logging once per process. True when this call installed it and
// collector.log is open; false when there is no file output, when logging
// was already set up, or when another global sink is installed (then
// nothing is installed and nothing logged). `format_note` is a complaint
// about the format setting, logged once logging is up. "Logging initialised"
// then reports the format, the filter in effect ("info" after a filter that
// did not parse) and the file.
bool init_logging(LogSettings settings, std::optional<std::string> format_note = std::nullopt);

// Writes one event to collector.log alone, when it passes the filter: for
// what the console already shows in words of its own, such as the report of
// a failed start-up. Nothing happens without a file output, before
// init_logging, or after shutdown_logging. Safe from any thread.
void log_to_file_only(Level level, std::string_view target, std::string_view message,
                      std::initializer_list<Field> fields = {});

// Writes the file lines queued so far and stops the file's worker: at most
// 100 ms for room in the queue for the stop request (else the flush is
// skipped), then at most 1 s for the worker. Later events still reach the
// console and the counters; their file lines are dropped. A second call, or
// one without a file output, does nothing.
void shutdown_logging();

struct WarnErrorCounts {
    uint64_t warnings = 0;
    uint64_t errors = 0;
};

// The WARN and ERROR events that passed the filter since the last call.
WarnErrorCounts take_warn_error_counts();

// The heartbeat period from QX_HEARTBEAT_SECS: 3600 by default, clamped to
// 60..31536000; an unusable value is logged as a warning.
uint64_t heartbeat_secs_from_env();

// Counts the WARN and ERROR events that reach it.
struct WarnErrorCounter {
    void on_event(Level level) const;
};

}  // namespace qx::log
