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
#include "collector/data_dir/store_lock.hpp"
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

namespace qx::collector {
namespace {

// 2026-03-02 13:45:59.500 UTC
constexpr int64_t kStatusNow = 1772459159500;
constexpr int64_t kHour = 3'600'000;
constexpr const char* kKey = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr const char* kOtherKey = "2222222222222222222222222222222222222222222222222222222222222222";

// The four identity files of an enrolled collector in `data_dir`: the
// certificate chain and its private key (sealed under the DEK `dek_hex`),
// the test PKI's CA bundle and transport root.
void put_status_identity(const std::filesystem::path& data_dir, const std::string& chain, const std::string& key,
                         std::string_view dek_hex = kKey) {
    auto dek = decode_dek(dek_hex);
    ASSERT_TRUE(dek.ok());
    auto sealed = seal_private_key(key, *dek);
    ASSERT_TRUE(sealed.ok());
    const auto certs = data_dir / "certs";
    test::put_file(certs / "collector.crt", chain);
    test::put_file(certs / "collector.key.enc", *sealed);
    test::put_file(certs / "ca.crt", test::shared_pki().org_root.cert_pem);
    test::put_file(certs / "transport-root.crt", test::shared_pki().transport_root.cert_pem);
}


// A source of any schema, reading and writing the domain's raw table.
// A host row of the site computer at `ts` with the given CPU use.
Result<Row> status_host_row(int64_t ts, double cpu) {
    return build_row(host_schema(), ts,
                     {{"hostname", CellValue::Text("site-pc")},
                      {"cpu_usage", CellValue::Real(cpu)},
                      {"cpu_count", CellValue::Int(4)},
                      {"mem_total", CellValue::Int(int64_t{8} << 30)},
                      {"mem_used", CellValue::Int(int64_t{2} << 30)},
                      {"disk_total", CellValue::Int(1536)},
                      {"disk_used", CellValue::Int(384)},
                      {"load_1", CellValue::Real(0.5)},
                      {"load_5", CellValue::Real(0.25)},
                      {"load_15", CellValue::Real(0.125)},
                      {"uptime_secs", CellValue::Int(90'061)}});
}

class TableSource final : public Source {
public:
    explicit TableSource(SourceSchema schema) : schema_(std::move(schema)) {}
    const SourceSchema& schema() const override { return schema_; }
    SampleFuture sample(const SampleContext&) override {
        return ready_future<Result<std::vector<Row>>>(Error("no"));
    }
    Result<int> store_row(StoreConnection& conn, std::string_view id, const Row& row) override {
        return RawInsert(schema_).run(conn, id, row);
    }
    Result<std::optional<Row>> latest_row(StoreConnection& conn, std::string_view id) override {
        return latest_raw_row(conn, schema_, id);
    }
    Result<std::vector<Row>> rows_since(StoreConnection&, std::string_view, int64_t, uint32_t) override {
        return Error("no");
    }
    Result<std::vector<MeanSeries>> fleet_means_since(StoreConnection&, int64_t) override {
        return Error("no");
    }
    Result<std::vector<MeanSeries>> fleet_means_for(StoreConnection&, std::span<const std::string>,
                                                    int64_t) override {
        return Error("no");
    }

private:
    SourceSchema schema_;
};

// A domain whose key has exactly twelve characters and whose table the
// store does not have.
SourceSchema twelve_schema() {
    SourceSchema s;
    s.domain_key = "abcdefghijkl";
    s.title = "Twelve";
    ColumnDef c;
    c.name = "v";
    c.label = "Value";
    s.columns = {c};
    return s;
}

// The database size as the text report shows it (the file's exact size
// depends on SQLite; the JSON report carries the byte count).
std::string size_shown(const std::string& text) {
    auto a = text.find("(db ") + 4;
    return text.substr(a, text.find(')', a) - a);
}

class StatusTest : public ::testing::Test {
protected:
    // The report's opening lines: no configuration file, the data directory from QX_DATA_DIR.
    std::string head() const {
        return "qx-collector status\n"
               "\n"
               "Config        none (no --config, and no /etc/quarvel-fleet/collector.toml)\n"
               "Data dir      " + data_.string() + " (this shell's: QX_DATA_DIR)\n"
               "Daemon        not running (no run of it is recorded in this data directory)\n"
               "\n";
    }

    StatusTest() : clock_(kStatusNow) {
        config_.data_dir = data_.string();
        config_.data_dir_from_env = true;
        config_.db_path = (data_ / "collector.db").string();
        services_.clock = &clock_;
        services_.read_dek = [this](const std::filesystem::path& p) -> Result<SecretString> {
            EXPECT_EQ(p, data_ / "dek.key");
            return SecretString(std::string_view(dek_));
        };
        services_.build_sources = [this](const std::vector<std::string>&, const Config&) -> Result<std::vector<std::unique_ptr<Source>>> {
            std::vector<std::unique_ptr<Source>> v;
            v.push_back(std::make_unique<HostSource>());
            if (with_twelve_) v.push_back(std::make_unique<TableSource>(twelve_schema()));
            return v;
        };
    }

    void enrol() {
        test::put_file(data_ / "enrolled.json",
              "{\n  \"collector_id\": \"col-7\",\n  \"poll_interval\": 60,\n  \"stream_url\": "
              "\"https://fleet.example:9443\",\n  \"enrolled_via_token_id\": \"tok1\",\n  \"server_url\": "
              "\"https://fleet.example\"\n}");
        test::put_file(data_ / "device.id", "3f0c1a2b-4d5e-4f60-8a7b-9c0d1e2f3a4b\n");
        put_status_identity(data_, test::shared_pki().collector_chain_pem(), test::shared_pki().collector.key_pem);
    }

    // Two host rows of col-7 and one of another collector.
    void store_rows() {
        auto conn = open_encrypted_store(config_.db_path, kKey);
        ASSERT_TRUE(conn.ok()) << conn.error().compact();
        HostSource host;
        auto row = status_host_row;
        ASSERT_TRUE(host.store_row(*conn, "col-7", *row(kStatusNow - 2 * kHour, 10.0)).ok());
        ASSERT_TRUE(host.store_row(*conn, "col-7", *row(kStatusNow - 60'000, 12.25)).ok());
        ASSERT_TRUE(host.store_row(*conn, "other", *row(kStatusNow - 1000, 99.0)).ok());
    }

    void certificate(int64_t not_after_secs, std::vector<uint8_t> serial) {
        test::CertOptions o;
        o.common_name = "col-7";
        o.not_before = not_after_secs - 86'400 * 30;
        o.not_after = not_after_secs;
        o.serial = std::move(serial);
        auto root = test::self_signed({.common_name = "root", .ca = true});
        const test::Credential issued = test::issue(root, o);
        put_status_identity(data_, issued.cert_pem, issued.key_pem);
    }

    // Exit code and output, or the error's one-line chain.
    std::pair<int, std::string> run(bool json) {
        char* buf = nullptr;
        size_t len = 0;
        std::FILE* out = open_memstream(&buf, &len);
        auto r = run_status_command(config_, json, services_, out);
        std::fclose(out);
        std::string text(buf, len);
        std::free(buf);
        if (!r) return {2, r.error().compact()};
        return {*r, text};
    }

    test::TempDir dir_;
    std::filesystem::path data_ = dir_ / "data";
    Config config_;
    ManualClock clock_;
    StatusServices services_;
    std::string dek_ = kKey;
    bool with_twelve_ = false;
};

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

TEST_F(StatusTest, EnrolledWithRows) {
    enrol();
    store_rows();
    with_twelve_ = true;
    // Expired three hours ago: within its last whole day, but expired.
    certificate((kStatusNow - 3 * kHour) / 1000,
                {0x00, 0x8f, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09});
    // The live batches acknowledged 20 s ago up to 12:52; the summaries 30 s ago, up to 13:30.
    test::put_file(data_ / "status.json",
          "{\"snapshot_ms\": 1772459149500, \"connected\": true, \"last_ack_ms\": 1772459139500, "
          "\"acked_cursor\": 1772455920000, \"summary_cursor\": 1772458200000, \"reconnects\": 2, "
          "\"last_summary_ack_ms\": 1772459129500}");
    auto [code, text] = run(false);
    EXPECT_EQ(code, 0);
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
    const int64_t now = kStatusNow / 1000;
    struct Case {
        const char* name;
        int64_t not_before, not_after;
        std::string expires;  // the expires line and what follows it
    };
    const std::string clock =
        "  clock         this machine's clock reads 2026-03-02 13:45 UTC: a wrong system clock fails this check too\n";
    const Case cases[] = {
        {"not yet valid", now + 86'400, now + 400 * 86'400,
         "  expires       2027-04-06 13:45 UTC (399 days, NOT YET VALID: valid from 2026-03-03 13:45 UTC)\n" + clock},
        {"valid", now - 86'400, now + 400 * 86'400, "  expires       2027-04-06 13:45 UTC (399 days, valid)\n"},
        {"expired", now - 400 * 86'400, now - 2 * 86'400, "  expires       2026-02-28 13:45 UTC (-2 days, EXPIRED)\n" + clock},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data_);
        enrol();
        const test::Credential issued = test::issue(test::self_signed({.common_name = "root", .ca = true}),
                                                    {.common_name = "col-7", .not_before = c.not_before,
                                                     .not_after = c.not_after, .serial = {0x0a, 0x01}});
        put_status_identity(data_, issued.cert_pem, issued.key_pem);
        auto [code, text] = run(false);
        EXPECT_EQ(code, 0);
        const std::string certificate = "\nCertificate\n  serial        0a01\n" + c.expires + "\nShipping\n";
        EXPECT_NE(text.find(certificate), std::string::npos) << text;
        auto [json_code, json_text] = run(true);
        auto v = json::parse_strict(json_text);
        ASSERT_TRUE(v.ok()) << json_text;
        EXPECT_EQ((*v)["cert_not_before_ms"], c.not_before * 1000);
        EXPECT_EQ((*v)["cert_not_after_ms"], c.not_after * 1000);
    }
}

// With the starlink source configured, an address in effect that names no
// dish leaves the daemon's source with nothing to ask: said under the
// sources, with the setting and why, and in the JSON.
TEST_F(StatusTest, TheDishSourceOffIsSaidWithWhy) {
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
        EXPECT_EQ(code, 1);
        const std::string sources = "\nSources       host, starlink (this shell's: the default)\n";
        const std::string off = c.why ? "  starlink     off — " + *c.why +
                                            "; it asks no dish until that is corrected and the daemon restarted\n"
                                      : std::string();
        EXPECT_NE(text.find(sources + off + "\n"), std::string::npos) << text;
        auto [json_code, json_text] = run(true);
        auto v = json::parse_strict(json_text);
        ASSERT_TRUE(v.ok()) << json_text;
        if (c.why) EXPECT_EQ((*v)["dish_source_off"], *c.why);
        else EXPECT_TRUE((*v)["dish_source_off"].is_null());
    }
}

TEST_F(StatusTest, EnrolledWithRowsAsJson) {
    enrol();
    store_rows();
    certificate(1780000000, {0x0a, 0x01});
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
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string error;
    };
    const Case cases[] = {
        // A record that does not parse: named, with what is wrong and what to do.
        {"corrupt enrolled.json", [&] { test::put_file(data_ / "enrolled.json", "{\"collector_id\": \"col-7\""); },
         (data_ / "enrolled.json").string() + " is damaged: parse error at line 1, column 25: syntax error while "
         "parsing object - unexpected end of input; expected '}'. Restore it from a backup, or enrol this collector "
         "again (qx-collector enrol --force --server <url> --token <token>)"},
        {"enrolled.json without its interval",
         [&] { test::put_file(data_ / "enrolled.json", "{\"collector_id\": \"col-7\"}"); },
         (data_ / "enrolled.json").string() + " is damaged: missing field `poll_interval`. Restore it from a "
         "backup, or enrol this collector again (qx-collector enrol --force --server <url> --token <token>)"},
        // A file where the data directory should be: the daemon's words.
        {"a file for the data directory", [&] { test::put_file(data_, ""); },
         data_.string() + " is a regular file, not a folder: the data directory cannot be there. Move it aside, "
         "or set data_dir (or QX_DATA_DIR) to a folder"},
        {"a file above the data directory",
         [&] {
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
            if (c.error.empty())
                EXPECT_TRUE(text.starts_with("open local store: ")) << c.name << ": " << text;
            else
                EXPECT_EQ(text, c.error) << c.name;
        }
    }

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
        EXPECT_EQ(said, c.why.empty() ? "" : "status: " + c.why + "\n");
    }
}

// The report that cannot be written is the command's failure (exit 2 from
// the entry), in either format, never a silent success.
TEST_F(StatusTest, AReportThatCannotBeWrittenFails) {
    std::FILE* full = std::fopen("/dev/full", "w");
    if (!full) GTEST_SKIP() << "no /dev/full here";
    for (bool enrolled : {false, true}) {
        if (enrolled) enrol();
        for (bool json : {false, true}) {
            SCOPED_TRACE(std::string(enrolled ? "enrolled" : "not enrolled") + (json ? ", JSON" : ", text"));
            std::clearerr(full);
            auto r = run_status_command(config_, json, services_, full);
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().compact(),
                      "Failed to write to standard output: No space left on device (os error 28)");
        }
    }
    std::fclose(full);
}

// Enrolled, but the daemon has not created its database yet: no store is
// opened, nothing is created, and the command still succeeds.
TEST_F(StatusTest, EnrolledWithoutDatabase) {
    enrol();
    auto [code, text] = run(false);
    EXPECT_EQ(code, 0);
    EXPECT_NE(text.find("\nLocal store   (db 0 B)\n\nCertificate\n"), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(data_ / "collector.db"));
}

// What the service user's files hold (enrolled.json, device.id, the
// daemon's snapshot) is shown visibly in the report, and escaped in its JSON
// form, so that nothing in them acts on the terminal of whoever runs status.
TEST_F(StatusTest, ValuesOfTheFilesReachNoTerminalRaw) {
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
        EXPECT_EQ(test::first_raw_control(text), std::nullopt) << text;
        for (const std::string line : {"  collector id  " + p.shown, "  device id     " + p.shown,
                                       "  stream        https://fleet.example/" + p.shown,
                                       "  via token     " + p.shown, "  store         " + p.shown,
                                       "              the service wrote: \"Failed: " + p.shown + "\""})
            EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\nin:\n" << text;
        EXPECT_EQ(text.find("\n  sudo"), std::string::npos) << text;

        auto [json_code, json_text] = run(true);
        EXPECT_EQ(json_code, 0) << json_text;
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
    for (const auto& [damage, text] : damages) {
        for (const char* file : {"collector.crt", "ca.crt", "transport-root.crt"})
            cases.push_back({std::string(file) + " " + damage, file, text,
                             "check identity: Failed to read " + (certs / file).string() +
                                 ": No certificates found in PEM"});
        cases.push_back({std::string("unsealed key ") + damage, "collector.key.enc", text,
                         "check identity: decrypt collector key: Failed to read " +
                             (certs / "collector.key.enc").string() + ": Failed to parse a private key from PEM"});
    }
    // A valid certificate and a working key that are not a pair.
    const std::string not_its_key = "check identity: Certificate " + (certs / "collector.crt").string() +
                                    " does not belong to the collector key: the certificate's public key does "
                                    "not match the private key";
    const test::Credential sibling =
        test::issue(pki.org_intermediate, {.common_name = "col-7", .usage = test::CertOptions::Usage::ClientAuth});
    cases.push_back({"collector.crt of another key", "collector.crt", sibling.cert_pem + pki.org_intermediate.cert_pem,
                     not_its_key});
    cases.push_back({"a sealed key of another certificate", "collector.key.enc", sibling.key_pem, not_its_key});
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
        for (bool json : {false, true}) EXPECT_EQ(run(json), std::pair(2, c.error)) << (json ? "json" : "text");
    }
}

// enrolled.json without all four identity files is what the daemon takes
// for a collector that is not enrolled (it enrols again or serves the setup
// page): the report says so, names the missing files, and the exit code is
// 1, whatever the output format; the JSON names them on standard error.
TEST_F(StatusTest, MissingIdentityFileIsNotEnrolled) {
    const std::filesystem::path certs = data_ / "certs";
    struct Case {
        const char* name;
        std::vector<std::string> removed;  // in certs/
        std::string missing;               // as the report names them
    };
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

TEST_F(StatusTest, BlankDeviceIdIsUnknown) {
    enrol();
    test::put_file(data_ / "device.id", " \n\t");
    auto [code, text] = run(false);
    EXPECT_EQ(text.find("device id"), std::string::npos);
    EXPECT_NE(run(true).second.find("\"device_id\": null"), std::string::npos);
}

TEST_F(StatusTest, PermissionDenied) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
    std::filesystem::create_directories(data_);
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
    enrol();
    ASSERT_TRUE(open_encrypted_store(config_.db_path, kKey).ok());
    std::vector<std::string> built;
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
        std::filesystem::remove(data_ / "status.json");
        if (c.age_ms >= 0)
            test::put_file(data_ / "status.json",
                           fmt::format("{{\"snapshot_ms\": {}, \"connected\": true, \"last_ack_ms\": null, "
                                       "\"acked_cursor\": 0, \"summary_cursor\": 0, \"reconnects\": 0{}}}",
                                       kStatusNow - c.age_ms, c.extra));
        std::optional<fs::UniqueFd> held;
        if (c.held) {
            auto lock = try_lock_data_dir(data_);
            ASSERT_TRUE(lock && *lock);
            held = std::move(**lock);
        }
        services_.sources_variable = [&c] { return c.variable; };
        config_.sources = c.file_sources;
        config_.config_path = "/etc/qx/collector.toml";
        config_.starlink_addr = "127.0.0.1:1";  // this shell's names a dish
        auto [code, text] = run(false);
        EXPECT_EQ(code, 0);
        EXPECT_NE(text.find("\n" + c.line), std::string::npos) << text;
        for (const std::string& name : built)
            EXPECT_NE(text.find(fmt::format("\n  {:<12} 0 samples\n", name)), std::string::npos) << name;
        auto [json_code, json_text] = run(true);
        auto v = json::parse_strict(json_text);
        ASSERT_TRUE(v.ok()) << json_text;
        EXPECT_EQ((*v)["sources_from"], c.json_from);
        EXPECT_EQ((*v)["sources"], built);
    }
}

// The report names the configuration file read and the data directory,
// with where the directory came from.
TEST_F(StatusTest, TheFilesReadAreNamed) {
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
        EXPECT_TRUE(text.starts_with("qx-collector status\n\n" + c.lines +
                                     "Daemon        not running (no run of it is recorded in this data directory)\n\n"))
            << text;
        auto [json_code, json_text] = run(true);
        auto v = json::parse_strict(json_text);
        ASSERT_TRUE(v.ok()) << json_text;
        EXPECT_EQ((*v)["data_dir"], dir);
        EXPECT_EQ((*v)["data_dir_from"], c.json_from);
        if (c.file) EXPECT_EQ((*v)["config_file"], *c.file);
        else EXPECT_TRUE((*v)["config_file"].is_null());
    }
}

// A store with a damaged page: what cannot be counted or read is shown
// failed with its cause, never as 0 samples, and the damage is said with
// what the daemon does with it, from the store's own check (the one
// holding the store, or the next one started): damage in an index alone
// is mended, any other moves the store aside and what reads of it is
// carried. Nobody is sent to move by hand what the daemon handles, and the
// report is no failure of the command (exit 0).
TEST_F(StatusTest, ADamagedStoreIsSaidWithWhatTheDaemonDoesWithIt) {
    const std::string moves = "moves it aside with its -wal and -shm, starts a new store in its place and carries "
                              "into it what still reads of it";
    const struct {
        const char* name;
        const char* page;  // the table or index whose root page is damaged
        std::string step;
        std::string does;
    } cases[] = {
        {"a table", "host_metrics", "move_and_carry", moves},
        {"an index", "idx_metrics_unique", "mend_index",
         "builds its index idx_metrics_unique (of host_metrics) again from its table, and nothing is lost"},
    };
    for (const auto& c : cases) {
        for (const bool held : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (held ? ", held by a daemon" : ", no daemon"));
            std::filesystem::remove_all(data_);
            enrol();
            store_rows();
            test::damage_table_page(config_.db_path, c.page, kKey);
            std::optional<StoreClaim> claim;
            if (held) {
                auto taken = try_lock_store(absolute_store_path(config_.db_path));  // as the daemon holds it
                ASSERT_TRUE(taken && *taken);
                claim = std::move(*taken);
            }
            auto [code, text] = run(false);
            EXPECT_EQ(code, 0) << text;
            EXPECT_NE(text.find("\n  host         unreadable — the store is damaged: database disk image is "
                                "malformed\n  damaged       " + config_.db_path +
                                " is damaged (database disk image is malformed); once " +
                                (held ? "the daemon holding it" : "the daemon is started and") +
                                " meets the damage, it " + c.does + "\n"),
                      std::string::npos)
                << text;
            EXPECT_EQ(text.find("samples"), std::string::npos) << text;
            EXPECT_EQ(text.find("move it aside"), std::string::npos) << text;
            auto [json_code, json_text] = run(true);
            EXPECT_EQ(json_code, 0);
            auto v = json::parse_strict(json_text);
            ASSERT_TRUE(v.ok()) << json_text;
            EXPECT_TRUE((*v)["domains"][0]["samples"].is_null()) << json_text;
            EXPECT_EQ((*v)["domains"][0]["error"], "the store is damaged: database disk image is malformed");
            EXPECT_EQ((*v)["store_damage"], config_.db_path + " is damaged (database disk image is malformed)");
            EXPECT_EQ((*v)["store_care"]["step"], c.step) << json_text;
            EXPECT_EQ((*v)["store_care"]["words"], c.does) << json_text;
        }
    }
}

// A card failing the store's reads for longer than the command waits,
// beside the daemon that holds the store: the store is said unreadable
// with the reads failed and since when, never damaged and never to be
// moved aside; once the card answers, it reads as it did.
TEST_F(StatusTest, ACardFailingReadsIsNotSaidToBeDamage) {
    std::filesystem::create_directories(dir_ / "card");
    std::filesystem::create_directories(data_);
    test::FaultFs card(dir_ / "card", data_);
    if (auto why = card.start()) GTEST_SKIP() << *why;
    test::StorePatience patience(kCommandPatience);
    enrol();
    store_rows();
    auto claim = try_lock_store(absolute_store_path(config_.db_path));  // as the daemon holds it
    ASSERT_TRUE(claim && *claim);
    const std::string said = "\n  unreadable    " + config_.db_path +
                             " could not be read: the card holding it is failing reads (";
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "JSON" : "text");
        card.fail(test::Fault::Read, std::chrono::seconds(20), "collector.db");
        auto [code, text] = run(json);
        card.heal();
        EXPECT_EQ(code, 0) << text;
        EXPECT_EQ(text.find("is damaged"), std::string::npos) << text;
        EXPECT_EQ(text.find("moves it aside"), std::string::npos) << text;
        if (!json) {
            EXPECT_NE(text.find(said), std::string::npos) << text;
            EXPECT_NE(text.find("); nothing shows the store damaged, and it stays where it is\n"), std::string::npos)
                << text;
            continue;
        }
        auto v = json::parse_strict(text);
        ASSERT_TRUE(v.ok()) << text;
        EXPECT_TRUE((*v)["store_damage"].is_null()) << text;
        EXPECT_NE((*v)["store_unreadable"].get<std::string>().find("the card holding it is failing reads ("),
                  std::string::npos)
            << text;
    }
    EXPECT_GT(card.failed(test::Fault::Read), 0u);
    auto [code, text] = run(false);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(text.find("unreadable"), std::string::npos) << text;
    EXPECT_NE(text.find("  host         2 samples"), std::string::npos) << text;
}

