// The daemon run as the built executable in a child process, for the tests of
// its start, stop and store: a temporary folder holding its configuration and
// data directory, its environment (every address loopback or a closed local
// port, the local pages off) and the lines it logs. One test thread each.
#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <pwd.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include "collector/enrolment/identity.hpp"
#include "collector/state/status_snapshot.hpp"
#include "collector/store_care/store_lock.hpp"
#include "collector/store_care/damaged_copies.hpp"
#include "collector/store_care/store_move_record.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/keys/dek.hpp"
#include "core/keys/sealed_key.hpp"
#include "core/json.hpp"
#include "collector/store_care/row_carry.hpp"
#include "core/store/summary_store.hpp"
#include "core/store/summary_store_tiers.hpp"
#include "source/builtin/builtin_schemas.hpp"
#include "tests/support/enrol_peer.hpp"
#include "tests/support/fault_fs.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_fleet_server.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/store_pages.hpp"
#include "tests/support/process_maps.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace qx::collector::daemon_tests {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr auto put = test::put_file;

inline std::string os_error(int err) { return Error::from_errno(err).message(); }

inline std::vector<json::Value> json_lines(const std::string& err) {
    std::vector<json::Value> out;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (auto v = json::parse_strict(line)) out.push_back(std::move(*v));
    return out;
}

class DaemonTest : public ::testing::Test {
public:
    stdfs::path data() const { return dir_ / data_name_; }
    // Another name for the data directory, set before anything is put there.
    void name_data_dir(std::string name) {
        data_name_ = std::move(name);
        env_["QX_DATA_DIR"] = data().string();
    }

    // An enrolled collector: the identity files issued by the test PKI (the
    // private key sealed under the DEK in dek.key) and enrolled.json.
    void enrol_fixture(std::string_view enrolled_json = R"({"collector_id":"c-test","poll_interval":0})") {
        write_identity(data());
        put(data() / "enrolled.json", enrolled_json);
    }

    static void write_identity(const stdfs::path& data_dir) { test::write_identity_fixture(data_dir); }

    test::SpawnOptions options() const {
        test::SpawnOptions o;
        o.args = {"--config", (dir_ / "collector.toml").string()};
        o.cwd = dir_.path();
        o.env = env_;
        return o;
    }

    test::ProcessResult run() {
        auto r = test::run_process(QX_COLLECTOR_EXE, options(), 20s);
        EXPECT_FALSE(r.timed_out);
        return r;
    }

    // The daemon's settings for a run with the host source alone, polled
    // every second.
    void host_source_every_second() {
        env_["QX_DATA_DIR"] = data().string();
        env_["QX_SOURCES"] = "host";
        env_["QX_SETUP_PAGE"] = "0";
        env_["QX_POLL_INTERVAL"] = "1";
    }

    void SetUp() override { put(dir_ / "collector.toml", ""); }

    test::TempDir dir_;
    std::string data_name_ = "data";
    std::map<std::string, std::string> env_ = test::loopback_daemon_env(dir_ / "data");
};

}  // namespace qx::collector::daemon_tests
