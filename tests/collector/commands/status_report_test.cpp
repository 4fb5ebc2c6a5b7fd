// What the status report says of the enrolment, the identity, the store's rows,
// the daemon and the files it read, run in process.
#include "collector/commands/status_command.hpp"
#include "collector/service/run_record.hpp"

#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include "collector/data_dir/data_dir_lock.hpp"
#include "collector/store_care/store_lock.hpp"
#include "core/json.hpp"
#include "core/keys/dek.hpp"
#include "core/keys/sealed_key.hpp"
#include "core/store/brownout_vfs.hpp"
#include "core/store/summary_store.hpp"
#include "core/text.hpp"
#include "source/host/host.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/fault_fs.hpp"
#include "tests/support/file_stamps.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/store_pages.hpp"
#include "tests/support/status_failure.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/support/terminal_payloads.hpp"
#include "tests/collector/commands/status_command_fixture.hpp"

namespace qx::collector {
namespace {

using namespace status_tests;

// With nothing in the data directory, the exit code is 1 in both formats. The JSON still lists
// every key of the report, null where there is nothing to say, so a reader finds the same fields
// whether the collector is enrolled or not.
TEST_F(StatusTest, NotEnrolled) {
    EXPECT_EQ(
        run(false),
        std::pair(1, head() + "Enrolment\n"
                                 "  state         NOT ENROLLED — set QX_SERVER + QX_TOKEN and start it\n"
                                 "\n"
                                 "Sources       host (this shell's: the default)\n"
                                 "\n"
                                 "Shipping\n"
                                 "  (no snapshot — no daemon has run on this data directory)\n"));
    EXPECT_EQ(run(true), std::pair(1, std::string("{\n"
                                                  "  \"enrolled\": false,\n"
                                                  "  \"collector_id\": null,\n"
                                                  "  \"device_id\": null,\n"
                                                  "  \"server_url\": null,\n"
                                                  "  \"stream_url\": null,\n"
                                                  "  \"enrolled_via_token\": null,\n"
                                                  "  \"sources\": [\n"
                                                  "    \"host\"\n"
                                                  "  ],\n"
                                                  "  \"sources_from\": \"default\",\n"
                                                  "  \"dish_source_off\": null,\n"
                                                  "  \"db_size_bytes\": 0,\n"
                                                  "  \"domains\": [],\n"
                                                  "  \"store_damage\": null,\n"
                                                  "  \"moved_aside\": [],\n"
                                                  "  \"cert_serial\": null,\n"
                                                  "  \"cert_not_before_ms\": null,\n"
                                                  "  \"cert_not_after_ms\": null,\n"
                                                  "  \"ship\": null,\n"
                                                  "  \"ship_snapshot_age_secs\": null,\n"
                                                  "  \"now_ms\": 1772459159500,\n"
                                                  "  \"config_file\": null,\n"
                                                  "  \"data_dir\": \"" + data_.string() + "\",\n"
                                                  "  \"data_dir_from\": \"variable\",\n"
                                                  "  \"daemon\": {\n"
                                                  "    \"running\": false,\n"
                                                  "    \"pid\": null,\n"
                                                  "    \"phase\": null,\n"
                                                  "    \"phase_since_ms\": null,\n"
                                                  "    \"setup_page\": null,\n"
                                                  "    \"start_failure\": null,\n"
                                                  "    \"last_run\": null\n"
                                                  "  },\n"
                                                  "  \"service_environment\": null,\n"
                                                  "  \"config_error\": null,\n"
                                                  "  \"daemons_elsewhere\": [],\n"
                                                  "  \"data_dir_deleted_under_daemon\": null\n"
                                                  "}\n")));
    // Reading the status created nothing.
    EXPECT_FALSE(std::filesystem::exists(data_ / "collector.db"));
    EXPECT_FALSE(std::filesystem::exists(data_ / "dek.key"));
}

// An enrolled collector with stored rows, an expired certificate and no daemon still exits 0.
// These are things the report says, not failures of the command.
TEST_F(StatusTest, EnrolledWithRows) {
    enrol();
    store_rows();
    // with_twelve_ adds a second source, abcdefghijkl, with no rows, so it shows 0 samples. Its
    // 12-character name fills the name column exactly, leaving the single separating space.
    with_twelve_ = true;
    // Expired three hours ago: within its last whole day, but expired.
    certificate((kStatusNow - 3 * kHour) / 1000,
                {0x00, 0x8f, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09});
    // The live batches acknowledged 20 s ago up to 12:52; the summaries 30 s ago, up to 13:30.
    test::put_file(data_ / "status.json",
          "{\"snapshot_ms\": 1772459149500, \"connected\": true, \"last_ack_ms\": 1772459139500, "
          "\"acked_cursor\": 1772455920000, \"summary_cursor\": 1772458200000, \"reconnects\": 2, "
          "\"last_summary_ack_ms\": 1772459129500}");
    // The serial's leading zero byte is not shown. The remaining 20 hex digits are cut to 16 and
    // followed by an ellipsis.
    auto [code, text] = run(false);
    EXPECT_EQ(code, 0);
    // The snapshot is 10 s old and so fresh, yet no daemon holds the directory, so the stream is
    // reported from its last snapshot. Backlog: the summary cursor 13:30 plus its 5-minute window
    // confirms samples up to 13:35. The newest host sample, 13:44:59.5, is 599.5 s past that
    // point, shown as 9m 59s.
    EXPECT_EQ(text,
              head() + "Enrolment\n"
              "  state         enrolled\n"
              "  collector id  col-7\n"
              "  device id     3f0c1a2b-4d5e-4f60-8a7b-9c0d1e2f3a4b\n"
              "  stream        https://fleet.example:9443\n"
              "  via token     tok1\n"
              "\n"
              "Sources       host, abcdefghijkl (this shell's: the default)\n"
              "\n"
              "Local store   (db " +
                  size_shown(text) +
                  ")\n"
                  "  host         2 samples · covering 2026-03-02 11:45 UTC → 2026-03-02 13:44 UTC\n"
                  "    CPU: 12.2%\n"
                  "    Cores: 4\n"
                  "    Memory total: 8.0 GiB\n"
                  "    Memory: 25%\n"
                  "    Disk total: 1.5 KiB\n"
                  "    Disk: 25%\n"
                  "    Load: 0.50\n"
                  "    Load (5m): 0.25\n"
                  "    Load (15m): 0.12\n"
                  "    Uptime: 1d 1h\n"
                  "  abcdefghijkl 0 samples\n"
                  "\n"
                  "Certificate\n"
                  "  serial        8f01020304050607…\n"
                  "  expires       2026-03-02 10:45 UTC (0 days, EXPIRED)\n"
                  "  clock         this machine's clock reads 2026-03-02 13:45 UTC: a wrong system clock fails this "
                  "check too\n"
                  "\n"
                  "Shipping\n"
                  "  stream        none, no daemon runs; at its last snapshot, 10s ago, it was connected\n"
                  "  last ack      30s ago · cursor 2026-03-02 13:30 UTC\n"
                  "  backlog       newest local sample 9m 59s ahead of last confirmed ack\n"
                  "  reconnects    2\n");
}

// A certificate whose start is after this machine's clock (a site
// computer without a clock battery) says so, with the clock and the hint
// that the clock may be what is wrong; so does one past its end.
TEST_F(StatusTest, ACertificateOutsideItsValidityNamesTheClock) {
    // Certificate times are whole seconds here, so now drops the clock's final 500 ms. A not_after
    // 400 days after that is 399 days 23:59:59.5 ahead of the report's now, which shows as 399
    // days.
    const int64_t now = kStatusNow / 1000;
    struct Case {
        const char* name;
        int64_t not_before, not_after;
        std::string expires;  // the expires line and what follows it
    };
    const std::string clock =
        "  clock         this machine's clock reads 2026-03-02 13:45 UTC: a wrong system clock fails this check too\n";
    // The clock line follows only a certificate outside its validity; in the valid case the
    // section ends at its expires line.
    const Case cases[] = {
        {"not yet valid", now + 86'400, now + 400 * 86'400,
         "  expires       2027-04-06 13:45 UTC (399 days, NOT YET VALID: valid from 2026-03-03 13:45 UTC)\n" + clock},
        {"valid", now - 86'400, now + 400 * 86'400, "  expires       2027-04-06 13:45 UTC (399 days, valid)\n"},
        {"expired", now - 400 * 86'400, now - 2 * 86'400, "  expires       2026-02-28 13:45 UTC (-2 days, EXPIRED)\n" + clock},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty data directory, so no certificate from an earlier case is
        // read.
        std::filesystem::remove_all(data_);
        enrol();
        const test::Credential issued = test::issue(test::self_signed({.common_name = "root", .ca = true}),
                                                    {.common_name = "col-7", .not_before = c.not_before,
                                                     .not_after = c.not_after, .serial = {0x0a, 0x01}});
        put_status_identity(data_, issued.cert_pem, issued.key_pem);
        auto [code, text] = run(false);
        EXPECT_EQ(code, 0);
        // The serial bytes 0x0a 0x01 show as 0a01. The match includes the blank lines around the
        // section, so the expires text must be the section's last line.
        const std::string certificate = "\nCertificate\n  serial        0a01\n" + c.expires + "\nShipping\n";
        EXPECT_NE(text.find(certificate), std::string::npos) << text;
        auto [json_code, json_text] = run(true);
        auto v = json::parse_strict(json_text);
        ASSERT_TRUE(v.ok()) << json_text;
        // The JSON keeps both bounds in milliseconds, the certificate's seconds times 1000, with
        // none of the text's rounding to the minute.
        EXPECT_EQ((*v)["cert_not_before_ms"], c.not_before * 1000);
        EXPECT_EQ((*v)["cert_not_after_ms"], c.not_after * 1000);
    }
}

// With the starlink source configured, an address in effect that names no
// dish leaves the daemon's source with nothing to ask: said under the
// sources, with the setting and why, and in the JSON.
TEST_F(StatusTest, TheDishSourceOffIsSaidWithWhy) {
    // Replacing the registry gives the shell's sources a domain keyed starlink, which is the
    // domain the dish setting concerns.
    services_.build_sources = [](const std::vector<std::string>&, const Config&) -> Result<std::vector<std::unique_ptr<Source>>> {
        std::vector<std::unique_ptr<Source>> v;
        v.push_back(std::make_unique<HostSource>());
        SourceSchema starlink = twelve_schema();
        starlink.domain_key = "starlink";
        v.push_back(std::make_unique<TableSource>(std::move(starlink)));
        return v;
    };
    struct Case {
        const char* env;
        std::optional<std::string> configured;
        std::optional<std::string> why;
    };
    // The first case gives an invalid QX_STARLINK_ADDR, named as the variable. The second leaves
    // it unset with an invalid starlink_addr, named as the setting. In the third, a valid variable
    // overrides an invalid setting and nothing is off. In the fourth neither is set, and nothing
    // is said.
    const Case cases[] = {
        {"10.0.0.2:port", std::nullopt,
         "QX_STARLINK_ADDR holds no dish address (invalid terminal address 10.0.0.2:port: invalid port \"port\")"},
        {nullptr, std::string("[fe80::1"),
         "starlink_addr holds no dish address (invalid terminal address [fe80::1: unterminated IP literal)"},
        {"127.0.0.1:1", std::string("[fe80::1"), std::nullopt},
        {nullptr, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        test::EnvGuard env("QX_STARLINK_ADDR", c.env);
        config_.starlink_addr = c.configured;
        auto [code, text] = run(false);
        // Exit 1 because no case enrols the collector; the sources section is written anyway.
        EXPECT_EQ(code, 1);
        const std::string sources = "\nSources       host, starlink (this shell's: the default)\n";
        const std::string off = c.why ? "  starlink     off — " + *c.why +
                                            "; it asks no dish until that is corrected and the daemon restarted\n"
                                      : std::string();
        // The off line sits between the Sources line and the blank line after it, and is absent
        // when there is no reason.
        EXPECT_NE(text.find(sources + off + "\n"), std::string::npos) << text;
        auto [json_code, json_text] = run(true);
        auto v = json::parse_strict(json_text);
        ASSERT_TRUE(v.ok()) << json_text;
        // dish_source_off carries the same reason as the text, without the advice that follows it
        // there.
        if (c.why) EXPECT_EQ((*v)["dish_source_off"], *c.why);
        else EXPECT_TRUE((*v)["dish_source_off"].is_null());
    }
}

// ship_snapshot_age_secs is (1772459159500 − 1772459149500) / 1000 = 10. The stored samples run
// from now − 7'200'000 to now − 60'000, that is from two hours back to one minute back.
// db_size_bytes is taken from the file actually written.
TEST_F(StatusTest, EnrolledWithRowsAsJson) {
    enrol();
    store_rows();
    certificate(1780000000, {0x0a, 0x01});
    // The snapshot has no last_summary_ack_ms key and a null last_ack_ms, and both come out as
    // null. A summary cursor of 0 is kept as 0, not turned into null.
    test::put_file(data_ / "status.json",
          "{\"snapshot_ms\": 1772459149500, \"connected\": false, \"last_ack_ms\": null, "
          "\"acked_cursor\": 5, \"summary_cursor\": 0, \"reconnects\": 0}");
    auto [code, text] = run(true);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(text,
              "{\n"
              "  \"enrolled\": true,\n"
              "  \"collector_id\": \"col-7\",\n"
              "  \"device_id\": \"3f0c1a2b-4d5e-4f60-8a7b-9c0d1e2f3a4b\",\n"
              "  \"server_url\": \"https://fleet.example\",\n"
              "  \"stream_url\": \"https://fleet.example:9443\",\n"
              "  \"enrolled_via_token\": \"tok1\",\n"
              "  \"sources\": [\n"
              "    \"host\"\n"
              "  ],\n"
              "  \"sources_from\": \"default\",\n"
              "  \"dish_source_off\": null,\n"
              "  \"db_size_bytes\": " +
                  std::to_string(store_size_bytes(config_.db_path)) +
                  ",\n"
                  "  \"domains\": [\n"
                  "    {\n"
                  "      \"domain\": \"host\",\n"
                  "      \"samples\": 2,\n"
                  "      \"oldest_ms\": 1772451959500,\n"
                  "      \"newest_ms\": 1772459099500,\n"
                  "      \"latest\": [\n"
                  "        [\n          \"CPU\",\n          \"12.2%\"\n        ],\n"
                  "        [\n          \"Cores\",\n          \"4\"\n        ],\n"
                  "        [\n          \"Memory total\",\n          \"8.0 GiB\"\n        ],\n"
                  "        [\n          \"Memory\",\n          \"25%\"\n        ],\n"
                  "        [\n          \"Disk total\",\n          \"1.5 KiB\"\n        ],\n"
                  "        [\n          \"Disk\",\n          \"25%\"\n        ],\n"
                  "        [\n          \"Load\",\n          \"0.50\"\n        ],\n"
                  "        [\n          \"Load (5m)\",\n          \"0.25\"\n        ],\n"
                  "        [\n          \"Load (15m)\",\n          \"0.12\"\n        ],\n"
                  "        [\n          \"Uptime\",\n          \"1d 1h\"\n        ]\n"
                  "      ],\n"
                  "      \"error\": null\n"
                  "    }\n"
                  "  ],\n"
                  "  \"store_damage\": null,\n"
                  "  \"moved_aside\": [],\n"
                  "  \"cert_serial\": \"0a01\",\n"
                  "  \"cert_not_before_ms\": 1777408000000,\n"
                  "  \"cert_not_after_ms\": 1780000000000,\n"
                  "  \"ship\": {\n"
                  "    \"snapshot_ms\": 1772459149500,\n"
                  "    \"connected\": false,\n"
                  "    \"last_ack_ms\": null,\n"
                  "    \"acked_cursor\": 5,\n"
                  "    \"summary_cursor\": 0,\n"
                  "    \"reconnects\": 0,\n"
                  "    \"last_summary_ack_ms\": null\n"
                  "  },\n"
                  "  \"ship_snapshot_age_secs\": 10,\n"
                  "  \"now_ms\": 1772459159500,\n"
                  "  \"config_file\": null,\n"
                  "  \"data_dir\": \"" + data_.string() + "\",\n"
                  "  \"data_dir_from\": \"variable\",\n"
                  "  \"daemon\": {\n"
                  "    \"running\": false,\n"
                  "    \"pid\": null,\n"
                  "    \"phase\": null,\n"
                  "    \"phase_since_ms\": null,\n"
                  "    \"setup_page\": null,\n"
                  "    \"start_failure\": null,\n"
                  "    \"last_run\": null\n"
                  "  },\n"
                  "  \"service_environment\": null,\n"
                  "  \"config_error\": null,\n"
                  "  \"daemons_elsewhere\": [],\n"
                  "  \"data_dir_deleted_under_daemon\": null\n"
                  "}\n");
}

// The command's own failures: the caller prints the chain and exits with 2,
// whatever the output format.
TEST_F(StatusTest, Failures) {
    // Each case runs in both formats from an empty data directory. The key and data_dir are reset
    // first, since one case points data_dir elsewhere and two change the key. The error text is
    // the whole output and is compared exactly, except where the store's own words follow.
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string error;
    };
    // The first record is cut before its closing brace. It is 24 characters long, so the parser
    // reports the end of input at column 25.
    const Case cases[] = {
        // A record that does not parse: named, with what is wrong and what to do.
        {"corrupt enrolled.json", [&] { test::put_file(data_ / "enrolled.json", "{\"collector_id\": \"col-7\""); },
         (data_ / "enrolled.json").string() + " is damaged: parse error at line 1, column 25: syntax error while "
         "parsing object - unexpected end of input; expected '}'. Restore it from a backup, or enrol this collector "
         "again (qx-collector enrol --force --server <url>)"},
        {"enrolled.json without its interval",
         [&] { test::put_file(data_ / "enrolled.json", "{\"collector_id\": \"col-7\"}"); },
         (data_ / "enrolled.json").string() + " is damaged: missing field `poll_interval`. Restore it from a "
         "backup, or enrol this collector again (qx-collector enrol --force --server <url>)"},
        // A file where the data directory should be: the daemon's words.
        {"a file for the data directory", [&] { test::put_file(data_, ""); },
         data_.string() + " is a regular file, not a folder: the data directory cannot be there. Move it aside, "
         "or set data_dir (or QX_DATA_DIR) to a folder"},
        {"a file above the data directory",
         [&] {
             // The file f lies outside data_, so removing the data directory leaves it; removing
             // it here makes both runs of the case start from the same state.
             std::filesystem::remove_all(dir_ / "f");
             test::put_file(dir_ / "f", "");
             config_.data_dir = (dir_ / "f" / "data").string();
         },
         (dir_ / "f").string() + " is a regular file, not a folder, so the data directory " +
             (dir_ / "f" / "data").string() + " cannot be made under it. Move it aside, or set data_dir (or "
             "QX_DATA_DIR) to a folder elsewhere"},
        {"enrolled.json unreadable", [&] { std::filesystem::create_directories(data_ / "enrolled.json"); },
         "Failed to read " + (data_ / "enrolled.json").string() + ": a directory, not a regular file"},
        {"store opened with the wrong key",
         [&] {
             enrol();
             store_rows();
             // The store is made with the fixture's key, and the command is then given a different
             // one, so it fails when it opens the store.
             dek_ = kOtherKey;
         },
         "open local store: The database " + (data_ / "collector.db").string() +
             " does not open with the key read from " + (data_ / "dek.key").string() +
             ": that key is not the one it was made with, or the file is not this collector's store (another "
             "program's database). Restore the key that goes with this database, or move the database aside, "
             "with its -wal and -shm files, to start a new one: Incorrect database encryption key"},
        // The daemon stops on this state with these words: status never
        // advises a start it would refuse.
        {"identity without enrolled.json",
         [&] {
             // With certificates present but no enrolled.json, the error is the daemon's: the
             // collector ID cannot be recovered, and re-enrolling means removing the certs
             // directory.
             enrol();
             std::filesystem::remove(data_ / "enrolled.json");
         },
         "Certificates exist but enrolled.json is missing from " + data_.string() +
             ".\nThe collector ID cannot be recovered. To re-enrol, remove\nthe certs directory and start "
             "again with a new token:\n  rm -rf " +
             data_.string() + "/certs"},
        {"a DEK that is no key",
         [&] {
             enrol();
             store_rows();
             // The key text is not a key at all. Only the context the command adds is fixed; the
             // rest is whatever the store reports.
             dek_ = "short";
         },
         ""},  // the store's own refusal of the text follows the context
    };
    for (const auto& c : cases) {
        for (bool json : {false, true}) {
            std::filesystem::remove_all(data_);
            dek_ = kKey;
            config_.data_dir = data_.string();
            c.setup();
            auto [code, text] = run(json);
            EXPECT_EQ(code, 2) << c.name;
            // An empty expected error means only the prefix that the command adds is checked.
            if (c.error.empty())
                EXPECT_TRUE(text.starts_with("open local store: ")) << c.name << ": " << text;
            else
                EXPECT_EQ(text, c.error) << c.name;
        }
    }

    // After the table come failures of the injected services. The whole output is the service's
    // error, with the command's context put in front of it.
    std::filesystem::remove_all(data_);
    config_.data_dir = data_.string();
    enrol();
    store_rows();
    services_.read_dek = [](const std::filesystem::path&) -> Result<SecretString> {
        return Error("DEK from x has an invalid length (expected 64 hex characters)");
    };
    EXPECT_EQ(
        run(false),
        std::pair(2, std::string("load DEK: DEK from x has an invalid length (expected 64 hex characters)")));
    // read_dek still fails here, yet the registry's error is the one reported, so the sources are
    // built before the key is read.
    services_.build_sources = [](const std::vector<std::string>&, const Config&) -> Result<std::vector<std::unique_ptr<Source>>> {
        return Error("Unknown QX_SOURCES entry 'hots' (known: host, starlink, connection, ping)");
    };
    EXPECT_EQ(run(true),
              std::pair(2, std::string("build source registry: Unknown QX_SOURCES entry 'hots' (known: "
                                       "host, starlink, connection, ping)")));
}

// A status.json that is there but gives no snapshot is named with what is
// wrong, never taken for a daemon that has not run; with --json, where the
// report has no place for it, on standard error.
TEST_F(StatusTest, AStatusFileThatGivesNoSnapshotIsNamed) {
    // A status.json that is present but unusable still leaves exit 0; only the Shipping section
    // says what is wrong. not_one covers contents that can be read but are not a snapshot. A
    // folder or a link fails at reading and is named as such.
    const std::string file = (data_ / "status.json").string();
    const std::string not_one = file + " is not a status snapshot the daemon wrote; it writes one every 10 s while "
                                       "it runs";
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string why;  // "" for none: the daemon has not run
    };
    const Case cases[] = {
        {"none", [] {}, ""},
        {"garbage", [&] { test::put_file(data_ / "status.json", "garbage\n"); }, not_one},
        {"empty", [&] { test::put_file(data_ / "status.json", ""); }, not_one},
        {"JSON of another shape", [&] { test::put_file(data_ / "status.json", "{\"connected\": 3}"); }, not_one},
        {"a folder", [&] { std::filesystem::create_directories(data_ / "status.json"); },
         "Failed to read " + file + ": a directory, not a regular file"},
        {"a link", [&] {
             // The link points at readable JSON inside the data directory, so only the refusal to
             // follow links can produce the error.
             test::put_file(data_ / "elsewhere.json", "{}");
             std::filesystem::create_symlink(data_ / "elsewhere.json", data_ / "status.json");
         },
         "Failed to read " + file + ": a symbolic link, which is not followed here: put the file itself in its "
                                    "place, or remove the link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data_);
        enrol();
        c.setup();
        auto [code, text] = run(false);
        EXPECT_EQ(code, 0);
        const std::string line =
            c.why.empty() ? "  (no snapshot — the daemon has not run since enrolment)\n" : "  (no snapshot — " + c.why + ")\n";
        EXPECT_TRUE(text.ends_with("\nShipping\n" + line)) << text;

        // For the JSON form, standard output goes to /dev/null and standard error to a memory
        // stream. The buffer holds the text only after fclose, and the caller must then free it.
        char* buf = nullptr;
        size_t len = 0;
        std::FILE* err = open_memstream(&buf, &len);
        std::FILE* out = std::fopen("/dev/null", "w");
        ASSERT_NE(out, nullptr);
        auto r = run_status_command(config_, true, services_, out, err);
        std::fclose(out);
        std::fclose(err);
        const std::string said(buf, len);
        std::free(buf);
        ASSERT_TRUE(r.ok()) << r.error().compact();
        // A missing status.json writes nothing to standard error, because a daemon that has not
        // run is not a fault.
        EXPECT_EQ(said, c.why.empty() ? "" : "status: " + c.why + "\n");
    }
}

// The report that cannot be written is the command's failure (exit 2 from
// the entry), in either format, never a silent success.
TEST_F(StatusTest, AReportThatCannotBeWrittenFails) {
    // /dev/full opens for writing, but every write to it fails with ENOSPC, so the report cannot
    // be written.
    std::FILE* full = std::fopen("/dev/full", "w");
    if (!full) GTEST_SKIP() << "no /dev/full here";
    for (bool enrolled : {false, true}) {
        if (enrolled) enrol();
        for (bool json : {false, true}) {
            SCOPED_TRACE(std::string(enrolled ? "enrolled" : "not enrolled") + (json ? ", JSON" : ", text"));
            // The same stream serves all four runs, so the error indicator the previous run left
            // set is cleared before each one.
            std::clearerr(full);
            auto r = run_status_command(config_, json, services_, full);
            ASSERT_FALSE(r.ok());
            // The failure comes back as an error result, not as an exit code. It names standard
            // output and gives the system's words and errno 28.
            EXPECT_EQ(r.error().compact(),
                      "Failed to write to standard output: No space left on device (os error 28)");
        }
    }
    std::fclose(full);
}

// Enrolled, but no store at its path: said as none, with what makes it
// (the daemon's first start, or its next where a run is recorded), never as
// a store of 0 bytes; nothing is opened or created, and the command still
// succeeds.
TEST_F(StatusTest, EnrolledWithoutDatabase) {
    // Both cases enrol without store_rows, so no collector.db exists. The wording depends on the
    // run record: with none, the first start makes the store; after a stopped run, the next start
    // makes a new, empty one.
    const struct {
        const char* name;
        std::optional<RunRecord> run;
        std::string said;
    } cases[] = {
        {"no run yet", std::nullopt, "none yet: the daemon's first start makes it, at " + config_.db_path},
        {"a run that stopped", RunRecord{RunPhase::Stopped, 1, kStatusNow - 60'000},
         "none at " + config_.db_path + ": the daemon's next start makes a new, empty one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data_);
        enrol();
        // Only the second case writes a run record: phase Stopped, a minute before the fixture's
        // now.
        if (c.run) ASSERT_TRUE(write_run_record(data_, *c.run).ok());
        auto [code, text] = run(false);
        EXPECT_EQ(code, 0);
        // The Local store line is followed directly by the Certificate section, and no size is
        // shown anywhere.
        EXPECT_NE(text.find("\nLocal store   " + c.said + "\n\nCertificate\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("(db "), std::string::npos) << text;
        auto [json_code, json_text] = run(true);
        EXPECT_EQ(json_code, 0);
        auto v = json::parse_strict(json_text);
        ASSERT_TRUE(v.ok()) << json_text;
        // The JSON gives the missing store's path under store_missing.
        EXPECT_EQ((*v)["store_missing"], config_.db_path) << json_text;
        // The store is still absent after both runs.
        EXPECT_FALSE(std::filesystem::exists(data_ / "collector.db"));
    }
}

// What the service user's files hold (enrolled.json, device.id, the
// daemon's snapshot) is shown visibly in the report, and escaped in its JSON
// form, so that nothing in them acts on the terminal of whoever runs status.
TEST_F(StatusTest, ValuesOfTheFilesReachNoTerminalRaw) {
    // Every value the service user can write carries the payload: the enrolled record's three
    // strings, device.id, the snapshot's store_notice, and the failure message of a recorded
    // failed start.
    for (const test::TerminalPayload& p : test::terminal_payloads()) {
        SCOPED_TRACE(p.what);
        enrol();
        json::Value record = json::Value::object();
        record["collector_id"] = p.value;
        record["poll_interval"] = 60;
        record["stream_url"] = "https://fleet.example/" + p.value;
        record["enrolled_via_token_id"] = p.value;
        test::put_file(data_ / "enrolled.json", json::write_pretty(record));
        test::put_file(data_ / "device.id", p.value + "\n");
        json::Value snapshot = json::Value::object();
        snapshot["snapshot_ms"] = kStatusNow - 1000;
        snapshot["connected"] = true;
        snapshot["acked_cursor"] = 0;
        snapshot["summary_cursor"] = 0;
        snapshot["reconnects"] = 0;
        snapshot["store_notice"] = p.value;
        test::put_file(data_ / "status.json", json::write_pretty(snapshot));
        // The service's record of a failed start, which its user writes: a
        // quotation on one line, never a command of status's own.
        ASSERT_TRUE(write_run_record(data_, RunRecord{RunPhase::StartFailed, 1, kStatusNow - 60'000, std::nullopt,
                                                      "Failed: " + p.value})
                        .ok());

        auto [code, text] = run(false);
        EXPECT_EQ(code, 0) << text;
        // The text may contain no raw control character anywhere. Each value appears in its
        // visible form, p.shown, on a line of its own.
        EXPECT_EQ(test::first_raw_control(text), std::nullopt) << text;
        for (const std::string line : {"  collector id  " + p.shown, "  device id     " + p.shown,
                                       "  stream        https://fleet.example/" + p.shown,
                                       "  via token     " + p.shown, "  store         " + p.shown,
                                       "              the service wrote: \"Failed: " + p.shown + "\""})
            EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\nin:\n" << text;
        // No line of the text begins with two spaces and sudo, so the payload does not add a line
        // in the report's own place.
        EXPECT_EQ(text.find("\n  sudo"), std::string::npos) << text;

        auto [json_code, json_text] = run(true);
        EXPECT_EQ(json_code, 0) << json_text;
        // The JSON also holds no raw control character, yet it parses back to each exact payload,
        // so the escaping loses nothing.
        EXPECT_EQ(test::first_raw_control(json_text), std::nullopt) << json_text;
        auto read = json::parse_strict(json_text);
        ASSERT_TRUE(read.ok()) << read.error().compact();
        EXPECT_EQ((*read)["collector_id"], p.value);
        EXPECT_EQ((*read)["device_id"], p.value);
        EXPECT_EQ((*read)["stream_url"], "https://fleet.example/" + p.value);
        EXPECT_EQ((*read)["enrolled_via_token"], p.value);
        EXPECT_EQ((*read)["ship"]["store_notice"], p.value);
    }
}

// A stale snapshot: a daemon that holds the data directory (here this
// process, as a daemon would hold it) is running but cannot write it; with
// no holder the daemon is probably not running. A fresh one says neither.
TEST_F(StatusTest, AStaleSnapshotTellsARunningDaemonFromNone) {
    // Every case's snapshot says connected. What changes between cases is the snapshot's age and
    // whether this process holds the data directory's lock.
    enrol();
    const std::string running = "  daemon        running (process " + std::to_string(::getpid()) +
                                "), but its status snapshot is 35s old: it cannot write " +
                                (data_ / "status.json").string() + " (a full or read-only disk?); its log says why\n";
    const std::string gone = "  stream        none, no daemon runs; at its last snapshot, 35s ago, it was connected\n";
    struct Case {
        const char* name;
        int64_t age_ms;
        bool held;
        std::string line;
    };
    // 35 s is stale and 5 s is fresh. A stale snapshot with a holder points to the disk; without a
    // holder, it is reported as no daemon running.
    const Case cases[] = {
        {"stale, the directory held", 35'000, true, running},
        {"stale, nobody holds it", 35'000, false, gone},
        {"fresh, the directory held", 5'000, true, "  stream        connected (as of 5s ago)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::put_file(data_ / "status.json",
                       fmt::format("{{\"snapshot_ms\": {}, \"connected\": true, \"last_ack_ms\": null, "
                                   "\"acked_cursor\": 0, \"summary_cursor\": 0, \"reconnects\": 0}}",
                                   kStatusNow - c.age_ms));
        // held is declared inside the loop body, so the lock is kept only for the case in which it
        // is taken.
        std::optional<fs::UniqueFd> held;
        if (c.held) {
            auto lock = try_lock_data_dir(data_);
            ASSERT_TRUE(lock && *lock);
            held = std::move(**lock);
        }
        auto [code, text] = run(false);
        EXPECT_EQ(code, 0);
        EXPECT_NE(text.find("\nShipping\n" + c.line), std::string::npos) << text;
    }
}

// An enrolled collector whose identity files the daemon could not use is
// not reported as enrolled: the command fails (status 2) naming the file,
// whatever the output format. A whole identity passes.
TEST_F(StatusTest, DamagedIdentity) {
    // The identity is built once from the shared test PKI: the collector chain, the organisation
    // root, the transport root, and the collector key sealed with the key decoded from kKey.
    const auto& pki = test::shared_pki();
    auto dek = decode_dek(kKey);
    ASSERT_TRUE(dek.ok());
    auto sealed = seal_private_key(pki.collector.key_pem, *dek);
    ASSERT_TRUE(sealed.ok());
    const std::filesystem::path certs = data_ / "certs";
    auto write_whole_identity = [&] {
        test::put_file(certs / "collector.crt", pki.collector_chain_pem());
        test::put_file(certs / "ca.crt", pki.org_root.cert_pem);
        test::put_file(certs / "transport-root.crt", pki.transport_root.cert_pem);
        test::put_file(certs / "collector.key.enc", *sealed);
    };

    std::filesystem::remove_all(data_);
    enrol();
    write_whole_identity();
    // A whole identity gives exit 0 in both formats and a Certificate section, so any failure
    // below comes from the damage alone.
    for (bool json : {false, true}) {
        auto [code, text] = run(json);
        EXPECT_EQ(code, 0) << text;
    }
    EXPECT_NE(run(false).second.find("\nCertificate\n"), std::string::npos);

    const std::pair<const char*, std::string> damages[] = {
        {"empty", ""}, {"whitespace only", " \n\t\n"}, {"garbage", "not a certificate"}};
    struct Case {
        std::string name;
        std::string file;  // in certs/
        std::string text;  // the file's text; for the key, the text that is sealed
        std::string error;
    };
    std::vector<Case> cases;
    // Each damage is applied to each of the three certificate files and to the key. The three
    // certificates all fail with the same reading error, naming their own path.
    for (const auto& [damage, text] : damages) {
        for (const char* file : {"collector.crt", "ca.crt", "transport-root.crt"})
            cases.push_back({std::string(file) + " " + damage, file, text,
                             "check identity: Failed to read " + (certs / file).string() +
                                 ": No certificates found in PEM"});
        // The damaged key text is sealed with the right key, so decryption succeeds and the
        // failure comes when the resulting PEM is parsed.
        cases.push_back({std::string("unsealed key ") + damage, "collector.key.enc", text,
                         "check identity: decrypt collector key: Failed to read " +
                             (certs / "collector.key.enc").string() + ": Failed to parse a private key from PEM"});
    }
    // A valid certificate and a working key that are not a pair.
    const std::string not_its_key = "check identity: Certificate " + (certs / "collector.crt").string() +
                                    " does not belong to the collector key: the certificate's public key does "
                                    "not match the private key";
    // The sibling certificate is issued by the same intermediate for the same common name, with
    // its own key. It is a valid credential that simply does not pair with the stored one.
    const test::Credential sibling =
        test::issue(pki.org_intermediate, {.common_name = "col-7", .usage = test::CertOptions::Usage::ClientAuth});
    cases.push_back({"collector.crt of another key", "collector.crt", sibling.cert_pem + pki.org_intermediate.cert_pem,
                     not_its_key});
    cases.push_back({"a sealed key of another certificate", "collector.key.enc", sibling.key_pem, not_its_key});
    // The server's key is a key of another kind. It fails the pair check rather than parsing, so
    // it is read as a private key.
    cases.push_back({"a sealed key of another kind", "collector.key.enc", pki.server.key_pem, not_its_key});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data_);
        enrol();
        write_whole_identity();
        if (c.file == "collector.key.enc") {
            auto damaged = seal_private_key(c.text, *dek);
            ASSERT_TRUE(damaged.ok());
            test::put_file(certs / c.file, *damaged);
        } else {
            test::put_file(certs / c.file, c.text);
        }
        // Each case gives exit 2 and the same error text in both formats.
        for (bool json : {false, true}) EXPECT_EQ(run(json), std::pair(2, c.error)) << (json ? "json" : "text");
    }
}

// enrolled.json without all four identity files is what the daemon takes
// for a collector that is not enrolled (it enrols again or serves the setup
// page): the report says so, names the missing files, and the exit code is
// 1, whatever the output format; the JSON names them on standard error.
TEST_F(StatusTest, MissingIdentityFileIsNotEnrolled) {
    // The store has rows here, yet the report shows no Local store section once the identity is
    // incomplete.
    const std::filesystem::path certs = data_ / "certs";
    struct Case {
        const char* name;
        std::vector<std::string> removed;  // in certs/
        std::string missing;               // as the report names them
    };
    // In the last case transport-root.crt is removed first, yet the files are named collector.crt
    // first, so the names follow a fixed order, not the order of removal.
    const Case cases[] = {
        {"collector.crt", {"collector.crt"}, (certs / "collector.crt").string() + " is missing"},
        {"collector.key.enc", {"collector.key.enc"}, (certs / "collector.key.enc").string() + " is missing"},
        {"ca.crt", {"ca.crt"}, (certs / "ca.crt").string() + " is missing"},
        {"transport-root.crt", {"transport-root.crt"}, (certs / "transport-root.crt").string() + " is missing"},
        {"the certificate and the transport root",
         {"transport-root.crt", "collector.crt"},
         (certs / "collector.crt").string() + ", " + (certs / "transport-root.crt").string() + " are missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data_);
        enrol();
        store_rows();
        for (const auto& f : c.removed) std::filesystem::remove(certs / f);

        auto [code, text] = run(false);
        // Exit 1, as for a collector never enrolled. The device id is still shown, because
        // device.id is still there.
        EXPECT_EQ(code, 1);
        EXPECT_TRUE(text.starts_with(head() + "Enrolment\n"
                                     "  state         NOT ENROLLED — " +
                                     c.missing +
                                     "; set QX_SERVER + QX_TOKEN and start it\n"
                                     "  device id     3f0c1a2b-4d5e-4f60-8a7b-9c0d1e2f3a4b\n"
                                     "\n"
                                     "Sources       host (this shell's: the default)\n"))
            << text;
        EXPECT_EQ(text.find("Local store"), std::string::npos) << text;

        char* out_buf = nullptr;
        size_t out_len = 0;
        char* err_buf = nullptr;
        size_t err_len = 0;
        std::FILE* out = open_memstream(&out_buf, &out_len);
        std::FILE* err = open_memstream(&err_buf, &err_len);
        // r.ok() with *r == 1 shows that the not-enrolled exit comes back as a value, while
        // failures come back as errors. The JSON has no field for the missing files, so they go to
        // standard error.
        auto r = run_status_command(config_, true, services_, out, err);
        std::fclose(out);
        std::fclose(err);
        const std::string json(out_buf, out_len), err_text(err_buf, err_len);
        std::free(out_buf);
        std::free(err_buf);
        ASSERT_TRUE(r.ok()) << r.error().compact();
        EXPECT_EQ(*r, 1);
        EXPECT_TRUE(json.starts_with("{\n  \"enrolled\": false,\n  \"collector_id\": null,\n")) << json;
        EXPECT_NE(json.find("\"domains\": [],"), std::string::npos) << json;
        EXPECT_EQ(err_text, "status: not enrolled: " + c.missing + "\n");
    }
}

// A device.id holding only whitespace counts as absent: there is no device id line, and the JSON
// gives null.
TEST_F(StatusTest, BlankDeviceIdIsUnknown) {
    enrol();
    test::put_file(data_ / "device.id", " \n\t");
    auto [code, text] = run(false);
    EXPECT_EQ(text.find("device id"), std::string::npos);
    EXPECT_NE(run(true).second.find("\"device_id\": null"), std::string::npos);
}

TEST_F(StatusTest, PermissionDenied) {
    // Root can read a directory that grants no permissions, so the check means something only for
    // another user.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
    std::filesystem::create_directories(data_);
    // With no permissions on the data directory, even enrolled.json cannot be read; the command
    // fails with 2 and advises sudo.
    std::filesystem::permissions(data_, std::filesystem::perms::none);
    auto [code, text] = run(false);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(text,
              "permission denied reading " + (data_ / "enrolled.json").string() +
                  " - the data directory belongs to the service user. Re-run with sudo (or as the service "
                  "user).");
}

// The sources shown are the running daemon's (one holds the data
// directory, here this process as a daemon would), from its snapshot; else
// this shell's, marked with where they came from, also beside the fresh
// snapshot of a daemon that has just stopped. The store is read for the
// sources shown.
TEST_F(StatusTest, TheSourcesShownAreTheRunningDaemonsOrMarkedAsThisShells) {
    // The store exists but is empty, so every source built shows 0 samples. The loop below uses
    // this to confirm that the store was read for exactly the sources chosen.
    enrol();
    ASSERT_TRUE(open_encrypted_store(config_.db_path, kKey).ok());
    std::vector<std::string> built;
    // The injected registry records the names it is asked to build. It builds host as the host
    // source and any other name as a table source under that name.
    services_.build_sources = [&built](const std::vector<std::string>& names,
                                       const Config&) -> Result<std::vector<std::unique_ptr<Source>>> {
        built = names;
        std::vector<std::unique_ptr<Source>> v;
        for (const std::string& name : names) {
            if (name == "host") {
                v.push_back(std::make_unique<HostSource>());
                continue;
            }
            SourceSchema schema = twelve_schema();
            schema.domain_key = name;
            v.push_back(std::make_unique<TableSource>(std::move(schema)));
        }
        return v;
    };
    // The daemon's snapshot names three sources and a dish source that it turned off.
    const std::string daemons = R"(, "sources": ["host", "ping", "starlink"], "dish_source_off": "QX_STARLINK_ADDR holds no dish address")";
    struct Case {
        const char* name;
        int64_t age_ms;                          // of the snapshot; none below 0
        std::string extra;                       // the snapshot's keys after the six
        bool held;                               // a daemon holds the data directory
        std::optional<std::string> variable;     // this shell's QX_SOURCES
        std::optional<std::vector<std::string>> file_sources;
        std::string line;
        const char* json_from;
    };
    // The daemon's sources are used only when a holder exists and the snapshot carries them. A 60
    // s old snapshot still counts while the lock is held. A 1 s old one does not once nobody holds
    // the lock. A held snapshot without the keys falls back to the shell's.
    const Case cases[] = {
        {"a running daemon's", 5'000, daemons, true, "host", std::nullopt,
         "Sources       host, ping, starlink (the running daemon's)\n"
         "  starlink     off — QX_STARLINK_ADDR holds no dish address; it asks no dish until that is corrected and "
         "the daemon restarted\n",
         "daemon"},
        {"a daemon that cannot write its snapshot", 60'000, daemons, true, "host", std::nullopt,
         "Sources       host, ping, starlink (the running daemon's)\n", "daemon"},
        {"a daemon that has ended", 60'000, daemons, false, "host,ping", std::nullopt,
         "Sources       host, ping (this shell's: QX_SOURCES)\n", "variable"},
        {"a daemon stopped a moment ago", 1'000, daemons, false, "host,ping", std::nullopt,
         "Sources       host, ping (this shell's: QX_SOURCES)\n", "variable"},
        {"a snapshot without settings", 5'000, "", true, "host", std::nullopt,
         "Sources       host (this shell's: QX_SOURCES)\n", "variable"},
        {"the file's", -1, "", false, std::nullopt, std::vector<std::string>{"host", "ping"},
         "Sources       host, ping (this shell's: sources in /etc/qx/collector.toml)\n", "config_file"},
        {"the default", -1, "", false, std::nullopt, std::nullopt, "Sources       host (this shell's: the default)\n",
         "default"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // status.json is removed first, so the cases with age −1 run with no snapshot at all.
        std::filesystem::remove(data_ / "status.json");
        if (c.age_ms >= 0)
            test::put_file(data_ / "status.json",
                           fmt::format("{{\"snapshot_ms\": {}, \"connected\": true, \"last_ack_ms\": null, "
                                       "\"acked_cursor\": 0, \"summary_cursor\": 0, \"reconnects\": 0{}}}",
                                       kStatusNow - c.age_ms, c.extra));
        // As in the stale-snapshot test, the lock is kept only for this case.
        std::optional<fs::UniqueFd> held;
        if (c.held) {
            auto lock = try_lock_data_dir(data_);
            ASSERT_TRUE(lock && *lock);
            held = std::move(**lock);
        }
        // The shell's QX_SOURCES value comes through the injected service, not from the process
        // environment.
        services_.sources_variable = [&c] { return c.variable; };
        config_.sources = c.file_sources;
        config_.config_path = "/etc/qx/collector.toml";
        // The shell's own starlink address is valid, so an off line can only come from the
        // daemon's snapshot.
        config_.starlink_addr = "127.0.0.1:1";  // this shell's names a dish
        auto [code, text] = run(false);
        EXPECT_EQ(code, 0);
        EXPECT_NE(text.find("\n" + c.line), std::string::npos) << text;
        // Every name that was built appears, padded to 12 characters, with 0 samples.
        for (const std::string& name : built)
            EXPECT_NE(text.find(fmt::format("\n  {:<12} 0 samples\n", name)), std::string::npos) << name;
        auto [json_code, json_text] = run(true);
        auto v = json::parse_strict(json_text);
        ASSERT_TRUE(v.ok()) << json_text;
        EXPECT_EQ((*v)["sources_from"], c.json_from);
        // The JSON's sources equal the names the registry was asked to build, and sources_from
        // tells which origin was used.
        EXPECT_EQ((*v)["sources"], built);
    }
}

// The report names the configuration file read and the data directory,
// with where the directory came from.
TEST_F(StatusTest, TheFilesReadAreNamed) {
    // QX_DATA_DIR is named when both it and the file set the directory. With no file, the default
    // ./data is named, along with the path the command looked for.
    struct Case {
        const char* name;
        std::optional<std::string> file;
        bool from_env, from_file;
        std::string lines;
        const char* json_from;
    };
    const std::string dir = data_.string();
    const Case cases[] = {
        {"QX_DATA_DIR", "/etc/qx/collector.toml", true, true,
         "Config        /etc/qx/collector.toml\nData dir      " + dir + " (this shell's: QX_DATA_DIR)\n", "variable"},
        {"the file", "/etc/qx/collector.toml", false, true,
         "Config        /etc/qx/collector.toml\nData dir      " + dir +
             " (this shell's: data_dir in /etc/qx/collector.toml)\n",
         "config_file"},
        {"no file", std::nullopt, false, false,
         "Config        none (no --config, and no /etc/quarvel-fleet/collector.toml)\nData dir      " + dir +
             " (this shell's: the default, ./data)\n",
         "default"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config_.config_path = c.file;
        config_.data_dir_from_env = c.from_env;
        config_.data_dir_from_file = c.from_file;
        auto [code, text] = run(false);
        // With no run record, the daemon line says it is not running and that no run is recorded.
        // The Config and Data dir lines come before it, in that order.
        EXPECT_TRUE(text.starts_with("qx-collector status\n\n" + c.lines +
                                     "Daemon        not running (no run of it is recorded in this data directory)\n\n"))
            << text;
        auto [json_code, json_text] = run(true);
        auto v = json::parse_strict(json_text);
        ASSERT_TRUE(v.ok()) << json_text;
        // The JSON names the same directory whichever way it was chosen; only data_dir_from
        // differs.
        EXPECT_EQ((*v)["data_dir"], dir);
        EXPECT_EQ((*v)["data_dir_from"], c.json_from);
        if (c.file) EXPECT_EQ((*v)["config_file"], *c.file);
        else EXPECT_TRUE((*v)["config_file"].is_null());
    }
}

// The site's position in the newest row of a domain (the dish's latitude,
// longitude and altitude) is not shown, as the log and the support bundle
// leave it out; the other columns are.
TEST_F(StatusTest, ThePositionInTheNewestRowIsNotShown) {
    // A schema with three position columns and one text column. It is registered and given one
    // row, a minute before now.
    enrol();
    SourceSchema schema;
    schema.domain_key = "positioned";
    schema.title = "Positioned";
    for (const char* name : {"latitude", "longitude", "altitude", "state"}) {
        ColumnDef c;
        c.name = name;
        // The label is the name with its first letter upper-cased, so latitude becomes Latitude.
        c.label = std::string(1, static_cast<char>(name[0] - 'a' + 'A')) + (name + 1);
        c.value_type = std::string_view(name) == "state" ? ValueType::Text : ValueType::Real;
        c.kind = ColumnKind::Last;
        schema.columns.push_back(c);
    }
    {
        auto conn = open_encrypted_store(config_.db_path, kKey);
        ASSERT_TRUE(conn.ok()) << conn.error().compact();
        ASSERT_TRUE(ensure_registered(*conn, schema).ok());
        TableSource source(schema);
        auto row = build_row(schema, kStatusNow - 60'000,
                             {{"latitude", CellValue::Real(51.4769)}, {"longitude", CellValue::Real(-0.0005)},
                              {"altitude", CellValue::Real(46.25)}, {"state", CellValue::Text("online")}});
        ASSERT_TRUE(row.ok()) << row.error().compact();
        ASSERT_TRUE(source.store_row(*conn, "col-7", *row).ok());
    }
    // The registry returns only this schema, so the report has just this one domain.
    services_.build_sources = [schema](const std::vector<std::string>&,
                                       const Config&) -> Result<std::vector<std::unique_ptr<Source>>> {
        std::vector<std::unique_ptr<Source>> v;
        v.push_back(std::make_unique<TableSource>(schema));
        return v;
    };
    for (bool json : {false, true}) {
        auto [code, text] = run(json);
        EXPECT_EQ(code, 0) << text;
        // Neither the exact values nor a rounded latitude appear in either format, while the text
        // column's value, online, does.
        for (const char* shown : {"51.4769", "51.48", "-0.0005", "46.25"})
            EXPECT_EQ(text.find(shown), std::string::npos) << shown << "\n" << text;
        EXPECT_NE(text.find("online"), std::string::npos) << text;
        // Only the text form marks each hidden column, by its label.
        if (!json)
            for (const char* line : {"    Latitude: (a position, not shown)\n", "    Longitude: (a position, not shown)\n",
                                     "    Altitude: (a position, not shown)\n"})
                EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

}  // namespace
}  // namespace qx::collector