// A store whose first page does not read (a worn card tears the page each
// merge rewrites) is damaged, not a store of another key: the key opens its
// other pages. Said as damage, with what the daemon does with it (the
// next start's opening of it meets the damage): moved aside, what reads of
// it carried; never a wrong key, never a move by hand.
TEST_F(StatusTest, AFirstPageDamagedIsDamageNotAWrongKey) {
    enrol();
    store_rows();
    {
        auto conn = open_encrypted_store(config_.db_path, kKey);
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(checkpoint_and_close(*conn).ok());
    }
    test::damage_store_page(config_.db_path, 1);
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "held by a daemon" : "no daemon");
        std::optional<StoreClaim> claim;
        if (held) {
            auto taken = try_lock_store(absolute_store_path(config_.db_path));  // as the daemon holds it
            ASSERT_TRUE(taken && *taken);
            claim = std::move(*taken);
        }
        auto [code, text] = run(false);
        EXPECT_EQ(code, 0) << text;
        EXPECT_NE(text.find("\n  damaged       " + config_.db_path + " is damaged (database disk image is malformed); "
                            "once " + (held ? "the daemon holding it" : "the daemon is started and") +
                            " meets the damage, it moves it aside with its -wal and -shm, starts a new store in its "
                            "place and carries into it what still reads of it\n"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("key"), std::string::npos) << text;
        auto [json_code, json_text] = run(true);
        EXPECT_EQ(json_code, 0);
        auto v = json::parse_strict(json_text);
        ASSERT_TRUE(v.ok()) << json_text;
        EXPECT_EQ((*v)["store_damage"], config_.db_path + " is damaged (database disk image is malformed)");
        EXPECT_EQ((*v)["store_care"]["step"], "move_and_carry") << json_text;
    }
}

