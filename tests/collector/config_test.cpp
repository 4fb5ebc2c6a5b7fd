/*
 * Tests load_config and the helpers around it: which file is chosen and how far it is read, how
 * its TOML is parsed and checked, how QX_ variables override its keys, and which warnings,
 * refusals and override lines come out. Most tests use the ConfigTest fixture, which writes text
 * into a fresh temporary directory and loads it with the environment given as a map and a two-path
 * search list inside that directory. Each test runs a table of cases and compares Config fields,
 * config_warnings, overrides, or an error's message and chain. Other tests scan the source tree
 * for QX_ names and hold the README's settings table and example against the loader.
 */
#include "collector/config.hpp"

#include <cctype>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "collector/location/location.hpp"
#include "collector/state/local_status.hpp"
#include "collector/pages/setup/setup_page.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "source/dish/dish_address.hpp"
#include "source/builtin/registry.hpp"
#include "source/source_names.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/terminal_payloads.hpp"

namespace qx::collector {
namespace {

using Env = std::map<std::string, std::string>;

// Builds an EnvLookup that answers from `env`, nullopt for a name the map lacks. The lambda
// captures the map by reference, so the map must outlive every call; load passes its own argument,
// which lives until load_config returns.
EnvLookup lookup_in(const Env& env) {
    return [&env](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
}

// Fixture whose temporary directory is new for each test, so files written by one test are never
// seen by another.
class ConfigTest : public ::testing::Test {
protected:
    // Writes `text` in binary mode, so CR bytes and bytes that are not UTF-8 reach the loader
    // exactly as given, replacing any earlier file of that name. The ofstream is a temporary,
    // closed at the end of the statement, so the file is complete before its path is returned.
    std::string write(const std::string& name, const std::string& text) {
        auto path = dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    // Loads the file the command line named (none: the search), under the
    // given environment.
    Result<LoadedConfig> load(const std::optional<std::string>& named, const Env& env = {}) {
        // The names of every set variable go along with the lookup, since a lookup only answers
        // for names it is asked about; the unknown-variable warnings below need the full list.
        std::vector<std::string> names;
        for (const auto& [name, value] : env) names.push_back(name);
        return load_config(named, lookup_in(env), names, search_);
    }

    // Loads a file given with --config, under the given environment.
    LoadedConfig load_file(const std::string& text, const Env& env = {}) {
        // Always writes collector.toml, which is why tests that check a message naming the file
        // rebuild that path as dir_ / "collector.toml".
        auto path = write("collector.toml", text);
        auto r = load(path, env);
        // A failed load becomes a test failure showing the error's compact form; an empty
        // LoadedConfig is then returned so the caller's field checks fail instead of dereferencing
        // a failed Result.
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().compact());
        return r.ok() ? *r : LoadedConfig{};
    }

    test::TempDir dir_;
    // The first search path never exists, so a search finds a file only when a test writes
    // search.toml; some tests replace the list. It is declared after dir_, so dir_ is constructed
    // first and its path is valid here.
    std::vector<std::filesystem::path> search_{dir_ / "absent.toml", dir_ / "search.toml"};
};

// With no name and neither search path present, the load succeeds on defaults alone.
TEST_F(ConfigTest, NoFileGivesDefaults) {
    auto r = load(std::nullopt);
    ASSERT_TRUE(r.ok());
    const Config& c = r->config;
    EXPECT_EQ(c.poll_interval_secs, 10u);
    EXPECT_EQ(c.db_path, "./data/collector.db");
    EXPECT_EQ(c.data_dir, "./data");
    // Every optional setting stays unset, config_path included, because no file was read.
    EXPECT_FALSE(c.local_status || c.site_name || c.location_source || c.sources || c.location_lat ||
                 c.location_lon || c.location_host || c.location_port || c.location_device ||
                 c.location_baud || c.setup_page || c.starlink_addr || c.config_path);
    EXPECT_FALSE(c.location_lock);
    EXPECT_FALSE(c.poll_interval_pinned);
    EXPECT_TRUE(r->config_warnings.empty());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "search.toml"));  // nothing is created
}

// The file the command line named, else the first of the search paths
// that exists (command_line_test reads the names from the command line).
TEST_F(ConfigTest, ChoosesTheFile) {
    // Each file sets site_name to its own stem, so the site_name check in the loop shows which
    // file was actually parsed, not only which path was reported.
    auto a = write("a.toml", "site_name = 'a'");
    auto s = write("search.toml", "site_name = 'search'");
    struct Case {
        std::optional<std::string> named;
        std::string path;
    };
    // No name: the search skips the missing absent.toml and takes search.toml. A name: that file
    // is taken even though search.toml exists.
    const Case cases[] = {
        {std::nullopt, s},
        {a, a},
    };
    for (const auto& c : cases) {
        auto r = load(c.named);
        ASSERT_TRUE(r.ok()) << c.named.value_or("(none)") << ": " << r.error().compact();
        EXPECT_EQ(r->config.config_path, c.path) << c.named.value_or("(none)");
        EXPECT_EQ(r->config.site_name, std::filesystem::path(c.path).stem().string()) << c.named.value_or("(none)");
    }
}

// A file in the folder a command runs from is never taken for the
// configuration: a search path that is not absolute here (the Windows one is
// a plain file name on Linux) is skipped, whatever the working directory holds.
TEST_F(ConfigTest, NoSearchPathReadsTheWorkingDirectory) {
    // The last default path is the one this test relies on being relative on Linux; the assertion
    // stops the test if that ever changes.
    const std::string windows_name = default_config_paths().back().string();
    ASSERT_FALSE(default_config_paths().back().is_absolute()) << windows_name;
    for (const std::string name : {windows_name, std::string("collector.toml")})
        write(name, "data_dir = '" + (dir_ / "theirs").string() + "'\n");

    // Back where it was however the test ends: the folder goes with it.
    struct Back {
        std::filesystem::path to = std::filesystem::current_path();
        ~Back() { std::filesystem::current_path(to); }
    } back;
    // Makes the temporary directory the working directory. Back restores the old one in its
    // destructor; it is a local of the test body, so it runs before the fixture's dir_ is removed.
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    struct Case {
        const char* name;
        std::vector<std::filesystem::path> search;
    };
    const Case cases[] = {
        {"the default search", {default_config_paths().begin(), default_config_paths().end()}},
        {"plain names", {"collector.toml", windows_name}},
        {"a relative path before an absent absolute one", {"./collector.toml", dir_ / "absent.toml"}},
    };
    // Each case swaps in its own search list and loads with no name; whatever file is found must
    // have an absolute path.
    for (const auto& c : cases) {
        search_ = c.search;
        auto r = load(std::nullopt);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().compact();
        // Only a system's own file may be found, never the one here.
        EXPECT_NE(r->config.data_dir, (dir_ / "theirs").string()) << c.name;
        if (r->config.config_path) EXPECT_TRUE(r->config.config_path->starts_with('/')) << c.name;
    }
    // config_file_to_read is checked directly as well. The message dereferences `chosen` only when
    // the check fails, and the check fails only when `chosen` holds a value.
    const auto chosen = config_file_to_read(std::nullopt);
    EXPECT_TRUE(!chosen || chosen->starts_with('/')) << *chosen;
}

// Each failure to read, whether the name was given or found by the search, yields a two-link chain
// whose top message names the path; setting a variable does not let the load go on.
TEST_F(ConfigTest, ReadFailuresNameThePath) {
    auto not_utf8 = write("latin1.toml", "site_name = 'caf\xe9'");
    // search.toml is made a directory, so the search finds a path that exists but cannot be read
    // as a file; the last case expects the error to name it. The empty name is kept as given and
    // appears as "" in the message.
    std::filesystem::create_directory(dir_ / "search.toml");
    auto missing = (dir_ / "missing.toml").string();
    struct Case {
        std::optional<std::string> named;
        std::string path;
    };
    const Case cases[] = {
        {missing, missing},                            // a named path never falls back to the search
        {"", ""},                                      // the empty path
        {not_utf8, not_utf8},
        {std::nullopt, (dir_ / "search.toml").string()},  // a directory found by the search
    };
    for (const auto& c : cases) {
        auto r = load(c.named, {{"QX_SITE_NAME", "x"}});
        ASSERT_FALSE(r.ok()) << c.path;
        ASSERT_EQ(r.error().chain().size(), 2u) << r.error().compact();
        EXPECT_EQ(r.error().message(), "Failed to read config from " + c.path);
    }
}

// Only a regular file of at most 1 MiB is read: a device would be read
// until memory ran out and a FIFO would block for ever.
TEST_F(ConfigTest, OnlyABoundedRegularFileIsRead) {
    auto fifo = (dir_ / "fifo.toml").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // '#' repeated kMaxConfigBytes - 1 times, a line feed and "x" come to kMaxConfigBytes + 1
    // bytes, one over the limit.
    auto big = write("big.toml", std::string(kMaxConfigBytes - 1, '#') + "\n" + "x");
    // "site_name = 'cap'\n" is 18 bytes, so the file is exactly kMaxConfigBytes long; the trailing
    // run of '#' is a comment with no final line feed, so the text still parses and sets
    // site_name.
    auto cap = write("cap.toml", "site_name = 'cap'\n" + std::string(kMaxConfigBytes - 18, '#'));
    ASSERT_EQ(std::filesystem::file_size(cap), kMaxConfigBytes);
    struct Case {
        std::string path;
        std::string cause;
    };
    // /dev/zero, a FIFO and a directory all fail with the same cause, checked before any byte is
    // read; the size cause quotes the limit as 1048576 bytes.
    const Case cases[] = {
        {"/dev/zero", "not a regular file"},
        {fifo, "not a regular file"},
        {dir_.path().string(), "not a regular file"},
        {big, "larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        auto r = load(c.path);
        ASSERT_FALSE(r.ok()) << c.path;
        EXPECT_EQ(r.error().compact(), "Failed to read config from " + c.path + ": " + c.cause);
    }
    // A file of exactly the limit loads, so the bound is inclusive.
    auto r = load(cap);
    ASSERT_TRUE(r.ok()) << r.error().compact();
    EXPECT_EQ(r->config.site_name, "cap");
}

TEST_F(ConfigTest, ReadsEveryKey) {
    // One file sets every root key the loader knows. unknown_key holds an array and [extra]
    // repeats poll_interval_secs with a string; neither changes the root value 0 nor fails the
    // load.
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
    // The unknown key and table are ignored, whatever they hold, and warned about.
    EXPECT_EQ(c.unknown_keys, (std::vector<std::string>{"unknown_key", "extra"}));
    // The table's key is named too.
    EXPECT_EQ(c.keys_in_tables, (std::vector<std::pair<std::string, std::string>>{{"extra", "poll_interval_secs"}}));
    // Three warnings: one for each unknown root name (unknown_key and the table extra) and one for
    // the key found inside [extra].
    EXPECT_EQ(loaded.config_warnings.size(), 3u);
}

// A key the file does not know is ignored and warned about once, in file
// order, before the variables' warnings, with the nearest known key when one
// is close.
TEST_F(ConfigTest, UnknownKeysAreWarnedWithTheNearestKey) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> keys;      // unknown_keys
        std::vector<std::string> nearest;   // per key: the suggestion, or "" for none
        size_t in_tables = 0;               // keys found under those that are tables
    };
    // In the "tables too" case, location and poll are tables, so each is an unknown root name; lat
    // and interval are the two keys inside them, giving in_tables = 2. An ambiguous prefix such as
    // "location", shared by eight keys, gets no suggestion.
    const Case cases[] = {
        {"every key known", "poll_interval_secs = 5\nsources = ['host']", {}, {}},
        {"the end cut off", "poll_interval = 30", {"poll_interval"}, {"poll_interval_secs"}},
        {"a letter doubled", "poll_intervall_secs = 30", {"poll_intervall_secs"}, {"poll_interval_secs"}},
        {"two letters swapped", "stie_name = 'x'", {"stie_name"}, {"site_name"}},
        {"hyphens and capitals", "Setup-Page = 'off'", {"Setup-Page"}, {"setup_page"}},
        {"the underscore left out", "datadir = '/srv'", {"datadir"}, {"data_dir"}},
        {"a longer word", "starlink_address = 'x'", {"starlink_address"}, {"starlink_addr"}},
        {"a slip ranks before an end", "source = ['host']", {"source"}, {"sources"}},
        {"the last word of one key", "lat = 51.5", {"lat"}, {"location_lat"}},
        {"the first word of eight keys", "location = 'fixed'", {"location"}, {""}},
        {"nothing close", "colour = 'red'", {"colour"}, {""}},
        {"in file order, tables too",
         "zeta = 1\nsite_name = 'x'\nalpha = 2\n[location]\nlat = 1\n[poll]\ninterval = 3",
         {"zeta", "alpha", "location", "poll"}, {"", "", "", "poll_interval_secs"}, 2},
        {"a quoted key", "\"poll interval\" = 30", {"poll interval"}, {"poll_interval_secs"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write("collector.toml", c.text);
        // QX_LOCATION_PORT = "x" adds exactly one value warning; the size check counts it as the +
        // 1 and back() checks it comes after every key warning.
        auto r = load(path, {{"QX_LOCATION_PORT", "x"}});
        ASSERT_TRUE(r.ok()) << r.error().compact();
        EXPECT_EQ(r->config.unknown_keys, c.keys);
        EXPECT_EQ(r->config.keys_in_tables.size(), c.in_tables);
        ASSERT_EQ(r->config_warnings.size(), c.keys.size() + c.in_tables + 1);
        // nearest_config_key is called directly for each unknown key, so the suggestion is checked
        // without parsing the warning text.
        for (size_t i = 0; i < c.keys.size(); ++i)
            EXPECT_EQ(nearest_config_key(c.keys[i]).value_or(""), c.nearest[i]) << c.keys[i];
        EXPECT_EQ(r->config_warnings.back(), "Invalid QX_LOCATION_PORT 'x' — ignoring");
    }

    // The whole text, with a key TOML must quote shown quoted.
    const std::string path = write("collector.toml", "poll_interval = 30\n\"a \\\"b\\\"\\u001b\" = 1\ncolour = 2\n");
    // The second key needs TOML quoting; the warning writes it back quoted, its control character
    // as an escape with upper-case hex digits, so raw control bytes never reach the message.
    auto r = load(path);
    ASSERT_TRUE(r.ok()) << r.error().compact();
    EXPECT_EQ(r->config_warnings,
              (std::vector<std::string>{
                  "Unknown key `poll_interval` in " + path + " — ignored; did you mean `poll_interval_secs`?",
                  "Unknown key `\"a \\\"b\\\"\\u001B\"` in " + path + " — ignored",
                  "Unknown key `colour` in " + path + " — ignored",
              }));
    // unknown_setting_warnings rebuilt from the Config alone gives the same list the load
    // returned.
    EXPECT_EQ(unknown_setting_warnings(r->config), r->config_warnings);
    // Without a file there is nothing to warn about.
    auto none = load(std::nullopt);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->config.unknown_keys.empty());
    EXPECT_TRUE(none->config_warnings.empty());
}

// The table of known variables holds every QX_ variable the program's
// sources read: a name given whole, and both names of a QX_CONNECTION_
// setting read through connection_env. A variable missing from it would be
// warned about as a typo while it is in use.
TEST(KnownEnvironmentVariables, HoldEveryVariableTheSourcesRead) {
    // `literal` takes a double-quoted QX_ name ending in a letter or digit, so a prefix such as
    // "QX_CONNECTION_" is not taken as a variable; `connection` takes the argument of
    // connection_env, which stands for a name under two prefixes.
    const std::regex literal(R"re("(QX_[A-Z0-9_]*[A-Z0-9])")re");
    const std::regex connection(R"re(connection_env\("([A-Z0-9_]+)"\))re");
    std::set<std::string> read;
    // Only .cpp and .hpp files under these four folders of QX_SOURCE_DIR are scanned; a variable
    // named only elsewhere is not checked.
    for (const char* folder : {"collector", "core", "source", "platform"}) {
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(std::filesystem::path(QX_SOURCE_DIR) / folder)) {
            const auto ext = entry.path().extension();
            if (ext != ".cpp" && ext != ".hpp") continue;
            const auto text = fs::read_file(entry.path());
            ASSERT_TRUE(text.ok()) << entry.path();
            for (std::sregex_iterator m(text->begin(), text->end(), literal), end; m != end; ++m)
                read.insert((*m)[1].str());
            for (std::sregex_iterator m(text->begin(), text->end(), connection), end; m != end; ++m) {
                read.insert("QX_CONNECTION_" + (*m)[1].str());
                read.insert("QX_LINK_" + (*m)[1].str());
            }
        }
    }
    // Without this, a scan that found nothing, as with a wrong QX_SOURCE_DIR, would pass the loop
    // below with no check made.
    ASSERT_TRUE(read.contains("QX_POLL_INTERVAL") && read.contains("QX_LINK_TARGETS")) << "the sources were read";
    const auto known = known_environment_variables();
    for (const std::string& name : read)
        EXPECT_NE(std::ranges::find(known, name), known.end()) << name << " is read but not in the table";
}

