// The status command's fixtures: a data directory with its identity files, a
// store of host rows, the clock at a fixed instant and the command run in
// process with its output captured. One test thread each.
#pragma once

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

namespace qx::collector::status_tests {

// 2026-03-02 13:45:59.500 UTC
constexpr int64_t kStatusNow = 1772459159500;
constexpr int64_t kHour = 3'600'000;
constexpr const char* kKey = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr const char* kOtherKey = "2222222222222222222222222222222222222222222222222222222222222222";

// The four identity files of an enrolled collector in `data_dir`: the
// certificate chain and its private key (sealed under the DEK `dek_hex`),
// the test PKI's CA bundle and transport root.
inline void put_status_identity(const std::filesystem::path& data_dir, const std::string& chain, const std::string& key,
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
inline Result<Row> status_host_row(int64_t ts, double cpu) {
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
inline SourceSchema twelve_schema() {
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
inline std::string size_shown(const std::string& text) {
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

}  // namespace qx::collector::status_tests