// A record of a move beside a whole store that describes none: the next
// start sets it aside, and the report says so (exit 0), never a failure
// that sends anyone to move the store's files.
TEST_F(StatusTest, ARecordThatDescribesNoMoveIsSaidAsSetAsideAtTheNextStart) {
    enrol();
    store_rows();
    const std::string record = config_.db_path + "-move";
    test::put_file(record, R"({"file":"collector.db","moved_to":"../../outside.db"})");
    auto [code, text] = run(false);
    EXPECT_EQ(code, 0) << text;
    EXPECT_NE(text.find("\n  move record   " + record +
                        " names no copy of it: ../../outside.db: it describes no move, and the daemon's next start "
                        "sets it aside\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("samples"), std::string::npos) << text;
    auto [json_code, json_text] = run(true);
    EXPECT_EQ(json_code, 0);
    auto v = json::parse_strict(json_text);
    ASSERT_TRUE(v.ok()) << json_text;
    EXPECT_EQ((*v)["store_move_record_set_aside"], record + " names no copy of it: ../../outside.db");
    EXPECT_TRUE(std::filesystem::exists(record));
}

// A daemon ended in the middle of a damaged store's move aside leaves the
// store's file under the copy's name and its -wal and -shm at the store's:
// the report says a move is under way, which the next start finishes,
// never a store of 0 bytes. Only the layout the start finishes counts.
TEST_F(StatusTest, AMoveOfADamagedStoreCutShortIsSaid) {
    enrol();
    const std::string copy = config_.db_path + ".damaged-20261216T093512Z";
    struct Case {
        const char* name;
        std::vector<std::string> files;  // beside the store
        bool under_way;
    };
    const Case cases[] = {
        {"cut after the file", {copy, config_.db_path + "-wal", config_.db_path + "-shm"}, true},
        {"cut after the -wal", {copy, copy + "-wal", config_.db_path + "-shm"}, true},
        {"the copy without its file", {copy + "-wal", config_.db_path + "-wal", config_.db_path + "-shm"}, false},
        {"the store's file there", {copy, config_.db_path, config_.db_path + "-wal"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : std::filesystem::directory_iterator(data_))
            if (e.path().filename().string().starts_with("collector.db")) std::filesystem::remove(e.path());
        if (std::find(c.files.begin(), c.files.end(), config_.db_path) != c.files.end()) store_rows();
        for (const auto& f : c.files)
            if (f != config_.db_path) test::put_file(f, "x");
        auto [code, text] = run(false);
        const std::string said = "\n  move          under way: the damaged store " + config_.db_path +
                                 " was being moved aside to " + copy +
                                 " when the daemon ended; its file is there already, its -wal or -shm still at "
                                 "the store's name. The daemon's next start finishes the move, then starts a new "
                                 "store\n";
        EXPECT_EQ(code, 0) << text;
        EXPECT_EQ(text.find(said) != std::string::npos, c.under_way) << text;
        auto [json_code, json_text] = run(true);
        EXPECT_EQ(json_code, 0) << json_text;
        auto v = json::parse_strict(json_text);
        ASSERT_TRUE(v.ok()) << json_text;
        if (c.under_way) {
            EXPECT_EQ((*v)["store_move_under_way"]["file"], config_.db_path) << json_text;
            EXPECT_EQ((*v)["store_move_under_way"]["moved_to"], copy) << json_text;
        } else {
            EXPECT_FALSE(v->contains("store_move_under_way")) << json_text;
        }
    }
}

// A copy of the store torn while a daemon ran (its file from before a
// merge, its log from after) holds no tables: status says so in the words
// of the daemon, which would not start on it, rather than show it empty.
TEST_F(StatusTest, ACopyTornWhileTheStoreRanIsNamed) {
    enrol();
    ASSERT_TRUE(test::make_torn_copy(dir_.path(), config_.db_path, kKey));
    for (bool json : {false, true}) {
        auto [code, text] = run(json);
        EXPECT_EQ(code, 2);
        EXPECT_EQ(text, "open local store: The store " + config_.db_path +
                            " opens with its key but holds no tables: it is not a store to go on with, but most "
                            "likely a copy torn while a daemon was writing it (its file and its -wal copied at "
                            "different moments). Restore a copy taken with the daemon stopped, or move it aside, "
                            "with its -wal and -shm files beside it, to start a new store");
    }
}

// The damaged stores the daemon moved aside, still there: named with their
// sizes (each with its -wal and -shm), from the files themselves, so also
// after the daemon that moved them has ended; beside the store and beside
// the file a link leads to, in the order of their moves. What is not a
// copy of this store is left out.
TEST_F(StatusTest, StoresMovedAsideAreNamedWithTheirSizes) {
    enrol();
    const auto other = dir_ / "card";
    std::filesystem::create_directories(other);
    struct Case {
        const char* name;
        bool linked;                                                 // collector.db leads to card/store.db
        std::vector<std::pair<std::string, size_t>> files;           // (path under dir_, bytes)
        std::vector<std::pair<std::string, std::string>> shown;      // (path under dir_, size shown)
    };
    const Case cases[] = {
        {"none", false, {{"data/collector.db.wal", 5}, {"data/other.db.damaged-20261216T093512Z", 7}}, {}},
        {"two beside the store, one with its log",
         false,
         {{"data/collector.db.damaged-20261216T093512Z", 2048},
          {"data/collector.db.damaged-20261216T093512Z-wal", 1024},
          {"data/collector.db.damaged-20261214T010000Z", 3000}},
         {{"data/collector.db.damaged-20261214T010000Z", "2.9 KiB"},
          {"data/collector.db.damaged-20261216T093512Z", "3.0 KiB"}}},
        {"numbered ones after those of earlier versions, by their numbers, whatever their times",
         false,
         {{"data/collector.db.damaged-10-20261101T000000Z", 10},
          {"data/collector.db.damaged-2-20261216T093512Z", 20},
          {"data/collector.db.damaged-20261217T000000Z", 30}},
         {{"data/collector.db.damaged-20261217T000000Z", "30 B"},
          {"data/collector.db.damaged-2-20261216T093512Z", "20 B"},
          {"data/collector.db.damaged-10-20261101T000000Z", "10 B"}}},
        {"a log left alone by a move cut short", false,
         {{"data/collector.db.damaged-20261216T093512Z-wal", 100}},
         {{"data/collector.db.damaged-20261216T093512Z", "100 B"}}},
        {"beside a link's target", true,
         {{"card/store.db.damaged-20261216T093512Z", 512}, {"card/store.db.damaged-20261216T093512Z-shm", 512}},
         {{"card/store.db.damaged-20261216T093512Z", "1.0 KiB"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(config_.db_path);
        for (const auto& folder : {data_, other})
            for (const auto& e : std::filesystem::directory_iterator(folder))
                if (e.path().filename().string().find(".db") != std::string::npos) std::filesystem::remove(e.path());
        if (c.linked) std::filesystem::create_symlink(other / "store.db", config_.db_path);
        for (const auto& [file, bytes] : c.files) test::put_file(dir_ / file, std::string(bytes, 'x'));

        auto [code, text] = run(false);
        EXPECT_EQ(code, 0);
        std::string expected;
        for (size_t i = 0; i < c.shown.size(); ++i)
            expected += fmt::format("  {:<13} \"{}\" ({})\n", i == 0 ? "moved aside" : "",
                                    (dir_ / c.shown[i].first).string(), c.shown[i].second);
        if (c.shown.empty()) EXPECT_EQ(text.find("moved aside"), std::string::npos) << text;
        else EXPECT_NE(text.find("\n" + expected + "\nCertificate\n"), std::string::npos) << text;

        auto [json_code, json_text] = run(true);
        auto v = json::parse_strict(json_text);
        ASSERT_TRUE(v.ok()) << json_text;
        ASSERT_EQ((*v)["moved_aside"].size(), c.shown.size()) << json_text;
        for (size_t i = 0; i < c.shown.size(); ++i)
            EXPECT_EQ((*v)["moved_aside"][i]["path"], (dir_ / c.shown[i].first).string());
    }
}

// The text report's rules, on reports made for the purpose.
class RenderTest : public ::testing::Test {
protected:
    RenderTest() {
        r_.enrolled = true;
        r_.collector_id = "c";
        r_.sources = {"host"};
        r_.now_ms = 1'700'000'400'000;
        // A daemon holds the data directory: its snapshot is the present.
        r_.daemon_pid = 4242;
    }

    // The report's line that starts with `prefix`, or "<none>".
    std::string line(const std::string& prefix) {
        std::string text = render_status_report(r_).text();
        auto pos = text.find("\n" + prefix);
        if (pos == std::string::npos) return "<none>";
        return text.substr(pos + 1, text.find('\n', pos + 1) - pos - 1);
    }

    StatusSnapshot ship(int64_t age_ms) {
        StatusSnapshot s;
        s.snapshot_ms = r_.now_ms - age_ms;
        r_.ship_snapshot_age_secs = age_ms / 1000;
        return s;
    }

    StatusReport r_;
};

TEST_F(RenderTest, DatabaseSize) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "(db 0 B)"},
        {1023, "(db 1023 B)"},
        {1024, "(db 1.0 KiB)"},
        {1536, "(db 1.5 KiB)"},
        {uint64_t{3} << 30, "(db 3.0 GiB)"},
        {uint64_t{5} << 50, "(db 5120.0 TiB)"},
    };
    for (const auto& [bytes, shown] : cases) {
        r_.db_size_bytes = bytes;
        EXPECT_EQ(line("Local store"), std::string("Local store   ") + shown);
    }
}

TEST_F(RenderTest, Certificate) {
    struct Case {
        std::string serial;
        int64_t not_after_from_now_ms;
        std::string serial_line;
        std::string expires_line;
    };
    const int64_t h = 3'600'000;
    const Case cases[] = {
        {"0123456789abcdef", 400 * 24 * h, "  serial        0123456789abcdef",
         "  expires       2024-12-18 22:20 UTC (400 days, valid)"},
        {"0123456789abcdef0", 3 * h, "  serial        0123456789abcdef…",
         "  expires       2023-11-15 01:20 UTC (0 days, valid)"},
        {"1", -3 * h, "  serial        1", "  expires       2023-11-14 19:20 UTC (0 days, EXPIRED)"},
        {"1", -1, "  serial        1", "  expires       2023-11-14 22:19 UTC (0 days, EXPIRED)"},
        {"1", 0, "  serial        1", "  expires       2023-11-14 22:20 UTC (0 days, valid)"},
        {"1", -25 * h, "  serial        1", "  expires       2023-11-13 21:20 UTC (-1 days, EXPIRED)"},
    };
    for (const auto& c : cases) {
        r_.cert_serial = c.serial;
        r_.cert_not_after_ms = r_.now_ms + c.not_after_from_now_ms;
        EXPECT_EQ(line("  serial"), c.serial_line);
        EXPECT_EQ(line("  expires"), c.expires_line) << c.not_after_from_now_ms;
    }
    r_.cert_not_after_ms.reset();
    EXPECT_EQ(line("Certificate"), "<none>");
}

TEST_F(RenderTest, SnapshotAge) {
    r_.ship = ship(30'999);
    EXPECT_EQ(line("  stream"), "  stream        disconnected (as of 30s ago)");
    EXPECT_EQ(line("  daemon"), "<none>");
    r_.ship = ship(31'000);
    r_.ship->connected = true;
    // A live batch acknowledged since: the line is the summaries', which
    // tell that the fleet has the site's data.
    r_.ship->last_ack_ms = r_.now_ms - 5'000;
    r_.ship->acked_cursor = 77;
    r_.ship->last_summary_ack_ms = r_.now_ms - 45'500;
    r_.ship->summary_cursor = 1'700'000'100'000;
    r_.ship->reconnects = 3;
    EXPECT_EQ(line("  daemon"), "  daemon        running (process 4242), but its status snapshot is 31s old: it cannot "
                                "write status.json (a full or read-only disk?); its log says why");
    // With no daemon holding the data directory, the snapshot is its last
    // run's, never the present, however fresh.
    r_.daemon_pid.reset();
    std::string text = render_status_report(r_).text();
    EXPECT_TRUE(
        text.ends_with("Shipping\n"
                       "  stream        none, no daemon runs; at its last snapshot, 31s ago, it was connected\n"
                       "  last ack      45s ago · cursor 2023-11-14 22:15 UTC\n"
                       "  reconnects    3\n"))
        << text;
    r_.ship = ship(2'000);
    EXPECT_EQ(line("  stream"), "  stream        none, no daemon runs; at its last snapshot, 2s ago, it was disconnected");
    EXPECT_EQ(line("  last ack"), "  last ack      none in its last run");
    r_.daemon_pid = 4242;
    EXPECT_EQ(line("  last ack"), "  last ack      none yet this run");
}

TEST_F(RenderTest, Backlog) {
    struct Case {
        int64_t acked_cursor;
        int64_t summary_cursor;
        int64_t oldest;  // the oldest stored sample, held by the second domain
        int64_t newest;  // the newest, held by the first
        std::string shown;
    };
    const int64_t t = 1'700'000'000'000;
    const Case cases[] = {
        {0, t, t - 5, t + 301'000, "newest local sample 1s ahead of last confirmed ack"},
        {0, t, t - 5, t + 300'999, "up to date"},
        {10'000, 0, 0, 69'999, "newest local sample 59s ahead of last confirmed ack"},
        {t + 400'000, t, t - 5, t + 301'000, "up to date"},  // behind the ack
        // Nothing acknowledged yet: the gap reaches back to the oldest
        // stored sample, never to 1970.
        {0, 0, t, t + 90'000, "newest local sample 1m 30s ahead of last confirmed ack"},
        {0, 0, t, t + 3'599'999, "newest local sample 59m 59s ahead of last confirmed ack"},
        {0, 0, t, t + 3'600'000, "newest local sample 1h 0m ahead of last confirmed ack"},
        {0, 0, t, t + 90'000'000, "newest local sample 1d 1h ahead of last confirmed ack"},
        {0, 0, t, t + 999, "up to date"},
        {0, 0, 0, 59'999, "newest local sample 59s ahead of last confirmed ack"},
    };
    for (const auto& c : cases) {
        r_.ship = ship(0);
        r_.ship->acked_cursor = c.acked_cursor;
        r_.ship->summary_cursor = c.summary_cursor;
        r_.domains = {StatusDomain{"host", 1, c.newest - 5, c.newest, {}}, StatusDomain{"ping", 0, {}, {}, {}},
                      StatusDomain{"starlink", 1, c.oldest, c.oldest, {}}};
        EXPECT_EQ(line("  backlog"), "  backlog       " + c.shown) << c.oldest << " " << c.newest;
    }
    // The window under way (it opened at now_ms, a bucket's start), every
    // closed one confirmed: no backlog while a daemon runs; with none, what
    // is stored stays unconfirmed.
    const int64_t open = r_.now_ms;
    r_.ship->acked_cursor = 0;
    r_.ship->summary_cursor = open - 300'000;
    r_.domains = {StatusDomain{"host", 1, open + 1'000, open + 275'000, {}}};
    EXPECT_EQ(line("  backlog"), "  backlog       none: the newest 4m 35s are the open 5-minute window, sent when it closes");
    r_.daemon_pid.reset();
    EXPECT_EQ(line("  backlog"), "  backlog       newest local sample 4m 35s ahead of last confirmed ack");
    r_.daemon_pid = 4242;
    r_.domains = {StatusDomain{"ping", 0, {}, {}, {}}};
    EXPECT_EQ(line("  backlog"), "<none>");
}

TEST_F(RenderTest, DomainLines) {
    r_.domains = {StatusDomain{"abcdefghijklm", 3, 0, 59'999, {{"A", "1"}}},
                  StatusDomain{"host", 0, {}, {}, {}}};
    std::string text = render_status_report(r_).text();
    EXPECT_NE(text.find("  abcdefghijklm 3 samples · covering 1970-01-01 00:00 UTC → 1970-01-01 00:00 UTC\n"
                        "    A: 1\n"
                        "  host         0 samples\n"),
              std::string::npos)
        << text;
}

TEST(FormatUtcMinute, Cases) {
    const std::pair<int64_t, const char*> cases[] = {
        {1772459159999, "2026-03-02 13:45 UTC"},
        {0, "1970-01-01 00:00 UTC"},
        {-1, "1969-12-31 23:59 UTC"},
        {253402300799999, "9999-12-31 23:59 UTC"},
        {std::numeric_limits<int64_t>::max(), "—"},
        {std::numeric_limits<int64_t>::min(), "—"},
    };
    for (const auto& [ms, text] : cases) EXPECT_EQ(format_utc_minute(ms), text) << ms;
}

}  // namespace
}  // namespace qx::collector

namespace qx::collector {
namespace {

// The built program: the report on standard output and the exit code, or
// the one-line failure and status 2.
TEST(StatusProcess, ExitCodes) {
    test::TempDir dir;
    auto data = dir / "data";
    test::SpawnOptions o;
    o.args = {"status"};
    o.env = {{"QX_DATA_DIR", data.string()}, {"QX_STARLINK_ADDR", "127.0.0.1:1"}};
    auto run = [&](bool json) {
        o.args =
            json ? std::vector<std::string>{"status", "--json"} : std::vector<std::string>{"status"};
        return test::run_process(QX_COLLECTOR_EXE, o);
    };

    for (bool json : {false, true}) {
        auto r = run(json);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.out.starts_with(json ? "{\n  \"enrolled\": false," : "qx-collector status\n")) << r.out;
        EXPECT_EQ(r.err, "");
    }

    // Enrolled, with the store made under the key of dek.key.
    test::put_file(data / "enrolled.json", "{\"collector_id\": \"col-7\", \"poll_interval\": 60}");
    put_status_identity(data, test::shared_pki().collector_chain_pem(), test::shared_pki().collector.key_pem);
    test::put_file(data / "dek.key", kKey);
    ASSERT_TRUE(open_encrypted_store((data / "collector.db").string(), kKey).ok());
    for (bool json : {false, true}) {
        auto r = run(json);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find(json ? "\"domain\": \"host\"" : "\n  host         0 samples\n"),
                  std::string::npos)
            << r.out;
    }

    test::put_file(data / "dek.key", kOtherKey);
    for (bool json : {false, true}) {
        auto r = run(json);
        EXPECT_EQ(r.exit_code, 2);
        test::expect_status_failure_output(json, r);
        EXPECT_EQ(r.err, "status: open local store: The database " + (data / "collector.db").string() +
                             " does not open with the key read from " + (data / "dek.key").string() +
                             ": that key is not the one it was made with, or the file is not this collector's "
                             "store (another program's database). Restore the key that goes with this database, "
                             "or move the database aside, with its -wal and -shm files, to start a new one: "
                             "Incorrect database encryption key\n");
    }

    // Numbers beyond a double's range: a clear error for the identity, and a
    // snapshot that is not shown.
    test::put_file(data / "dek.key", kKey);
    test::put_file(data / "status.json", "{\"snapshot_ms\": 1e999}");
    for (bool json : {false, true}) {
        auto r = run(json);
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    test::put_file(data / "enrolled.json", "{\"collector_id\": \"col-7\", \"poll_interval\": 1e999}");
    for (bool json : {false, true}) {
        auto r = run(json);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, "status: " + (data / "enrolled.json").string() +
                             " is damaged: parse error at line 1, column 48: number out of range. Restore it from "
                             "a backup, or enrol this collector again (qx-collector enrol --force --server <url> "
                             "--token <token>)\n");
    }
    test::put_file(data / "enrolled.json", "{\"collector_id\": \"col-7\", \"poll_interval\": 60}");

    // Its report written where it cannot be (a full disk): status 2.
    const auto shell = test::find_program("sh");
    ASSERT_TRUE(shell);
    if (std::filesystem::exists("/dev/full")) {
        for (bool json : {false, true}) {
            test::SpawnOptions full = o;
            full.args = {"-c", "exec \"$0\" \"$@\" >/dev/full", QX_COLLECTOR_EXE, "status"};
            if (json) full.args.push_back("--json");
            auto r = test::run_process(*shell, full);
            EXPECT_EQ(r.exit_code, 2) << json;
            EXPECT_EQ(r.err, "status: Failed to write to standard output: No space left on device (os error 28)\n");
        }
    }

    o.env["QX_SOURCES"] = "host,hots";
    auto r = run(false);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err,
              "status: build source registry: Unknown QX_SOURCES entry 'hots' (known: host, starlink, "
              "connection, ping)\n");
}

// A QX_ variable the program does not read is warned about, with the
// nearest one it reads, on standard error (the JSON stays whole).
TEST(StatusProcess, UnknownVariablesAreWarned) {
    test::TempDir dir;
    test::SpawnOptions o;
    o.env = {{"QX_DATA_DIR", (dir / "data").string()},
             {"QX_STARLINK_ADDR", "127.0.0.1:1"},
             {"QX_POLL_INTERVAL_SECS", "5"}};
    for (bool json : {false, true}) {
        o.args = {"status"};
        if (json) o.args.push_back("--json");
        auto r = test::run_process(QX_COLLECTOR_EXE, o);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_TRUE(r.err.starts_with("warning: Unknown variable `QX_POLL_INTERVAL_SECS` in the environment — "
                                      "ignored; did you mean `QX_POLL_INTERVAL`?\n"))
            << r.err;
        if (json) EXPECT_TRUE(json::parse_strict(r.out).ok()) << r.out;
    }
}

// A mistake in the configuration file is named as the file's: an unknown
// key is warned of (on standard error, so the JSON stays whole), and an
// unknown name in its `sources` is the file's key's, unless QX_SOURCES gave
// the names.
TEST(StatusProcess, FileMistakesAreNamedWhereTheyAre) {
    test::TempDir dir;
    const auto toml = dir / "collector.toml";
    const std::string warning = "warning: Unknown key `poll_interval` in " + toml.string() +
                                " — ignored; did you mean `poll_interval_secs`?\n";
    test::SpawnOptions o;
    o.env = {{"QX_DATA_DIR", (dir / "data").string()}, {"QX_STARLINK_ADDR", "127.0.0.1:1"}};
    struct Case {
        const char* name;
        std::string file;
        std::optional<std::string> qx_sources;
        int exit_code;
        std::string err;
    };
    const Case cases[] = {
        {"an unknown key", "poll_interval = 30\n", {}, 1, warning},
        {"an unknown name in the file's sources", "sources = [\"host\", \"hots\"]\n", {}, 2,
         "status: build source registry: Unknown `sources` entry 'hots' in " + toml.string() +
             " (known: host, starlink, connection, ping)\n"},
        {"an unknown name in QX_SOURCES over the file's", "sources = [\"host\"]\npoll_interval = 30\n", "host,hots",
         2, warning + "status: build source registry: Unknown QX_SOURCES entry 'hots' (known: host, starlink, "
                      "connection, ping)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::put_file(toml, c.file);
        o.env.erase("QX_SOURCES");
        if (c.qx_sources) o.env["QX_SOURCES"] = *c.qx_sources;
        for (bool json : {false, true}) {
            o.args = {"status", "--config", toml.string()};
            if (json) o.args.push_back("--json");
            auto r = test::run_process(QX_COLLECTOR_EXE, o);
            EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
            EXPECT_EQ(r.err, c.err);
            if (c.exit_code == 1 && json) EXPECT_TRUE(json::parse_strict(r.out).ok()) << r.out;
        }
    }
}

// The built program agrees with the daemon about the identity: with an
// identity file missing it reports the collector as not enrolled, naming the
// file (exit 1); with collector.crt a valid certificate of another key it
// fails naming collector.crt (exit 2), as for a damaged file.
TEST(StatusProcess, IdentityAsTheDaemonSeesIt) {
    test::TempDir dir;
    const auto data = dir / "data";
    const auto crt = data / "certs" / "collector.crt";
    const auto& pki = test::shared_pki();
    test::SpawnOptions o;
    o.env = {{"QX_DATA_DIR", data.string()}, {"QX_STARLINK_ADDR", "127.0.0.1:1"}};
    auto run = [&](bool json) {
        o.args = json ? std::vector<std::string>{"status", "--json"} : std::vector<std::string>{"status"};
        return test::run_process(QX_COLLECTOR_EXE, o);
    };
    auto enrolled = [&] {
        std::filesystem::remove_all(data);
        test::put_file(data / "enrolled.json", "{\"collector_id\": \"col-7\", \"poll_interval\": 60}");
        test::put_file(data / "dek.key", kKey);
        put_status_identity(data, pki.collector_chain_pem(), pki.collector.key_pem);
    };

    enrolled();
    for (bool json : {false, true}) {
        auto r = run(json);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
    }

    enrolled();
    std::filesystem::remove(crt);
    auto text = run(false);
    EXPECT_EQ(text.exit_code, 1) << text.err;
    EXPECT_NE(text.out.find("\n  state         NOT ENROLLED — " + crt.string() +
                            " is missing; set QX_SERVER + QX_TOKEN and start it\n"),
              std::string::npos)
        << text.out;
    EXPECT_EQ(text.err, "");
    auto json = run(true);
    EXPECT_EQ(json.exit_code, 1);
    EXPECT_TRUE(json.out.starts_with("{\n  \"enrolled\": false,")) << json.out;
    EXPECT_EQ(json.err, "status: not enrolled: " + crt.string() + " is missing\n");

    enrolled();
    const test::Credential other =
        test::issue(pki.org_intermediate, {.common_name = "col-7", .usage = test::CertOptions::Usage::ClientAuth});
    test::put_file(crt, other.cert_pem + pki.org_intermediate.cert_pem);
    for (bool as_json : {false, true}) {
        auto r = run(as_json);
        EXPECT_EQ(r.exit_code, 2);
        test::expect_status_failure_output(as_json, r);
        EXPECT_EQ(r.err, "status: check identity: Certificate " + crt.string() +
                             " does not belong to the collector key: the certificate's public key does not match "
                             "the private key\n");
    }
}

// With the four identity files and no enrolled.json, the advice to start
// the daemon with QX_SERVER and QX_TOKEN would end in its refusal: the
// built program fails as the daemon does (status 2), in the daemon's words,
// and the daemon, started that way, stops with the same words.
TEST(StatusProcess, IdentityWithoutItsRecordAsTheDaemonSaysIt) {
    test::TempDir dir;
    const auto data = dir / "data";
    const auto& pki = test::shared_pki();
    test::put_file(data / "dek.key", kKey);
    put_status_identity(data, pki.collector_chain_pem(), pki.collector.key_pem);
    const std::string words = "Certificates exist but enrolled.json is missing from " + data.string() +
                              ".\nThe collector ID cannot be recovered. To re-enrol, remove\nthe certs directory "
                              "and start again with a new token:\n  rm -rf " +
                              data.string() + "/certs";
    test::SpawnOptions o;
    o.env = test::loopback_daemon_env(data);
    o.cwd = dir.path();
    for (bool json : {false, true}) {
        o.args = json ? std::vector<std::string>{"status", "--json"} : std::vector<std::string>{"status"};
        auto r = test::run_process(QX_COLLECTOR_EXE, o);
        EXPECT_EQ(r.exit_code, 2) << r.out;
        test::expect_status_failure_output(json, r);
        EXPECT_EQ(r.err, "status: " + words + "\n");
    }

    // What the old advice said to do; the enrolment address is a closed
    // local port, never reached.
    o.args = {};
    o.env["QX_SERVER"] = "https://127.0.0.1:1";
    o.env["QX_TOKEN"] = "tok42.status-test." + pki.transport_root.fingerprint();
    auto daemon = test::run_process(QX_COLLECTOR_EXE, o, std::chrono::seconds(20));
    ASSERT_FALSE(daemon.timed_out);
    EXPECT_EQ(daemon.exit_code, 1);
    EXPECT_TRUE(daemon.err.ends_with("\nError: " + words + "\n")) << daemon.err;
    EXPECT_FALSE(std::filesystem::exists(data / "enrolled.json"));
}

}  // namespace
}  // namespace qx::collector

namespace qx::collector {
namespace {

// Every name under `dir`, each with its size (directories: -1), to show
// that a command wrote nothing there.
std::map<std::string, intmax_t> listing(const std::filesystem::path& dir) {
    std::map<std::string, intmax_t> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        out[e.path().string()] = e.is_regular_file() ? static_cast<intmax_t>(e.file_size()) : -1;
    return out;
}

// The last line of a message: the command it gives, after its indent.
std::string printed_command(const std::string& message) {
    std::string_view text = message;
    while (text.ends_with('\n')) text.remove_suffix(1);
    text = text.substr(text.rfind('\n') + 1);
    EXPECT_TRUE(text.starts_with("  ")) << message;
    return std::string(text.substr(2));
}

// An enrolled collector whose store was made under kKey, which dek.key holds.
void enrolled_with_store(const std::filesystem::path& data, const std::filesystem::path& db) {
    test::put_file(data / "enrolled.json", "{\"collector_id\": \"col-7\", \"poll_interval\": 60}");
    put_status_identity(data, test::shared_pki().collector_chain_pem(), test::shared_pki().collector.key_pem);
    test::put_file(data / "dek.key", kKey);
    ASSERT_TRUE(open_encrypted_store(db, kKey).ok());
}

// The key of a store lost: the built program reads the key, never makes
// one, and says what is missing, where it looked and what to do, in the
// words the daemon stops with (a store there), writing no file, as root
// too. Without a store there it says no key was found. The command it
// gives, pasted as printed, resets the collector for a new store, even
// with a configuration or a data directory whose path needs quoting.
TEST(StatusProcess, AStoreWithoutItsKeyIsNamedAndNoKeyIsMade) {
    test::TempDir dir;
    const auto data = dir / "data";
    const auto db = data / "collector.db";
    const auto config = dir / "my conf" / "collector.toml";
    test::put_file(config, "data_dir = '" + data.string() + "'\ndb_path = '" + db.string() + "'\n");
    test::SpawnOptions o;
    o.env = {{"QX_STARLINK_ADDR", "127.0.0.1:1"}};
    o.cwd = dir.path();
    auto run = [&](bool json) {
        o.args = json ? std::vector<std::string>{"status", "--json", "--config", config.string()}
                      : std::vector<std::string>{"status", "--config", config.string()};
        return test::run_process(QX_COLLECTOR_EXE, o);
    };

    enrolled_with_store(data, db);
    std::filesystem::remove(data / "dek.key");
    const auto before = listing(dir.path());
    const std::string words = "The database " + db.string() + " is there, but not its key.\nNo DEK found: " +
                              (data / "dek.key").string() +
                              " does not exist.\nA new key would not open the database, so none was made. Restore "
                              "the key\nfrom a backup, or start again with a new, empty database (the data in it\nis "
                              "lost, and the collector enrols again):\n  qx-collector reset --keep-data=false "
                              "--config '" +
                              config.string() + "'";
    for (bool json : {false, true}) {
        auto r = run(json);
        EXPECT_EQ(r.exit_code, 2) << r.out;
        test::expect_status_failure_output(json, r);
        EXPECT_EQ(r.err, "status: load DEK: " + words + "\n");
        EXPECT_EQ(listing(dir.path()), before);
    }

    // No store: the identity sealed under the key is named with the key,
    // and still none is made.
    std::filesystem::remove(db);
    const auto bare = listing(dir.path());
    for (bool json : {false, true}) {
        auto r = run(json);
        EXPECT_EQ(r.exit_code, 2) << r.out;
        EXPECT_EQ(r.err, "status: check identity: load DEK: This collector's identity is there (" +
                             (data / "certs/collector.key.enc").string() + "), but not the key it is sealed with (" +
                             (data / "dek.key").string() + ").\nNo DEK found: " + (data / "dek.key").string() +
                             " does not exist.\nA new key would not unseal it, so none was made. Restore dek.key "
                             "from a backup\n(with the store it goes with, if any), or enrol again for a new "
                             "identity:\n  qx-collector enrol --force --server <url> --token <token> --config '" +
                             config.string() + "'\n");
        EXPECT_EQ(listing(dir.path()), bare);
    }

    // The command, pasted into a shell as printed (the program at its
    // built path) and confirmed, takes the store and the identity away.
    ASSERT_TRUE(open_encrypted_store(db, kKey).ok());
    std::string command = printed_command(run(false).err);
    ASSERT_TRUE(command.starts_with("qx-collector "));
    command.replace(0, 12, text::shell_quote(QX_COLLECTOR_EXE));
    test::SpawnOptions sh;
    sh.args = {"-c", command};
    sh.stdin_data = "y\n";
    sh.cwd = dir.path();
    auto reset = test::run_process("/bin/sh", sh);
    EXPECT_EQ(reset.exit_code, 0) << reset.out << reset.err;
    EXPECT_FALSE(std::filesystem::exists(db)) << reset.out;
    EXPECT_FALSE(std::filesystem::exists(data / "enrolled.json"));
    EXPECT_FALSE(std::filesystem::exists(data / "certs" / "collector.crt"));
    EXPECT_TRUE(std::filesystem::exists(config));

    // The data directory given by the environment, and no configuration
    // file: the command carries the directory, pasted in a shell without it.
    const auto spaced = dir / "qx collector";
    enrolled_with_store(spaced, spaced / "collector.db");
    std::filesystem::remove(spaced / "dek.key");
    o.env["QX_DATA_DIR"] = spaced.string();
    o.args = {"status"};
    command = printed_command(test::run_process(QX_COLLECTOR_EXE, o).err);
    EXPECT_EQ(command, "QX_DATA_DIR='" + spaced.string() + "' qx-collector reset --keep-data=false");
    command.replace(command.find("qx-collector"), 12, text::shell_quote(QX_COLLECTOR_EXE));
    sh.args = {"-c", command};
    sh.cwd = data;
    reset = test::run_process("/bin/sh", sh);
    EXPECT_EQ(reset.exit_code, 0) << reset.out << reset.err;
    EXPECT_FALSE(std::filesystem::exists(spaced / "collector.db")) << reset.out;
    EXPECT_FALSE(std::filesystem::exists(spaced / "enrolled.json"));
}

// The remedy for certificates kept without enrolled.json, as status and the
// daemon print it, run through a shell, removes that certs directory and
// nothing else, whatever the data directory's name: a plain one is printed
// as ever, another is quoted.
TEST(StatusProcess, TheCertsRemedyIsSafeToPaste) {
    const auto& pki = test::shared_pki();
    const std::string names[] = {"data", "qx collector", "it's $HOME", "g*", "semi;colon"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        test::TempDir dir;
        const auto data = dir / name;
        test::put_file(data / "dek.key", kKey);
        put_status_identity(data, pki.collector_chain_pem(), pki.collector.key_pem);
        // What an unquoted path would reach instead.
        for (const char* decoy : {"qx/keep", "collector/certs/keep", "gx/certs/keep", "it's/keep", "semi/certs/keep"})
            test::put_file(dir / decoy, "x");
        test::SpawnOptions o;
        o.env = test::loopback_daemon_env(data);
        o.cwd = dir.path();
        o.args = {"status"};
        auto status = test::run_process(QX_COLLECTOR_EXE, o);
        EXPECT_EQ(status.exit_code, 2);
        o.args = {};
        auto daemon = test::run_process(QX_COLLECTOR_EXE, o, std::chrono::seconds(20));
        ASSERT_FALSE(daemon.timed_out);
        EXPECT_EQ(daemon.exit_code, 1);

        const std::string command = printed_command(status.err);
        EXPECT_EQ(printed_command(daemon.err), command);
        if (name == "data") EXPECT_EQ(command, "rm -rf " + data.string() + "/certs");
        const auto others = [&] {
            auto all = listing(dir.path());
            std::erase_if(all, [&](const auto& e) { return e.first.starts_with((data / "certs").string()); });
            return all;
        }();
        test::SpawnOptions sh;
        sh.args = {"-c", command};
        sh.cwd = dir.path();
        sh.env = {{"HOME", (dir / "qx").string()}};
        auto r = test::run_process("/bin/sh", sh);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_FALSE(std::filesystem::exists(data / "certs")) << command;
        EXPECT_EQ(listing(dir.path()), others) << command;
    }
}

// With db_path a symbolic link, or a chain of them, SQLite keeps the
// write-ahead log and its index beside the final target: the store's size,
// in the text and the JSON report, is that of the three files there.
TEST(StatusProcess, AStoreBehindLinksIsMeasuredWhereItLies) {
    test::TempDir dir;
    const auto data = dir / "data";
    const auto target = dir / "real" / "site.db";
    const auto db = data / "collector.db";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // (link, target as written), from db_path on
    };
    const Case cases[] = {
        {"one link", {{db.string(), target.string()}}},
        {"a chain of relative links",
         {{db.string(), "hop"},
          {(data / "hop").string(), "../real/again"},
          {(dir / "real/again").string(), "site.db"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data);
        std::filesystem::remove_all(dir / "real");
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::create_directories(data);
        for (const auto& [link, to] : c.links) std::filesystem::create_symlink(to, link);
        const auto config = dir / "collector.toml";
        test::put_file(config, "data_dir = '" + data.string() + "'\ndb_path = '" + db.string() + "'\n");

        // The store opened through db_path and kept open, its log unmerged.
        auto writer = open_encrypted_store(db, kKey);
        ASSERT_TRUE(writer.ok()) << writer.error().compact();
        ASSERT_TRUE(writer->execute_batch("CREATE TABLE filler(b BLOB); INSERT INTO filler "
                                          "SELECT randomblob(4000) FROM (SELECT 1 UNION SELECT 2 UNION SELECT 3)")
                        .ok());
        enrolled_with_store(data, db);
        ASSERT_TRUE(std::filesystem::exists(target.string() + "-wal"));
        ASSERT_FALSE(std::filesystem::exists(db.string() + "-wal"));
        auto on_disk = [&] {
            uint64_t total = 0;
            for (const char* suffix : {"", "-wal", "-shm"})
                total += std::filesystem::file_size(target.string() + suffix);
            return total;
        };
        const uint64_t size = on_disk();
        ASSERT_GT(size, std::filesystem::file_size(target) + 8192);

        test::SpawnOptions o;
        o.env = {{"QX_STARLINK_ADDR", "127.0.0.1:1"}, {"QX_SOURCES", "host"}};
        o.args = {"status", "--json", "--config", config.string()};
        auto json = test::run_process(QX_COLLECTOR_EXE, o);
        EXPECT_EQ(json.exit_code, 0) << json.err;
        EXPECT_NE(json.out.find("\n  \"db_size_bytes\": " + std::to_string(size) + ",\n"), std::string::npos)
            << json.out;

        o.args = {"status", "--config", config.string()};
        auto text = test::run_process(QX_COLLECTOR_EXE, o);
        EXPECT_EQ(text.exit_code, 0) << text.err;
        StatusReport shown;
        shown.enrolled = true;
        shown.db_size_bytes = size;
        EXPECT_EQ(size_shown(text.out), size_shown(render_status_report(shown).text())) << text.out;
        EXPECT_EQ(on_disk(), size);
    }
}


// Two host rows of col-7, one and two hours old.
void put_two_host_rows(StoreConnection& conn) {
    HostSource host;
    const int64_t now = system_wall_clock().now_ms();
    for (int64_t age : {2 * kHour, kHour}) {
        auto row = status_host_row(now - age, 10.0);
        ASSERT_TRUE(row.ok());
        ASSERT_TRUE(host.store_row(conn, "col-7", *row).ok());
    }
}

// The ways a daemon leaves the store at data/collector.db for status to
// read, with the identity and key of an enrolled collector beside it.
struct LeftStore {
    const char* name;
    // Leaves the store; a writer it opens stays open while status runs.
    std::function<void(const std::filesystem::path& dir, StoreConnection& writer)> make;
    bool rows = true;  // the two host rows are there to be read
};

// A writer whose rows stay in the write-ahead log until it closes.
StoreConnection unmerged_writer(const std::filesystem::path& db) {
    auto w = open_encrypted_store(db, kKey);
    EXPECT_TRUE(w.ok()) << w.error().compact();
    if (!w) return {};
    EXPECT_TRUE(w->execute_batch("PRAGMA wal_autocheckpoint = 0").ok());
    put_two_host_rows(*w);
    return std::move(*w);
}

void status_identity_only(const std::filesystem::path& data) {
    test::put_file(data / "enrolled.json", "{\"collector_id\": \"col-7\", \"poll_interval\": 60}");
    put_status_identity(data, test::shared_pki().collector_chain_pem(), test::shared_pki().collector.key_pem);
    test::put_file(data / "dek.key", kKey);
}

const LeftStore kStoppedDaemonStore = {"closed by a daemon that stopped",
                                       [](const std::filesystem::path& dir, StoreConnection&) {
                                           StoreConnection w = unmerged_writer(dir / "data" / "collector.db");
                                       }};

// The rows still in the log, the log and its index as a killed daemon
// leaves them (copied while the writer had them open).
const LeftStore kKilledDaemonStore = {
    "left by a daemon that was killed, its rows in the log", [](const std::filesystem::path& dir, StoreConnection&) {
        StoreConnection w = unmerged_writer(dir / "live.db");
        for (const char* suffix : {"", "-wal", "-shm"})
            std::filesystem::copy_file(dir / ("live.db" + std::string(suffix)),
                                       dir / "data" / ("collector.db" + std::string(suffix)));
    }};

// A power cut as the daemon's log began again: its rows merged into the
// file, the log its header alone, the index as the daemon's open cut it
// (3 bytes), and no daemon since.
const LeftStore kLogBegunAgainStore = {
    "cut off as its log began again", [](const std::filesystem::path& dir, StoreConnection&) {
        const auto db = dir / "data" / "collector.db";
        std::string header;
        {
            StoreConnection w = unmerged_writer(db);
            auto log = fs::read_regular_file(db.string() + "-wal", 1 << 20);
            ASSERT_TRUE(log) << log.error().compact();
            header = log->substr(0, 32);
        }
        test::put_file(db.string() + "-wal", header);
        test::put_file(db.string() + "-shm", std::string(3, '\0'));
    }};

std::string status_stamps(const std::filesystem::path& dir) {
    return test::file_stamps(dir / "data") + test::file_stamps(dir / "data" / "certs");
}

// `status` with the daemon stopped, killed, cut off by a power failure or
// running reads the store's rows and makes, removes or changes no file: no
// log merged into the store or removed, no index made, no schema brought up
// to date (a store whose tables were never made is named and stays as it
// is). A log holding rows without its index is named, and nothing is made.
TEST(StatusProcess, ReadsTheStoreAndWritesNothing) {
    const LeftStore cases[] = {
        kStoppedDaemonStore,
        kKilledDaemonStore,
        kLogBegunAgainStore,
        {"beside a running daemon",
         [](const std::filesystem::path& dir, StoreConnection& w) { w = unmerged_writer(dir / "data" / "collector.db"); }},
    };
    for (const LeftStore& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        status_identity_only(dir / "data");
        StoreConnection writer;
        c.make(dir.path(), writer);
        const std::string before = status_stamps(dir.path());
        test::SpawnOptions o;
        o.env = {{"QX_DATA_DIR", (dir / "data").string()}, {"QX_STARLINK_ADDR", "127.0.0.1:1"},
                 {"QX_SOURCES", "host"}};
        o.args = {"status"};
        auto r = test::run_process(QX_COLLECTOR_EXE, o);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find(c.rows ? "\n  host         2 samples · covering " : "\n  host         0 samples\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(status_stamps(dir.path()), before);
    }

    // A store that opens with the key but whose tables were never made (or
    // were lost, as a copy torn between its file and its log loses them) is
    // what the daemon refuses to start on: named so, and left as it is.
    {
        test::TempDir dir;
        status_identity_only(dir / "data");
        const auto db_file = dir / "data" / "collector.db";
        sqlite3* db = test::open_keyed_file(db_file, kKey);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(sqlite3_exec(db, "PRAGMA journal_mode = WAL;", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        const std::string before = status_stamps(dir.path());
        test::SpawnOptions o;
        o.env = {{"QX_DATA_DIR", (dir / "data").string()}, {"QX_STARLINK_ADDR", "127.0.0.1:1"}, {"QX_SOURCES", "host"}};
        o.args = {"status"};
        auto r = test::run_process(QX_COLLECTOR_EXE, o);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_TRUE(r.err.starts_with("status: open local store: The store " + db_file.string() +
                                      " opens with its key but holds no tables"))
            << r.err;
        EXPECT_EQ(status_stamps(dir.path()), before);
    }

    // The log copied without its index.
    test::TempDir dir;
    status_identity_only(dir / "data");
    StoreConnection none;
    kKilledDaemonStore.make(dir.path(), none);
    const auto db = dir / "data" / "collector.db";
    std::filesystem::remove(db.string() + "-shm");
    const std::string before = status_stamps(dir.path());
    test::SpawnOptions o;
    o.env = {{"QX_DATA_DIR", (dir / "data").string()}, {"QX_STARLINK_ADDR", "127.0.0.1:1"}, {"QX_SOURCES", "host"}};
    o.args = {"status"};
    auto r = test::run_process(QX_COLLECTOR_EXE, o);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "status: open local store: " + db.string() +
                         "-wal holds changes not yet merged into the store, and their index " + db.string() +
                         "-shm is missing: reading them would make it. A copy needs both files beside the store; "
                         "the daemon merges the changes when it next opens it\n");
    EXPECT_EQ(status_stamps(dir.path()), before);
}

// A copy of the data directory on a read-only file system (a support
// engineer's, a mount) is read as it is, its rows in the log included.
TEST(StatusProcess, ReadsAReadOnlyCopy) {
    for (const LeftStore& c : {kStoppedDaemonStore, kKilledDaemonStore}) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        status_identity_only(dir / "data");
        StoreConnection none;
        c.make(dir.path(), none);
        std::string why;
        const auto read_only = test::read_only_mount(dir / "data", why);
        if (!read_only) GTEST_SKIP() << why;
        const std::string before = status_stamps(dir.path());
        test::SpawnOptions o;
        o.env = {{"QX_DATA_DIR", (dir / "data").string()}, {"QX_STARLINK_ADDR", "127.0.0.1:1"},
                 {"QX_SOURCES", "host"}};
        o.args = {"status"};
        auto r = test::run_mounted(*read_only, QX_COLLECTOR_EXE, o);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("\n  host         2 samples · covering "), std::string::npos) << r.out;
        EXPECT_EQ(status_stamps(dir.path()), before);
    }
}

}  // namespace
}  // namespace qx::collector

namespace qx::collector {
namespace {

// The site's position in the newest row of a domain (the dish's latitude,
// longitude and altitude) is not shown, as the log and the support bundle
// leave it out; the other columns are.
TEST_F(StatusTest, ThePositionInTheNewestRowIsNotShown) {
    enrol();
    SourceSchema schema;
    schema.domain_key = "positioned";
    schema.title = "Positioned";
    for (const char* name : {"latitude", "longitude", "altitude", "state"}) {
        ColumnDef c;
        c.name = name;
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
    services_.build_sources = [schema](const std::vector<std::string>&,
                                       const Config&) -> Result<std::vector<std::unique_ptr<Source>>> {
        std::vector<std::unique_ptr<Source>> v;
        v.push_back(std::make_unique<TableSource>(schema));
        return v;
    };
    for (bool json : {false, true}) {
        auto [code, text] = run(json);
        EXPECT_EQ(code, 0) << text;
        for (const char* shown : {"51.4769", "51.48", "-0.0005", "46.25"})
            EXPECT_EQ(text.find(shown), std::string::npos) << shown << "\n" << text;
        EXPECT_NE(text.find("online"), std::string::npos) << text;
        if (!json)
            for (const char* line : {"    Latitude: (a position, not shown)\n", "    Longitude: (a position, not shown)\n",
                                     "    Altitude: (a position, not shown)\n"})
                EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

}  // namespace
}  // namespace qx::collector