// poll_interval_pinned is set by the root key alone, even at its default value; the key inside a
// table, another key or an empty file leave it false.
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
    // Each text is either not TOML or gives a known key a value of the wrong type or outside its
    // range; every one fails the whole load under the parse message with a two-link chain.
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
        auto r = load(path, {{"QX_SITE_NAME", "x"}});
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error().message(), "Failed to parse config from " + path) << text;
        EXPECT_EQ(r.error().chain().size(), 2u) << r.error().compact();
    }
    // The file found by the search is named as a named one is.
    auto found = write("search.toml", "site_name = ");
    // No name: absent.toml is missing, so the search reaches search.toml, and its parse failure
    // names that path.
    auto r = load(std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to parse config from " + found);
}

// Text written without quotes: the line, and the line as TOML takes it; a
// number with a decimal comma: the line, and to write a point.
TEST_F(ConfigTest, TextWithoutQuotesSaysToQuoteIt) {
    struct Case {
        const char* text;
        std::string cause;  // empty: TOML's own words
    };
    // The quoting hint appears only when the whole value could be written as a string or a list of
    // strings; when TOML would read the start of the value, its own message is kept.
    const Case cases[] = {
        {"data_dir = /var/lib/qx\n", "line 1: data_dir = /var/lib/qx — text goes in double quotes: data_dir = \"/var/lib/qx\""},
        {"# site\r\nsite_name = Test site\r\n",
         "line 2: site_name = Test site — text goes in double quotes: site_name = \"Test site\""},
        {"site_name = Say \"hi\" # greeting\n",
         "line 1: site_name = Say \"hi\" # greeting — text goes in double quotes: site_name = \"Say \\\"hi\\\"\""},
        {"sources = [host, ping]\n",
         "line 1: sources = [host, ping] — names go in double quotes: sources = [\"host\", \"ping\"]"},
        {"site_name = \"s\"\nsources = [\"host\", ping ] # two\n",
         "line 2: sources = [\"host\", ping ] # two — names go in double quotes: sources = [\"host\", \"ping\"]"},
        {"location_lat = 51,4769\n",
         "line 1: location_lat = 51,4769 — Write the decimals with a point, as in 51.4769, not a comma."},
        {"location_lon = -0,0005 # west\n",
         "line 1: location_lon = -0,0005 # west — Write the decimals with a point, as in 51.4769, not a comma."},
        // Values TOML would take the start of are left to its own words.
        {"site_name = 'a\n", ""},
        {"site_name = \n", ""},
        {"sources = [\"host\", 'ping\n", ""},
        {"location_lat = 51,47,69\n", ""},
    };
    // A case with an empty cause only checks that the second chain entry does not mention double
    // quotes; the others compare the whole cause, which quotes the line as written, CR removed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto path = write("bad.toml", c.text);
        auto r = load(path);
        ASSERT_FALSE(r.ok());
        ASSERT_EQ(r.error().chain().size(), 2u) << r.error().compact();
        if (c.cause.empty()) EXPECT_EQ(r.error().chain()[1].find("double quotes"), std::string::npos);
        else EXPECT_EQ(r.error().chain()[1], c.cause);
    }
}

