/*
 * Exercises the deny-list store through four functions. parse_deny_list_floor reads the
 * deny-list-floor sidecar, and load_deny_list reads deny-list.json together with it.
 * persist_deny_list writes both files through temporary files and renames, and SharedDenyList
 * serves lookups to several threads. Loading never fails: a list that cannot be read or parsed
 * becomes an empty set with one WARN line on qx_collector::verifier, while the floor stays the
 * larger of the file's and the sidecar's. Persisting fails only when the list itself cannot be
 * written or renamed into place; trouble with the sidecar is logged, and the call still succeeds.
 */
#include "collector/enrolment/deny_list_store.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "tests/collector/enrolment/logged_events.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using test::events_of;

using std::filesystem::path;
using test::put_file;
using test::TempDir;

// The two load warnings differ by cause: CORRUPT for text that reads but breaks the expected
// shape, UNREADABLE for bytes that are not valid text or a path that is a directory.
constexpr const char* kCorrupt = "deny-list.json is present but CORRUPT — defaulting to an empty set and re-fetching "
                                 "over the next reconnect / enrolment self-heal. Investigate: a revoked intermediate "
                                 "is transiently un-cached until the refresh.";
constexpr const char* kUnreadable =
    "deny-list.json is present but UNREADABLE — defaulting to an empty set and re-fetching over the next reconnect / "
    "enrolment self-heal. Investigate: a revoked intermediate is transiently un-cached until the refresh.";
// Matched against log messages through with_message in the persist cases.
constexpr const char* kSidecarWarning = "failed to persist the deny-list version floor sidecar";

const std::string kFingerprintA = std::string(64, 'a');
const std::string kFingerprintB = std::string(64, 'b');

// Builds deny-list.json text, where the doubled braces are fmt's escapes for literal ones:
// stored(4, "", ", \"floor\": 3") gives {"version": 4, "expires_at_ms": -5,
// "revoked_fingerprints": [], "floor": 3}.
std::string stored(uint64_t version, std::string_view fps_json, std::string_view tail = "") {
    return fmt::format(R"({{"version": {}, "expires_at_ms": -5, "revoked_fingerprints": [{}]{}}})", version, fps_json,
                       tail);
}

// Only a decimal number parses, with optional surrounding whitespace and at most one leading '+'.
// Every other text yields 0 rather than an error, including a lone sign, a minus, a hex prefix, a
// non-ASCII byte and 2^64. 2^64 − 1 itself parses to UINT64_MAX.
TEST(DenyListStore, FloorSidecarText) {
    const std::pair<std::string, uint64_t> cases[] = {
        {" +7\n", 7},   {"7", 7},       {"-7", 0}, {"+", 0},  {"-", 0}, {"7a", 0}, {"", 0}, {" \n", 0},
        {"++7", 0},     {"0x10", 0},    {"\xff" "7", 0},      {"18446744073709551616", 0},
        {"18446744073709551615", UINT64_MAX},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_deny_list_floor(text), want) << "'" << text << "'";
}

