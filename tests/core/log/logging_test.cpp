/*
 * Tests of the logging set-up, each running its code in a child process through run_child and then
 * reading what that process left behind: its exit code or signal, its standard output and error,
 * and collector.log in a temporary directory. A child per case is needed because logging is set up
 * once per process, and a second init_logging returns false and changes nothing. json_lines turns
 * console or file text into JSON objects, with_event picks the lines carrying a given event, and
 * messages pulls their texts in order. The cases cover settings from the environment, console
 * format and colour, the log directory, unknown targets, repeated or blocked set-up, warning
 * counts, flushing at shutdown and at exit, terminate handling and the heartbeat period.
 */
#include "core/log/logging.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/staged_file.hpp"
#include "core/log/log_sink.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_child.hpp"
#include "tests/support/sanitizer.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::log {
namespace {

namespace sfs = std::filesystem;
using nlohmann::ordered_json;
using test::run_child;

// The JSON lines of a text; other lines are skipped.
std::vector<ordered_json> json_lines(const std::string& text) {
    // Splits on '\n' and parses each piece with exceptions off, keeping only objects. For
    // "x\n{\"a\":1}\n[1]" only {"a":1} is kept: "x" is discarded and "[1]" is valid JSON but not
    // an object. Text after the last newline is still parsed, because nl is set to the end of the
    // text.
    std::vector<ordered_json> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        auto j = ordered_json::parse(text.substr(pos, nl - pos), nullptr, false);
        if (!j.is_discarded() && j.is_object()) out.push_back(std::move(j));
        pos = nl + 1;
    }
    return out;
}

// value("event", "") yields "" when the key is missing, so lines without an event never match a
// non-empty event name.
std::vector<ordered_json> with_event(const std::vector<ordered_json>& lines, const std::string& event) {
    std::vector<ordered_json> out;
    for (const auto& l : lines)
        if (l.value("event", "") == event) out.push_back(l);
    return out;
}

// Keeps the order of the lines, so comparing with an expected vector also checks the order of the
// notes.
std::vector<std::string> messages(const std::vector<ordered_json>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l["message"]);
    return out;
}

// A missing or unreadable file reads as empty, so a test can expect "" for a file that was never
// created.
std::string file_text(const sfs::path& p) {
    auto r = fs::read_file(p);
    return r ? *r : std::string();
}

using test::mode_of;

// JSON console with the given filter. A nullopt directory means no log file, which the
// console-only tests rely on. Every other field keeps its LogSettings default.
LogSettings json_settings(std::optional<sfs::path> dir, std::string filter = "info") {
    LogSettings s;
    s.filter = std::move(filter);
    s.dir = std::move(dir);
    s.format = LogFormat::Json;
    return s;
}

// Sets logging up from the environment, logs a DEBUG and an INFO probe and
// prints the result and the counts.
int env_child(const sfs::path& default_dir) {
    // The result of the set-up is printed below as init=1 or init=0, which the parent compares.
    bool ok = init_logging_from_env(default_dir);
    QX_DEBUG("qx_test", "debug probe");
    QX_INFO("qx_test", "info probe");
    // The file is compared with the console: wait for the worker to write the
    // last line rather than lean on the exit flush's 1 s bound, which a busy
    // disk can outlast (the flush at exit has tests of its own).
    if (enabled(Level::Info, "qx_test")) {
        // Works out the file's location the way the cases expect: an unset QX_LOG_DIR, or one
        // holding only spaces and tabs, falls back to default_dir. For example "  " gives
        // default/collector.log, as in the "blank QX_LOG_DIR" case.
        const char* set = std::getenv("QX_LOG_DIR");
        const bool blank = !set || std::string_view(set).find_first_not_of(" \t") == std::string_view::npos;
        const sfs::path file = (blank ? default_dir : sfs::path(set)) / "collector.log";
        (void)test::eventually([&] { return file_text(file).find("info probe") != std::string::npos; },
                               std::chrono::seconds(60));
    }
    // Taken after the probes, so every fallback note, each a WARN, shows up in the warning count
    // printed for the parent.
    auto c = take_warn_error_counts();
    std::printf("init=%d warnings=%llu errors=%llu\n", ok, static_cast<unsigned long long>(c.warnings),
                static_cast<unsigned long long>(c.errors));
    return 0;
}