// Keys under a [table] line are that table's: each is named.
TEST_F(ConfigTest, KeysInATableAreEachNamed) {
    // The tables location and empty are unknown root names; lat and sources under [location] each
    // get their own warning, and sources is not taken from the table, so config.sources stays
    // unset.
    auto loaded = load_file("site_name = \"s\"\n[location]\nlat = 1.0\nsources = [\"host\", \"ping\"]\n[empty]\n");
    const std::string file = (dir_ / "collector.toml").string();
    const std::string move = "which takes none — ignored (keys after a [table] line belong to that table: move it above)";
    EXPECT_EQ(loaded.config_warnings,
              (std::vector<std::string>{"Unknown key `location` in " + file + " — ignored",
                                        "Key `lat` in " + file + " is in the table [location], " + move,
                                        "Key `sources` in " + file + " is in the table [location], " + move,
                                        "Unknown key `empty` in " + file + " — ignored"}));
    EXPECT_FALSE(loaded.config.sources);
}

// A path that begins with "~", which no shell expanded: refused, naming
// where it was set.
TEST_F(ConfigTest, APathWithAnUnexpandedHomeIsRefused) {
    const std::string file = (dir_ / "collector.toml").string();
    struct Case {
        std::string text;
        Env env;
        std::string refusal;  // its start
    };
    // A leading "~" is refused whether it comes from the file, naming the file, or from
    // QX_DATA_DIR, and for db_path as well as data_dir; only each refusal's start is compared.
    const Case cases[] = {
        {"data_dir = \"~/qx\"\n", {}, "data_dir in " + file + " is \"~/qx\", which begins with \"~\": the shell did not expand it"},
        {"", {{"QX_DATA_DIR", "~qx/data"}}, "QX_DATA_DIR is \"~qx/data\", which begins with \"~\""},
        {"db_path = \"~/c.db\"\n", {}, "db_path in " + file + " is \"~/c.db\", which begins with \"~\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto loaded = load_file(c.text, c.env);
        Status st = check_data_dir_setting(loaded.config);
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(st.error().compact().starts_with(c.refusal)) << st.error().compact();
        // Every refusal also says what the path would mean if taken as written.
        EXPECT_NE(st.error().compact().find("taken as written it would name a folder called \"~\""), std::string::npos);
    }
    // A "~" anywhere but at the start is an ordinary character and passes.
    auto plain = load_file("data_dir = \"./a~b\"\n");
    EXPECT_TRUE(check_data_dir_setting(plain.config).ok());
}

// A value out of a key's range, or of another type, says the range in words.
TEST_F(ConfigTest, ValuesOutOfRangeSayTheRange) {
    struct Case {
        const char* text;
        const char* cause;
    };
    // Each message gives the key's range in words and then the value found, or the kind of value
    // when it is not a number.
    const Case cases[] = {
        {"poll_interval_secs = -5", "`poll_interval_secs`: expected a whole number, 0 or more, found -5"},
        {"poll_interval_secs = '10'", "`poll_interval_secs`: expected a whole number, 0 or more, found a string"},
        {"location_port = 65536", "`location_port`: expected a whole number from 0 to 65535, found 65536"},
        {"location_port = -1", "`location_port`: expected a whole number from 0 to 65535, found -1"},
        {"location_baud = 4294967296",
         "`location_baud`: expected a whole number from 0 to 4294967295, found 4294967296"},
    };
    for (const auto& c : cases) {
        auto path = write("bad.toml", c.text);
        auto r = load(path);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().compact(), "Failed to parse config from " + path + ": " + c.cause);
    }
}

