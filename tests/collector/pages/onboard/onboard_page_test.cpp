/*
 * Tests for the collector's onboard status page, covering each stage in turn: parsing, persisting
 * and publishing the page setting; the English catalogue and translation; the view computed from
 * the latest rows; charts, the sky disc and the rendered HTML fragment; the site-network address
 * guard; and the HTTP server's start, rebind, stop and threads. Rows are built directly at the
 * fixed instant kNow with dish_row and conn_row. Server tests share ServerFixture, bind port 0 on
 * loopback addresses and check both the logged events and the onboard_bound watch. The last test
 * runs its server and client inside a network namespace.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "collector/state/state.hpp"
#include "collector/pages/onboard/catalogue.hpp"
#include "collector/pages/onboard/onboard_fragment.hpp"
#include "collector/pages/onboard/onboard_server.hpp"
#include "collector/state/onboard_setting.hpp"
#include "core/fs.hpp"
#include "core/store/summary_store.hpp"
#include "source/dish/obstruction_map.hpp"
#include "source/dish/starlink_schema.hpp"
#include "source/network/connection_state.hpp"
#include "tests/support/collect_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using test::LogCapture;

// Returns "<missing>" when the file cannot be read, so a comparison against the expected JSON
// fails showing that text instead of an empty string.
std::string read_text(const std::filesystem::path& p) {
    auto r = fs::read_file(p);
    return r ? *r : std::string("<missing>");
}

// ---- Setting ----

TEST(OnboardSetting, ParseTable) {
    // The bind column encodes the expected variant: nullopt means Off, "!" means Invalid, and any
    // other text is the formatted address of a Bind.
    struct Case {
        std::string text;
        std::optional<std::string> bind;  // none: Off; "!": Invalid
    };
    const Case cases[] = {
        {" ON ", "0.0.0.0:9210"}, {"Yes", "0.0.0.0:9210"}, {"TRUE", "0.0.0.0:9210"}, {"", std::nullopt},
        {"   ", std::nullopt},     {"0", std::nullopt},      {"Off", std::nullopt},     {"no", "!"},
        {"9210", "!"},             {"localhost:9210", "!"},  {"0.0.0.0", "!"},          {"[::]:9210", "[::]:9210"},
        {"[fe80::1%3]:80", "[fe80::1%3]:80"},
    };
    for (const auto& c : cases) {
        OnboardBind b = parse_onboard_setting(c.text);
        if (!c.bind) {
            EXPECT_TRUE(std::holds_alternative<onboard::Off>(b)) << c.text;
        } else if (*c.bind == "!") {
            // ASSERT is used here and in the Bind branch so a wrong variant stops the case before
            // std::get, which would throw on it.
            ASSERT_TRUE(std::holds_alternative<onboard::Invalid>(b)) << c.text;
        } else {
            ASSERT_TRUE(std::holds_alternative<onboard::Bind>(b)) << c.text;
            // socket_address_text must reproduce the input text exactly, brackets and zone id
            // included.
            EXPECT_EQ(socket_address_text(std::get<onboard::Bind>(b).addr), *c.bind);
        }
    }
}

TEST(OnboardSetting, WrittenFormHasNoFinalNewline) {
    // Two-space indent, keys in the order enabled, bind, site_name, quotes in the site name
    // escaped, and no newline after the closing brace.
    EXPECT_EQ(local_status_json({true, "10.0.0.2:9210", "Camp \"A\""}),
              "{\n  \"enabled\": true,\n  \"bind\": \"10.0.0.2:9210\",\n  \"site_name\": \"Camp \\\"A\\\"\"\n}");
}

TEST(OnboardSetting, FileReaderTable) {
    struct Case {
        std::string text;
        std::optional<RemoteSetting> want;
    };
    // Keys may come in any order and extra keys are ignored. A three-element array is read
    // positionally. A non-bool enabled, a missing key, a duplicated key, trailing text after the
    // value and non-JSON all give nullopt.
    const Case cases[] = {
        {R"({"enabled":true,"bind":"","site_name":"x"})", RemoteSetting{true, "", "x"}},
        {R"({"site_name":"x","extra":1,"bind":"b","enabled":false})", RemoteSetting{false, "b", "x"}},
        {R"([true,"b","s"])", RemoteSetting{true, "b", "s"}},
        {R"({"enabled":"true","bind":"","site_name":""})", std::nullopt},
        {R"({"enabled":true,"bind":""})", std::nullopt},
        {R"({"enabled":true,"enabled":true,"bind":"","site_name":""})", std::nullopt},
        {R"({"enabled":true,"bind":"","site_name":""} x)", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh directory per case, so no file from an earlier case is read.
        test::TempDir dir;
        // The temporary stream is flushed and closed at the end of this statement, before the next
        // line reads the file.
        std::ofstream(dir.path() / "local_status.json") << c.text;
        EXPECT_EQ(load_remote_setting(dir.path()), c.want) << c.text;
    }
    // A directory without the file also gives nullopt.
    test::TempDir empty;
    EXPECT_EQ(load_remote_setting(empty.path()), std::nullopt);
}

// data_dir points into the temporary directory, so every setting file the code writes lands there.
// The log capture holds the events emitted during the fixture's lifetime.
struct ApplyFixture {
    test::TempDir dir;
    CollectorState state;
    LogCapture log;
    ApplyFixture() { state.data_dir = dir.path(); }
};

TEST(OnboardSetting, ApplyOutcomesAndEvents) {
    struct Case {
        bool enabled;
        std::string bind;
        std::string outcome;
        std::optional<std::string> published;  // bind text, none for Off
        size_t bind_errors;
    };
    // An empty bind with enabled applies the default address. "off" while enabled is recorded and
    // keeps the page off, but logs no bind error. "nonsense" while enabled logs exactly one error.
    // When disabled, even "nonsense" counts as applied with the page off and logs no error.
    const Case cases[] = {
        {true, "", "applied", "0.0.0.0:9210", 0},
        {true, "127.0.0.2:9300", "applied", "127.0.0.2:9300", 0},
        {true, "off", "recorded — bind invalid, page stays off", std::nullopt, 0},
        {true, "nonsense", "recorded — bind invalid, page stays off", std::nullopt, 1},
        {false, "nonsense", "applied — page off", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        ApplyFixture f;
        // Publishing a distinct starting value makes every case's apply a change, so the version
        // must rise by exactly one.
        f.state.onboard_setting.publish(OnboardSetting{SocketAddress{"127.0.0.1", 9210}, std::nullopt});
        // subscribe returns the version current now; the apply below is measured against it.
        const uint64_t before = f.state.onboard_setting.subscribe();
        EXPECT_EQ(apply_remote_onboard_setting(f.state, c.enabled, c.bind, "Camp"), c.outcome) << c.bind;
        auto [value, version] = f.state.onboard_setting.current();
        EXPECT_EQ(version, before + 1) << c.bind;
        // Compares the published bind as text; nullopt stands for a page that is off.
        EXPECT_EQ(value.bind ? std::optional(socket_address_text(*value.bind)) : std::nullopt, c.published);
        EXPECT_EQ(value.site_name, std::optional<std::string>("Camp"));
        EXPECT_EQ(f.log.with_message("Remote onboard-page bind invalid — staying OFF").size(), c.bind_errors);
        auto applied = f.log.with_message("Remote onboard-page setting applied");
        ASSERT_EQ(applied.size(), 1u);
        // The applied field is "true" only when a bind address was published.
        EXPECT_EQ(applied[0].field("applied"), c.published ? "true" : "false");
        // The file keeps the command's raw values, including an invalid bind text, not the parsed
        // address.
        EXPECT_EQ(read_text(f.dir.path() / "local_status.json"),
                  local_status_json({c.enabled, c.bind, "Camp"}));

        // The same command again: no write, no publish, no info line.
        f.log.clear();
        // The modification time lets the repeat below prove the file was not rewritten.
        const auto mtime = std::filesystem::last_write_time(f.dir.path() / "local_status.json");
        std::filesystem::remove(f.dir.path() / "local_status.json.tmp");
        // The repeat returns the same outcome, keeps the version, logs no info line and leaves the
        // file untouched. Because the log was just cleared, the bind-error count still matching
        // shows the error is logged again on every invalid repeat.
        EXPECT_EQ(apply_remote_onboard_setting(f.state, c.enabled, c.bind, "Camp"), c.outcome);
        EXPECT_EQ(f.state.onboard_setting.current().second, before + 1);
        EXPECT_TRUE(f.log.with_message("Remote onboard-page setting applied").empty());
        EXPECT_EQ(std::filesystem::last_write_time(f.dir.path() / "local_status.json"), mtime);
        EXPECT_EQ(f.log.with_message("Remote onboard-page bind invalid — staying OFF").size(), c.bind_errors);
    }
}

// A site name change alone bumps the version. A blank name is stored as nullopt, while a non-blank
// one is kept untrimmed, so " B " stays " B ".
TEST(OnboardSetting, SiteNameAloneIsAChange) {
    ApplyFixture f;
    apply_remote_onboard_setting(f.state, true, "", "A");
    const uint64_t v = f.state.onboard_setting.subscribe();
    apply_remote_onboard_setting(f.state, true, "", "  ");
    EXPECT_EQ(f.state.onboard_setting.current().second, v + 1);
    EXPECT_EQ(f.state.onboard_setting.current().first.site_name, std::nullopt);
    apply_remote_onboard_setting(f.state, true, "", " B ");
    EXPECT_EQ(f.state.onboard_setting.current().first.site_name, std::optional<std::string>(" B "));
}

// With the local override set, the command is only written to the file: nothing is published, so
// the version stays 0, and one info line carries applied=false. An identical repeat emits no event
// at all.
TEST(OnboardSetting, LocalOverrideRecordsOnly) {
    ApplyFixture f;
    f.state.onboard_local_override = true;
    EXPECT_EQ(apply_remote_onboard_setting(f.state, true, "", "A"), "recorded — local override pinned");
    EXPECT_EQ(f.state.onboard_setting.current().second, 0u);
    auto info = f.log.with_message(
        "Remote onboard-page setting recorded — local override (QX_LOCAL_STATUS / collector.toml) stays in charge");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].field("applied"), "false");
    EXPECT_EQ(load_remote_setting(f.dir.path()), (RemoteSetting{true, "", "A"}));
    f.log.clear();
    EXPECT_EQ(apply_remote_onboard_setting(f.state, true, "", "A"), "recorded — local override pinned");
    EXPECT_TRUE(f.log.events().empty());
}

TEST(OnboardSetting, UnwritableDirectoryWarnsAndStillApplies) {
    // Root ignores directory write permission, so the write would succeed and the warning would
    // never appear.
    if (geteuid() == 0) GTEST_SKIP() << "root writes into a read-only directory";
    ApplyFixture f;
    ::chmod(f.dir.path().c_str(), 0555);
    // Mode 0555 makes persisting fail, yet the call still reports "applied" and publishes the
    // bind, as the last check shows. Mode 0755 is restored next so the temporary directory can be
    // removed.
    EXPECT_EQ(apply_remote_onboard_setting(f.state, true, "127.0.0.2:9400", ""), "applied");
    ::chmod(f.dir.path().c_str(), 0755);
    EXPECT_EQ(f.log.with_message("Could not persist the remote onboard-page setting").size(), 1u);
    EXPECT_EQ(socket_address_text(*f.state.onboard_setting.current().first.bind), "127.0.0.2:9400");
}

TEST(OnboardSetting, InitialChoiceTable) {
    struct Case {
        std::optional<std::string> local;
        std::optional<std::string> file;
        std::optional<std::string> bind;
        std::optional<std::string> site;
        size_t errors;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "127.0.0.1:9210", "Conf", 0},
        {std::nullopt, R"({"enabled":true,"bind":"","site_name":"Fleet"})", "0.0.0.0:9210", "Fleet", 0},
        {std::nullopt, R"({"enabled":true,"bind":"","site_name":""})", "0.0.0.0:9210", std::nullopt, 0},
        {"1", R"({"enabled":false,"bind":"","site_name":"Fleet"})", "0.0.0.0:9210", "Conf", 0},
        {"off", std::nullopt, std::nullopt, "Conf", 0},
        {"bogus", std::nullopt, std::nullopt, "Conf", 1},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        LogCapture log;
        if (c.file) std::ofstream(dir.path() / "local_status.json") << *c.file;
        Config config;
        config.local_status = c.local;
        config.site_name = "Conf";
        OnboardSetting s = initial_onboard_setting(config, dir.path());
        EXPECT_EQ(s.bind ? std::optional(socket_address_text(*s.bind)) : std::nullopt, c.bind);
        EXPECT_EQ(s.site_name, c.site);
        EXPECT_EQ(log.with_message("Onboard status setting invalid — staying OFF").size(), c.errors);
    }
}

// A subscriber sees only publishes after its subscribe. publish_if_changed skips an equal value
// and does not bump the version. wait_newer is given the current instant as its deadline, so it
// answers at once instead of blocking.
TEST(OnboardSetting, LateSubscriberMissesEarlierPublishes) {
    Watch<int> w(0);
    w.publish(1);
    const uint64_t seen = w.subscribe();
    EXPECT_FALSE(w.wait_newer(seen, {}, system_steady_clock().now()));
    EXPECT_FALSE(w.publish_if_changed(1));
    EXPECT_TRUE(w.publish_if_changed(2));
    EXPECT_TRUE(w.wait_newer(seen, {}, system_steady_clock().now()));
}

// ---- Catalogue ----

TEST(OnboardCatalogue, NinetySixKeysAndMarkupOnlyWhereMeant) {
    const auto& en = load_catalogue().at("en");
    size_t n = 0;
    // Only keys with the "onboard." prefix are counted and checked.
    for (const auto& [key, text] : en) {
        if (!key.starts_with("onboard.")) continue;
        ++n;
        // Any '<' counts as markup, and only the five keys listed below may contain it.
        const bool markup = text.find('<') != std::string::npos;
        const bool meant = key == "onboard.guide_down" || key == "onboard.guide_device" || key == "onboard.sky_now" ||
                           key == "onboard.sky_time" || key == "onboard.sky_split";
        EXPECT_EQ(markup, meant) << key;
        if (markup) {
            // Removing every <b> and </b> must leave no '<', so bold is the only markup allowed.
            std::string stripped = text;
            for (std::string_view tag : {"<b>", "</b>"})
                for (size_t at; (at = stripped.find(tag)) != std::string::npos;) stripped.erase(at, tag.size());
            EXPECT_EQ(stripped.find('<'), std::string::npos) << key;
        }
    }
    // An exact count, so adding or dropping a key must update this test. A bare "onboard" key must
    // not exist.
    EXPECT_EQ(n, 96u);
    EXPECT_FALSE(en.contains("onboard"));
    EXPECT_TRUE(en.contains("onboard.sky_split"));
}

TEST(OnboardCatalogue, TranslateAndLanguage) {
    // An unknown key comes back unchanged as its own text.
    EXPECT_EQ(translate("onboard.no_such_key"), "onboard.no_such_key");
    EXPECT_EQ(translate("onboard.brand"), "Quarvel Telemetry");
    // Placeholders are filled by name, and the unused "zz" parameter is ignored.
    EXPECT_EQ(translate_with("onboard.val_latency", {{"ms", "24"}, {"pct", "0.5"}, {"zz", "1"}}), "24 ms · loss 0.5%");
    // The text inserted for "ago" is itself "{{x}}", which the later parameter x then expands,
    // giving "y ago".
    EXPECT_EQ(translate_with("onboard.ago", {{"ago", "{{x}}"}, {"x", "y"}}), "y ago");
    struct Case {
        std::optional<std::string> header;
        std::string want;
    };
    // Every header tried yields "en": a missing header, a German-first list, French, upper-case
    // EN, and "en" followed by non-ASCII bytes.
    const Case cases[] = {{std::nullopt, "en"}, {"de-DE, en-GB;q=0.8", "en"}, {"fr", "en"}, {"EN", "en"},
                          {"en\xc3\xa9", "en"}};
    for (const auto& c : cases)
        EXPECT_EQ(negotiate_language(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt), c.want);
    {
        // page_language is set only for the lifetime of the LanguageScope and is nullopt again
        // once it is destroyed.
        LanguageScope scope("en");
        EXPECT_EQ(page_language(), std::optional<std::string>("en"));
    }
    EXPECT_EQ(page_language(), std::nullopt);
}

// ---- View ----

constexpr int64_t kNow = 1'800'000'000'000;

// Looks up a column index by name in the starlink schema. An unknown name throws, so a mistyped
// column fails the test instead of writing to a wrong cell.
size_t sl(std::string_view name) {
    const auto& cols = starlink_schema().columns;
    for (size_t i = 0; i < cols.size(); ++i)
        if (cols[i].name == name) return i;
    throw std::runtime_error("no column");
}

// Builds a starlink-domain row with every cell default-constructed, then fills only the named
// cells.
Row dish_row(int64_t ts, std::vector<std::pair<std::string_view, CellValue>> cells) {
    Row r{std::string(kStarlinkDomain), std::vector<CellValue>(starlink_schema().columns.size()), ts};
    for (auto& [n, v] : cells) r.values[sl(n)] = v;
    return r;
}

// Fills the connection row's cells positionally from the start; the remaining cells stay default.
Row conn_row(int64_t ts, std::vector<CellValue> first) {
    Row r{"connection", std::vector<CellValue>(connection_schema().columns.size()), ts};
    for (size_t i = 0; i < first.size(); ++i) r.values[i] = first[i];
    return r;
}

// Matches on the translated label, so it follows the catalogue text. Returns nullptr when no row
// carries that label.
const DetailRow* find_row(const OnboardView& v, const std::string& label_key) {
    for (const auto& r : v.rows)
        if (r.label == translate(label_key)) return &r;
    return nullptr;
}

TEST(OnboardView, VerdictTable) {
    using C = CellValue;
    struct Case {
        std::optional<Row> conn;
        std::optional<Row> dish;
        OnboardVerdict want;
    };
    // The stale limit passed is 90'000 ms. A row exactly that old still counts as Healthy, while
    // one stamped 1 ms after kNow counts as NoRecent. An Int 1 first cell is Healthy, a NaN second
    // cell is Backup, and Text "1" is not read as the number, giving Down. For the dish, CONNECTED
    // is Healthy and SEARCHING is Down. With no rows at all the verdict is NoRecent.
    const Case cases[] = {
        {conn_row(kNow, {C::Int(1)}), std::nullopt, OnboardVerdict::Healthy},
        {conn_row(kNow, {C::Int(1), C::Real(NAN)}), std::nullopt, OnboardVerdict::Backup},
        {conn_row(kNow, {C::Text("1")}), std::nullopt, OnboardVerdict::Down},
        {conn_row(kNow + 1, {C::Int(1)}), std::nullopt, OnboardVerdict::NoRecent},
        {conn_row(kNow - 90'000, {C::Int(1)}), std::nullopt, OnboardVerdict::Healthy},
        {std::nullopt, dish_row(kNow, {{"state", C::Text("CONNECTED")}}), OnboardVerdict::Healthy},
        {std::nullopt, dish_row(kNow, {{"state", C::Text("SEARCHING")}}), OnboardVerdict::Down},
        {std::nullopt, std::nullopt, OnboardVerdict::NoRecent},
    };
    for (const auto& c : cases) {
        OnboardInputs in;
        in.latest_connection = c.conn;
        in.latest_starlink = c.dish;
        EXPECT_EQ(compute_onboard_view(in, std::nullopt, kNow, 90'000).verdict, c.want);
    }
}

TEST(OnboardView, CarrierLabelsAndRoundTrip) {
    using C = CellValue;
    struct Case {
        CellValue asn;
        CellValue name;
        std::string label;
    };
    // Suffixes such as "Pty Ltd" and "Co." are dropped and runs of blanks collapse, but a name
    // that is only a suffix stays as it is. An upper-case AS14593 is labelled Starlink whatever
    // the name says, while the lower-case form is not matched.
    const Case cases[] = {
        {C::Text("AS1"), C::Text("Acme Telecom Pty Ltd"), "Acme Telecom"},
        {C::Text("AS1"), C::Text("Ltd"), "Ltd"},
        {C::Text("AS1"), C::Text("  Acme   Co.  "), "Acme"},
        {C::Text("AS14593"), C::Text("Other"), "Starlink"},
        {C::Text("as14593"), C::Text("Other"), "Other"},
    };
    for (const auto& c : cases) {
        OnboardInputs in;
        in.latest_connection = conn_row(kNow, {C::Int(1), C::Int(0), C::Real(42.5), C::Null(), c.asn, c.name});
        auto v = compute_onboard_view(in, std::nullopt, kNow, 90'000);
        EXPECT_EQ(v.uplink.label, c.label);
        // The third cell, 42.5, is rounded to 43, both in the "+43 ms" text and in uplink_rtt_ms.
        EXPECT_EQ(v.uplink.value, "+43 ms");
        EXPECT_EQ(v.uplink_rtt_ms, std::optional<int64_t>(43));
    }
}

TEST(OnboardView, CoverageReasonAndMonitoringRows) {
    using C = CellValue;
    OnboardInputs in;
    // "a,,b" holds an empty item, and only the two non-empty ones are counted as active alerts.
    in.latest_starlink = dish_row(kNow, {{"state", C::Text("connected")}, {"disablement_code", C::Text("0")},
                                         {"alerts_active", C::Text("a,,b")}});
    StatusSnapshot snap;
    // A snapshot 30'001 ms old gives an amber coverage row and the "unknown" monitoring row. At
    // exactly 30'000 ms, below, it gives "since restart" instead.
    snap.snapshot_ms = kNow - 30'001;
    auto v = compute_onboard_view(in, snap, kNow, 90'000);
    ASSERT_NE(find_row(v, "onboard.strip_coverage"), nullptr);
    EXPECT_EQ(find_row(v, "onboard.strip_coverage")->tone, std::optional<std::string_view>("amber"));
    // A disablement code "0" is shown as the reason row. With " okay ", below, neither the reason
    // row nor the alerts row appears.
    EXPECT_EQ(find_row(v, "onboard.row_reason")->value, "0");
    EXPECT_EQ(find_row(v, "onboard.row_alerts")->value, "2 active");
    EXPECT_EQ(v.rows.back().value, translate("onboard.monitor_unknown"));
    snap.snapshot_ms = kNow - 30'000;
    in.latest_starlink = dish_row(kNow, {{"state", C::Text("connected")}, {"disablement_code", C::Text(" okay ")}});
    v = compute_onboard_view(in, snap, kNow, 90'000);
    EXPECT_EQ(find_row(v, "onboard.row_reason"), nullptr);
    EXPECT_EQ(find_row(v, "onboard.row_alerts"), nullptr);
    EXPECT_EQ(v.rows.back().value, translate("onboard.monitor_since_restart"));
}

TEST(OnboardView, LastOnlineRowBeforeMonitoring) {
    using C = CellValue;
    OnboardInputs in;
    // Only one connection row, an hour old, with no latest rows. The view then holds just the
    // "last online" row, placed before the monitoring row.
    in.connection_rows = {conn_row(kNow - 3'600'000, {C::Int(1), C::Int(0)})};
    auto v = compute_onboard_view(in, std::nullopt, kNow, 90'000);
    ASSERT_EQ(v.rows.size(), 2u);
    EXPECT_EQ(v.rows[0].value, "1h 0m ago");
}

TEST(OnboardCharts, ScalesAndGeometry) {
    struct Case {
        double max;
        std::string top, mid;
    };
    // The top of the scale rounds the maximum up to 1, 2 or 5 times a power of ten, never below 1:
    // 0.4 gives 1, 3 gives 5, 47 gives 50 and 1200 gives 2000. The mid mark is half the top.
    const Case cases[] = {{0.4, "1", "0.5"}, {1, "1", "0.5"}, {3, "5", "2.5"},
                          {10, "10", "5"},   {47, "50", "25"}, {1200, "2000", "1000"}};
    for (const auto& c : cases) {
        // The first point is 1'200'000 ms before kNow; the last lies 5 ms past kNow.
        Series s = {{kNow - 1'200'000, 0}, {kNow + 5, c.max}};
        auto p = series_path(s, kNow);
        ASSERT_TRUE(p);
        auto chart = build_chart("l", "v", "u", "--c", p, true);
        EXPECT_EQ(chart.scale_top, c.top) << c.max;
        EXPECT_EQ(chart.scale_mid, c.mid) << c.max;
    }
    auto p = series_path({{kNow - 1'200'000, 0}, {kNow + 5, 10}}, kNow);
    // In the 120-wide plot, the oldest point sits at x 0 and the newest at x 120. Value 0 maps to
    // y 42 and the scale top 10 maps to y 6. The area polygon adds both ends at y 46.
    EXPECT_EQ(p->line, "0.0,42.0 120.0,6.0");
    EXPECT_EQ(p->area, "0.0,46 0.0,42.0 120.0,6.0 120.0,46");
    // A single point yields no path. A chart built without a path has the scale "0" and an empty
    // line.
    EXPECT_FALSE(series_path({{kNow, 1}}, kNow));
    auto none = build_chart("l", "v", "u", "--c", std::nullopt, true);
    EXPECT_EQ(none.scale_top, "0");
    EXPECT_EQ(none.line, "");
}

TEST(OnboardCharts, RingOfOneRowIsNotUsedAndLatencyFallsBack) {
    using C = CellValue;
    OnboardInputs in;
    // The ring holds only one row and is not used. The two starlink rows give the downlink chart,
    // whose maximum 4 sets the scale top to 5.
    in.ring_rows = {dish_row(kNow - 10, {{"downlink_mbps", C::Real(1)}})};
    in.starlink_rows = {dish_row(kNow - 20, {{"downlink_mbps", C::Real(2)}, {"ping_ms", C::Real(3)}}),
                        dish_row(kNow - 10, {{"downlink_mbps", C::Real(4)}})};
    // ping_ms appears in just one starlink row, so latency falls back to these two connection
    // rows. With 30 and 40 ms, the shown value comes from fresh_conn.
    in.connection_rows = {conn_row(kNow - 20, {C::Int(1), C::Int(0), C::Real(30)}),
                          conn_row(kNow - 10, {C::Int(1), C::Int(0), C::Real(40)})};
    Row fresh_conn = in.connection_rows.back();
    // No latest dish row is passed, so the first chart's value is the dash even though its line is
    // drawn.
    auto charts = build_onboard_charts(in, nullptr, &fresh_conn, kNow);
    ASSERT_EQ(charts.size(), 4u);
    EXPECT_FALSE(charts[0].line.empty());
    EXPECT_EQ(charts[0].scale_top, "5");
    EXPECT_EQ(charts[2].value, "40");
    EXPECT_FALSE(charts[2].line.empty());
    // The latency chart draws a line but no filled area.
    EXPECT_TRUE(charts[2].area.empty());
    EXPECT_EQ(charts[0].value, "—");
    // Empty inputs give no charts at all.
    EXPECT_TRUE(build_onboard_charts(OnboardInputs{}, nullptr, nullptr, kNow).empty());
}

// Encodes a rows×cols obstruction map to its text form and copies the bytes into a blob.
std::vector<uint8_t> blob_of(uint64_t rows, uint64_t cols, const std::vector<double>& cells) {
    std::string text = encode_obstruction_map(rows, cols, cells, 0, 0);
    return {text.begin(), text.end()};
}

TEST(OnboardSky, RectRunsSplitAndFacts) {
    using C = CellValue;
    const Row dish = dish_row(kNow, {{"obstruction_pct", C::Real(1.25)},
                                     {"currently_obstructed", C::Int(0)},
                                     {"obs_time_obstructed_s", C::Real(59)},
                                     {"obs_valid_s", C::Real(7200)}});
    // Cell bytes 255 255 10 10 200 255: SNR -1 gives 255; 10/254 and 200/254.
    auto sky = build_sky_disc(&dish, blob_of(1, 6, {-1, -1, 10 / 254.0, 10 / 254.0, 200 / 254.0, -1}));
    ASSERT_TRUE(sky);
    // Shown with one decimal: 1.25 gives "1.2".
    EXPECT_EQ(sky->pct, "1.2");
    EXPECT_EQ(sky->now, std::optional<std::string>("Right now <b>clear</b>"));
    // 59 s obstructed out of a 7200 s window; the window is written as "2h 0m".
    EXPECT_EQ(sky->time, std::optional<std::string>("Obstructed <b>59s</b> of the last 2h 0m"));
    ASSERT_TRUE(sky->svg);
    // A map of 1 row and 6 columns gives a circle centred at x 3, y 0.5 with radius 0.5.
    EXPECT_NE(sky->svg->find("<circle cx=\"3\" cy=\"0.5\" r=\"0.5\"/>"), std::string::npos) << *sky->svg;
    // The two equal adjacent cells merge into one rect of width 2 with class sky-c0. The 200/254
    // cell gets class sky-c3. The 255 cells draw nothing.
    EXPECT_NE(sky->svg->find("<rect class=\"sky-c0\" x=\"2\" y=\"0\" width=\"2\" height=\"1\"/>"
                             "<rect class=\"sky-c3\" x=\"4\" y=\"0\" width=\"1\" height=\"1\"/></g></svg>"),
              std::string::npos)
        << *sky->svg;
    // Three cells are mapped: the two equal low cells make 2/3, or 67% obstructed, and the single
    // high cell makes 1/3, or 33% clear.
    EXPECT_EQ(sky->split,
              std::optional<std::string>("Sky mapped <b>33%</b> clear · <b>0%</b> partial · <b>67%</b> obstructed"));

    // A zero valid window drops the time line. No currently_obstructed value drops the "now" line.
    // No blob drops both the plot and the split, leaving just the percentage. A null dish row
    // gives no disc at all.
    const Row no_valid = dish_row(kNow, {{"obstruction_pct", C::Real(0)}, {"obs_valid_s", C::Real(0)},
                                         {"obs_time_obstructed_s", C::Real(1)}});
    auto bare = build_sky_disc(&no_valid, std::nullopt);
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->time || bare->now || bare->svg || bare->split);
    EXPECT_FALSE(build_sky_disc(nullptr, std::nullopt));
}

TEST(OnboardSky, MapPastTheRectCapHasNoPlot) {
    using C = CellValue;
    const Row dish = dish_row(kNow, {{"obstruction_pct", C::Real(0)}});
    // Alternating values leave no adjacent cells to merge, so a 200×200 map needs more rects than
    // allowed and the disc has no plot. The 123×123 map with a repeating seven-value pattern still
    // fits.
    std::vector<double> alternating(200 * 200);
    for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? 1.0 : 0.0;
    auto sky = build_sky_disc(&dish, blob_of(200, 200, alternating));
    ASSERT_TRUE(sky);
    EXPECT_FALSE(sky->svg);
    std::vector<double> full(123 * 123);
    for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<double>(i % 7) / 6.0;
    auto fits = build_sky_disc(&dish, blob_of(123, 123, full));
    EXPECT_TRUE(fits->svg);
}

// ---- Fragment ----

OnboardView hostile_view() {
    using C = CellValue;
    OnboardInputs in;
    // Contains every character HTML escaping must handle: angle brackets, both quote kinds,
    // ampersand and backtick.
    const std::string evil = "<script>\"x\"&'y'`z`</script>";
    // The third cell, -3, reaches the markup as data-leg2-ms="-3". The same text is used as
    // carrier number and name.
    in.latest_connection = conn_row(kNow, {C::Int(1), C::Int(0), C::Real(-3), C::Null(), C::Text(evil), C::Text(evil)});
    in.latest_starlink =
        dish_row(kNow, {{"state", C::Text("connected")}, {"disablement_code", C::Text(evil)}, {"ping_ms", C::Real(20)}});
    return compute_onboard_view(in, std::nullopt, kNow, 90'000);
}

TEST(OnboardFragment, HostileTextsAreEscaped) {
    // The characters are written as numeric entities and are not escaped twice, since no "&#38;#"
    // appears. No untranslated "onboard." key leaks into the page.
    auto html = render_onboard_partial(hostile_view());
    ASSERT_TRUE(html) << html.error().message();
    EXPECT_EQ(html->find("<script>"), std::string::npos);
    EXPECT_NE(html->find("&#60;script&#62;&#34;x&#34;&#38;&#39;y&#39;&#96;z&#96;&#60;/script&#62;"), std::string::npos);
    EXPECT_EQ(html->find("&#38;#"), std::string::npos);
    EXPECT_NE(html->find("data-leg2-ms=\"-3\""), std::string::npos);
    EXPECT_EQ(html->find("onboard."), std::string::npos);
}

TEST(OnboardFragment, EdgeViews) {
    // A Down view with only the fields set below. The guide's bold markup goes in as given, while
    // the title is escaped. The last uplink field set to true produces the dead-network markers.
    OnboardView down;
    down.verdict = OnboardVerdict::Down;
    down.title = "T<b>";
    down.guide = "Check <b>power</b>";
    down.uplink = {"x", "", "s", "st", "bad", true};
    down.sky = SkyDisc{"1.0", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    auto html = render_onboard_partial(down);
    ASSERT_TRUE(html);
    for (std::string_view want :
         {"data-net-dead=\"1\"", "verdict verdict--bad", "cnode cnode--dead", "<div class=\"guide-text\">Check <b>power</b>",
          "T&#60;b&#62;", "<p class=\"chart-none\">", "<div class=\"sky-none\">"})
        EXPECT_NE(html->find(want), std::string::npos) << want;
    // Without a leg-two value, carrier, charts, sky facts or rows, these sections are left out
    // entirely.
    for (std::string_view absent : {"data-leg2-ms", "cleg-carrier", "class=\"charts\"", "sky-facts", "class=\"panel\""})
        EXPECT_EQ(html->find(absent), std::string::npos) << absent;
    // The fragment ends with exactly one "</div>\n", the last seven characters.
    EXPECT_EQ(html->rfind("</div>\n"), html->size() - 7);

    OnboardView healthy;
    healthy.verdict = OnboardVerdict::Healthy;
    healthy.uplink = {"+1 ms", "Starlink", "s", "st", "good", false};
    // A chart without a path renders "No data". Only the second chart has a line, so exactly one
    // polyline is expected, drawn with stroke width 2.5.
    healthy.charts.push_back(build_chart("D", "1", "Mbps", "--accent", std::nullopt, true));
    healthy.charts.push_back(
        build_chart("L", "1", "ms", "--amber", series_path({{kNow - 1, 1}, {kNow, 2}}, kNow), false));
    html = render_onboard_partial(healthy);
    ASSERT_TRUE(html);
    EXPECT_NE(html->find("verdict verdict--good"), std::string::npos);
    EXPECT_NE(html->find("stroke-width=\"2.5\""), std::string::npos);
    EXPECT_NE(html->find("<div class=\"chart-empty\">No data</div>"), std::string::npos);
    EXPECT_NE(html->find("<span class=\"cleg-carrier\">Starlink</span>"), std::string::npos);
    size_t polylines = 0;
    for (size_t at = 0; (at = html->find("<polyline", at)) != std::string::npos; ++at) ++polylines;
    EXPECT_EQ(polylines, 1u);
}

TEST(OnboardFragment, SkyPlotGoesInAsItIsWhereTheTemplatePutsIt) {
    OnboardView view;
    view.verdict = OnboardVerdict::Healthy;
    view.uplink = {"+1 ms", "Starlink", "s", "st", "good", false};
    view.charts.push_back(
        build_chart("L", "1", "ms", "--amber", series_path({{kNow - 1, 1}, {kNow, 2}}, kNow), true));
    view.rows.push_back(DetailRow{"Row", "value", std::string_view("green"), false});
    // The empty svg string gives the baseline render. Each case below must equal it with the svg
    // spliced in right after the sky-card opening tag.
    view.sky = SkyDisc{"1.5", std::string(), "now <b>clear</b>", "t", "split"};
    auto bare = render_onboard_partial(view);
    ASSERT_TRUE(bare) << bare.error().message();
    const std::string card = "<div class=\"sky-card\">";
    const size_t at = bare->find(card);
    ASSERT_NE(at, std::string::npos) << *bare;
    // The sky card must appear exactly once, and the rows panel must come after it.
    ASSERT_EQ(bare->find(card, at + 1), std::string::npos) << *bare;
    ASSERT_NE(bare->find("<div class=\"panel\">", at), std::string::npos) << "the rows follow the sky card";

    std::string large = "<svg>";
    for (int i = 0; i < 40'000; ++i) large += "<rect x=\"" + std::to_string(i) + "\"/>";
    large += "</svg>";
    // Template-like braces are not expanded, line breaks are kept, and markup is not escaped. The
    // large case holds 40'000 rects. In every case the svg text goes in verbatim.
    const std::pair<const char*, std::string> cases[] = {
        {"plain", "<svg><rect/></svg>"},
        {"template-like text", "<svg>{{t.sky_title}}{{{sky_svg}}}{{#has_rows}}x{{/has_rows}}</svg>"},
        {"line breaks", "<svg>\n<g>\n</g>\n</svg>\n"},
        {"markup to escape elsewhere", "<svg><text>&<\"'></text></svg>"},
        {"large", large},
    };
    for (const auto& [what, svg] : cases) {
        view.sky->svg = svg;
        auto html = render_onboard_partial(view);
        ASSERT_TRUE(html) << what << ": " << html.error().message();
        std::string want = *bare;
        want.insert(at + card.size(), svg);
        EXPECT_EQ(*html, want) << what;
    }
}

// ---- Guard, server ----

TEST(OnboardGuard, AddressTable) {
    // Accepted: IPv4 private, link-local and loopback; IPv6 loopback, link-local with or without a
    // zone, and fd00::; and an IPv4-mapped private address.
    for (std::string_view ok : {"192.168.1.7", "10.2.3.4", "172.31.0.1", "169.254.1.1", "127.0.0.1", "::1", "fe80::1",
                                "fd00::5", "::ffff:192.168.1.7", "fe80::1%2"})
        EXPECT_TRUE(is_site_network_peer(ok)) << ok;
    for (std::string_view bad : {"172.32.0.1", "100.64.0.1", "8.8.8.8", "2001:db8::1", "::", "::ffff:8.8.8.8", ""})
        EXPECT_FALSE(is_site_network_peer(bad)) << bad;
}

// Holds a collect harness with its data dir set and the starlink domain added, a log capture, and
// an optional page server.
struct ServerFixture {
    test::CollectHarness h;
    LogCapture log;
    std::optional<OnboardServer> server;
    ServerFixture() {
        h.state->data_dir = h.dir.path();
        h.add(starlink_schema(), std::nullopt);
    }
    // Stops the server before the log capture and the harness are torn down.
    ~ServerFixture() { server.reset(); }
    // Builds a setting for the given address with no site name.
    OnboardSetting at(std::string ip, uint16_t port) { return OnboardSetting{SocketAddress{ip, port}, std::nullopt}; }
};

TEST(OnboardServerTest, PortZeroPartialAndNotFound) {
    ServerFixture f;
    // Port 0 lets the system choose a port. local_addr holds the real one, the log's bind field
    // shows it, and onboard_bound publishes it.
    serve_onboard_page(f.server, f.at("127.0.0.1", 0), f.h.state);
    ASSERT_TRUE(f.server);
    const uint16_t port = f.server->local_addr.port;
    EXPECT_NE(port, 0);
    auto started = f.log.with_message("Onboard status page serving on the site network");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].field("bind"), fmt::format("127.0.0.1:{}", port));
    EXPECT_EQ(f.h.state->onboard_bound.current().first, f.server->local_addr);

    httplib::Client cli("127.0.0.1", port);
    auto r = cli.Get("/partial");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
    // No rows have been collected, so the fragment reports no_recent.
    EXPECT_NE(r->body.find("data-verdict=\"no_recent\""), std::string::npos);
    r = cli.Get("/nothing");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    // An unknown path is answered 404 with an empty body.
    EXPECT_EQ(r->body, "");
}

// The site reaches the page by whatever name its network gives the
// collector, or through a forwarded port: every name is served alike, and
// none is logged as a refusal.
TEST(OnboardServerTest, EveryHostTheSiteReachesThePageByIsServed) {
    ServerFixture f;
    serve_onboard_page(f.server, f.at("127.0.0.1", 0), f.h.state);
    ASSERT_TRUE(f.server);
    const uint16_t port = f.server->local_addr.port;
    f.log.clear();
    // Covers names with and without ports, upper case, a trailing dot, an IPv6 literal with a
    // zone, non-ASCII bytes and an unrelated domain. http_exchange sends each Host header byte for
    // byte.
    const std::string hosts[] = {
        "collector.lan:9210", "vm.home.arpa",     "vm.localdomain", "vm.fritz.box",     "localhost.",
        "COLLECTOR.Lan",      "192.168.1.5:8080", "[fd00::5]:8080", "[fe80::1%25eth0]", "h\xc3\xa9.lan",
        "page.example",
    };
    for (const auto& host : hosts) {
        for (const std::string path : {"/", "/partial", "/api/ping"}) {
            const auto a = test::http_exchange(
                port, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
            // "/" and "/partial" return 200, while "/api/ping" returns 204 with no content.
            EXPECT_EQ(a.status, path == "/api/ping" ? 204 : 200) << host << " " << path << "\n" << a.body;
        }
    }
    // Any WARN or ERROR event would show that a host was treated as a refusal.
    for (const auto& e : f.log.events())
        EXPECT_TRUE(e.level == "DEBUG" || e.level == "INFO") << e.level << ": " << e.message;
}

TEST(OnboardServerTest, RebindStopsFirstSiteNameAloneKeepsAndTakenAddressFails) {
    ServerFixture f;
    serve_onboard_page(f.server, f.at("127.0.0.1", 0), f.h.state);
    ASSERT_TRUE(f.server);
    const SocketAddress first = f.server->bind;
    f.log.clear();
    OnboardSetting renamed{first, std::string("New")};
    // The same bind with only a new site name keeps the running server and logs nothing.
    serve_onboard_page(f.server, renamed, f.h.state);
    EXPECT_TRUE(f.log.events().empty());
    const uint16_t taken = f.server->local_addr.port;

    // A new address first logs the old page's stop, then the new page's start, in that order.
    serve_onboard_page(f.server, f.at("127.0.0.2", 0), f.h.state);
    auto events = f.log.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].message, "Onboard status page stopped");
    EXPECT_EQ(events[0].field("bind"), fmt::format("127.0.0.1:{}", taken));
    EXPECT_EQ(events[1].message, "Onboard status page serving on the site network");

    // A port another listener holds.
    ServerFixture other;
    serve_onboard_page(other.server, other.at("127.0.0.2", f.server->local_addr.port), other.h.state);
    EXPECT_FALSE(other.server);
    auto failed = other.log.with_message("Onboard status page could not bind — staying OFF");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("bind"), fmt::format("127.0.0.2:{}", f.server->local_addr.port));
}

TEST(OnboardServerTest, StopsWithAKeepAliveConnectionOpen) {
    ServerFixture f;
    serve_onboard_page(f.server, f.at("127.0.0.1", 0), f.h.state);
    ASSERT_TRUE(f.server);
    httplib::Client cli("127.0.0.1", f.server->local_addr.port);
    cli.set_keep_alive(true);
    ASSERT_TRUE(cli.Get("/partial"));
    const auto t0 = std::chrono::steady_clock::now();
    // A default OnboardSetting turns the page off; the call returns only after the server has
    // stopped.
    serve_onboard_page(f.server, OnboardSetting{}, f.h.state);
    // An idle keep-alive connection holds its worker for at most the 1 s
    // keep-alive wait, not until its 10 s header deadline; the rest is room
    // for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
    EXPECT_FALSE(f.server);
    EXPECT_EQ(f.h.state->onboard_bound.current().first, std::nullopt);
}

// The daemon's page follows each setting published after its start, as a
// fleet command publishes it, and is moved or stopped before the publish
// returns.
TEST(OnboardServerTest, TheStartedPageFollowsEachPublishedSetting) {
    ServerFixture f;
    auto& state = *f.h.state;
    // "off" makes the page start stopped. After each publish below, onboard_bound is read at once,
    // so the move must be complete when publish returns.
    state.config.local_status = "off";
    start_onboard_page(f.h.state);
    EXPECT_EQ(state.onboard_bound.current().first, std::nullopt);
    for (const std::string ip : {"127.0.0.1", "127.0.0.2"}) {
        state.onboard_setting.publish(f.at(ip, 0));
        const auto bound = state.onboard_bound.current().first;
        ASSERT_TRUE(bound) << ip;
        EXPECT_EQ(bound->ip, ip);
        httplib::Client cli(ip, bound->port);
        const auto r = cli.Get("/api/ping");
        ASSERT_TRUE(r) << ip;
        EXPECT_EQ(r->status, 204);
    }
    const auto last = state.onboard_bound.current().first;
    state.onboard_setting.publish(OnboardSetting{});
    EXPECT_EQ(state.onboard_bound.current().first, std::nullopt);
    // After the final publish turns the page off, a connection to the last address must fail.
    httplib::Client gone(last->ip, last->port);
    EXPECT_FALSE(gone.Get("/api/ping")) << "the page still answers after it was turned off";
}

TEST(OnboardServerTest, IdlePageRunsTwoRequestThreadsAndOneIoThread) {
    ServerFixture f;
    // Baseline counts are taken first, since other servers in the process may already run threads
    // with these names.
    const size_t workers = test::threads_named("qx-http"), io = test::threads_named("qx-http-io");
    serve_onboard_page(f.server, f.at("127.0.0.1", 0), f.h.state);
    ASSERT_TRUE(f.server);
    // Waits up to 10 s for the threads to appear, then requires exactly two request threads and
    // one I/O thread more than before.
    EXPECT_TRUE(test::eventually([&] {
        return test::threads_named("qx-http") >= workers + 2 && test::threads_named("qx-http-io") >= io + 1;
    })) << "waited 10 s for the page's server threads";
    EXPECT_EQ(test::threads_named("qx-http"), workers + 2) << "request threads the page added";
    EXPECT_EQ(test::threads_named("qx-http-io"), io + 1) << "I/O threads the page added";
}

TEST(OnboardGather, LimitsAndNewestRows) {
    // Row limits follow the poll interval: 10 s gives 150, 60 s gives 75, and 0 gives 960. The
    // stale limit is 90'000 ms for a 10 s poll and 180'000 ms for a 60 s poll.
    EXPECT_EQ(onboard_row_limit(10), 150u);
    EXPECT_EQ(onboard_row_limit(60), 75u);
    EXPECT_EQ(onboard_row_limit(0), 960u);
    EXPECT_EQ(onboard_stale_limit_ms(10), 90'000);
    EXPECT_EQ(onboard_stale_limit_ms(60), 180'000);

    test::CollectHarness h;
    h.state->config.poll_interval_secs = 60;  // limit 75
    h.add(starlink_schema(), std::nullopt);
    RawInsert insert(starlink_schema());
    {
        auto conn = h.state->store.lock();
        // 100 dish rows one second apart, the newest at kNow-1000. With the limit of 75, only the
        // newest 75 are kept, oldest first.
        for (int i = 0; i < 100; ++i) {
            Row r = dish_row(kNow - 100'000 + i * 1000, {{"downlink_mbps", CellValue::Real(i)}});
            ASSERT_TRUE(insert.run(*conn, h.state->collector_id, r));
        }
        // 1100 ring rows are inserted by SQL, 500 ms apart. The gather keeps 1000 of them, the
        // newest being kNow-800'000+1099*500.
        for (int i = 0; i < 1100; ++i) {
            std::vector<SqlValue> p = {SqlValue(h.state->collector_id), SqlValue(int64_t{kNow - 800'000 + i * 500}),
                                       SqlValue(double(i)), SqlValue(1.0), SqlValue(2.0), SqlValue(0.0), SqlValue(3.0)};
            ASSERT_TRUE(conn->execute("INSERT INTO starlink_ring (collector_id, timestamp, downlink_mbps, uplink_mbps, "
                                      "ping_ms, pop_ping_drop_rate, power_w) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                      p));
        }
    }
    // The blob published under the starlink obstruction-map key is copied into the inputs as it
    // is.
    h.state->published_blobs.lock()->insert({{"starlink", "obstruction_map_v1"}, StoredBlob{{1, 2, 3}, 0}});
    OnboardInputs in = gather_onboard_inputs(*h.state, kNow);
    ASSERT_EQ(in.starlink_rows.size(), 75u);
    EXPECT_EQ(in.starlink_rows.back().timestamp, kNow - 1000);
    EXPECT_LT(in.starlink_rows.front().timestamp, in.starlink_rows.back().timestamp);
    ASSERT_EQ(in.ring_rows.size(), 1000u);
    EXPECT_EQ(in.ring_rows.back().timestamp, kNow - 800'000 + 1099 * 500);
    ASSERT_TRUE(in.latest_starlink);
    EXPECT_EQ(in.obstruction_blob, (std::vector<uint8_t>{1, 2, 3}));

    // Without the starlink domain the blob is still copied.
    test::CollectHarness bare;
    bare.state->published_blobs.lock()->insert({{"starlink", "obstruction_map_v1"}, StoredBlob{{9}, 0}});
    OnboardInputs none = gather_onboard_inputs(*bare.state, kNow);
    EXPECT_TRUE(none.ring_rows.empty());
    EXPECT_FALSE(none.latest_starlink);
    EXPECT_EQ(none.obstruction_blob, (std::vector<uint8_t>{9}));
}

}  // namespace
}  // namespace qx::collector

#include "tests/support/netns.hpp"

namespace qx::collector {
namespace {

// A peer outside the site ranges: inside a namespace, a veth link holds
// 198.51.100.1/24 and the client connects from it.
TEST(OnboardServerTest, NonSitePeerGets403AndOneWarning) {
    // Skipped where network namespaces cannot be created.
    if (auto why = test::netns_unavailable_reason()) GTEST_SKIP() << *why;
    // The lambda runs inside the namespace, and its return value becomes the exit code. Each
    // distinct code marks the check that failed, and 125 marks a failed veth setup, which skips
    // the test.
    auto r = test::run_in_netns([] {
        if (!test::add_veth("qxv0", "198.51.100.1/24")) return 125;
        ServerFixture f;
        serve_onboard_page(f.server, f.at("0.0.0.0", 0), f.h.state);
        if (!f.server) return 10;
        httplib::Client cli("198.51.100.1", f.server->local_addr.port);
        // Repeated and unknown paths alike get 403 with the same 49-byte body.
        for (const char* path : {"/partial", "/partial", "/favicon.ico", "/nothing"}) {
            auto res = cli.Get(path);
            if (!res) return 11;
            if (res->status != 403) return 12;
            if (res->body != "This page is only available on the site network.\n" || res->body.size() != 49) return 13;
        }
        auto warned = f.log.with_message("Onboard status request refused — non-local source");
        // Four refused requests from the same source produce a single warning, which names that
        // source.
        if (warned.size() != 1) return 14;
        if (warned[0].field("source") != "198.51.100.1") return 15;
        return 0;
    });
    if (r.exited && r.exit_code == 125) GTEST_SKIP() << "the namespace could not be set up: " << r.err;
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
}  // namespace qx::collector