TEST(LoggingSetUp, SettingsFromTheEnvironment) {
    auto format_note = [&](const std::string& v) {
        return "unrecognised QX_LOG_FORMAT '" + v + "' — expected 'json' or 'pretty'; using the default";
    };
    const std::string loud_note =
        "invalid QX_LOG filter 'qx=loud' (invalid level 'loud' in directive 'qx=loud') — using 'info'";
    // filter is "" only in the case where the start line is filtered out. file_dir is relative to
    // the case's temporary directory.
    struct Case {
        const char* what;
        test::EnvList env;
        std::vector<std::string> notes;  // WARN log.config_fallback messages, in order
        std::string filter;              // in effect, as reported by "Logging initialised"
        const char* file_dir;            // where collector.log is, under the temporary directory
        bool debug_visible;
        bool init_logged = true;
    };
    // Note the CR case: the value "json\r" is reported with the CR written as \r. Also, " debug "
    // is reported untrimmed yet still lets the DEBUG probe through.
    const std::vector<Case> cases = {
        {"nothing set", {}, {}, "info", "default", false},
        {"JSON in capitals", {{"QX_LOG_FORMAT", "JSON"}}, {format_note("JSON")}, "info", "default", false},
        {"json with a leading blank", {{"QX_LOG_FORMAT", " json"}}, {format_note(" json")}, "info", "default",
         false},
        {"another word", {{"QX_LOG_FORMAT", "text"}}, {format_note("text")}, "info", "default", false},
        {"json from a CRLF file", {{"QX_LOG_FORMAT", "json\r"}}, {format_note("json\\r")}, "info", "default", false},
        {"blank format", {{"QX_LOG_FORMAT", "  "}}, {}, "info", "default", false},
        {"json", {{"QX_LOG_FORMAT", "json"}}, {}, "info", "default", false},
        {"QX_LOG blank, LOG_LEVEL debug", {{"QX_LOG", " "}, {"LOG_LEVEL", "debug"}}, {}, "debug", "default", true},
        {"QX_LOG before LOG_LEVEL", {{"QX_LOG", "debug"}, {"LOG_LEVEL", "error"}}, {}, "debug", "default", true},
        {"QX_LOG untrimmed", {{"QX_LOG", " debug "}}, {}, " debug ", "default", true},
        {"unparsable QX_LOG: info in effect", {{"QX_LOG", "qx=loud"}}, {loud_note}, "info", "default", false},
        {"unparsable LOG_LEVEL, same note", {{"LOG_LEVEL", "qx=loud"}}, {loud_note}, "info", "default", false},
        {"both notes, format first", {{"QX_LOG", "qx=loud"}, {"QX_LOG_FORMAT", "xml"}},
         {format_note("xml"), loud_note}, "info", "default", false},
        {"error filter hides the notes and the start line", {{"QX_LOG", "error"}, {"QX_LOG_FORMAT", "xml"}}, {},
         "", "default", false, false},
        {"QX_LOG_DIR", {{"QX_LOG_DIR", "@/custom"}}, {}, "info", "custom", false},
        {"blank QX_LOG_DIR", {{"QX_LOG_DIR", "  "}}, {}, "info", "default", false},
    };
    // Each case gets a fresh temporary directory and a fresh child, so no set-up carries over
    // between cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir tmp;
        test::EnvList env = c.env;
        // An "@" prefix stands for the case's temporary directory, which is unknown when the table
        // is built. For example "@/custom" becomes "<tmp>/custom".
        for (auto& [name, value] : env)
            if (value.starts_with("@")) value = tmp.path().string() + value.substr(1);
        auto r = run_child([&] { return env_child(tmp / "default"); }, env);
        ASSERT_TRUE(r.exited);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto lines = json_lines(r.err);

        auto notes = with_event(lines, "log.config_fallback");
        EXPECT_EQ(messages(notes), c.notes);
        for (const auto& n : notes) EXPECT_EQ(n["level"], "WARN");
        // The warnings equal the number of notes and there are no errors, so the notes are the
        // only warnings the set-up emits.
        EXPECT_EQ(r.out, "init=1 warnings=" + std::to_string(c.notes.size()) + " errors=0\n");

        auto init = with_event(lines, "log.initialised");
        ASSERT_EQ(init.size(), c.init_logged ? 1u : 0u);
        if (c.init_logged) {
            const auto& l = init[0];
            EXPECT_EQ(l["level"], "INFO");
            EXPECT_EQ(l["target"], "qx_core::logging");
            EXPECT_EQ(l["message"], "Logging initialised");
            EXPECT_EQ(l["format"], "json");
            EXPECT_EQ(l["filter"], c.filter);
            EXPECT_EQ(l["file"], (tmp / c.file_dir / "collector.log").string());
        }
        bool debug_seen = r.err.find("debug probe") != std::string::npos;
        EXPECT_EQ(debug_seen, c.debug_visible);
        // The INFO probe is missing only in the error-filter case, where both init_logged is false
        // and filter is "".
        EXPECT_EQ(r.err.find("info probe") != std::string::npos, c.init_logged || c.filter != "");
        // The file holds the same lines as the JSON console.
        EXPECT_EQ(file_text(tmp / c.file_dir / "collector.log"), r.err);
    }
}