// Loading, in a child process so that the warnings can be read back.
TEST(DenyListStore, LoadTable) {
    // Each case writes the two files or leaves them out, loads, and states the expected version,
    // fingerprints, floor and single warning, if any.
    struct Case {
        const char* name;
        std::optional<std::string> json;  // deny-list.json; nothing: absent
        std::optional<std::string> sidecar;
        uint64_t version;
        std::vector<std::string> fps;
        uint64_t floor;
        const char* warning;  // nothing: no log line at all
    };
    // Stands for a directory at deny-list.json; writing a file inside it creates that directory.
    const std::string dir_marker = "<directory>";
    // The floor is the maximum of the file's and the sidecar's: 10 and 3 give 10 either way round,
    // and a file without a floor takes the sidecar's 5. Parsing is strict: a missing
    // expires_at_ms, a string or out-of-range version, a repeated key or trailing text all count
    // as corrupt. A refused file still keeps the sidecar floor, 6 here. Fingerprints come back
    // sorted with duplicates dropped.
    const std::vector<Case> cases = {
        {"nothing stored", std::nullopt, std::nullopt, 0, {}, 0, nullptr},
        {"sidecar alone", std::nullopt, "42", 0, {}, 42, nullptr},
        {"file floor above sidecar", stored(4, "\"" + kFingerprintA + "\"", ", \"floor\": 10"), "3", 4, {kFingerprintA}, 10, nullptr},
        {"sidecar above file floor", stored(4, "", ", \"floor\": 3"), "10", 4, {}, 10, nullptr},
        {"file without floor", stored(2, ""), "5", 2, {}, 5, nullptr},
        {"extra key", stored(2, "", ", \"floor\": 1, \"note\": [1]"), std::nullopt, 2, {}, 1, nullptr},
        {"hand-edited order", stored(2, "\"" + kFingerprintB + "\", \"" + kFingerprintA + "\", \"" + kFingerprintB + "\""), std::nullopt, 2,
         {kFingerprintA, kFingerprintB}, 0, nullptr},
        {"no expires_at_ms", R"({"version": 1, "revoked_fingerprints": []})", "6", 0, {}, 6, kCorrupt},
        {"version as text", R"({"version": "1", "expires_at_ms": 0, "revoked_fingerprints": []})", "6", 0, {}, 6,
         kCorrupt},
        {"negative version", R"({"version": -1, "expires_at_ms": 0, "revoked_fingerprints": []})", std::nullopt, 0,
         {}, 0, kCorrupt},
        {"version beyond 64 bits",
         R"({"version": 18446744073709551616, "expires_at_ms": 0, "revoked_fingerprints": []})", std::nullopt, 0,
         {}, 0, kCorrupt},
        {"key twice", R"({"version": 1, "version": 2, "expires_at_ms": 0, "revoked_fingerprints": []})",
         std::nullopt, 0, {}, 0, kCorrupt},
        {"stray letter after", stored(1, "") + "x", "6", 0, {}, 6, kCorrupt},
        {"empty file", "", "6", 0, {}, 6, kCorrupt},
        {"not UTF-8", stored(1, "\"\xff\""), "6", 0, {}, 6, kUnreadable},
        {"a directory", dir_marker, "6", 0, {}, 6, kUnreadable},
    };
    for (const Case& c : cases) {
        TempDir dir;
        if (c.json && *c.json == dir_marker) put_file(dir / "deny-list.json" / "x", "");
        else if (c.json) put_file(dir / "deny-list.json", *c.json);
        if (c.sidecar) put_file(dir / "deny-list-floor", *c.sidecar);
        // The child's exit code tells which field differed: 1 the version, 2 the fingerprints, 3
        // the floor.
        auto run = test::run_logged([&] {
            CumulativeDenyList l = load_deny_list(dir.path());
            if (l.version != c.version) return 1;
            if (l.revoked_fingerprints != c.fps) return 2;
            if (l.floor != c.floor) return 3;
            return 0;
        });
        EXPECT_EQ(run.exit_code, 0) << c.name << "\n" << run.err;
        if (!c.warning) {
            // Cases without a warning must log nothing at all, not merely no warning.
            EXPECT_TRUE(events_of(run).empty()) << c.name << "\n" << run.err;
            continue;
        }
        ASSERT_EQ(events_of(run).size(), 1u) << c.name << "\n" << run.err;
        const auto line = events_of(run)[0];
        EXPECT_EQ(line.value("message", ""), c.warning) << c.name;
        EXPECT_EQ(line.value("level", ""), "WARN") << c.name;
        EXPECT_EQ(line.value("target", ""), "qx_collector::verifier") << c.name;
        // The warning names the list file itself, also when that path is a directory.
        EXPECT_EQ(line.value("path", ""), (dir / "deny-list.json").string()) << c.name;
        EXPECT_FALSE(line.value("error", "").empty()) << c.name;
    }
}

