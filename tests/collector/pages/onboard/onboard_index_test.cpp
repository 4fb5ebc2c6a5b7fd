/*
 * Tests the onboard status page, first through its pure helpers and then as a whole rendered page.
 * The helpers cover picking LAN addresses from interfaces, cleaning the Host header text, deciding
 * whether the page was opened on the collector itself, and choosing the reach URLs from the bound
 * socket address. Each is checked against a table of cases. The full-page tests use PageFixture,
 * which seeds a store in a temporary directory, publishes a wildcard bind and counts how often the
 * interface lister runs. The tests then inspect the returned HTML with substring counts and
 * regexes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "collector/state/state.hpp"
#include "collector/pages/onboard/catalogue.hpp"
#include "collector/pages/onboard/onboard_index.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/onboard_seed.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

// Counts overlapping matches, because the next search starts one past the previous hit:
// count("aaa", "aa") is 2. An empty needle matches at every offset, so it returns hay.size() + 1.
size_t count(const std::string& hay, std::string_view needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

// Returns the text inside each reach-url code element, in page order. The regex is static, so it
// is built once. Because the capture is [^<]*, a URL holding markup would not be matched.
std::vector<std::string> reach_urls_in(const std::string& page) {
    std::vector<std::string> urls;
    static const std::regex re(R"re(<code class="reach-url">([^<]*)</code>)re");
    for (std::sregex_iterator it(page.begin(), page.end(), re), end; it != end; ++it) urls.push_back((*it)[1]);
    return urls;
}

TEST(OnboardLan, PickTable) {
    struct Case {
        std::string what;
        std::vector<InterfaceAddress> interfaces;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"names lower-cased before the test",
         {{"en0", "192.168.1.20"}, {"Docker0", "172.17.0.1"}, {"lo0", "10.0.0.1"}},
         {"http://192.168.1.20:9210"}},
        {"outside the private ranges",
         {{"eth0", "169.254.1.1"}, {"eth0", "172.32.0.1"}, {"eth0", "100.64.0.1"}, {"eth0", "8.8.8.8"}},
         {}},
        {"range edges",
         {{"eth0", "172.16.0.1"}, {"eth0", "172.31.255.254"}, {"eth0", "10.255.255.255"}, {"eth0", "192.169.0.1"}},
         {"http://10.255.255.255:9210", "http://172.16.0.1:9210", "http://172.31.255.254:9210"}},
        {"repeats give one entry",
         {{"en0", "192.168.1.20"}, {"wlan0", "192.168.1.20"}},
         {"http://192.168.1.20:9210"}},
        {"sorted as text",
         {{"en0", "192.168.1.3"}, {"en1", "192.168.1.20"}, {"en2", "10.0.0.5"}},
         {"http://10.0.0.5:9210", "http://192.168.1.20:9210", "http://192.168.1.3:9210"}},
        {"IPv6 and unparsable addresses play no part",
         {{"en0", "fd00::5"}, {"en0", "::ffff:192.168.1.9"}, {"en0", "192.168.1"}, {"en0", ""}},
         {}},
        {"every skipped prefix",
         {{"lo", "10.0.0.1"},       {"DOCKER_gwbridge", "10.0.0.2"}, {"br-1a2b", "10.0.0.3"}, {"veth9", "10.0.0.4"},
          {"utun3", "10.0.0.5"},    {"virbr0", "10.0.0.6"},          {"vmnet8", "10.0.0.7"},  {"bridge100", "10.0.0.8"},
          {"tun0", "10.0.0.9"},     {"tap0", "10.0.0.10"},           {"wg0", "10.0.0.11"},    {"Tailscale0", "10.0.0.12"},
          {"zt7", "10.0.0.13"},     {"vboxnet0", "10.0.0.14"},       {"llw0", "10.0.0.15"},   {"awdl0", "10.0.0.16"},
          {"anpi0", "10.0.0.17"},   {"ap1", "10.0.0.18"},            {"wlan0", "10.0.0.19"}},
         {"http://10.0.0.19:9210"}},
    };
    // The case label is streamed into each expectation so a failure names the row that broke.
    for (const auto& c : cases) EXPECT_EQ(pick_lan_ipv4(c.interfaces, 9210), c.want) << c.what;
    // The port in each URL comes from the argument, not from a fixed default.
    EXPECT_EQ(pick_lan_ipv4({{"en0", "192.168.1.20"}}, 8080), std::vector<std::string>{"http://192.168.1.20:8080"});
}

// Only printable text passes through unchanged; a leading tab is kept, which shows there is no
// trimming. A DEL byte, a non-ASCII byte or an absent host all become "—". The on-collector test
// is case-sensitive: LOCALHOST is false.
TEST(OnboardLan, HostTextAndOpenedOnTheCollector) {
    struct Case {
        std::optional<std::string> host;
        std::string text;
        bool on_collector;
    };
    const Case cases[] = {
        {"localhost:9210", "localhost:9210", true},
        {"127.0.0.1:9210", "127.0.0.1:9210", true},
        {"[::1]:9210", "[::1]:9210", true},
        {"[[[::1]", "[[[::1]", true},
        {"localhost.evil", "localhost.evil", true},
        {"192.168.1.5:9210", "192.168.1.5:9210", false},
        {"LOCALHOST", "LOCALHOST", false},
        {"127x", "127x", false},
        {"\t127.0.0.1", "\t127.0.0.1", false},
        {std::string("127.0.0.1\x7f"), "—", false},
        {std::string("127.0.0.1\xc3\xa9"), "—", false},
        {std::nullopt, "—", false},
    };
    for (const auto& c : cases) {
        // The string_view points into the case's own storage, which outlives the call.
        const std::string text = onboard_host_text(c.host ? std::optional<std::string_view>(*c.host) : std::nullopt);
        EXPECT_EQ(text, c.text) << c.text;
        // The check receives the cleaned text rather than the raw host, so every "—" row is false.
        EXPECT_EQ(opened_on_collector(text), c.on_collector) << c.text;
    }
}

TEST(OnboardLan, ReachFollowsTheBoundAddress) {
    struct Case {
        std::optional<SocketAddress> bound;
        std::vector<std::string> want;
        bool lists;
    };
    const Case cases[] = {
        {SocketAddress{"0.0.0.0", 8080}, {"http://10.0.0.5:8080", "http://192.168.1.20:8080"}, true},
        {SocketAddress{"::", 9210}, {"http://10.0.0.5:9210", "http://192.168.1.20:9210"}, true},
        {SocketAddress{"127.0.0.1", 9210}, {}, false},
        {SocketAddress{"127.0.0.2", 9210}, {}, false},
        {SocketAddress{"::1", 9210}, {}, false},
        {SocketAddress{"192.168.1.20", 9300}, {"http://192.168.1.20:9300"}, false},
        {SocketAddress{"203.0.113.9", 9210}, {}, false},
        {SocketAddress{"fd00::5", 9210}, {}, false},
        {std::nullopt, {}, false},
    };
    for (const auto& c : cases) {
        int listed = 0;
        // The lister captures the per-case counter by reference, so the test can check it ran
        // exactly once or not at all.
        InterfaceLister lister = [&] {
            ++listed;
            return std::vector<InterfaceAddress>{{"en0", "192.168.1.20"}, {"en1", "10.0.0.5"}};
        };
        const std::string what = c.bound ? c.bound->ip : "none";
        EXPECT_EQ(onboard_reach_urls("127.0.0.1:9210", c.bound, lister), c.want) << what;
        EXPECT_EQ(listed, c.lists ? 1 : 0) << what;
    }
}

// The full page over a seeded store, bound to every address.
struct PageFixture {
    // The temporary directory is declared before state, so it exists when the store is seeded in
    // the constructor.
    test::TempDir dir;
    std::shared_ptr<CollectorState> state;
    // Counts lister calls across page renders; tests that render several times reset it between
    // cases.
    std::atomic<int> listed{0};
    std::vector<InterfaceAddress> interfaces = {{"en0", "192.168.1.20"}, {"Docker0", "172.17.0.1"}};

    // Publishing a wildcard bind on 9210 makes the reach card list interfaces whenever the host
    // qualifies.
    explicit PageFixture(test::OnboardSeed seed = {}) {
        state = test::seed_onboard_state(dir.path(), seed);
        state->onboard_bound.publish(SocketAddress{"0.0.0.0", 9210});
    }
    // Renders with English texts. The lambda captures this, so it reads whatever interfaces holds
    // at call time, which lets tests change the list between renders.
    std::string page(std::optional<std::string_view> host) {
        LanguageScope language("en");
        auto r = onboard_page_index(*state, *state, host, [this] {
            ++listed;
            return interfaces;
        });
        // On failure the error's compact text is attached, and an empty page is returned so the
        // callers' own checks also fail.
        EXPECT_TRUE(r) << (r ? "" : r.error().compact());
        return r ? *r : std::string();
    }
};

TEST(OnboardFullPage, HostDecidesTheReachCard) {
    PageFixture f;
    struct Case {
        std::optional<std::string> host;
        bool card;
    };
    const Case cases[] = {{"localhost:9210", true},    {"127.0.0.1:9210", true}, {"[::1]:9210", true},
                          {"192.168.1.5:9210", false}, {"LOCALHOST", false},     {std::nullopt, false}};
    for (const auto& c : cases) {
        // The fixture is shared by all rows, so the counter must be zeroed before each render.
        f.listed = 0;
        const std::string page = f.page(c.host ? std::optional<std::string_view>(*c.host) : std::nullopt);
        const std::string what = c.host.value_or("none");
        EXPECT_EQ(count(page, "class=\"reach-card\""), c.card ? 1u : 0u) << what;
        EXPECT_EQ(f.listed.load(), c.card ? 1 : 0) << what;
        EXPECT_EQ(reach_urls_in(page),
                  c.card ? std::vector<std::string>{"http://192.168.1.20:9210"} : std::vector<std::string>{})
            << what;
    }
}

TEST(OnboardFullPage, ReachTilesAndPortLine) {
    PageFixture f;
    f.interfaces = {{"en1", "192.168.1.3"}, {"en0", "192.168.1.20"}, {"wlan0", "10.0.0.5"}, {"wlan1", "10.0.0.5"}};
    f.state->onboard_bound.publish(SocketAddress{"0.0.0.0", 8080});
    const std::string page = f.page("localhost:8080");
    EXPECT_EQ(reach_urls_in(page),
              (std::vector<std::string>{"http://10.0.0.5:8080", "http://192.168.1.20:8080", "http://192.168.1.3:8080"}));
    EXPECT_NE(page.find("<span class=\"reach-port\">port 8080</span>"), std::string::npos);
    EXPECT_NE(page.find("<button type=\"button\" class=\"reach-copy\" data-copy=\"http://10.0.0.5:8080\" "
                        "aria-label=\"Copy\" title=\"Copy\">"),
              std::string::npos);
    // Three tiles, one per deduplicated URL.
    EXPECT_EQ(count(page, "class=\"reach-tile\""), 3u);
    // No qualifying address: no card at all.
    f.interfaces = {{"lo", "127.0.0.1"}};
    // A loopback-only list yields no URLs, so the card is left out entirely rather than rendered
    // empty.
    EXPECT_EQ(count(f.page("localhost:8080"), "class=\"reach-card\""), 0u);
}

// The configured site_name wins whenever set, even if empty. Otherwise the setting's name is used,
// again even if empty. Only when both are absent does the machine hostname appear. Markup
// characters come out as numeric entities.
TEST(OnboardFullPage, SiteLabelTable) {
    PageFixture f;
    char host[256] = {};
    // The buffer is zeroed and one byte is held back, so the name stays terminated even if
    // gethostname truncates.
    gethostname(host, sizeof host - 1);
    struct Case {
        std::optional<std::string> configured;
        std::optional<std::string> from_setting;
        std::string want;
    };
    const Case cases[] = {
        {"Camp A", "Fleet name", "Camp A"},
        {"", "Fleet name", ""},
        {std::nullopt, "Fleet name", "Fleet name"},
        {std::nullopt, "", ""},
        {std::nullopt, std::nullopt, host},
        {"<b>&\"'", std::nullopt, "&#60;b&#62;&#38;&#34;&#39;"},
    };
    for (const auto& c : cases) {
        f.state->config.site_name = c.configured;
        f.state->onboard_setting.publish(OnboardSetting{SocketAddress{"0.0.0.0", 9210}, c.from_setting});
        // The host has no loopback form, so no reach card is rendered; only the footer label is
        // checked.
        EXPECT_NE(f.page("192.168.1.5").find("<span class=\"foot-ver\"><b>" + c.want +
                                             "</b> · qx-collector 0.0.1-beta.16</span>"),
                  std::string::npos)
            << c.want;
    }
}

TEST(OnboardFullPage, ShellStructure) {
    PageFixture f({collector::OnboardVerdict::Healthy, true});
    const std::string page = f.page("127.0.0.1:9210");
    ASSERT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n"));
    // The head holds exactly these elements, in this order.
    const size_t head_end = page.find("</head>");
    ASSERT_NE(head_end, std::string::npos);
    const std::string head = page.substr(0, head_end);
    std::vector<std::string> tags;
    // The \b keeps longer tag names such as <metadata out. The match is the whole opening tag,
    // which is why the title and inline scripts appear bare.
    static const std::regex tag(R"(<(meta|title|script|style|link|base)\b[^>]*>)");
    for (std::sregex_iterator it(head.begin(), head.end(), tag), end; it != end; ++it) tags.push_back((*it)[0]);
    EXPECT_EQ(tags, (std::vector<std::string>{"<meta charset=\"UTF-8\">",
                                              "<meta name=\"viewport\" content=\"width=device-width, "
                                              "initial-scale=1.0\">",
                                              "<title>", "<script>", "<script src=\"/static/htmx.js\">",
                                              "<script src=\"/static/local-status.js\" defer>", "<style>"}));
    EXPECT_NE(head.find("<title>Site connection status — Quarvel Telemetry</title>"), std::string::npos);
    EXPECT_NE(head.find("localStorage.getItem('qx-theme')"), std::string::npos);
    for (std::string_view part :
         {"<svg class=\"logo-mark\" viewBox=\"0 0 56 56\" width=\"36\" height=\"36\" aria-hidden=\"true\">",
          "<button class=\"theme-btn\" id=\"theme-btn\" type=\"button\" aria-label=\"Switch theme\" "
          "title=\"Switch theme\"><svg class=\"i-sun\"",
          "<svg class=\"i-moon\"", "<span class=\"brand-badge\">Onboard</span>", "<span class=\"head-spacer\"></span>",
          "<h1 class=\"page-title\">Site connection status</h1>",
          "<span class=\"live-chip\" id=\"live-chip\"><span class=\"dot dot--green\"></span>Live</span>",
          "<div class=\"fossil\" id=\"fossil\" hidden data-fossil=\"Lost contact with the collector. Everything below "
          "is a snapshot from {{time}}.\">",
          "<span id=\"fossil-text\"></span>", "<span class=\"dot dot--green\" id=\"foot-dot\"></span>",
          "<span id=\"foot-updated\" data-tpl=\"Updated {{ago}}\" data-now=\"just now\" data-secs=\"{{s}}s ago\">"
          "Updated just now</span>"})
        EXPECT_NE(page.find(part), std::string::npos) << part;
    // The fragment goes in as markup, its texts escaped once.
    EXPECT_EQ(count(page, "<div id=\"onboard\" hx-get=\"/partial\""), 1u);
    // The seeded store carries injected markup that must never appear raw.
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
    EXPECT_EQ(page.find("<img src=x"), std::string::npos);
    // Double escaping would render as &#38;#60;, which lacks this exact string, so this also
    // proves the text was escaped only once.
    EXPECT_NE(page.find("&#60;img src=x onerror=alert(1)&#62;"), std::string::npos);
    // Fragment, then reach card, then footer.
    const size_t fragment = page.find("<div id=\"onboard\"");
    const size_t reach = page.find("<div class=\"reach-card\">");
    const size_t foot = page.find("<div class=\"foot\">");
    // The hidden fossil banner precedes the fragment, which precedes the reach card and then the
    // footer.
    EXPECT_LT(page.find("id=\"fossil\""), fragment);
    EXPECT_LT(fragment, reach);
    EXPECT_LT(reach, foot);
    EXPECT_TRUE(page.ends_with("</body>\n</html>\n"));
}

// Renders one page per verdict and checks that the verdict word is exposed as a data attribute.
// The non-loopback host keeps the reach card out.
TEST(OnboardFullPage, EveryVerdictRenders) {
    for (auto v : {OnboardVerdict::Healthy, OnboardVerdict::Backup, OnboardVerdict::Down, OnboardVerdict::NoRecent}) {
        PageFixture f({v, false});
        const std::string page = f.page("192.168.1.5:9210");
        EXPECT_NE(page.find(fmt::format("data-verdict=\"{}\"", verdict_word(v))), std::string::npos)
            << verdict_word(v);
    }
}

}  // namespace
}  // namespace qx::collector