// A QX_ variable the program does not read is ignored and warned about,
// after the file's keys and before the values' warnings, with the nearest
// known variable when one is close; other variables are none of its business.
TEST_F(ConfigTest, UnknownVariablesAreWarnedWithTheNearestName) {
    struct Case {
        const char* name;
        Env env;
        std::vector<std::string> warnings;
    };
    // Only names that start with QX_ in any letter case are checked; PATH, QXSOURCES and
    // XQX_SOURCES are ignored. Unknown names are warned in name order, the map's order, and a
    // lower-case name is compared with the known names in capitals.
    const Case cases[] = {
        {"every variable known", {{"QX_POLL_INTERVAL", "5"}, {"QX_LINK_TARGETS", "x"}, {"PATH", "/bin"}}, {}},
        {"the file's key in capitals",
         {{"QX_POLL_INTERVAL_SECS", "5"}},
         {"Unknown variable `QX_POLL_INTERVAL_SECS` in the environment — ignored; did you mean "
          "`QX_POLL_INTERVAL`?"}},
        {"a letter left out",
         {{"QX_STARLINK_ADR", "x"}},
         {"Unknown variable `QX_STARLINK_ADR` in the environment — ignored; did you mean `QX_STARLINK_ADDR`?"}},
        {"an older name's slip",
         {{"QX_LOCAL_RETENTION_DAY", "3"}},
         {"Unknown variable `QX_LOCAL_RETENTION_DAY` in the environment — ignored; did you mean "
          "`QX_LOCAL_RETENTION_DAYS`?"}},
        {"nothing close, in name order, before the values' warnings",
         {{"QX_ZEBRA", "1"}, {"QX_APPLE", "2"}, {"QX_LOCATION_PORT", "x"}, {"qx_poll_interval", "5"}},
         {"Unknown variable `QX_APPLE` in the environment — ignored",
          "Unknown variable `QX_ZEBRA` in the environment — ignored",
          "Unknown variable `qx_poll_interval` in the environment — ignored; did you mean `QX_POLL_INTERVAL`?",
          "Invalid QX_LOCATION_PORT 'x' — ignoring"}},
        // Nothing reads a name in another letter case: it is named too.
        {"lower case",
         {{"qx_sources", "host"}, {"Qx_Token", "t"}},
         {"Unknown variable `Qx_Token` in the environment — ignored; did you mean `QX_TOKEN`?",
          "Unknown variable `qx_sources` in the environment — ignored; did you mean `QX_SOURCES`?"}},
        {"no QX_ prefix at all", {{"QXSOURCES", "host"}, {"XQX_SOURCES", "host"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case loads a file with the one unknown key colour, so the expected list starts
        // with its warning and the variables' warnings must follow it.
        auto r = load(write("collector.toml", "colour = 1\n"), c.env);
        ASSERT_TRUE(r.ok()) << r.error().compact();
        std::vector<std::string> expected = {"Unknown key `colour` in " + (dir_ / "collector.toml").string() +
                                             " — ignored"};
        expected.insert(expected.end(), c.warnings.begin(), c.warnings.end());
        EXPECT_EQ(r->config_warnings, expected);
    }
}

// The warning for a QX_LOCATION_LOCK value it does not take.
std::string kLockTaken(std::string_view shown) {
    // Builds the QX_LOCATION_LOCK warning for the value `shown`, as it appears in a warning.
    return fmt::format("QX_LOCATION_LOCK is \"{}\", a value it does not take — taken as off; it takes 1, on, yes or "
                       "true for on; 0, off, no or false for off, in lower case",
                       shown);
}

// Each yes/no variable takes its own set of words: some trim blanks and ignore letter case (" 0 ",
// " yes", "Yes", "TRUE"), others compare exactly, so " 1" or a trailing CR is refused. An empty
// value counts as unset for some and warns for QX_LOCATION_LOCK.
TEST_F(ConfigTest, YesNoSettingsWarnAtValuesTheyDoNotTake) {
    struct Case {
        const char* name;
        Env env;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"the words each takes",
         {{"QX_STREAM_GZIP", " 0 "}, {"QX_PING_LOCK", "1"}, {"QX_PING_ROUTER", "0"}, {"QX_LOCATION_LOCK", " yes"},
          {"QX_CONNECTION_ASN_MODE", "off"}, {"QX_DEK_KEYSTORE", "Yes"}, {"QX_REENROL", "TRUE"}},
         {}},
        {"empty where that is no value", {{"QX_STREAM_GZIP", ""}, {"QX_PING_ROUTER", ""}, {"QX_REENROL", " "}}, {}},
        {"words they do not take, in name order",
         {{"QX_STREAM_GZIP", "false"}, {"QX_PING_LOCK", "true"}, {"QX_PING_ROUTER", "yes"},
          {"QX_LOCATION_LOCK", "TRUE"}, {"QX_CONNECTION_ASN_MODE", "OFF"}, {"QX_DEK_KEYSTORE", "on"},
          {"QX_REENROL", "yes"}},
         {"QX_STREAM_GZIP is \"false\", a value it does not take — taken as gzip on; it takes 0 for gzip off or 1 for "
          "gzip on",
          "QX_PING_LOCK is \"true\", a value it does not take — taken as off; it takes 0 for off or 1 for on",
          "QX_PING_ROUTER is \"yes\", a value it does not take — taken as off; it takes 0 for off or 1 for on",
          kLockTaken("TRUE"),
          "QX_CONNECTION_ASN_MODE is \"OFF\", a value it does not take — taken as carrier look-ups on; it takes off "
          "for carrier look-ups off or on for carrier look-ups on, in lower case",
          "QX_DEK_KEYSTORE is \"on\", a value it does not take — taken as the key in dek.key only; "
          "it takes shred for the key in the OS keystore only; 1, true or yes for the key in the OS keystore and in "
          "dek.key; 0, false or no for the key in dek.key only",
          "QX_REENROL is \"yes\", a value it does not take — taken as no; it takes 1 or true for yes; 0 or false for no"}},
        {"blanks where the setting compares exactly, shown visibly",
         {{"QX_PING_LOCK", " 1"}, {"QX_DEK_KEYSTORE", " shred\r"}},
         {"QX_PING_LOCK is \" 1\", a value it does not take — taken as off; it takes 0 for off or 1 for on",
          "QX_DEK_KEYSTORE is \" shred\\r\", a value it does not take — taken as the key in dek.key only; "
          "it takes shred for the key in the OS keystore only; 1, true or yes for the key in the OS keystore and in "
          "dek.key; 0, false or no for the key in dek.key only"}},
        {"the older name, when it is the one read",
         {{"QX_LINK_ASN_MODE", "no"}},
         {"QX_LINK_ASN_MODE is \"no\", a value it does not take — taken as carrier look-ups on; it takes off for "
          "carrier look-ups off or on for carrier look-ups on, in lower case"}},
        {"the older name, when the current one is read", {{"QX_LINK_ASN_MODE", "no"}, {"QX_CONNECTION_ASN_MODE", "on"}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No file is loaded, so the only warnings are the variables'.
        auto r = load(std::nullopt, c.env);
        ASSERT_TRUE(r.ok()) << r.error().compact();
        EXPECT_EQ(r->config_warnings, c.warnings);
        // status and diagnose show what the daemon logs.
        EXPECT_EQ(unknown_setting_warnings(r->config), c.warnings);
    }
}

TEST_F(ConfigTest, EnvironmentOverrides) {
    // The file sets every overridable number, so a variable that is refused can be seen to leave
    // the file's value in place.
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
    // Numbers are trimmed and take a leading '+'; text values replace the file's raw, even when
    // empty, except a blank QX_STARLINK_ADDR. An invalid QX_POLL_INTERVAL, 0 included, keeps the
    // file's value but still pins it. A file value of 0 is kept, as ReadsEveryKey shows.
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
             // NaN and -inf are taken as coordinates: no range check is applied to them here.
             EXPECT_TRUE(std::isnan(*c.location_lat));
             EXPECT_EQ(c.location_lon, -INFINITY);
         },
         {}},
        {"every number unreadable, in order",
         {{"QX_LOCATION_BAUD", "-9600"}, {"QX_LOCATION_PORT", "70000"}, {"QX_LOCATION_LON", "east"},
          {"QX_LOCATION_LAT", ""}, {"QX_POLL_INTERVAL", "-1"}},
         [](const Config& c) {
             // The warnings come in a fixed order (poll interval, latitude, longitude, port, baud)
             // whatever the variables' name order, and the coordinate warnings never quote the
             // value.
             EXPECT_EQ(c.location_lat, 1.5);
             EXPECT_EQ(c.location_lon, 2.5);
             EXPECT_EQ(c.location_port, 2947);
             EXPECT_EQ(c.location_baud, 9600u);
         },
         {"Invalid QX_POLL_INTERVAL '-1' — keeping the local interval pinned",
          "Invalid QX_LOCATION_LAT — ignoring", "Invalid QX_LOCATION_LON — ignoring",
          "Invalid QX_LOCATION_PORT '70000' — ignoring", "Invalid QX_LOCATION_BAUD '-9600' — ignoring"}},
        // A position written with a decimal comma: to write a point.
        {"coordinates with a decimal comma", {{"QX_LOCATION_LAT", "51,4769"}, {"QX_LOCATION_LON", "-0,0005"}},
         [](const Config& c) {
             EXPECT_EQ(c.location_lat, 1.5);
             EXPECT_EQ(c.location_lon, 2.5);
         },
         {"Invalid QX_LOCATION_LAT '51,4769' — ignoring. Write the decimals with a point, as in 51.4769, not a comma.",
          "Invalid QX_LOCATION_LON '-0,0005' — ignoring. Write the decimals with a point, as in 51.4769, not a "
          "comma."}},
        // A CR from a CRLF environment file, an escape: shown, never acted on.
        {"values quoted visibly",
         {{"QX_POLL_INTERVAL", "30s\r"}, {"QX_LOCATION_PORT", "\x1b[2J1"}, {"QX_LOCATION_BAUD", "96OO\r\n"}},
         [](const Config& c) { EXPECT_EQ(c.poll_interval_secs, 20u); },
         {"Invalid QX_POLL_INTERVAL '30s\\r' — keeping the local interval pinned",
          "Invalid QX_LOCATION_PORT '\\x1b[2J1' — ignoring", "Invalid QX_LOCATION_BAUD '96OO\\r\\n' — ignoring"}},
        {"port and baud", {{"QX_LOCATION_PORT", "+8080"}, {"QX_LOCATION_BAUD", " 115200\n"}},
         [](const Config& c) {
             EXPECT_EQ(c.location_port, 8080);
             EXPECT_EQ(c.location_baud, 115200u);
         },
         {}},
        {"port zero is a port", {{"QX_LOCATION_PORT", "0"}},
         [](const Config& c) { EXPECT_EQ(c.location_port, 0); }, {}},
        {"lock upper case is false", {{"QX_LOCATION_LOCK", "TRUE"}},
         [](const Config& c) { EXPECT_FALSE(c.location_lock); }, {kLockTaken("TRUE")}},
        {"lock empty is false", {{"QX_LOCATION_LOCK", ""}},
         [](const Config& c) { EXPECT_FALSE(c.location_lock); }, {kLockTaken("")}},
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
    // Every case loads the same file under its own environment and then runs its check function on
    // the result.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = load_file(file, c.env);
        c.check(loaded.config);
        EXPECT_EQ(loaded.config_warnings, c.warnings);
    }
}

TEST_F(ConfigTest, PollIntervalFromEnvironmentPinsWithoutFile) {
    // With no file at all, even an unreadable QX_POLL_INTERVAL pins the interval.
    for (const char* value : {"30", "abc"}) {
        auto r = load(std::nullopt, {{"QX_POLL_INTERVAL", value}});
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r->config.poll_interval_pinned) << value;
    }
}