// Pins the exact text: two-space indent, keys in a fixed order with floor last, and a sidecar
// holding bare decimal digits with no newline.
TEST(DenyListStore, PersistedText) {
    TempDir dir;
    // A default list writes zeros and an empty array.
    ASSERT_TRUE(persist_deny_list(dir.path(), {}).ok());
    EXPECT_EQ(*fs::read_file(dir / "deny-list.json"),
              "{\n  \"version\": 0,\n  \"expires_at_ms\": 0,\n  \"revoked_fingerprints\": [],\n  \"floor\": 0\n}");
    EXPECT_EQ(*fs::read_file(dir / "deny-list-floor"), "0");

    const CumulativeDenyList full{.version = 9, .expires_at_ms = -12, .revoked_fingerprints = {kFingerprintA, kFingerprintB},
                                  .floor = 18446744073709551615u};
    ASSERT_TRUE(persist_deny_list(dir.path(), full).ok());
    EXPECT_EQ(*fs::read_file(dir / "deny-list.json"),
              "{\n  \"version\": 9,\n  \"expires_at_ms\": -12,\n  \"revoked_fingerprints\": [\n    \"" + kFingerprintA +
                  "\",\n    \"" + kFingerprintB + "\"\n  ],\n  \"floor\": 18446744073709551615\n}");
    EXPECT_EQ(*fs::read_file(dir / "deny-list-floor"), "18446744073709551615");
    // Neither temporary file remains after a successful persist.
    EXPECT_FALSE(std::filesystem::exists(dir / "deny-list.json.tmp"));
    EXPECT_FALSE(std::filesystem::exists(dir / "deny-list-floor.tmp"));

    // The largest 64-bit floor and a negative expiry survive the round trip.
    CumulativeDenyList back = load_deny_list(dir.path());
    EXPECT_EQ(back.version, full.version);
    EXPECT_EQ(back.expires_at_ms, full.expires_at_ms);
    EXPECT_EQ(back.revoked_fingerprints, full.revoked_fingerprints);
    EXPECT_EQ(back.floor, full.floor);
}

