#include "core/log/logging.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <exception>
#include <execinfo.h>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/log/json_log_format.hpp"
#include "core/log/log_filter.hpp"
#include "core/log/log_sink.hpp"
#include "core/log/log_text_format.hpp"
#include "core/log/log_writer.hpp"
#include "core/log/rolling_log_file.hpp"
#include "core/sync.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "platform/env.hpp"

namespace qx::log {

namespace {

constexpr std::string_view target = "qx_core::logging";

std::atomic<uint64_t> WARN_COUNT{0};
std::atomic<uint64_t> ERROR_COUNT{0};
std::atomic<bool> init_started{false};
std::once_flag panic_hook_once;
std::once_flag exit_flush_once;

// The file worker's guard. Never destroyed, so that exit handlers and
// threads still running while the process ends find it intact.
struct GuardSlot {
    Mutex mu;
    std::optional<WorkerGuard> guard QX_GUARDED_BY(mu);
    std::thread::id worker QX_GUARDED_BY(mu);
};
GuardSlot& log_guard() {
    static auto* slot = new GuardSlot;
    return *slot;
}

std::terminate_handler previous_terminate = nullptr;

void write_fd(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// Every line, on the console and in the file, with any enrolment token a
// message or a value carries hidden: one pasted in the wrong place is
// quoted by the error that refuses it.
void hide_tokens_in_line(std::string& line) {
    if (line.find("tok") != std::string::npos) line = url::hide_tokens_in_text(line);  // no copy of most lines
}

class LoggingSubscriber final : public Subscriber {
public:
    LoggingSubscriber(Filter filter, const LogSettings& s, std::shared_ptr<NonBlockingWriter> file)
        : Subscriber(std::move(filter)),
          json_console_(s.format == LogFormat::Json),
          ansi_(s.stderr_is_tty && !s.no_colour),
          console_fd_(s.console_stderr ? 2 : 1),
          file_(std::move(file)) {}

    void on_event(const Event& ev) override {
        thread_local std::string line;
        line.clear();
        if (json_console_) JsonEventFormatter::format(line, ev);
        else format_text_line(line, ev, ansi_);
        hide_tokens_in_line(line);
        write_fd(console_fd_, line);

        counter_.on_event(ev.level);

        if (file_) {
            if (!json_console_) {
                line.clear();
                JsonEventFormatter::format(line, ev);
                hide_tokens_in_line(line);
            }
            file_->try_send(line);  // `line` comes back as an empty, reusable buffer
        }
    }

    // The event's line for collector.log alone, when there is one.
    void on_file_event(const Event& ev) {
        if (!file_) return;
        std::string line;
        JsonEventFormatter::format(line, ev);
        hide_tokens_in_line(line);
        file_->try_send(line);
    }

private:
    bool json_console_;
    bool ansi_;
    int console_fd_;
    WarnErrorCounter counter_;
    std::shared_ptr<NonBlockingWriter> file_;
};

// The subscriber init_logging installed; it is never destroyed.
std::atomic<LoggingSubscriber*> installed_subscriber{nullptr};

// Where the exception that ended the process was thrown, as the object file
// and the offset of the throwing call (addr2line turns it into file:line).
// "unknown" when the throw site is no longer on the stack.
std::string throw_location() {
    void* frames[64];
    int n = ::backtrace(frames, static_cast<int>(std::size(frames)));
    for (int i = 0; i + 1 < n; ++i) {
        Dl_info info;
        if (!::dladdr(frames[i], &info) || !info.dli_sname) continue;
        std::string_view sym = info.dli_sname;
        if (sym != "__cxa_throw" && sym != "__cxa_rethrow" && !sym.starts_with("_ZSt17rethrow_exception"))
            continue;
        Dl_info at;
        if (!::dladdr(frames[i + 1], &at) || !at.dli_fname) break;
        auto addr = reinterpret_cast<uintptr_t>(frames[i + 1]) - 1;  // inside the call, not after it
        auto base = reinterpret_cast<uintptr_t>(at.dli_fbase);
        std::string_view file = *at.dli_fname ? at.dli_fname : program_invocation_name;
        return fmt::format("{}+{:#x}", file, addr - base);
    }
    return "unknown";
}

void log_panic() {
    std::string location = throw_location();
    std::string text = "non-string panic payload";
    if (auto e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            text = x.what();
        } catch (const char* s) {
            if (s) text = s;
        } catch (const std::string& s) {
            text = s;
        } catch (...) {
        }
    }
    QX_ERROR(target, fmt::format("process panicked: {}", text), {"event", "process.panic"},
             {"location", location});
}

// Logs the crash, writes out the queued file lines (the process is about to
// end, and they would be lost with it), then hands over to the handler that
// was installed before.
[[noreturn]] void on_terminate() {
    static std::atomic<bool> entered{false};
    if (!entered.exchange(true)) {
        try {
            log_panic();
            bool on_worker;
            {
                MutexLock g(log_guard().mu);
                on_worker = log_guard().worker == std::this_thread::get_id();
            }
            if (!on_worker) shutdown_logging();
        } catch (...) {
        }
    }
    if (previous_terminate) previous_terminate();
    std::abort();
}

void log_note(const std::string& note) { QX_WARN(target, note, {"event", "log.config_fallback"}); }

// "QX_LOG filter '{filter}' names a target this program does not log under
// ('{t}') — applied as written; the program logs under: {known, ...}".
std::string unknown_target_note(std::string_view filter, const std::vector<std::string>& none,
                                std::span<const std::string_view> known) {
    std::string named;
    for (const auto& t : none) named += fmt::format("{}'{}'", named.empty() ? "" : ", ", t);
    std::string all;
    for (std::string_view k : known) fmt::format_to(std::back_inserter(all), "{}{}", all.empty() ? "" : ", ", k);
    return fmt::format("QX_LOG filter '{}' names {} this program does not log under ({}) — applied as written; the "
                       "program logs under: {}",
                       filter, none.size() == 1 ? "a target" : "targets", named, all);
}

}  // namespace

std::string_view to_string(LogFormat format) { return format == LogFormat::Json ? "json" : "pretty"; }

void WarnErrorCounter::on_event(Level level) const {
    if (level == Level::Warn) WARN_COUNT.fetch_add(1, std::memory_order_relaxed);
    else if (level == Level::Error) ERROR_COUNT.fetch_add(1, std::memory_order_relaxed);
}

WarnErrorCounts take_warn_error_counts() {
    WarnErrorCounts c;
    c.warnings = WARN_COUNT.exchange(0);
    c.errors = ERROR_COUNT.exchange(0);
    return c;
}

bool init_logging(LogSettings settings, std::optional<std::string> format_note) {
    if (init_started.exchange(true)) return false;

    std::optional<std::string> filter_note;
    // The filter in effect, as "Logging initialised" reports it.
    std::string filter_text = settings.filter;
    auto parsed = Filter::parse(settings.filter, settings.known_targets);
    if (!parsed) {
        filter_note = fmt::format("invalid QX_LOG filter '{}' ({}) — using 'info'", text::shown_visibly(settings.filter),
                                  parsed.error().message());
        filter_text = "info";
        parsed = Filter::parse(filter_text);
    }
    // A directive for a target nothing logs under is applied as written, and
    // said once, whatever the filter lets through: it may hold back every
    // line, this one included.
    std::optional<std::string> target_note;
    if (!settings.known_targets.empty() && !filter_note)
        if (auto none = parsed->targets_selecting_none(settings.known_targets); !none.empty())
            target_note = unknown_target_note(settings.filter, none, settings.known_targets);

    std::optional<std::string> file_note;
    std::shared_ptr<NonBlockingWriter> writer;
    std::optional<WorkerGuard> guard;
    std::string file_text;
    if (settings.dir) {
        const std::filesystem::path& dir = *settings.dir;
        const std::filesystem::path log_path = dir / log_file_name;
        std::error_code ec;
        bool existed = std::filesystem::exists(dir, ec);
        std::filesystem::create_directories(dir, ec);
        if (!ec && !existed) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
        OpenedLogFile opened;
        std::string why;
        if (ec) {
            why = fmt::format("cannot make {}: {}", dir.string(), ec.message());
        } else if ((ec = open_log_file(dir, log_file_name, false, opened))) {
            why = log_file_not_regular(log_path)
                      .value_or(fmt::format("cannot open {}: {}", log_path.string(), ec.message()));
        }
        if (ec) {
            file_note = fmt::format("rolling log file disabled — {}; logging to the console only", why);
        } else {
            auto file = std::make_unique<RollingLogFile>(dir, std::string(log_file_name), log_file_max_bytes,
                                                         log_files_kept, std::move(opened));
            auto [w, g] = NonBlockingWriter::start(std::move(file));
            writer = std::move(w);
            guard.emplace(std::move(g));
            file_text = (dir / log_file_name).string();
        }
    }
    bool has_file = writer != nullptr;

    auto subscriber = std::make_unique<LoggingSubscriber>(std::move(*parsed), settings, std::move(writer));
    LoggingSubscriber* installed = subscriber.get();
    if (!install_global_subscriber(std::move(subscriber))) return false;  // the guard stops the worker
    installed_subscriber.store(installed, std::memory_order_release);

    if (guard) {
        MutexLock g(log_guard().mu);
        log_guard().worker = guard->worker_id();
        log_guard().guard = std::move(guard);
    }
    // Normal process ends (return from main, std::exit) write out the lines
    // still queued instead of losing them.
    std::call_once(exit_flush_once, [] { std::atexit(shutdown_logging); });
    std::call_once(panic_hook_once, [] { previous_terminate = std::set_terminate(on_terminate); });

    if (format_note) log_note(*format_note);
    if (filter_note) log_note(*filter_note);
    if (target_note) {
        const Field fields[] = {{"event", "log.config_fallback"}};
        installed->on_event(
            Event{Level::Warn, target, *target_note, fields, current_span(), system_wall_clock().now_ms()});
    }
    if (file_note) log_note(*file_note);
    QX_INFO(target, "Logging initialised", {"event", "log.initialised"},
            {"format", Display{std::string(to_string(settings.format))}}, {"filter", Display{std::move(filter_text)}},
            {"file", Display{file_text}});
    return has_file;
}

bool colour_turned_off(const std::optional<std::string>& no_color, const std::optional<std::string>& term) {
    return (no_color && !no_color->empty()) || term == "dumb";
}

bool init_logging_from_env(const std::filesystem::path& default_dir,
                           std::span<const std::string_view> known_targets) {
    LogSettings s;
    s.known_targets = known_targets;
    s.stderr_is_tty = platform::is_terminal(2);
    s.no_colour = colour_turned_off(env_utf8("NO_COLOR"), env_utf8("TERM"));
    s.format = s.stderr_is_tty ? LogFormat::Pretty : LogFormat::Json;
    std::optional<std::string> format_note;
    if (auto f = env_non_blank("QX_LOG_FORMAT")) {
        if (*f == "json") s.format = LogFormat::Json;
        else if (*f == "pretty") s.format = LogFormat::Pretty;
        else
            format_note = fmt::format(
                "unrecognised QX_LOG_FORMAT '{}' — expected 'json' or 'pretty'; using the default",
                text::shown_visibly(*f));
    }
    auto dir = env_non_blank("QX_LOG_DIR");
    s.dir = dir ? std::filesystem::path(*dir) : default_dir;
    // After our own variable, LOG_LEVEL is the conventional place for a
    // filter in this facility.
    auto filter = env_non_blank("QX_LOG");
    if (!filter) filter = env_non_blank("LOG_LEVEL");
    s.filter = filter ? *filter : "info";
    s.console_stderr = true;
    return init_logging(std::move(s), std::move(format_note));
}

void log_to_file_only(Level level, std::string_view event_target, std::string_view message,
                      std::initializer_list<Field> fields) {
    LoggingSubscriber* sub = installed_subscriber.load(std::memory_order_acquire);
    if (!sub || !sub->filter().enabled(level, event_target)) return;
    const std::span<const Field> recorded(fields.begin(), fields.size());
    sub->on_file_event(Event{level, event_target, message, recorded, current_span(), system_wall_clock().now_ms()});
}

void shutdown_logging() {
    std::optional<WorkerGuard> guard;
    {
        MutexLock g(log_guard().mu);
        guard.swap(log_guard().guard);
    }
    guard.reset();  // the bounded flush, outside the lock
}

uint64_t heartbeat_secs_from_env() {
    constexpr uint64_t fallback = 3600, lo = 60, hi = 31'536'000;
    auto v = env_non_blank("QX_HEARTBEAT_SECS");
    if (!v) return fallback;
    auto parsed = text::parse_u64(text::trim(*v));
    if (!parsed) {
        log_note(fmt::format("invalid QX_HEARTBEAT_SECS '{}' — using the default {}", text::shown_visibly(*v), fallback));
        return fallback;
    }
    uint64_t secs = std::clamp(*parsed, lo, hi);
    if (secs != *parsed)
        log_note(fmt::format("QX_HEARTBEAT_SECS {} outside [{}, {}] — using {}", *parsed, lo, hi, secs));
    return secs;
}

}  // namespace qx::log
