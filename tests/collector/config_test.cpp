#include "collector/config.hpp"

#include <cmath>
#include <fstream>
#include <functional>
#include <map>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using Env = std::map<std::string, std::string>;

EnvLookup lookup_in(const Env& env) {
    return [&env](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
}

class ConfigTest : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::string& text) {
        auto path = dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    Result<LoadedConfig> load(std::vector<std::string> args, const Env& env = {}) {
        return load_config(args, lookup_in(env), search_);
    }

    // Loads a file given with --config, under the given environment.
    LoadedConfig load_file(const std::string& text, const Env& env = {}) {
        auto path = write("collector.toml", text);
        auto r = load({"--config", path}, env);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().compact());
        return r.ok() ? *r : LoadedConfig{};
    }

    test::TempDir dir_;
    std::vector<std::filesystem::path> search_{dir_ / "absent.toml", dir_ / "search.toml"};
};

TEST_F(ConfigTest, NoFileGivesDefaults) {
    auto r = load({});
    ASSERT_TRUE(r.ok());
    const Config& c = r->config;
    EXPECT_EQ(c.poll_interval_secs, 10u);
    EXPECT_EQ(c.db_path, "./data/collector.db");
    EXPECT_EQ(c.data_dir, "./data");
    EXPECT_FALSE(c.local_status || c.site_name || c.location_source || c.sources || c.location_lat ||
                 c.location_lon || c.location_host || c.location_port || c.location_device ||
                 c.location_baud || c.setup_page || c.starlink_addr || c.config_path);
    EXPECT_FALSE(c.location_lock);
    EXPECT_FALSE(c.poll_interval_pinned);
    EXPECT_TRUE(r->config_warnings.empty());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "search.toml"));  // nothing is created
}

TEST_F(ConfigTest, ChoosesTheFile) {
    auto a = write("a.toml", "site_name = 'a'");
    auto b = write("b.toml", "site_name = 'b'");
    auto s = write("search.toml", "site_name = 'search'");
    struct Case {
        std::vector<std::string> args;
        std::string path;
    };
    const Case cases[] = {
        {{}, s},
        {{"service-run"}, s},
        {{"-x"}, s},
        {{"--config=" + a}, s},           // a joined value is not "--config"
        {{"status", "--config"}, s},      // a trailing "--config" counts as absent
        {{"--config", a}, a},
        {{"status", "--json", "--config", a}, a},
        {{"diagnose", "--config", a, "--config", b}, a},  // the first occurrence wins
        {{"enrol", "--server", "x", "--config", b}, b},
        {{"reset", "--config", b}, b},
        {{a, "--config", b}, a},          // the first argument as a path wins
        {{"-x", "--config", b}, b},
    };
    for (const auto& c : cases) {
        auto r = load(c.args);
        ASSERT_TRUE(r.ok()) << testing::PrintToString(c.args) << ": " << r.error().compact();
        EXPECT_EQ(r->config.config_path, c.path) << testing::PrintToString(c.args);
        EXPECT_EQ(r->config.site_name, std::filesystem::path(c.path).stem().string())
            << testing::PrintToString(c.args);
    }
}

TEST_F(ConfigTest, ReadFailuresNameThePath) {
    auto not_utf8 = write("latin1.toml", "site_name = 'caf\xe9'");
    std::filesystem::create_directory(dir_ / "search.toml");
    auto missing = (dir_ / "missing.toml").string();
    struct Case {
        std::vector<std::string> args;
        std::string path;
    };
    const Case cases[] = {
        {{missing}, missing},                       // a named path never falls back to the search
        {{"status", "--config", missing}, missing},
        {{"--config", "--config"}, "--config"},     // the value after --config, whatever it looks like
        {{""}, ""},                                 // an empty first argument is a path
        {{not_utf8}, not_utf8},
        {{}, (dir_ / "search.toml").string()},      // a directory found by the search
    };
    for (const auto& c : cases) {
        auto r = load(c.args, {{"QX_SITE_NAME", "x"}});
        ASSERT_FALSE(r.ok()) << testing::PrintToString(c.args);
        ASSERT_EQ(r.error().chain().size(), 2u) << r.error().compact();
        EXPECT_EQ(r.error().message(), "Failed to read config from " + c.path);
    }
}