// The console is pretty while the file stays JSON. The terminal flag alone decides whether colour
// escapes appear.
TEST(LoggingSetUp, PrettyConsoleWithJsonFile) {
    struct Case {
        bool tty;
        bool coloured;
    };
    for (auto c : {Case{false, false}, Case{true, true}}) {
        test::TempDir tmp;
        auto r = run_child([&] {
            LogSettings s = json_settings(tmp.path());
            s.format = LogFormat::Pretty;
            s.stderr_is_tty = c.tty;
            init_logging(s);
            // Two nested spans: the line carries both spans' fields, prefixed outer-first on the
            // pretty console. In JSON they come before the event's fields, and "span" names only
            // the innermost span.
            Span outer("outer", {{"y", 2}});
            Span inner("inner", {{"x", 1}});
            QX_WARN("qx_test", "hello", {"event", "test.hello"}, {"s", "two words"}, {"n", 1.5});
            return 0;
        });
        ASSERT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err.find('\x1b') != std::string::npos, c.coloured);
        // The exact text is checked only without a terminal, since colour escapes would break up
        // the expected substrings.
        if (!c.tty) {
            EXPECT_THAT(r.err, testing::HasSubstr("  INFO qx_core::logging: Logging initialised event=log.initialised "
                                                  "format=pretty filter=info file=" +
                                                  (tmp / "collector.log").string() + "\n"));
            EXPECT_THAT(r.err, testing::HasSubstr("  WARN qx_test: outer{y=2}:inner{x=1}: hello event=test.hello "
                                                  "s=\"two words\" n=1.5\n"));
        }
        auto file = json_lines(file_text(tmp / "collector.log"));
        // Two lines in the file: the start line, whose format field still records "pretty", and
        // the warning.
        ASSERT_EQ(file.size(), 2u);
        EXPECT_EQ(file[0]["format"], "pretty");
        // dump keeps key order because the lines are ordered_json, so this checks the field order
        // too. The timestamp is copied from the line itself because it varies from run to run.
        EXPECT_EQ(file[1].dump(), R"({"timestamp":)" + file[1]["timestamp"].dump() +
                                      R"(,"level":"WARN","target":"qx_test","y":2,"x":1,"span":"inner",)"
                                      R"("event":"test.hello","s":"two words","n":1.5,"message":"hello"})");
    }
}

