#include "collector/commands/diagnose.hpp"

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "collector/commands/command_line.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/store/summary_store_tiers.hpp"
#include "source/builtin/builtin_schemas.hpp"
#include "source/host/host.hpp"
#include "collector/data_dir/acting_user.hpp"
#include "tests/support/log_child.hpp"
#include "tests/support/sanitizer.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/terminal_payloads.hpp"

namespace qx::collector {
namespace {

using Env = std::map<std::string, std::string>;

// 2026-03-02 13:45:07.250 UTC
constexpr int64_t kNow = 1772459107250;


// Compares long texts without printing them whole.
::testing::AssertionResult same_text(const std::string& actual, const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
    return ::testing::AssertionFailure()
           << "sizes " << actual.size() << " and " << expected.size() << ", first difference at " << i << ": "
           << ::testing::PrintToString(actual.substr(i, 40)) << " vs "
           << ::testing::PrintToString(expected.substr(i, 40));
}

// The bundle's lines for the built-in domains after host, which follow the
// schemas this build has (checked line by line below).
std::string other_domain_lines() {
    std::string out;
    for (std::string_view domain : kBuiltinDomainKeys) {
        if (domain == "host") continue;
        const SourceSchema* schema = builtin_schema(domain);
        out += schema ? fmt::format("domain: {} (schema v{}, {} columns)\n", domain, schema->schema_version,
                                    schema->columns.size())
                      : fmt::format("domain: {} (not available in this build)\n", domain);
    }
    return out;
}


class DiagnoseTest : public ::testing::Test {
protected:
    DiagnoseTest() { config_.data_dir = data_.string(); }

    // The bundle with the log directory in the data directory; `warnings`
    // receives what went to standard error.
    std::string bundle(uint64_t max_log_mb = 10) {
        char* buf = nullptr;
        size_t len = 0;
        std::FILE* err = open_memstream(&buf, &len);
        BundleInputs in{lookup(), kNow, err};
        std::string text = write_diagnose_bundle(config_, data_, data_ / "logs", max_log_mb, in);
        std::fclose(err);
        warnings_.assign(buf, len);
        std::free(buf);
        return text;
    }

    EnvLookup lookup() {
        return [this](const char* name) -> std::optional<std::string> {
            auto it = env_.find(name);
            if (it == env_.end()) return std::nullopt;
            return it->second;
        };
    }

    // The part of the bundle after the logs heading.
    std::string log_part(const std::string& b) {
        auto pos = b.find("==== rolling logs");
        pos = b.find('\n', pos);
        return b.substr(pos + 1);
    }