// Only a regular file of at most 1 MiB is read: a device would be read
// until memory ran out and a FIFO would block for ever.
TEST_F(ConfigTest, OnlyABoundedRegularFileIsRead) {
    auto fifo = (dir_ / "fifo.toml").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto big = write("big.toml", std::string(kMaxConfigBytes - 1, '#') + "\n" + "x");
    auto cap = write("cap.toml", "site_name = 'cap'\n" + std::string(kMaxConfigBytes - 18, '#'));
    ASSERT_EQ(std::filesystem::file_size(cap), kMaxConfigBytes);
    struct Case {
        std::string path;
        std::string cause;
    };
    const Case cases[] = {
        {"/dev/zero", "not a regular file"},
        {fifo, "not a regular file"},
        {dir_.path().string(), "not a regular file"},
        {big, "larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        auto r = load({"--config", c.path});
        ASSERT_FALSE(r.ok()) << c.path;
        EXPECT_EQ(r.error().compact(), "Failed to read config from " + c.path + ": " + c.cause);
    }
    auto r = load({"--config", cap});
    ASSERT_TRUE(r.ok()) << r.error().compact();
    EXPECT_EQ(r->config.site_name, "cap");
}

TEST_F(ConfigTest, ReadsEveryKey) {
    auto loaded = load_file(R"(
        poll_interval_secs = 0
        db_path = "/srv/store.db"
        data_dir = "/var/lib/x"
        local_status = "on"
        site_name = "Ridge"
        location_source = "gpsd"
        sources = ["host", "ping"]
        location_lat = 51
        location_lon = -0.5
        location_host = "127.0.0.1"
        location_port = 65535
        location_device = "/dev/ttyUSB0"
        location_baud = 4800
        location_lock = true
        setup_page = "off"
        starlink_addr = "127.0.0.1:9200"
        unknown_key = [1, 2]
        [extra]
        poll_interval_secs = "ignored"
    )");
    const Config& c = loaded.config;
    EXPECT_EQ(c.poll_interval_secs, 0u);  // a file value of 0 is kept
    EXPECT_TRUE(c.poll_interval_pinned);
    EXPECT_EQ(c.db_path, "/srv/store.db");
    EXPECT_EQ(c.data_dir, "/var/lib/x");
    EXPECT_EQ(c.local_status, "on");
    EXPECT_EQ(c.site_name, "Ridge");
    EXPECT_EQ(c.location_source, "gpsd");
    EXPECT_EQ(c.sources, (std::vector<std::string>{"host", "ping"}));
    EXPECT_EQ(c.location_lat, 51.0);
    EXPECT_EQ(c.location_lon, -0.5);
    EXPECT_EQ(c.location_host, "127.0.0.1");
    EXPECT_EQ(c.location_port, 65535);
    EXPECT_EQ(c.location_device, "/dev/ttyUSB0");
    EXPECT_EQ(c.location_baud, 4800u);
    EXPECT_TRUE(c.location_lock);
    EXPECT_EQ(c.setup_page, "off");
    EXPECT_EQ(c.starlink_addr, "127.0.0.1:9200");
    EXPECT_TRUE(loaded.config_warnings.empty());
}

TEST_F(ConfigTest, PinnedOnlyByTheRootKey) {
    struct Case {
        const char* text;
        bool pinned;
    };
    const Case cases[] = {
        {"poll_interval_secs = 10", true},  // the default value pins all the same
        {"[sub]\npoll_interval_secs = 30", false},
        {"site_name = 'x'", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(load_file(c.text).config.poll_interval_pinned, c.pinned) << c.text;
    }
}

TEST_F(ConfigTest, FileThatDoesNotFitFailsWhole) {
    const char* cases[] = {
        "site_name = ",                          // not TOML
        "site_name = 'a'\nsite_name = 'b'",       // duplicate key
        "location_port = -1",
        "location_port = 65536",
        "location_baud = 4294967296",
        "poll_interval_secs = -5",
        "poll_interval_secs = 10.0",
        "poll_interval_secs = '10'",
        "db_path = 5",
        "site_name = true",
        "location_lat = 'north'",
        "location_lock = 1",
        "location_lock = 'true'",
        "sources = 'host'",
        "sources = ['host', 3]",
        "setup_page = 41700",
        "starlink_addr = { host = 'x' }",
        "local_status = 2024-01-01",
    };
    for (const char* text : cases) {
        auto path = write("bad.toml", text);
        auto r = load({"--config", path}, {{"QX_SITE_NAME", "x"}});
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error().message(), "Failed to parse config") << text;
        EXPECT_EQ(r.error().chain().size(), 2u) << r.error().compact();
    }
}

TEST_F(ConfigTest, EnvironmentOverrides) {
    const std::string file = R"(
        poll_interval_secs = 20
        site_name = "file"
        starlink_addr = "127.0.0.1:9200"
        location_lat = 1.5
        location_lon = 2.5
        location_port = 2947
        location_baud = 9600
        location_lock = true
    )";
    struct Case {
        const char* name;
        Env env;
        std::function<void(const Config&)> check;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {"nothing set", {},
         [](const Config& c) {
             EXPECT_EQ(c.poll_interval_secs, 20u);
             EXPECT_EQ(c.site_name, "file");
             EXPECT_TRUE(c.location_lock);
         },
         {}},
        {"poll interval", {{"QX_POLL_INTERVAL", " 30 "}},
         [](const Config& c) {
             EXPECT_EQ(c.poll_interval_secs, 30u);
             EXPECT_TRUE(c.poll_interval_pinned);
         },
         {}},
        {"poll interval with plus", {{"QX_POLL_INTERVAL", "+45"}},
         [](const Config& c) { EXPECT_EQ(c.poll_interval_secs, 45u); }, {}},
        {"poll interval zero", {{"QX_POLL_INTERVAL", "0"}},
         [](const Config& c) { EXPECT_EQ(c.poll_interval_secs, 20u); },
         {"Invalid QX_POLL_INTERVAL '0' — keeping the local interval pinned"}},
        {"poll interval junk", {{"QX_POLL_INTERVAL", " abc "}},
         [](const Config& c) { EXPECT_EQ(c.poll_interval_secs, 20u); },
         {"Invalid QX_POLL_INTERVAL ' abc ' — keeping the local interval pinned"}},
        {"poll interval empty", {{"QX_POLL_INTERVAL", ""}},
         [](const Config& c) { EXPECT_TRUE(c.poll_interval_pinned); },
         {"Invalid QX_POLL_INTERVAL '' — keeping the local interval pinned"}},
        {"texts replace, also when empty",
         {{"QX_SITE_NAME", ""}, {"QX_LOCAL_STATUS", " on "}, {"QX_LOCATION_SOURCE", "serial"},
          {"QX_LOCATION_HOST", "localhost"}, {"QX_LOCATION_DEVICE", ""}},
         [](const Config& c) {
             EXPECT_EQ(c.site_name, "");
             EXPECT_EQ(c.local_status, " on ");  // the raw value, untrimmed
             EXPECT_EQ(c.location_source, "serial");
             EXPECT_EQ(c.location_host, "localhost");
             EXPECT_EQ(c.location_device, "");
         },
         {}},
        {"dish address blank keeps the file's", {{"QX_STARLINK_ADDR", " \t "}},
         [](const Config& c) { EXPECT_EQ(c.starlink_addr, "127.0.0.1:9200"); }, {}},
        {"dish address replaces raw", {{"QX_STARLINK_ADDR", " 127.0.0.2 "}},
         [](const Config& c) { EXPECT_EQ(c.starlink_addr, " 127.0.0.2 "); }, {}},
        {"coordinates", {{"QX_LOCATION_LAT", " -33.9 "}, {"QX_LOCATION_LON", "1e1"}},
         [](const Config& c) {
             EXPECT_EQ(c.location_lat, -33.9);
             EXPECT_EQ(c.location_lon, 10.0);
         },
         {}},
        {"coordinate words", {{"QX_LOCATION_LAT", "NaN"}, {"QX_LOCATION_LON", "-inf"}},
         [](const Config& c) {
             EXPECT_TRUE(std::isnan(*c.location_lat));
             EXPECT_EQ(c.location_lon, -INFINITY);
         },
         {}},
        {"every number unreadable, in order",
         {{"QX_LOCATION_BAUD", "-9600"}, {"QX_LOCATION_PORT", "70000"}, {"QX_LOCATION_LON", "east"},
          {"QX_LOCATION_LAT", ""}, {"QX_POLL_INTERVAL", "-1"}},
         [](const Config& c) {
             EXPECT_EQ(c.location_lat, 1.5);
             EXPECT_EQ(c.location_lon, 2.5);
             EXPECT_EQ(c.location_port, 2947);
             EXPECT_EQ(c.location_baud, 9600u);
         },
         {"Invalid QX_POLL_INTERVAL '-1' — keeping the local interval pinned",
          "Invalid QX_LOCATION_LAT — ignoring", "Invalid QX_LOCATION_LON — ignoring",
          "Invalid QX_LOCATION_PORT '70000' — ignoring", "Invalid QX_LOCATION_BAUD '-9600' — ignoring"}},
        // A position written with a decimal comma is still a position: not quoted.
        {"coordinates with a decimal comma", {{"QX_LOCATION_LAT", "51,4769"}, {"QX_LOCATION_LON", "-0,0005"}},
         [](const Config& c) {
             EXPECT_EQ(c.location_lat, 1.5);
             EXPECT_EQ(c.location_lon, 2.5);
         },
         {"Invalid QX_LOCATION_LAT — ignoring", "Invalid QX_LOCATION_LON — ignoring"}},
        {"port and baud", {{"QX_LOCATION_PORT", "+8080"}, {"QX_LOCATION_BAUD", " 115200\n"}},
         [](const Config& c) {
             EXPECT_EQ(c.location_port, 8080);
             EXPECT_EQ(c.location_baud, 115200u);
         },
         {}},
        {"port zero is a port", {{"QX_LOCATION_PORT", "0"}},
         [](const Config& c) { EXPECT_EQ(c.location_port, 0); }, {}},
        {"lock upper case is false", {{"QX_LOCATION_LOCK", "TRUE"}},
         [](const Config& c) { EXPECT_FALSE(c.location_lock); }, {}},
        {"lock empty is false", {{"QX_LOCATION_LOCK", ""}},
         [](const Config& c) { EXPECT_FALSE(c.location_lock); }, {}},
        {"lock words", {{"QX_LOCATION_LOCK", " yes "}},
         [](const Config& c) { EXPECT_TRUE(c.location_lock); }, {}},
        {"non-UTF-8 values count as unset",
         {{"QX_SITE_NAME", "caf\xe9"}, {"QX_POLL_INTERVAL", "\xff"}, {"QX_LOCATION_LOCK", "\xff"}},
         [](const Config& c) {
             EXPECT_EQ(c.site_name, "file");
             EXPECT_EQ(c.poll_interval_secs, 20u);
             EXPECT_TRUE(c.location_lock);
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = load_file(file, c.env);
        c.check(loaded.config);
        EXPECT_EQ(loaded.config_warnings, c.warnings);
    }
}

TEST_F(ConfigTest, PollIntervalFromEnvironmentPinsWithoutFile) {
    for (const char* value : {"30", "abc"}) {
        auto r = load({}, {{"QX_POLL_INTERVAL", value}});
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r->config.poll_interval_pinned) << value;
    }
}

TEST_F(ConfigTest, StorePathFollowsDataDirectory) {
    struct Case {
        const char* file;
        std::optional<std::string> data_dir_env;
        const char* db_path;
    };
    const Case cases[] = {
        {"", std::nullopt, "./data/collector.db"},
        {"", "/var/lib/x", "/var/lib/x/collector.db"},
        {"", "/var/lib/x/", "/var/lib/x/collector.db"},
        {"", "", "collector.db"},
        {"data_dir = '/opt/q'", std::nullopt, "/opt/q/collector.db"},
        {"data_dir = '/opt/q'", "/var/lib/x", "/var/lib/x/collector.db"},  // the environment's wins
        {"db_path = './data/collector.db'\ndata_dir = '/opt/q'", std::nullopt, "/opt/q/collector.db"},
        {"db_path = '/srv/store.db'", "/var/lib/x", "/srv/store.db"},
        {"db_path = 'data/collector.db'", "/var/lib/x", "data/collector.db"},
    };
    for (const auto& c : cases) {
        Env env;
        if (c.data_dir_env) env["QX_DATA_DIR"] = *c.data_dir_env;
        auto loaded = load_file(c.file, env);
        EXPECT_EQ(loaded.config.db_path, c.db_path) << c.file << " / " << c.data_dir_env.value_or("(unset)");
        if (c.data_dir_env) EXPECT_EQ(loaded.config.data_dir, *c.data_dir_env);
    }
}

}  // namespace
}  // namespace qx::collector