// persist_deny_list writes deny-list.json.tmp, renames it over deny-list.json, then does the same
// for the sidecar. A failure on the list returns an error and leaves the sidecar uncreated. A
// failure on the sidecar only logs kSidecarWarning and still returns success.
TEST(DenyListStore, PersistFailures) {
    const CumulativeDenyList list{.version = 3, .revoked_fingerprints = {kFingerprintA}, .floor = 2};
    const std::string old_json = stored(1, "");

    // The fixed temporary name is a link planted beside the list: it is not
    // followed, so the file it points at keeps its content.
    {
        TempDir dir;
        put_file(dir / "deny-list.json", old_json);
        put_file(dir / "elsewhere", "precious");
        std::filesystem::create_symlink(dir / "elsewhere", dir / "deny-list.json.tmp");
        auto st = persist_deny_list(dir.path(), list);
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(st.error().message().starts_with("write " + (dir / "deny-list.json.tmp").string() + ": "))
            << st.error().message();
        // The error is the write step's own message, with no outer context added.
        EXPECT_EQ(st.error().chain().size(), 1u);
        EXPECT_EQ(*fs::read_file(dir / "elsewhere"), "precious");
        EXPECT_EQ(*fs::read_file(dir / "deny-list.json"), old_json);
        // The list step failed, so the sidecar step never ran.
        EXPECT_FALSE(std::filesystem::exists(dir / "deny-list-floor"));
    }
    // The same for the sidecar: logged, the list itself stored.
    {
        TempDir dir;
        put_file(dir / "elsewhere", "precious");
        std::filesystem::create_symlink(dir / "elsewhere", dir / "deny-list-floor.tmp");
        // Exit code 0 means the call returned success although the sidecar could not be written.
        auto run = test::run_logged([&] { return persist_deny_list(dir.path(), list).ok() ? 0 : 1; });
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(*fs::read_file(dir / "elsewhere"), "precious");
        EXPECT_EQ(load_deny_list(dir.path()).version, 3u);
        ASSERT_EQ(run.with_message(kSidecarWarning).size(), 1u) << run.err;
    }
    // The list cannot be renamed into place (a directory holds its name).
    {
        TempDir dir;
        // A file inside makes deny-list.json a non-empty directory, so the rename onto that name
        // fails.
        put_file(dir / "deny-list.json" / "x", "");
        auto st = persist_deny_list(dir.path(), list);
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(st.error().message().starts_with("rename deny-list into place: ")) << st.error().message();
        EXPECT_FALSE(std::filesystem::exists(dir / "deny-list-floor"));
    }
    // The sidecar cannot be renamed: a warning, and success with the list replaced.
    {
        TempDir dir;
        put_file(dir / "deny-list.json", old_json);
        // The same trick at the sidecar's name: the list is replaced, the sidecar rename fails.
        put_file(dir / "deny-list-floor" / "x", "");
        auto run = test::run_logged([&] { return persist_deny_list(dir.path(), list).ok() ? 0 : 1; });
        EXPECT_EQ(run.exit_code, 0) << run.err;
        auto warnings = run.with_message(kSidecarWarning);
        ASSERT_EQ(warnings.size(), 1u) << run.err;
        EXPECT_EQ(warnings[0].value("level", ""), "WARN");
        EXPECT_EQ(warnings[0].value("target", ""), "qx_collector::verifier");
        EXPECT_FALSE(warnings[0].value("error", "").empty());
        // The list was replaced even though the sidecar was not.
        EXPECT_EQ(load_deny_list(dir.path()).version, 3u);
    }
    // No directory at all.
    {
        TempDir dir;
        auto st = persist_deny_list(dir / "missing", list);
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(st.error().message().starts_with("write " + (dir / "missing" / "deny-list.json.tmp").string()));
    }
}

TEST(DenyListStore, SharedLookups) {
    auto shared = std::make_shared<SharedDenyList>(
        CumulativeDenyList{.version = 1, .revoked_fingerprints = {kFingerprintA, kFingerprintB}});
    const std::pair<std::string, bool> cases[] = {
        {kFingerprintA, true}, {kFingerprintB, true}, {" " + std::string(64, 'A') + "\n", true},
        {std::string(64, 'c'), false}, {kFingerprintA.substr(1), false}, {"", false},
    };
    // revokes matches after trimming whitespace and lower-casing, so a padded upper-case spelling
    // hits, while a 63-character prefix, an unknown value and empty text miss.
    for (const auto& [fp, want] : cases) EXPECT_EQ(shared->revokes(fp), want) << fp;
    EXPECT_EQ(shared->read([](const CumulativeDenyList& l) { return l.revoked_fingerprints.size(); }), 2u);

    // Many readers at once (the TLS handshakes of a session).
    std::vector<std::jthread> readers;
    std::atomic<int> hits{0};
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) hits += shared->revokes(kFingerprintB) ? 1 : 0;
        });
    // std::jthread joins on destruction, so clearing the vector waits for all four readers before
    // the count is checked: 4 threads × 1000 hits = 4000.
    readers.clear();
    EXPECT_EQ(hits.load(), 4000);

    TempDir dir;
    ASSERT_TRUE(persist_deny_list(dir.path(), {.version = 2, .revoked_fingerprints = {kFingerprintB}, .floor = 1}).ok());
    // The static load reads the stored list from the directory into a new shared instance.
    auto loaded = SharedDenyList::load(dir.path());
    EXPECT_TRUE(loaded->revokes(kFingerprintB));
    EXPECT_FALSE(loaded->revokes(kFingerprintA));
}

}  // namespace
}  // namespace qx::collector