// The data directory as set is refused when it cannot name one, naming
// the setting it came from; any other path passes, whatever is there.
TEST_F(ConfigTest, ADataDirectorySettingThatNamesNoneIsRefused) {
    struct Case {
        const char* file;
        std::optional<std::string> data_dir_env;
        std::string refusal;  // "" when it passes
    };
    const std::string file = (dir_ / "collector.toml").string();
    // An empty QX_DATA_DIR is refused even when the file sets data_dir; an empty data_dir in the
    // file is refused only while no variable replaces it. A control character is refused and shown
    // escaped, with a hint about Windows line ends only for a trailing CR.
    const Case cases[] = {
        {"", std::nullopt, ""},
        {"", "/var/lib/x", ""},
        {"", "relative/dir", ""},
        {"", "/x/café", ""},
        {"", "",
         "QX_DATA_DIR is set, but empty: it must name the data directory. Set it to a folder (the service's is "
         "/var/lib/qx-collector), or unset it for the default (./data)"},
        {"data_dir = '/opt/q'", "",
         "QX_DATA_DIR is set, but empty: it must name the data directory. Set it to a folder (the service's is "
         "/var/lib/qx-collector), or unset it for the default (./data)"},
        {"data_dir = ''", std::nullopt,
         "data_dir in " + file +
             " is set, but empty: it must name the data directory. Set it to a folder (the service's is "
             "/var/lib/qx-collector), or remove the line for the default (./data)"},
        {"data_dir = ''", "/var/lib/x", ""},  // the environment's wins
        {"", "/x/data\r",
         "QX_DATA_DIR holds a control character: \"/x/data\\r\" (a line end from a file written on Windows, "
         "perhaps). Set it to the folder's path without it"},
        {"", "/x/\x1b[2Jdata", "QX_DATA_DIR holds a control character: \"/x/\\x1b[2Jdata\". Set it to the folder's path without it"},
        {"data_dir = \"/x/da\\u007fta\"", std::nullopt,
         "data_dir in " + file + " holds a control character: \"/x/da\\x7fta\". Set it to the folder's path without it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " / " + c.data_dir_env.value_or("(unset)"));
        Env env;
        if (c.data_dir_env) env["QX_DATA_DIR"] = *c.data_dir_env;
        auto loaded = load_file(c.file, env);
        auto checked = check_data_dir_setting(loaded.config);
        EXPECT_EQ(checked.ok() ? "" : checked.error().compact(), c.refusal);
    }
    // Without a file, the file's setting is named as such.
    Config bare;
    // A Config built directly has no config_path, so the refusal names the file only generically.
    bare.data_dir = "";
    auto checked = check_data_dir_setting(bare);
    ASSERT_FALSE(checked.ok());
    EXPECT_TRUE(checked.error().compact().starts_with("data_dir in the configuration file is set, but empty"));
}

TEST_F(ConfigTest, StorePathFollowsDataDirectory) {
    struct Case {
        const char* file;
        std::optional<std::string> data_dir_env;
        const char* db_path;
    };
    // db_path follows data_dir joined with collector.db: a trailing slash is not doubled and an
    // empty data_dir gives the bare name. A db_path equal to the default "./data/collector.db"
    // still follows data_dir; any other db_path, relative ones too, is kept as written.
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
        // data_dir keeps the variable's text as given, trailing slash included.
        if (c.data_dir_env) EXPECT_EQ(loaded.config.data_dir, *c.data_dir_env);
    }
}