// NO_COLOR (any value but empty) or TERM=dumb: a terminal without colour.
TEST(LoggingSetUp, ColourTurnedOffByTheUser) {
    using Opt = std::optional<std::string>;
    // An empty NO_COLOR does not count, "0" still turns colour off (any value but empty does), and
    // only the exact term "dumb" does, not "dumber".
    struct Case {
        Opt no_color, term;
        bool off;
    };
    const Case cases[] = {
        {std::nullopt, Opt("xterm-256color"), false}, {Opt("1"), Opt("xterm"), true},
        {Opt("0"), std::nullopt, true},               {Opt(""), Opt("xterm"), false},
        {std::nullopt, Opt("dumb"), true},            {std::nullopt, Opt("dumber"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(colour_turned_off(c.no_color, c.term), c.off)
            << c.no_color.value_or("<unset>") << " " << c.term.value_or("<unset>");

    // no_colour wins over a terminal: no escape bytes are written even though stderr_is_tty is
    // true.
    auto r = run_child([] {
        LogSettings s = json_settings(std::nullopt);
        s.format = LogFormat::Pretty;
        s.stderr_is_tty = true;
        s.no_colour = true;
        init_logging(s);
        QX_WARN("qx_test", "hello");
        return 0;
    });
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_THAT(r.err, testing::HasSubstr("  WARN qx_test: hello\n"));
}

// With console_stderr false the console lines go to standard output and standard error stays
// empty.
TEST(LoggingSetUp, ConsoleToStandardOutput) {
    auto r = run_child([] {
        LogSettings s = json_settings(std::nullopt);
        s.console_stderr = false;
        init_logging(s);
        return 0;
    });
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(with_event(json_lines(r.out), "log.initialised").size(), 1u);
}

TEST(LoggingSetUp, LogDirectory) {
    test::TempDir tmp;
    sfs::create_directory(tmp / "existing");
    sfs::permissions(tmp / "existing", sfs::perms(0755));
    ASSERT_TRUE(fs::write_atomic(tmp / "a-file", "x", {.mode = 0600}));
    // Something other than a file where collector.log goes: a link to a pipe
    // (as /dev/stdout is in a container), a FIFO, a directory.
    for (const char* name : {"to-pipe", "fifo", "dir-in-the-way"}) {
        // These three directories are made 0700, so 0700 is the mode expected after each of their
        // cases, whether or not the file opened.
        sfs::create_directory(tmp / name);
        sfs::permissions(tmp / name, sfs::perms(0700));
    }
    // mkfifo returns 0 on success. The link below makes collector.log a symbolic link that points
    // at this pipe.
    ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
    sfs::create_symlink(tmp / "pipe", tmp / "to-pipe" / "collector.log");
    ASSERT_EQ(::mkfifo((tmp / "fifo" / "collector.log").c_str(), 0600), 0);
    sfs::create_directory(tmp / "dir-in-the-way" / "collector.log");
    const auto disabled = [](const sfs::path& why) {
        return "rolling log file disabled — " + why.string() + "; logging to the console only";
    };
    struct Case {
        const char* what;
        sfs::path dir;
        bool opened;
        unsigned mode;  // of the directory afterwards
        std::string note;
    };
    // Only the first two cases open the file. The others expect exactly one fallback note naming
    // the path and what is in the way.
    const Case cases[] = {
        {"absent, with missing parents: created owner-only", tmp / "a" / "b" / "logs", true, 0700, ""},
        {"existing keeps its mode", tmp / "existing", true, 0755, ""},
        // Root may write anywhere: a file in the way makes the directory impossible for anyone.
        {"not creatable", tmp / "a-file" / "logs", false, 0,
         disabled("cannot make " + (tmp / "a-file" / "logs").string() + ": Not a directory")},
        {"collector.log a link to a pipe", tmp / "to-pipe", false, 0700,
         disabled((tmp / "to-pipe" / "collector.log").string() + " is a symbolic link to " +
                  (tmp / "pipe").string() + ", a FIFO, not a regular file")},
        {"collector.log a FIFO", tmp / "fifo", false, 0700,
         disabled((tmp / "fifo" / "collector.log").string() + " is a FIFO, not a regular file")},
        {"collector.log a directory", tmp / "dir-in-the-way", false, 0700,
         disabled((tmp / "dir-in-the-way" / "collector.log").string() + " is a directory, not a regular file")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = run_child([&] {
            bool ok = init_logging(json_settings(c.dir));
            QX_INFO("qx_test", "after");
            shutdown_logging();
            shutdown_logging();  // a second call does nothing
            std::printf("init=%d\n", ok);
            return 0;
        });
        ASSERT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, c.opened ? "init=1\n" : "init=0\n");
        EXPECT_EQ(mode_of(c.dir), c.mode);
        auto lines = json_lines(r.err);
        auto notes = messages(with_event(lines, "log.config_fallback"));
        EXPECT_EQ(notes, c.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.note});
        auto init = with_event(lines, "log.initialised");
        ASSERT_EQ(init.size(), 1u);
        // When the file is disabled, the start line reports an empty file path.
        EXPECT_EQ(init[0]["file"], c.opened ? (c.dir / "collector.log").string() : "");
        // Two lines: "Logging initialised" and the "after" probe.
        if (c.opened) EXPECT_EQ(json_lines(file_text(c.dir / "collector.log")).size(), 2u);
    }
}

// A directive whose target nothing logs under is applied as written, and a
// note names it once, with the targets there are, on the console and in the
// file alike, even when the filter passes nothing else.
TEST(LoggingSetUp, ATargetNothingLogsUnderIsNoted) {
    // Passed as known_targets, which the note lists back in this order.
    static constexpr std::string_view known[] = {"qx_test", "qx_core::logging", "grpc"};
    auto note = [](const std::string& filter, const std::string& kind, const std::string& named) {
        return "QX_LOG filter '" + filter + "' names " + kind + " this program does not log under (" + named +
               ") — applied as written; the program logs under: qx_test, qx_core::logging, grpc";
    };
    struct Case {
        std::string filter;
        std::string note;  // empty: none
        bool info_passes;  // the probe (and "Logging initialised")
    };
    // With "qx_tset=debug" alone nothing else passes, not even the probe, yet the note is still
    // logged. In the third case the unknown targets appear sorted, not in filter order. "qx_core"
    // counts as known because it is a prefix of qx_core::logging. A bare unknown word is rejected
    // as an invalid filter, so info applies instead.
    const std::vector<Case> cases = {
        {"qx_tset=debug", note("qx_tset=debug", "a target", "'qx_tset'"), false},
        {"error,qx_tset=debug", note("error,qx_tset=debug", "a target", "'qx_tset'"), false},
        {"info,qx_tset=debug,qx_test::x=trace",
         note("info,qx_tset=debug,qx_test::x=trace", "targets", "'qx_test::x', 'qx_tset'"), true},
        {"qx_test=info,qx_core=info", "", true},
        {"info", "", true},
        // Refused outright: the invalid-filter note, not this one.
        {"qx_tset", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        test::TempDir tmp;
        auto r = run_child([&] {
            LogSettings s = json_settings(tmp.path(), c.filter);
            s.known_targets = known;
            init_logging(s);
            QX_INFO("qx_test", "info probe");
            shutdown_logging();
            return 0;
        });
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // The same checks are run on the console and on the file, so the note has to reach both.
        for (const std::string& text : {r.err, file_text(tmp / "collector.log")}) {
            const auto lines = json_lines(text);
            std::vector<std::string> notes;
            for (const auto& l : with_event(lines, "log.config_fallback")) {
                // The invalid-filter note belongs to another test, so only the unknown-target note
                // is compared here.
                if (l["message"].get<std::string>().starts_with("invalid QX_LOG filter")) continue;
                notes.push_back(l["message"]);
                EXPECT_EQ(l["level"], "WARN");
                EXPECT_EQ(l["target"], "qx_core::logging");
            }
            EXPECT_EQ(notes, c.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.note})
                << text;
            EXPECT_EQ(text.find("info probe") != std::string::npos, c.info_passes) << text;
        }
    }
}

// The second call differs in filter, directory and note, and none of it takes effect. The DEBUG
// line stays hidden, only the first start line is logged, and "other" is never created.
TEST(LoggingSetUp, SecondInitReturnsFalseAndLogsNothing) {
    test::TempDir tmp;
    auto r = run_child([&] {
        bool first = init_logging(json_settings(tmp.path()));
        bool second = init_logging(json_settings(tmp / "other", "trace"), std::string("a note"));
        QX_DEBUG("qx_test", "still filtered by the first");
        std::printf("%d %d\n", first, second);
        return 0;
    });
    EXPECT_EQ(r.out, "1 0\n");
    EXPECT_EQ(json_lines(r.err).size(), 1u);
    EXPECT_FALSE(sfs::exists(tmp / "other"));
}

// A subscriber already installed globally blocks init_logging. The ERROR below is neither written
// nor counted, so the counts must come from init_logging's own subscriber.
TEST(LoggingSetUp, AnotherGlobalSinkMakesInitFail) {
    struct Quiet final : Subscriber {
        Quiet() : Subscriber(*Filter::parse("off")) {}
        void on_event(const Event&) override {}
    };
    test::TempDir tmp;
    auto r = run_child([&] {
        if (!install_global_subscriber(std::make_unique<Quiet>())) return 1;
        bool ok = init_logging(json_settings(tmp.path()));
        QX_ERROR("qx_test", "nowhere");
        std::printf("init=%d errors=%llu\n", ok, static_cast<unsigned long long>(take_warn_error_counts().errors));
        return 0;
    });
    EXPECT_EQ(r.out, "init=0 errors=0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(file_text(tmp / "collector.log"), "");
}

// qx_quiet=error drops the WARN below it, and dropped lines are not counted. Each
// take_warn_error_counts returns the counts since the last take and then clears them, hence 2 1
// followed by 0 0.
TEST(LoggingSetUp, WarningAndErrorCounts) {
    auto r = run_child([] {
        init_logging(json_settings(std::nullopt, "info,qx_quiet=error"));
        auto start = take_warn_error_counts();  // nothing yet: no note, no file
        QX_WARN("qx_test", "w1");
        QX_WARN("qx_test", "w2");
        QX_ERROR("qx_test", "e1");
        QX_INFO("qx_test", "i1");
        QX_WARN("qx_quiet", "filtered out: not counted");
        auto first = take_warn_error_counts();
        auto second = take_warn_error_counts();
        std::printf("%llu %llu|%llu %llu|%llu %llu\n", static_cast<unsigned long long>(start.warnings),
                    static_cast<unsigned long long>(start.errors), static_cast<unsigned long long>(first.warnings),
                    static_cast<unsigned long long>(first.errors), static_cast<unsigned long long>(second.warnings),
                    static_cast<unsigned long long>(second.errors));
        return 0;
    });
    EXPECT_EQ(r.out, "0 0|2 1|0 0\n");
}

// Before set-up, enabled reports false even for ERROR, and nothing is written or counted.
TEST(LoggingSetUp, NothingIsLoggedOrCountedBeforeInit) {
    auto r = run_child([] {
        QX_ERROR("qx_test", "too early");
        auto c = take_warn_error_counts();
        std::printf("%d %llu\n", enabled(Level::Error, "qx_test"), static_cast<unsigned long long>(c.errors));
        return 0;
    });
    EXPECT_EQ(r.out, "0 0\n");
    EXPECT_EQ(r.err, "");
}

// 1000 queued lines plus the start line make 1001 in the file, so shutdown waited for all of them.
// "after" then reaches the console only.
TEST(LoggingSetUp, ShutdownWritesQueuedLinesThenOnlyTheConsoleGoesOn) {
    test::TempDir tmp;
    auto r = run_child([&] {
        init_logging(json_settings(tmp.path()));
        for (int i = 0; i < 1000; ++i) QX_INFO("qx_test", "before", {"i", i});
        shutdown_logging();
        QX_INFO("qx_test", "after");
        return 0;
    });
    auto file = json_lines(file_text(tmp / "collector.log"));
    ASSERT_EQ(file.size(), 1001u);
    EXPECT_EQ(file.back()["i"], 999);
    EXPECT_THAT(r.err, testing::HasSubstr("\"message\":\"after\""));
}

// A one-shot command or a failed start-up ends the process without an
// explicit shutdown: the lines still queued are written on the way out.
TEST(LoggingSetUp, NormalProcessEndFlushesQueuedLines) {
    // 20000 lines are queued and the lambda returns 3 without a shutdown. The file must still end
    // with i = 19999, after the start line, so the exit path flushed the whole queue.
    test::TempDir tmp;
    constexpr int n = 20000;
    auto r = run_child([&] {
        LogSettings s = json_settings(tmp.path());
        s.console_stderr = false;
        init_logging(s);
        for (int i = 0; i < n; ++i) QX_INFO("qx_test", "queued", {"i", i});
        return 3;  // std::exit with no shutdown_logging
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 3);
    auto file = json_lines(file_text(tmp / "collector.log"));
    ASSERT_EQ(file.size(), static_cast<size_t>(n) + 1);
    EXPECT_EQ(file.back()["i"], n - 1);
}

// Different payload kinds: a std::exception, a C string, a std::string and an int, which gets the
// generic panic text.
[[noreturn]] void throw_runtime() { throw std::runtime_error("boom at startup"); }
[[noreturn]] void throw_c_string() { throw "static text"; }
[[noreturn]] void throw_string() { throw std::string("owned text"); }
[[noreturn]] void throw_int() { throw 42; }
// ThreadSanitizer gives every function a clean-up that runs on the way out,
// so the throw site has been unwound before terminate is called and the
// location is "unknown" (test::kThreadSanitizer).
[[noreturn]] void plain_terminate() { std::terminate(); }
// Nothing may catch the exception, as nothing would in the daemon.
void uncaught(void (*crash)()) noexcept { crash(); }

// The handler logs one ERROR process.panic line and then hands over to the previous handler, which
// still prints its report and aborts.
TEST(LoggingSetUp, TerminateIsLoggedAsAPanicThenThePreviousHandlerRuns) {
    struct Case {
        const char* what;
        void (*crash)();
        std::string filter;
        const char* message;  // null: not logged
        bool has_location;
        const char* previous_report;  // what the runtime's own handler prints
    };
    // In the last case qx_core::logging=off hides the panic line, yet the previous handler's
    // report still appears.
    const Case cases[] = {
        {"exception", throw_runtime, "info", "process panicked: boom at startup", true,
         "terminate called after throwing an instance of 'std::runtime_error'"},
        {"C string", throw_c_string, "info", "process panicked: static text", true, "terminate called after"},
        {"std::string", throw_string, "info", "process panicked: owned text", true, "terminate called after"},
        {"other payload", throw_int, "info", "process panicked: non-string panic payload", true,
         "terminate called after throwing an instance of 'int'"},
        {"no exception", plain_terminate, "info", "process panicked: non-string panic payload", false,
         "terminate called without an active exception"},
        {"filtered out", throw_runtime, "info,qx_core::logging=off", nullptr, true, "terminate called after"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir tmp;
        auto r = run_child([&] {
            init_logging(json_settings(tmp.path(), c.filter));
            uncaught(c.crash);
            return 0;
        });
        // SIGABRT shows the process still aborted after the line was logged.
        EXPECT_EQ(r.signal, SIGABRT);
        EXPECT_THAT(r.err, testing::HasSubstr(c.previous_report));
        auto panics = with_event(json_lines(r.err), "process.panic");
        ASSERT_EQ(panics.size(), c.message ? 1u : 0u);
        if (!c.message) continue;
        const auto& p = panics[0];
        EXPECT_EQ(p["level"], "ERROR");
        EXPECT_EQ(p["target"], "qx_core::logging");
        EXPECT_EQ(p["message"], c.message);
        std::string location = p["location"];
        // Outside ThreadSanitizer, a throw site yields a location such as "name+0x1a". Without a
        // throw, "unknown" is expected.
        if (c.has_location && !test::kThreadSanitizer) EXPECT_THAT(location, testing::MatchesRegex(".+\\+0x[0-9a-f]+"));
        else EXPECT_EQ(location, "unknown");
        // The crash line reached the file before the process ended.
        EXPECT_EQ(with_event(json_lines(file_text(tmp / "collector.log")), "process.panic").size(), 1u);
    }
}

// Values are trimmed and may start with "+". Unset or blank means 3600 without a note.
// Out-of-range values are clamped to the nearer bound with a note. Anything unparsable, including
// a negative value or one too large for uint64_t, falls back to 3600 with a note.
TEST(LoggingSetUp, HeartbeatPeriodFromTheEnvironment) {
    auto outside = [](const char* v, const char* used) {
        return std::string("QX_HEARTBEAT_SECS ") + v + " outside [60, 31536000] — using " + used;
    };
    auto invalid = [](const char* v) {
        return std::string("invalid QX_HEARTBEAT_SECS '") + v + "' — using the default 3600";
    };
    struct Case {
        std::optional<std::string> value;
        uint64_t want;
        std::string note;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 3600, ""},
        {"", 3600, ""},
        {"   ", 3600, ""},
        {" 120 ", 120, ""},
        {"+120", 120, ""},
        {"60", 60, ""},
        {"31536000", 31536000, ""},
        {"59", 60, outside("59", "60")},
        {"0", 60, outside("0", "60")},
        {"31536001", 31536000, outside("31536001", "31536000")},
        {"-5", 3600, invalid("-5")},
        {"1h", 3600, invalid("1h")},
        {" 1h ", 3600, invalid(" 1h ")},
        {"+", 3600, invalid("+")},
        {"99999999999999999999", 3600, invalid("99999999999999999999")},
        {"1h\r", 3600, invalid("1h\\r")},  // from a CRLF file: the CR shown
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        test::EnvList env;
        if (c.value) env.emplace_back("QX_HEARTBEAT_SECS", *c.value);
        // Logging is set up first so that the heartbeat notes reach the console, where their
        // target is checked.
        auto r = run_child(
            [] {
                init_logging(json_settings(std::nullopt));
                std::printf("%llu\n", static_cast<unsigned long long>(heartbeat_secs_from_env()));
                return 0;
            },
            env);
        EXPECT_EQ(r.out, std::to_string(c.want) + "\n");
        auto notes = with_event(json_lines(r.err), "log.config_fallback");
        EXPECT_EQ(messages(notes), c.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.note});
        for (const auto& n : notes) EXPECT_EQ(n["target"], "qx_core::logging");
    }
}

}  // namespace
}  // namespace qx::log