    test::TempDir dir_;
    std::filesystem::path data_ = dir_ / "data";
    Config config_;
    Env env_;
    std::string warnings_;
};

TEST_F(DiagnoseTest, InventoryKeepsItsColumns) {
    EXPECT_EQ(write_data_inventory(10),
              "  INCLUDED                              REMOVED / NEVER COLLECTED\n"
              "  ------------------------------------  ---------------------------------\n"
              "  version + configured domains          enrolment token (never stored)\n"
              "  config summary (redacted)             private keys and certificates\n"
              "  enrolment id + stream endpoint        device telemetry store (collector.db)\n"
              "  daemon status snapshot (status.json)  DEK / key material\n"
              "  rolling logs (newest 10 MB)             positions or crew data (never logged)\n");
    EXPECT_NE(write_data_inventory(2).find("(newest 2 MB)             positions"), std::string::npos);
}

TEST_F(DiagnoseTest, WholeBundleInOrder) {
    config_.poll_interval_secs = 30;
    env_ = {{"QX_TOKEN", "tok.secret"},
            {"QX_SERVER", ""},
            {"QX_SOURCES", "host, ping"},
            {"QX_LOG", "debug"},
            {"QX_SUMMARY_INTERVAL", "30"}};
    test::put_file(data_ / "enrolled.json",
          "{\n  \"collector_id\": \"col-7\",\n  \"poll_interval\": 60,\n  \"stream_url\": null,\n"
          "  \"enrolled_via_token_id\": \"tok\",\n  \"server_url\": \"https://fleet.example\"\n}");
    test::put_file(data_ / "status.json", "{\"snapshot_ms\": 1}");
    test::put_file(data_ / "logs" / "collector.log", "new line\n");
    test::put_file(data_ / "logs" / "collector.log.1", "old line");  // no final line feed
    std::string b = bundle();
    EXPECT_EQ(b, "==== what this bundle contains ====\n" + write_data_inventory(10) +
                     "\n"
                     "==== qx-collector diagnose bundle ====\n"
                     "generated_utc: 2026-03-02T13:45:07Z\n"
                     "version: 0.0.1-beta.16\n"
                     "domain: host (schema v1, 11 columns)\n" +
                     other_domain_lines() +
                     "\n"
                     "==== config (redacted) ====\n"
                     "settings: THIS SHELL'S — no daemon holds " +
                     data_.string() +
                     ", so the service's environment could not be read; the service may run with other settings\n"
                     "data_dir: " +
                     data_.string() +
                     "\n"
                     "poll_interval_secs: 60 (the fleet's, from enrolment)\n"
                     "sources: host, ping (QX_SOURCES)\n"
                     "env QX_SERVER: unset\n"
                     "env QX_TOKEN: set\n"
                     "env QX_STREAM_URL: unset\n"
                     "env QX_LOG: set\n"
                     "env QX_LOG_FORMAT: unset\n"
                     "env QX_LOG_DIR: unset\n"
                     "env QX_HEARTBEAT_SECS: unset\n"
                     "env QX_POLL_INTERVAL: unset\n"
                     "env QX_SUMMARY_INTERVAL: set\n"
                     "\n"
                     "==== enrolment ====\n"
                     "enrolled: yes\n"
                     "collector_id: col-7\n"
                     "stream_url: (default)\n"
                     "poll_interval: 60\n"
                     "\n"
                     "==== status.json ====\n"
                     "{\"snapshot_ms\": 1}\n"
                     "\n"
                     "==== rolling logs (newest 10 MB from " +
                     (data_ / "logs").string() +
                     ") ====\n"
                     "---- collector.log.1 ----\n"
                     "old line\n"
                     "---- collector.log ----\n"
                     "new line\n");
    EXPECT_EQ(warnings_, "");
}

// The listed facts follow the schemas this build has; a domain whose source
// is not built says so.
// The enrolment's values come from a file the service user writes: the
// bundle, which root reads on a terminal, shows each control character in
// them as an escape, on the value's own line.
TEST_F(DiagnoseTest, EnrolmentValuesShowTheirControlCharacters) {
    for (const auto& p : test::terminal_payloads()) {
        SCOPED_TRACE(p.what);
        json::Value e = json::Value::object();
        e["collector_id"] = p.value;
        e["poll_interval"] = 60;
        e["stream_url"] = "https://fleet.example/" + p.value;
        test::put_file(data_ / "enrolled.json", e.dump());
        const std::string b = bundle();
        const std::string part = b.substr(b.find("==== enrolment ===="), b.find("==== status.json") -
                                                                             b.find("==== enrolment ===="));
        EXPECT_FALSE(test::first_raw_control(part)) << part;
        EXPECT_NE(part.find("collector_id: " + p.shown + "\n"), std::string::npos) << part;
        EXPECT_NE(part.find("stream_url: https://fleet.example/" + p.shown + "\n"), std::string::npos) << part;
    }
}

TEST_F(DiagnoseTest, DomainLinesMatchTheSchemas) {
    const std::string b = bundle();
    for (std::string_view domain : kBuiltinDomainKeys) {
        const SourceSchema* schema = builtin_schema(domain);
        const std::string line =
            schema ? fmt::format("\ndomain: {} (schema v{}, {} columns)\n", domain, schema->schema_version,
                                 schema->columns.size())
                   : fmt::format("\ndomain: {} (not available in this build)\n", domain);
        EXPECT_NE(b.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(builtin_schema("host"), &host_schema());
    EXPECT_EQ(builtin_schema("nonesuch"), nullptr);
}

TEST_F(DiagnoseTest, ProblemsAreWrittenIntoTheBundle) {
    struct Case {
        const char* name;
        std::optional<std::string> enrolled;  // none: no file
        std::optional<std::string> status;
        std::string enrolment_part;
        std::string status_part;
    };
    const Case cases[] = {
        {"nothing there", std::nullopt, std::nullopt, "enrolled: no (no enrolled.json)\n",
         "(unavailable: No such file or directory (os error 2))\n\n"},
        {"malformed files", "{\"collector_id\": \"x\"}", "not json {",
         "enrolled: unreadable (Failed to parse enrolled.json: missing field `poll_interval`)\n",
         "not json {\n"},
        // The parse error must not quote the enrolled server or token id.
        {"enrolled.json broken inside a value",
         "{\"collector_id\": \"c\", \"poll_interval\": 1, \"server_url\": \"https://fleet.internal\n\"}",
         std::nullopt,
         "enrolled: unreadable (Failed to parse enrolled.json: parse error at line 2, column 0: syntax error "
         "while parsing value - invalid string: control character U+000A (LF) must be escaped to \\u000A "
         "or \\n)\n",
         "(unavailable: No such file or directory (os error 2))\n\n"},
        // A number beyond a double's range is an error like any other.
        {"enrolled.json with a number out of range", "{\"collector_id\": \"c\", \"poll_interval\": 1e999}",
         "{\"snapshot_ms\": 1e999}",
         "enrolled: unreadable (Failed to parse enrolled.json: parse error at line 1, column 44: number out "
         "of range)\n",
         "{\"snapshot_ms\": 1e999}\n"},
        {"status not text", std::nullopt, "\xff\xfe", "enrolled: no (no enrolled.json)\n",
         "(unavailable: stream did not contain valid UTF-8)\n\n"},
        {"stream url set",
         "{\"collector_id\": \"c\", \"poll_interval\": 0, \"stream_url\": \"https://s:9443\"}", "",
         "enrolled: yes\ncollector_id: c\nstream_url: https://s:9443\npoll_interval: 0\n", "\n"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(data_);
        if (c.enrolled) test::put_file(data_ / "enrolled.json", *c.enrolled);
        if (c.status) test::put_file(data_ / "status.json", *c.status);
        std::string b = bundle();
        auto between = [&](const std::string& from, const std::string& to) {
            auto a = b.find(from) + from.size();
            return b.substr(a, b.find(to) - a);
        };
        EXPECT_EQ(between("==== enrolment ====\n", "\n==== status.json"), c.enrolment_part) << c.name;
        EXPECT_EQ(between("==== status.json ====\n", "\n==== rolling logs"), c.status_part) << c.name;
        EXPECT_NE(b.find("sources: host (default)\n"), std::string::npos) << c.name;
    }
}

// Without log files the bundle says why, here and on standard error: where
// the daemon would write them, or what stands in the log file's place.
TEST_F(DiagnoseTest, NoLogsGiveTheHintHereAndOnStandardError) {
    const auto logs = data_ / "logs";
    const auto pipe = dir_ / "pipe";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string hint;
    };
    const Case cases[] = {
        {"no log directory", [] {},
         "(hint: no log files in " + logs.string() +
             " — if the service runs with QX_LOG_DIR set, re-run diagnose with the same QX_LOG_DIR)"},
        {"collector.log a link to a pipe",
         [&] {
             std::filesystem::create_directories(logs);
             ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
             std::filesystem::create_symlink(pipe, logs / "collector.log");
         },
         "(" + (logs / "collector.log").string() + " is a symbolic link to " + pipe.string() +
             ", not a regular file: the collector logs to the console only)"},
        // Where /dev/stdout leads differs from one process to the next: the
        // daemon's pipe, this test's file or terminal.
        {"collector.log a link to standard output",
         [&] {
             std::filesystem::create_directories(logs);
             std::filesystem::create_symlink("/dev/stdout", logs / "collector.log");
         },
         "(" + (logs / "collector.log").string() +
             " is a symbolic link to /dev/stdout, not a regular file: the collector logs to the console only)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(logs);
        std::filesystem::remove(pipe);
        c.make();
        warnings_.clear();
        std::string b = bundle();
        EXPECT_EQ(log_part(b), "(no log files found)\n" + c.hint + "\n");
        EXPECT_EQ(warnings_, "warning: " + c.hint + "\n\n");
    }
}

TEST_F(DiagnoseTest, LogTailIsCapped) {
    auto logs = data_ / "logs";
    auto lines = [](char c, size_t line_len, size_t total) {
        std::string s;
        while (s.size() < total) s += std::string(line_len - 1, c) + "\n";
        s.resize(total);
        return s;
    };
    // The whole newest file, then the rest of the 1 MB from the next one,
    // starting after its partial first line.
    std::string current = lines('a', 100, 600'000);
    std::string older = lines('b', 100, 800'000);
    test::put_file(logs / "collector.log", current);
    test::put_file(logs / "collector.log.1", older);
    test::put_file(logs / "collector.log.2", "never read\n");
    std::string tail = older.substr(800'000 - 448'576);
    tail = tail.substr(tail.find('\n') + 1);
    EXPECT_TRUE(same_text(log_part(bundle(1)),
                          "---- collector.log.1 ----\n" + tail + "---- collector.log ----\n" + current));

    // A current file above the cap: only its tail; older files untouched.
    std::string big = lines('c', 1000, 1'048'576 + 1500);
    test::put_file(logs / "collector.log", big);
    std::string big_tail = big.substr(1500);
    big_tail = big_tail.substr(big_tail.find('\n') + 1);
    // It ends inside a line: the bundle closes that line.
    EXPECT_TRUE(same_text(log_part(bundle(1)), "---- collector.log ----\n" + big_tail + "\n"));
}

TEST_F(DiagnoseTest, LogTailStartsOnACharacterAndSkipsUnreadableFiles) {
    auto logs = data_ / "logs";
    // A tail without a line feed stays whole, but starts on a whole character.
    std::string current(1'048'573, 'x');
    test::put_file(logs / "collector.log", current);
    test::put_file(logs / "collector.log.1", "\xc3\xa9\xc3\xa9");  // 3 bytes left: the first é is cut in half
    // Not UTF-8: skipped and free, so collector.log.1 is still reached.
    test::put_file(logs / "collector.log.2", "\xff");
    std::filesystem::rename(logs / "collector.log.1", logs / "collector.log.3");
    std::filesystem::rename(logs / "collector.log.2", logs / "collector.log.1");
    EXPECT_TRUE(same_text(log_part(bundle(1)),
                          "---- collector.log.3 ----\n\xc3\xa9\n---- collector.log ----\n" + current + "\n"));
}

// Only the tail of a log that fits the budget is read: a log of any size
// (here sparse files of 1 and 10 GiB) costs a small multiple of the budget,
// so the bundle is written under an address-space limit of 16 times the
// budget above what the process holds before.
TEST_F(DiagnoseTest, ALogOfAnySizeCostsNoMoreThanTheBudget) {
    if (test::kAddressSanitizer || test::kThreadSanitizer)
        GTEST_SKIP() << "a sanitizer reserves address space that a limit on it cannot leave room for";
    constexpr uint64_t kBudgetMb = 10;
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    constexpr uint64_t kGiB = uint64_t{1} << 30;
    struct Case {
        const char* what;
        uint64_t newest, older;
    };
    const Case cases[] = {
        {"a 10 GiB newest log", 10 * kGiB, 0},
        {"a small newest log and a 1 GiB older one", 4096, kGiB},
    };
    const auto logs = data_ / "logs";
    std::filesystem::create_directories(logs);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(logs / "collector.log.1");
        for (auto [name, size] : {std::pair{"collector.log", c.newest}, std::pair{"collector.log.1", c.older}}) {
            if (size == 0) continue;
            test::put_file(logs / name, "");
            std::error_code ec;
            std::filesystem::resize_file(logs / name, size, ec);
            if (ec) GTEST_SKIP() << "no sparse file of " << size << " bytes here: " << ec.message();
        }
        auto r = test::run_child([&] {
            const long page = ::sysconf(_SC_PAGESIZE);
            unsigned long long pages = 0;
            if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
                if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
                std::fclose(f);
            }
            if (pages == 0 || page <= 0) return 10;
            rlimit lim{static_cast<rlim_t>(pages * static_cast<unsigned long long>(page) + 16 * kBudgetMb * kMiB),
                       RLIM_INFINITY};
            if (::setrlimit(RLIMIT_AS, &lim) != 0) return 11;
            const std::string logs_part = log_part(bundle(kBudgetMb));
            // The newest file's tail fills the budget, or the small file and
            // the rest of it from the older one.
            if (logs_part.size() < kBudgetMb * kMiB || logs_part.size() > kBudgetMb * kMiB + 100) return 12;
            return 0;
        });
        EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
}

// Coordinates that a log written by an older build may hold leave the bundle
// as "redacted", quoted as their key is; every other number stays.
TEST_F(DiagnoseTest, LogPositionsAreRedacted) {
    struct Case {
        const char* name;
        std::string line;
        std::string want;
    };
    const Case cases[] = {
        {"a location source carried as JSON text",
         R"({"timestamp":"2026-03-01T08:05:09.042Z","level":"INFO","target":"qx_collector::setup_page",)"
         R"("src":"{\"source\":\"fixed\",\"lat\":51.4769,\"lon\":-0.0005}","message":"Setup-time location persisted"})",
         R"({"timestamp":"2026-03-01T08:05:09.042Z","level":"INFO","target":"qx_collector::setup_page",)"
         R"("src":"{\"source\":\"fixed\",\"lat\":\"redacted\",\"lon\":\"redacted\"}",)"
         R"("message":"Setup-time location persisted"})"},
        {"fields of a fix",
         R"({"level":"DEBUG","source":"nmea","lat":48.1173,"lon":11.516666666666667,"message":"external fix"})",
         R"({"level":"DEBUG","source":"nmea","lat":"redacted","lon":"redacted","message":"external fix"})"},
        {"signs and exponents", R"({"lat":-1.5e-7,"lon":1E+2,"alt":-0})",
         R"({"lat":"redacted","lon":"redacted","alt":"redacted"})"},
        {"long names, spaces, last in the object", R"({"latitude": 51.4769, "longitude" : -0.0005, "altitude":88})",
         R"({"latitude": "redacted", "longitude" : "redacted", "altitude":"redacted"})"},
        {"numbers in strings", R"({"class":"TPV","lat":"48.1","lon":"11.5"})",
         R"({"class":"TPV","lat":"redacted","lon":"redacted"})"},
        {"JSON text inside JSON text", R"({"detail":"{\"cmd\":\"{\\\"lat\\\":51.4769,\\\"lon\\\":2}\"}"})",
         R"({"detail":"{\"cmd\":\"{\\\"lat\\\":\\\"redacted\\\",\\\"lon\\\":\\\"redacted\\\"}\"}"})"},
        {"coordinate settings quoted by a warning",
         R"({"message":"Invalid QX_LOCATION_LAT '51,4769' — ignoring"} )"
         R"({"message":"Invalid QX_LOCATION_LON 'W0.0005' — ignoring"})",
         R"({"message":"Invalid QX_LOCATION_LAT 'redacted' — ignoring"} )"
         R"({"message":"Invalid QX_LOCATION_LON 'redacted' — ignoring"})"},
        {"other keys and values stay",
         R"({"flat":3,"latency_ms":40,"salt":5,"lonely":7,"alt_ok":1,"lat":null,"lon":"NaN","port":2947,"x":"lat"})",
         R"({"flat":3,"latency_ms":40,"salt":5,"lonely":7,"alt_ok":1,"lat":null,"lon":"NaN","port":2947,"x":"lat"})"},
        {"other settings and words stay",
         R"({"message":"Invalid QX_LOCATION_PORT '70000' — ignoring","note":"lat: 5",)"
         R"("m":"Invalid QX_LOCATION_LAT '' x"})",
         R"({"message":"Invalid QX_LOCATION_PORT '70000' — ignoring","note":"lat: 5",)"
         R"("m":"Invalid QX_LOCATION_LAT '' x"})"},
        {"a quoted setting with an escape", R"({"message":"Invalid QX_LOCATION_LAT '51.4769\n' — ignoring"})",
         R"({"message":"Invalid QX_LOCATION_LAT 'redacted' — ignoring"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::put_file(data_ / "logs" / "collector.log", "first\n" + c.line + "\n");
        test::put_file(data_ / "logs" / "collector.log.1", c.line);
        EXPECT_EQ(log_part(bundle()),
                  "---- collector.log.1 ----\n" + c.want + "\n---- collector.log ----\nfirst\n" + c.want + "\n");
    }
}

// The sources the daemon runs, and where they were set: QX_SOURCES over the
// file's `sources`, else the default.
TEST_F(DiagnoseTest, SourcesLine) {
    struct Case {
        std::optional<std::string> qx_sources;
        std::optional<std::vector<std::string>> file;  // the file's `sources`
        std::string line;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "\nsources: host (default)\n"},
        {"", std::nullopt, "\nsources: host (QX_SOURCES)\n"},
        {" ping ,host,link", std::nullopt, "\nsources: ping, host, connection (QX_SOURCES)\n"},
        {std::nullopt, std::vector<std::string>{"starlink", "link"}, "\nsources: starlink, connection (/etc/c.toml)\n"},
        {std::nullopt, std::vector<std::string>{}, "\nsources: host (/etc/c.toml)\n"},
        {"host", std::vector<std::string>{"starlink"}, "\nsources: host (QX_SOURCES)\n"},
    };
    config_.config_path = "/etc/c.toml";
    for (const auto& c : cases) {
        env_.clear();
        if (c.qx_sources) env_["QX_SOURCES"] = *c.qx_sources;
        config_.sources = c.file;
        const std::string b = bundle();
        EXPECT_NE(b.find(c.line), std::string::npos) << c.line << b;
    }
}

// The interval the daemon collects at, and why: the local one when pinned,
// else the fleet's from enrolment, else the default.
TEST_F(DiagnoseTest, PollIntervalLine) {
    struct Case {
        const char* name;
        std::optional<std::string> enrolled;
        std::optional<uint64_t> pinned;  // the local interval, pinned
        std::string line;
    };
    const Case cases[] = {
        {"nothing set, not enrolled", {}, {}, "poll_interval_secs: 10 (default)\n"},
        {"the fleet's", R"({"collector_id":"c","poll_interval":60})", {},
         "poll_interval_secs: 60 (the fleet's, from enrolment)\n"},
        {"pinned over the fleet's", R"({"collector_id":"c","poll_interval":60})", 30,
         "poll_interval_secs: 30 (pinned locally)\n"},
        {"the fleet sent none", R"({"collector_id":"c","poll_interval":0})", {}, "poll_interval_secs: 10 (default)\n"},
        {"pinned at 0", R"({"collector_id":"c","poll_interval":60})", 0,
         "poll_interval_secs: 1 (pinned locally as 0, which runs at 1)\n"},
        {"enrolment unreadable", R"({"collector_id":"c"})", {}, "poll_interval_secs: 10 (default)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data_);
        if (c.enrolled) test::put_file(data_ / "enrolled.json", *c.enrolled);
        config_.poll_interval_secs = c.pinned.value_or(10);
        config_.poll_interval_pinned = c.pinned.has_value();
        const std::string b = bundle();
        EXPECT_NE(b.find("\n" + c.line), std::string::npos) << b;
    }
}

TEST_F(DiagnoseTest, LogDirectory) {
    struct Case {
        std::optional<std::string> value;
        std::filesystem::path dir;
    };
    const Case cases[] = {
        {std::nullopt, data_ / "logs"},
        {"   ", data_ / "logs"},
        {"", data_ / "logs"},
        {"/var/log/qx", "/var/log/qx"},
        {" /var/log/qx ", " /var/log/qx "},  // used as set
    };
    for (const auto& c : cases) {
        env_.clear();
        if (c.value) env_["QX_LOG_DIR"] = *c.value;
        EXPECT_EQ(resolve_log_dir(data_, lookup()), c.dir);
    }
}

// The command writes a new file and says where.
class DiagnoseCommandTest : public DiagnoseTest {
protected:
    Result<int> run(std::vector<std::string> args) {
        char* buf = nullptr;
        size_t len = 0;
        std::FILE* out = open_memstream(&buf, &len);
        BundleInputs in{lookup(), kNow, nullptr};
        auto r = run_diagnose_command(config_, args, in, out);
        std::fclose(out);
        out_.assign(buf, len);
        std::free(buf);
        return r;
    }

    std::filesystem::path out_dir_ = dir_ / "out";
    std::filesystem::path file_ = out_dir_ / "qx-diagnose-20260302-134507.txt";
    std::string out_;
};

TEST_F(DiagnoseCommandTest, WritesTheBundleOwnerOnly) {
    std::filesystem::create_directory(out_dir_);
    auto r = run({"--out", out_dir_.string()});
    ASSERT_TRUE(r.ok()) << r.error().compact();
    EXPECT_EQ(*r, 0);
    EXPECT_EQ(out_, "qx-collector diagnose — support bundle\n\n" + write_data_inventory(10) +
                        "\nBundle written: " + file_.string() +
                        "\nAttach this file to your support ticket.\n");
    EXPECT_EQ(test::read_text(file_), bundle());
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// QX_ variables nothing reads, in any letter case, are warned about as
// status warns, and the bundle lists their names, never their values.
TEST_F(DiagnoseCommandTest, UnknownVariablesAreWarnedAndListedByName) {
    std::filesystem::create_directory(out_dir_);
    env_["QX_DATADIR"] = "/var/lib/s3cret-a";
    env_["qx_sources"] = "s3cret-b";
    config_.unknown_variables = {"QX_DATADIR", "qx_sources"};
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* err = open_memstream(&buf, &len);
    std::FILE* out = std::fopen("/dev/null", "w");
    ASSERT_NE(out, nullptr);
    BundleInputs in{lookup(), kNow, err};
    auto r = run_diagnose_command(config_, std::vector<std::string>{"--out", out_dir_.string()}, in, out);
    std::fclose(out);
    std::fclose(err);
    const std::string warned(buf, len);
    std::free(buf);
    ASSERT_TRUE(r.ok()) << r.error().compact();
    EXPECT_TRUE(warned.starts_with(
        "warning: Unknown variable `QX_DATADIR` in the environment — ignored; did you mean `QX_DATA_DIR`?\n"
        "warning: Unknown variable `qx_sources` in the environment — ignored; did you mean `QX_SOURCES`?\n"))
        << warned;
    const std::string b = test::read_text(file_);
    EXPECT_NE(b.find("env QX_POLL_INTERVAL: unset\nenv QX_SUMMARY_INTERVAL: unset\n"
                     "env unknown (ignored): QX_DATADIR, qx_sources\n\n==== enrolment ====\n"),
              std::string::npos)
        << b;
    EXPECT_EQ(b.find("s3cret"), std::string::npos);
    EXPECT_EQ(warned.find("s3cret"), std::string::npos);
}

// A folder that cannot take the bundle is the only thing said: nothing is
// printed before the failure, as if a bundle were on its way.
TEST_F(DiagnoseCommandTest, AFolderThatCannotTakeTheBundleIsSaidAlone) {
    struct Case {
        const char* name;
        std::function<void()> make;
        bool needs_other_than_root;  // root writes a folder of any mode
    };
    const Case cases[] = {
        {"no such folder", [] {}, false},
        {"a file where the folder should be", [&] { test::put_file(out_dir_, "a file"); }, false},
        {"a folder closed to writing",
         [&] {
             std::filesystem::create_directory(out_dir_);
             ::chmod(out_dir_.c_str(), 0555);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_other_than_root && ::geteuid() == 0) continue;
        std::filesystem::remove_all(out_dir_);
        c.make();
        auto r = run({"--out", out_dir_.string()});
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().compact().find(out_dir_.string()), std::string::npos) << r.error().compact();
        EXPECT_EQ(out_, "");
        ::chmod(out_dir_.c_str(), 0755);
    }
}

// Output that cannot be written (a full disk) is the command's failure,
// before any bundle is made.
TEST_F(DiagnoseCommandTest, OutputThatCannotBeWrittenFails) {
    std::filesystem::create_directory(out_dir_);
    std::FILE* full = std::fopen("/dev/full", "w");
    if (!full) GTEST_SKIP() << "no /dev/full here";
    for (std::vector<std::string> args : {std::vector<std::string>{"--out", out_dir_.string()},
                                          std::vector<std::string>{"--help"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        std::clearerr(full);
        BundleInputs in{lookup(), kNow, nullptr};
        auto r = run_diagnose_command(config_, args, in, full);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().compact(), "Failed to write to standard output: No space left on device (os error 28)");
        EXPECT_TRUE(std::filesystem::is_empty(out_dir_));
    }
    std::fclose(full);
}

TEST_F(DiagnoseCommandTest, LogCapArgument) {
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{}, 10},
        {{"--max-log-mb", "1"}, 1},
        {{"--max-log-mb", "+7"}, 7},
        {{"--max-log-mb", "3", "--max-log-mb", "4"}, 4},
        {{"--max-log-mb", "25", "--config", "ignored.toml"}, 25},
    };
    for (const auto& [extra, mb] : cases) {
        std::filesystem::remove_all(out_dir_);
        std::filesystem::create_directory(out_dir_);
        std::vector<std::string> args = {"--out", out_dir_.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(run(args).ok());
        EXPECT_NE(out_.find(write_data_inventory(static_cast<uint64_t>(mb))), std::string::npos) << mb;
        EXPECT_NE(test::read_text(file_).find(fmt::format("==== rolling logs (newest {} MB from", mb)),
                  std::string::npos);
    }
}

// A word the command does not take, or a value that is not one, is refused
// naming it, before anything is printed or written.
TEST_F(DiagnoseCommandTest, RefusesWhatItDoesNotTake) {
    const std::string usage =
        "Usage: qx-collector diagnose [--out <dir>] [--max-log-mb <n>] [--config <path>]";
    auto bad_cap = [&](const std::string& v) {
        return "--max-log-mb takes a whole number of megabytes, at least 1, not \"" + v + "\". " + usage;
    };
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--outt", "x"}, "Unknown flag: --outt. " + usage},
        {{"ignored"}, "Unexpected word 3 after the command: a value without its flag (not shown, as it could be a secret). " + usage},
        {{"--outt=secret"}, "Unknown flag: --outt. " + usage},
        {{"--out="}, "--out needs a directory. " + usage},
        {{"--max-log-mb"}, "--max-log-mb needs a number. " + usage},
        {{"--max-log-mb", "abc"}, bad_cap("abc")},
        {{"--max-log-mb", "0"}, bad_cap("0")},
        {{"--max-log-mb", "-5"}, bad_cap("-5")},
        {{"--max-log-mb", "+"}, bad_cap("+")},
        {{"--max-log-mb", "99999999999999999999"}, bad_cap("99999999999999999999")},
        {{"--max-log-mb", "2", "--config"}, "--config needs a path. " + usage},
    };
    std::filesystem::create_directory(out_dir_);
    for (const auto& [extra, message] : cases) {
        std::vector<std::string> args = {"--out", out_dir_.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = run(args);
        ASSERT_FALSE(r.ok()) << message;
        EXPECT_EQ(r.error().compact(), message);
        EXPECT_EQ(out_, "") << message;
        EXPECT_TRUE(std::filesystem::is_empty(out_dir_)) << message;
    }
    auto r = run({"--out"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().compact(), "--out needs a directory. " + usage);
}

TEST_F(DiagnoseCommandTest, HelpAloneWritesNothing) {
    std::filesystem::create_directory(out_dir_);
    for (std::vector<std::string> extra : {std::vector<std::string>{"--help"}, {"-h"}, {"--max-log-mb", "3", "-h"},
                                           {"--help", "--outt"}}) {
        std::vector<std::string> args = {"--out", out_dir_.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = run(args);
        ASSERT_TRUE(r.ok()) << r.error().compact();
        EXPECT_EQ(*r, 0);
        EXPECT_EQ(out_, kDiagnoseHelp.text());
        EXPECT_TRUE(std::filesystem::is_empty(out_dir_));
    }
}

// Bundles of the same second all land, each under a name of its own; an
// existing name is never truncated nor followed.
TEST_F(DiagnoseCommandTest, SameSecondBundlesAllLand) {
    std::filesystem::create_directory(out_dir_);
    auto victim = dir_ / "victim";
    test::put_file(victim, "keep me");
    std::filesystem::create_symlink(victim, file_);
    const auto named = [&](int n) { return out_dir_ / fmt::format("qx-diagnose-20260302-134507-{}.txt", n); };
    test::put_file(named(2), "an earlier bundle");

    for (int n : {3, 4, 5}) {
        auto r = run({"--out", out_dir_.string()});
        ASSERT_TRUE(r.ok()) << r.error().compact();
        EXPECT_NE(out_.find("\nBundle written: " + named(n).string() + "\n"), std::string::npos) << out_;
        EXPECT_EQ(test::read_text(named(n)), bundle());
    }
    EXPECT_EQ(test::read_text(victim), "keep me");
    EXPECT_TRUE(std::filesystem::is_symlink(file_));
    EXPECT_EQ(test::read_text(named(2)), "an earlier bundle");

    // Every name of the second taken: the last one tried is named.
    for (int n = 6; n <= 100; ++n) test::put_file(named(n), "");
    auto r = run({"--out", out_dir_.string()});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().compact(), "create " + named(100).string() + ": File exists (os error 17)");

    // A missing output directory: nothing written.
    auto missing = dir_ / "missing";
    r = run({"--out", missing.string()});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().compact(),
              "create " + (missing / file_.filename()).string() + ": No such file or directory (os error 2)");
}

// The built program: no secret of the data directory or the environment
// reaches the bundle.
TEST(DiagnoseSecrets, NeverInTheBundle) {
    test::TempDir dir;
    auto data = dir / "data";
    const std::string token = "tokid.S3cr3tT0kenValue-do-not-share";
    const std::string dek = "4f1c0a9e7b3d2c8f6e5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e";
    const std::string key_pem =
        "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgPrivateKeyMaterial\n"
        "-----END PRIVATE KEY-----\n";
    test::put_file(data / "dek.key", dek);
    test::put_file(data / "certs" / "collector.key.enc", "sealed:" + dek.substr(0, 20));
    test::put_file(data / "certs" / "collector.key", key_pem);
    test::put_file(data / "certs" / "collector.crt",
          "-----BEGIN CERTIFICATE-----\nMIIBcertBody\n-----END CERTIFICATE-----\n");
    test::put_file(data / "enrolled.json",
          "{\"collector_id\": \"col-1\", \"poll_interval\": 60, \"enrolled_via_token_id\": \"tokid\", "
          "\"server_url\": \"https://fleet.internal.example\"}");
    test::put_file(data / "logs" / "collector.log", "{\"message\":\"Collector started\"}\n");
    auto toml = dir / "collector.toml";
    test::put_file(toml, "site_name = \"Secret Site\"\nlocation_lat = 51.5\nlocation_lon = -0.1\n");

    test::SpawnOptions o;
    o.args = {"diagnose", "--config", toml.string(), "--out", dir.path().string()};
    o.cwd = dir.path();
    o.env = {{"QX_DATA_DIR", data.string()},
             {"QX_TOKEN", token},
             {"QX_SERVER", "https://fleet.internal.example"},
             {"QX_DEK_KEYSTORE", "0"}};
    auto r = test::run_process(QX_COLLECTOR_EXE, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::filesystem::path bundle;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with("qx-diagnose-")) bundle = e.path();
    ASSERT_FALSE(bundle.empty());
    std::string text = test::read_text(bundle);
    EXPECT_NE(text.find("collector_id: col-1\n"), std::string::npos);
    EXPECT_NE(text.find("env QX_TOKEN: set\n"), std::string::npos);
    EXPECT_NE(text.find("Collector started"), std::string::npos);
    for (const std::string& secret :
         {token, std::string("S3cr3t"), dek, dek.substr(0, 20), std::string("PrivateKeyMaterial"),
          std::string("BEGIN"), std::string("fleet.internal"), std::string("tokid"),
          std::string("Secret Site"), std::string("51.5")}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
    }
}

// The built program run by a user who may not look into the data
// directory of an enrolled collector: the bundle is still written, and it
// and the command's output name the refusal and its remedy in status's
// words, never "enrolled: no". Root is any user, so root runs it as nobody.
TEST(DiagnosePermission, DeniedDataDirectoryIsNamedWithItsRemedy) {
    const bool root = ::geteuid() == 0;
    if (root && !std::filesystem::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "running as root, and no setpriv to run the program as another user";
    test::TempDir dir;
    auto data = dir / "data";
    auto out = dir / "out";
    test::put_file(data / "enrolled.json", "{\"collector_id\": \"col-1\", \"poll_interval\": 60}");
    test::put_file(data / "logs" / "collector.log", "{\"message\":\"Collector started\"}\n");
    std::filesystem::create_directory(out);
    using std::filesystem::perms;
    // The folders on the way and the output folder open to all; the data
    // directory its owner's alone (root's), or no one's when run as its owner.
    std::filesystem::permissions(dir.path(), perms::all);
    std::filesystem::permissions(out, perms::all);
    std::filesystem::permissions(data, root ? perms::owner_all : perms::none);

    test::SpawnOptions o;
    o.args = {"diagnose", "--out", out.string()};
    if (root) o.args.insert(o.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", QX_COLLECTOR_EXE});
    o.cwd = dir.path();
    o.env = {{"QX_DATA_DIR", data.string()}, {"QX_STARLINK_ADDR", "127.0.0.1:1"}};
    auto r = test::run_process(root ? "/usr/bin/setpriv" : QX_COLLECTOR_EXE, o);
    std::filesystem::permissions(data, perms::owner_all);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    const std::string refusal = "permission denied reading " + (data / "enrolled.json").string() +
                                " - the data directory belongs to the service user. Re-run with sudo (or as "
                                "the service user).";
    EXPECT_TRUE(r.err.starts_with("warning: " + refusal + "\n")) << r.err;
    std::filesystem::path bundle;
    for (const auto& e : std::filesystem::directory_iterator(out)) bundle = e.path();
    ASSERT_FALSE(bundle.empty());
    std::string text = test::read_text(bundle);
    EXPECT_NE(text.find("\n==== enrolment ====\nenrolled: unknown (" + refusal + ")\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("enrolled: no"), std::string::npos) << text;
    const std::string log_refusal = "(hint: permission denied reading " + (data / "logs" / "collector.log").string() +
                                    " - the logs belong to the service user. Re-run with sudo (or as the service "
                                    "user).)";
    EXPECT_NE(text.find("(no log files found)\n" + log_refusal + "\n"), std::string::npos) << text;
    EXPECT_NE(r.err.find("warning: " + log_refusal + "\n"), std::string::npos) << r.err;
}

// The service user's diagnose on a log file a run as root made root's alone:
// the hint names the file's owner, not the service user it runs as.
TEST(DiagnosePermission, LogOfAnotherOwnerIsNamedWithThatOwner) {
    test::TempDir dir;
    auto data = dir / "data";
    auto out = dir / "out";
    test::put_file(data / "enrolled.json", "{\"collector_id\": \"col-1\", \"poll_interval\": 60}");
    const auto log = data / "logs" / "collector.log";
    test::put_file(log, "{\"message\":\"Collector started\"}\n");
    std::filesystem::create_directory(out);
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    std::filesystem::permissions(out, std::filesystem::perms::all);
    constexpr uid_t kService = 65534;
    for (const auto& p : {data, data / "logs", data / "enrolled.json", out})
        ASSERT_EQ(::chown(p.c_str(), kService, kService), 0);
    ASSERT_EQ(::chown(log.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(log.c_str(), 0600), 0);

    test::SpawnOptions o;
    o.args = {"diagnose", "--out", out.string()};
    o.cwd = dir.path();
    o.env = {{"QX_DATA_DIR", data.string()}, {"QX_STARLINK_ADDR", "127.0.0.1:1"}};
    std::string why;
    auto as = test::as_user(kService, QX_COLLECTOR_EXE, o, why);
    if (!as) GTEST_SKIP() << why;
    auto r = test::run_process(as->exe, as->options);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    const std::string hint = "(hint: permission denied reading " + log.string() +
                             " - it belongs to root (mode 0600), not to nobody. Re-run with sudo.)";
    EXPECT_NE(r.err.find("warning: " + hint + "\n"), std::string::npos) << r.err;
    std::filesystem::path bundle;
    for (const auto& e : std::filesystem::directory_iterator(out)) bundle = e.path();
    ASSERT_FALSE(bundle.empty());
    const std::string text = test::read_text(bundle);
    EXPECT_NE(text.find("(no log files found)\n" + hint + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Collector started"), std::string::npos) << text;
}

// A log folder of root's that keeps the service user out is given back only
// through the judged data directory (chown -R follows no link in it); one
// that is a link the user planted at the folder's name is named with where
// it leads and no one is told to give that place away.
TEST(DiagnosePermission, ARootLogFolderIsGivenBackOnlyThroughTheDataDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root acts as another user";
    constexpr uid_t kService = 65534;
    struct Case {
        const char* name;
        bool planted_link;
    };
    for (const Case& c : {Case{"a folder a run as root left", false}, Case{"a link to a folder of root's", true}}) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto data = dir / "data";
        const auto roots = dir / "roots";
        test::put_file(data / "enrolled.json", "{\"collector_id\": \"col-1\", \"poll_interval\": 60}");
        test::put_file((c.planted_link ? roots : data / "logs") / "collector.log", "root's own\n");
        std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                     std::filesystem::perms::group_exec |
                                                     std::filesystem::perms::others_read |
                                                     std::filesystem::perms::others_exec);
        for (const auto& p : {data, data / "enrolled.json"}) ASSERT_EQ(::chown(p.c_str(), kService, kService), 0);
        ASSERT_EQ(::chmod((c.planted_link ? roots : data / "logs").c_str(), 0700), 0);
        if (c.planted_link) {
            std::filesystem::create_directory_symlink(roots, data / "logs");
            ASSERT_EQ(::lchown((data / "logs").c_str(), kService, kService), 0);
        }

        auto r = test::run_child([&] {
            ActingUser acting;
            if (auto st = acting.take_data_dir(data, "data_dir"); !st || !acting.for_good()) return 3;
            Config config;
            config.data_dir = data.string();
            BundleInputs in{[](const char*) -> std::optional<std::string> { return std::nullopt; }, kNow, stderr};
            std::fputs(write_diagnose_bundle(config, data, data / "logs", 1, in).c_str(), stdout);
            return 0;
        });
        ASSERT_TRUE(r.exited);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err.find("give it to that user"), std::string::npos) << r.err;
        if (c.planted_link) {
            EXPECT_NE(r.err.find("The link " + (data / "logs").string() + " leads to " + roots.string()),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("no command here hands it over"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("chown"), std::string::npos) << r.err;
        } else {
            EXPECT_NE(r.err.find("give the data directory back to that user, sudo chown -R nobody: " + data.string() +
                                 ")"),
                      std::string::npos)
                << r.err;
        }
    }
}

// Run as root for the owner of the service's files, the bundle's file is
// made as the caller first; everything the bundle holds is then gathered
// with the owner's ids alone (real, effective and saved), and written
// through the file already open.
TEST(DiagnosePermission, ARunAsRootGathersAsTheOwnerForGood) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root acts as another user";
    constexpr uid_t kService = 65534;
    test::TempDir dir;
    const auto data = dir / "qx-collector";
    const auto out = dir / "out";
    test::put_file(data / "enrolled.json", "{\"collector_id\": \"col-1\", \"poll_interval\": 60}");
    std::filesystem::create_directory(out);
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    for (const auto& p : {data, data / "enrolled.json"}) ASSERT_EQ(::chown(p.c_str(), kService, kService), 0);

    auto r = test::run_child([&] {
        ActingUser acting;
        if (auto st = acting.take_data_dir(data, "data_dir"); !st) return 3;
        Config config;
        config.data_dir = data.string();
        // What the process is while it gathers: its ids at the last variable
        // it looks up, and whether the bundle's file was made by then.
        std::string gathering;
        BundleInputs in{[&](const char*) -> std::optional<std::string> {
                            uid_t ru = 0, eu = 0, su = 0;
                            ::getresuid(&ru, &eu, &su);
                            gathering = fmt::format("{} {} {}, file made: {}", ru, eu, su,
                                                    !test::names_in(out).empty());
                            return std::nullopt;
                        },
                        kNow, nullptr};
        const std::vector<std::string> args = {"--out", out.string()};
        auto done = run_diagnose_command(config, args, in, stderr, &acting);
        if (!done || *done != 0) return 4;
        std::fputs(gathering.c_str(), stdout);
        return 0;
    });
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "65534 65534 65534, file made: true");
    const auto bundles = test::names_in(out);
    ASSERT_EQ(bundles.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat((out / bundles[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(test::read_text(out / bundles[0]).find("col-1"), std::string::npos);
}

}  // namespace
}  // namespace qx::collector