// The README's settings table (key, TOML type) and its collector.toml
// example, as an operator copies them.
struct ReadmeSettings {
    // Each key named in the table's first column, paired with the text of its second column.
    std::vector<std::pair<std::string, std::string>> keys;  // in table order
    // The body of each ```toml block, its final line feed included.
    std::vector<std::string> toml_blocks;
};

// Returns an empty result when README.md cannot be read, and stops scanning the table when the
// header is missing; the size checks in ReadmeExampleLoads then fail.
ReadmeSettings read_readme_settings() {
    ReadmeSettings out;
    auto text = fs::read_file(std::filesystem::path(QX_SOURCE_DIR) / "README.md");
    if (!text) return out;
    const std::string& t = *text;
    const std::string fence = "```toml\n";
    for (size_t at = t.find(fence); at != std::string::npos; at = t.find(fence, at + 1)) {
        const size_t body = at + fence.size();
        // The search starts one byte before the body, at the fence line's own line feed, so a
        // block closed on the very next line is found with an empty body.
        const size_t end = t.find("\n```", body - 1);
        if (end == std::string::npos) break;
        out.toml_blocks.push_back(t.substr(body, end + 1 - body));
    }
    const std::string header = "| `collector.toml` key | TOML type |";
    size_t line = t.find(header);
    if (line == std::string::npos) return out;
    line = t.find('\n', line) + 1;  // the header
    line = t.find('\n', line) + 1;  // its rule
    // The table ends at the first line that does not begin with '|'.
    while (line < t.size() && t[line] == '|') {
        const size_t eol = t.find('\n', line);
        const std::string row = t.substr(line, eol - line);
        // "| `a`, `b` | type | ..."
        const size_t second = row.find('|', 1);
        const size_t third = row.find('|', second + 1);
        const std::string names = row.substr(1, second - 1);
        std::string type = row.substr(second + 1, third - second - 1);
        // Only leading blanks are trimmed; the type keeps its trailing ones, which is why it is
        // later matched with starts_with.
        type = type.substr(type.find_first_not_of(' '));
        // Each backquoted name in the first column gets the same type; the next search starts past
        // the current name's closing backquote. For " `a`, `b` " this yields a, then b, then
        // stops.
        for (size_t q = names.find('`'); q != std::string::npos; q = names.find('`', names.find('`', q + 1) + 1))
            out.keys.emplace_back(names.substr(q + 1, names.find('`', q + 1) - q - 1), type);
        line = eol + 1;
    }
    return out;
}

// The example with its commented-out key lines ("# key = value  # note") taken in.
std::string uncomment_keys(const std::string& example) {
    // A line is taken in when it starts with "# " and a lower-case letter and holds " = ", so
    // prose comments and commented table headers stay. Every output line ends in a line feed, so a
    // last line without one gains it.
    std::string out;
    size_t at = 0;
    while (at < example.size()) {
        size_t eol = example.find('\n', at);
        if (eol == std::string::npos) eol = example.size();
        std::string line = example.substr(at, eol - at);
        if (line.starts_with("# ") && line.size() > 2 && std::islower(static_cast<unsigned char>(line[2])) &&
            line.find(" = ") != std::string::npos)
            line = line.substr(2);
        out += line + "\n";
        at = eol + 1;
    }
    return out;
}

// Maps a node to the word the table's type column starts with. Any array gives "array of strings",
// whatever it holds; tables, dates and the rest give "?", which no type in the table starts with.
const char* readme_type_word(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string: return "string";
        case toml::node_type::integer: return "integer";
        case toml::node_type::floating_point: return "float";
        case toml::node_type::boolean: return "boolean";
        case toml::node_type::array: return "array of strings";
        default: return "?";
    }
}

// The README's example loads with the program's own loader, as written and
// with the keys it leaves commented out, sets every key of the settings
// table with a value of the type the table gives, and each value works:
// no fallback of the location source, both pages on, only known sources.
TEST_F(ConfigTest, ReadmeExampleLoads) {
    const ReadmeSettings readme = read_readme_settings();
    ASSERT_EQ(readme.toml_blocks.size(), 1u) << "one ```toml block in README.md";
    // The README must name 16 keys in its settings table.
    ASSERT_EQ(readme.keys.size(), 16u) << "the settings table's keys";
    const std::string& example = readme.toml_blocks.front();
    const std::string every_key = uncomment_keys(example);
    // The example must leave at least one key line commented out; otherwise both loads below would
    // test the same text.
    ASSERT_NE(every_key, example) << "the keys best left unset are shown commented out";

    for (const std::string* text : {&example, &every_key}) {
        SCOPED_TRACE(*text);
        auto loaded = load(write("readme.toml", *text));
        ASSERT_TRUE(loaded.ok()) << loaded.error().compact();
        const Config& c = loaded->config;
        EXPECT_TRUE(configured_location_source(c).warnings.empty());
        EXPECT_TRUE(validate_source_names(resolve_source_names(std::nullopt, c.sources)).ok());
        // The setup page's bind is worked out with an empty environment, so only the file decides
        // it.
        EXPECT_TRUE(setup_page_bind(c, [](const char*) { return std::optional<std::string>(); }).has_value());
        if (c.local_status)
            EXPECT_TRUE(std::holds_alternative<onboard::Bind>(parse_onboard_setting(*c.local_status)));
        // Nothing points off this machine.
        auto dish = parse_dish_address(c.starlink_addr.value_or(""));
        ASSERT_TRUE(dish.ok()) << dish.error().compact();
        EXPECT_TRUE(dish->starts_with("http://127.0.0.1:")) << *dish;
        if (c.local_status) EXPECT_TRUE(c.local_status->starts_with("127.0.0.1:"));
        if (c.location_host) EXPECT_EQ(*c.location_host, "127.0.0.1");
    }

    // The uncommented example is parsed again with toml++ directly, so its root keys can be
    // matched against the table's.
    const toml::table all = toml::parse(every_key);
    for (const auto& [key, type] : readme.keys) {
        SCOPED_TRACE(key);
        const toml::node* n = all.get(key);
        ASSERT_NE(n, nullptr) << "the example sets every key";
        EXPECT_TRUE(type.starts_with(readme_type_word(*n))) << type;
    }
    // Each table key was found above, so an equal count means the example sets no root key the
    // table leaves out.
    EXPECT_EQ(all.size(), readme.keys.size()) << "no key the table does not name";
}

// A set variable wins over the configured list, even when empty or blank. Entries are trimmed and
// empty ones dropped, and an empty result falls back to "host". Only "link" exactly becomes
// "connection"; other spellings, duplicates and unknown names pass through for a later check.
TEST(ResolveSourceNames, VariableThenConfigThenHost) {
    using Names = std::vector<std::string>;
    struct Case {
        std::optional<std::string> var;
        std::optional<Names> configured;
        Names want;
    } cases[] = {
        {{}, {}, {"host"}},
        {"", Names{"ping"}, {"host"}},  // a set variable wins, even empty
        {" , ", {}, {"host"}},
        {{}, Names{" starlink ", "", "ping"}, {"starlink", "ping"}},
        {{}, Names{}, {"host"}},
        {"link", {}, {"connection"}},
        {" link ,Link,links", {}, {"connection", "Link", "links"}},
        {"Host", {}, {"Host"}},
        {"host,host,bogus", {}, {"host", "host", "bogus"}},
        {"starlink, ping ,", Names{"host"}, {"starlink", "ping"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_source_names(c.var, c.configured), c.want) << c.var.value_or("<unset>");
}

// What the file or the environment names is quoted visibly in a warning or
// a refusal: escapes in it reach no terminal the message is printed on.
TEST_F(ConfigTest, NamesFromTheFileAndTheEnvironmentAreShownVisibly) {
    // Each payload is put into the file twice, as a sources entry and as a key, both quoted with
    // json::write_compact, and into the environment as QX_ followed by it.
    for (const test::TerminalPayload& p : test::terminal_payloads()) {
        SCOPED_TRACE(p.what);
        auto loaded = load(write("collector.toml", "sources = ['host', " + json::write_compact(p.value) + "]\n" +
                                                       json::write_compact(p.value) + " = 1\n"),
                           {{"QX_" + p.value, "1"}});
        ASSERT_TRUE(loaded.ok()) << loaded.error().compact();
        const std::string file = (dir_ / "collector.toml").string();
        const std::vector<std::string> warnings = unknown_setting_warnings(loaded->config);
        // Two warnings come out, the unknown key and the unknown variable; the unknown sources
        // entry is not among them but is refused by check_source_names, which quotes it in its
        // shown form.
        ASSERT_EQ(warnings.size(), 2u);
        EXPECT_EQ(test::first_raw_control(warnings[0]), std::nullopt) << warnings[0];
        EXPECT_TRUE(warnings[0].starts_with("Unknown key `\"col-1\\u")) << warnings[0];
        EXPECT_EQ(warnings[1], "Unknown variable `QX_" + p.shown + "` in the environment — ignored");
        auto refused = check_source_names(source_names_in_effect(std::nullopt, loaded->config));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().compact(), "Unknown `sources` entry '" + p.shown + "' in " + file +
                                                 " (known: " + std::string(kKnownSourceNamesText) + ")");
    }
}

}  // namespace
}  // namespace qx::collector

namespace qx::collector {
namespace {

// A QX_ variable that overrides a key the file sets is named, one line
// each, with its value shown visibly; a variable over a key the file
// leaves out, a blank dish address and a file-less start name nothing; a
// coordinate's value is never written.
TEST_F(ConfigTest, EachVariableOverridingTheFileIsNamed) {
    struct Case {
        const char* name;
        std::string file;
        Env env;
        std::vector<std::string> lines;  // "{file}" stands for the file's path
    };
    // Lines come in a fixed order (data_dir, poll_interval_secs, sources) whatever the variables'
    // order; a variable over a key the file lacks, or a blank dish address, gives none, while an
    // empty QX_SETUP_PAGE still does.
    const Case cases[] = {
        {"no variable", "poll_interval_secs = 60\n", {}, {}},
        {"a variable over a key the file leaves out", "site_name = \"A\"\n", {{"QX_POLL_INTERVAL", "10"}}, {}},
        {"two overrides, in the table's order",
         "sources = [\"host\"]\npoll_interval_secs = 60\ndata_dir = \"/srv/qx\"\n",
         {{"QX_SOURCES", "host,ping"}, {"QX_POLL_INTERVAL", "10"}, {"QX_DATA_DIR", "/tmp/d"}},
         {"QX_DATA_DIR \"/tmp/d\" overrides data_dir in {file}",
          "QX_POLL_INTERVAL \"10\" overrides poll_interval_secs in {file}",
          "QX_SOURCES \"host,ping\" overrides sources in {file}"}},
        {"a control character shown visibly", "site_name = \"A\"\n", {{"QX_SITE_NAME", "B\r\x1b[2J"}},
         {"QX_SITE_NAME \"B\\r\\x1b[2J\" overrides site_name in {file}"}},
        {"a blank dish address counts for nothing", "starlink_addr = \"http://127.0.0.1:9200\"\n",
         {{"QX_STARLINK_ADDR", "  "}}, {}},
        {"an empty QX_SETUP_PAGE still overrides", "setup_page = \"off\"\n", {{"QX_SETUP_PAGE", ""}},
         {"QX_SETUP_PAGE \"\" overrides setup_page in {file}"}},
        {"a position is never written", "location_lat = 1.5\nlocation_lock = true\n",
         {{"QX_LOCATION_LAT", "51.4769"}, {"QX_LOCATION_LOCK", "0"}},
         {"QX_LOCATION_LAT (a position, not shown) overrides location_lat in {file}",
          "QX_LOCATION_LOCK \"0\" overrides location_lock in {file}"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LoadedConfig loaded = load_file(c.file, c.env);
        const std::string file = (dir_ / "collector.toml").string();
        std::vector<std::string> want;
        // Puts the file's path in place of each line's "{file}".
        for (std::string l : c.lines) want.push_back(l.replace(l.find("{file}"), 6, file));
        EXPECT_EQ(loaded.overrides, want);
        // The latitude value must appear in no override line.
        for (const auto& l : loaded.overrides) EXPECT_EQ(l.find("51.4769"), std::string::npos) << l;
    }
    // Without a file, nothing is overridden.
    auto none = load(std::nullopt, {{"QX_POLL_INTERVAL", "10"}});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->overrides.empty());
}

}  // namespace
}  // namespace qx::collector
