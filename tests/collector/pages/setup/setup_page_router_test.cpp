// The setup page's router over loopback HTTP: the form, the enrolment
// through it, the status view and /api/status, the log view, the bundle, and
// the refusals.
#include <atomic>
#include <cctype>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "collector/report/support_bundle.hpp"
#include "collector/enrolment/enrol.hpp"
#include "collector/location/location.hpp"
#include "collector/pages/http/html.hpp"
#include "collector/state/local_status.hpp"
#include "collector/state/status_snapshot.hpp"
#include "collector/pages/setup/setup_page.hpp"
#include "core/fs.hpp"
#include "core/log/log_targets.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/store/summary_store.hpp"
#include "core/text.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/logged_run.hpp"
#include "tests/support/enrol_peer.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
using std::filesystem::path;
using test::put_file;

constexpr int64_t kNowMs = 1'800'000'000'000;

const std::string kShellStart =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width, initial-scale=1\"><title>Quarvel Telemetry Fleet Collector</title>";
const std::string kStyle =
    "<style>body{font-family:-apple-system,system-ui,sans-serif;background:#0a0f14;color:#dbe4ec;display:flex;"
    "justify-content:center;padding:48px 16px}.card{max-width:420px;width:100%}h1{font-size:20px;margin:0 0 4px}"
    ".card--wide{max-width:860px}.sub{color:#8b98a5;font-size:13px;margin-bottom:24px}h2{font-size:12px;"
    "color:#8b98a5;text-transform:uppercase;letter-spacing:.05em;margin:26px 0 4px;font-weight:600}"
    "label{display:block;font-size:12px;color:#8b98a5;margin:14px 0 4px;text-transform:uppercase;"
    "letter-spacing:.05em}input,select{width:100%;box-sizing:border-box;background:#111820;border:1px solid #223;"
    "border-radius:8px;padding:10px 12px;color:#dbe4ec;font-size:14px}button{margin-top:20px;width:100%;"
    "padding:11px;border:0;border-radius:8px;background:#38bdf8;color:#04222e;font-weight:600;font-size:14px;"
    "cursor:pointer}.kv{display:flex;justify-content:space-between;border-bottom:1px solid #182028;padding:9px 0;"
    "font-size:14px}.kv span:first-child{color:#8b98a5}.ok{color:#4ade80}.warn{color:#fbbf24}a{color:#38bdf8;"
    "text-decoration:none}.links{margin-top:22px;font-size:14px}.links a{margin-right:16px}pre{background:#111820;"
    "border:1px solid #223;border-radius:8px;padding:12px;font-size:11px;line-height:1.5;overflow-x:auto;"
    "white-space:pre-wrap;word-break:break-all}.err{background:#3a1216;border:1px solid #7f1d1d;border-radius:8px;"
    "padding:10px 12px;font-size:13px;margin-bottom:12px}</style></head><body>";

std::string page(const std::string& body, const std::string& head = "", bool wide = false) {
    return kShellStart + head + kStyle + (wide ? "<div class=\"card card--wide\">" : "<div class=\"card\">") + body +
           "</div></body></html>";
}

// The form page; `server_attr` is the fleet address box's value attribute
// as written (" value=\"…\""), if any.
std::string form_page(const std::string& err_html, const std::string& server_attr = "") {
    return page(
        "<h1>Set up this collector</h1><div class=\"sub\">Paste the details from your fleet dashboard's <b>Add "
        "telemetry collector</b>.</div>" +
        err_html +
        "<form method=\"post\" action=\"/enrol\"><label>Fleet address</label><input name=\"server\"" + server_attr +
        " placeholder=\"https://fleet.example.com\" required><label>Enrolment token</label><input name=\"token\" "
        "placeholder=\"qxe_...\" required><label>Collector name (optional)</label><input name=\"name\" "
        "placeholder=\"Head office Mac\"><h2>GPS location</h2><div class=\"sub\" style=\"margin-bottom:4px\">The "
        "source of this terminal's GPS position.</div><label>Location source</label><select name=\"loc\"><option "
        "value=\"\">Starlink terminal (default)</option><option value=\"fixed\">Fixed coordinates</option><option "
        "value=\"serial\">NMEA serial receiver</option><option value=\"off\">None</option></select><label>Latitude "
        "(fixed coordinates)</label><input name=\"lat\" placeholder=\"51.4769\"><label>Longitude (fixed "
        "coordinates)</label><input name=\"lon\" placeholder=\"-0.0005\"><details><summary>Advanced</summary>"
        "<label>Starlink terminal address (optional)</label><input name=\"starlink_addr\" "
        "placeholder=\"192.168.100.1:9200\"><div class=\"sub\" style=\"margin-top:6px\">Overrides the default "
        "terminal address.</div></details><button type=\"submit\">Enrol this collector</button></form>");
}

std::string err_box(const std::string& escaped) { return "<div class=\"err\">" + escaped + "</div>"; }


// The router served on 127.0.0.1 at a port the kernel chooses.
class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(data());
        put_file(dir_ / "collector.toml", "poll_interval_secs = 10\n");
        config_.config_path = (dir_ / "collector.toml").string();
        config_.db_path = (data() / "collector.db").string();
        env_["QX_LOG_DIR"] = "";
    }
    void TearDown() override { stop(); }

    path data() const { return dir_ / "data"; }

    SetupPageState state() {
        SetupPageState s{data(), config_};
        s.seams.env = [this](const char* name) -> std::optional<std::string> {
            auto it = env_.find(name);
            if (it == env_.end() || (std::string(name) == "QX_LOG_DIR" && it->second.empty())) return std::nullopt;
            return it->second;
        };
        s.seams.now_ms = [] { return kNowMs; };
        s.seams.exit_after_setup = [this] { ++exits_; };
        s.onboard_served = [this] { return onboard_; };
        if (enrol_) s.seams.enrol = enrol_;
        else
            s.seams.enrol = [](const std::optional<std::string>& n, const std::string& server, const std::string& token,
                               const path& d, const EnrolControl& control) {
                EnrolSeams seams;
                seams.sleep = [](std::stop_token, std::chrono::seconds) { return true; };
                seams.attempt_limit = 3s;
                return enrol_collector_with(n, server, token, d, seams, control);
            };
        return s;
    }

    // `adjust`, when given, changes the router's site before it is served.
    void start(const std::function<void(http::Site&)>& adjust = {}) {
        http::Site site = setup_page_router(state());
        if (adjust) adjust(site);
        auto svr = http::Server::start("127.0.0.1", 0, std::move(site));
        ASSERT_TRUE(svr) << svr.error().compact();
        svr_ = std::move(*svr);
        port_ = svr_->port();
        ASSERT_GT(port_, 0);
    }
    void stop() { svr_.reset(); }

    httplib::Client client() {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(30s);
        return c;
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    httplib::Result post_form(const std::string& body, httplib::Headers headers = {}) {
        auto c = client();
        return c.Post("/enrol", headers, body, "application/x-www-form-urlencoded");
    }

    test::TempDir dir_;
    Config config_;
    std::map<std::string, std::string> env_;
    std::function<Result<EnrolledConfig>(const std::optional<std::string>&, const std::string&, const std::string&,
                                         const path&, const EnrolControl&)>
        enrol_;
    std::atomic<int> exits_{0};
    // Where the onboard page is served; changed only while the router is stopped.
    std::optional<SocketAddress> onboard_;
    std::unique_ptr<http::Server> svr_;
    int port_ = 0;
};


TEST(SetupPageHtml, EscapeOnePass) {
    EXPECT_EQ(html_escape("a\"b&c'd<e>f`g&#38;"), "a&#34;b&#38;c&#39;d&#60;e&#62;f&#96;g&#38;#38;");
    EXPECT_EQ(html_escape(""), "");
}

TEST(SetupPageHtml, FormShellAndStyleByteForByte) {
    EXPECT_EQ(render_setup_form(std::nullopt), form_page(""));
    EXPECT_EQ(render_setup_form("bad <b>"), form_page(err_box("bad &#60;b&#62;")));
}

TEST(SetupPageHtml, MountPointByWholeComponents) {
    const std::string mounts =
        "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /data ext4 rw 0 0\n/dev/sdc1 /data/sub\\040dir ext4 rw 0 0\n";
    EXPECT_EQ(mount_point_for("/database/x", mounts), "/");
    EXPECT_EQ(mount_point_for("/data", mounts), "/data");
    EXPECT_EQ(mount_point_for("/data/q", mounts), "/data");
    EXPECT_EQ(mount_point_for("/data/sub dir/q", mounts), "/data/sub dir");
    EXPECT_EQ(mount_point_for("relative", mounts), std::nullopt);
}

TEST(SetupPageHtml, DirSizeDoesNotFollowLinks) {
    test::TempDir d;
    put_file(d / "a", std::string(100, 'x'));
    std::filesystem::create_directories(d / "sub/deeper");
    put_file(d / "sub/deeper/b", std::string(50, 'y'));
    test::TempDir outside;
    put_file(outside / "big", std::string(10000, 'z'));
    std::filesystem::create_directory_symlink(outside.path(), d / "link");
    const uint64_t link_size = std::filesystem::symlink_status(d / "link").type() ==
                                       std::filesystem::file_type::symlink
                                   ? outside.path().string().size()
                                   : 0;
    EXPECT_EQ(dir_size_bytes(d.path()), 150 + link_size);
    EXPECT_EQ(dir_size_bytes(d / "missing"), 0u);
}

TEST(SetupPageLocalStatus, ParseOnboardSetting) {
    struct Case {
        const char* text;
        std::optional<std::string> bind;  // none: off; "!": invalid
    } cases[] = {
        {" ON ", "0.0.0.0:9210"}, {"Yes", "0.0.0.0:9210"}, {"TRUE", "0.0.0.0:9210"}, {"", {}}, {"   ", {}},
        {"0", {}}, {"Off", {}}, {"no", "!"}, {"9210", "!"}, {"localhost:9210", "!"}, {"0.0.0.0", "!"},
        {"[::]:9210", "[::]:9210"}, {"192.168.1.20:9210", "192.168.1.20:9210"}, {"[fe80::1%3]:80", "[fe80::1%3]:80"},
        {"1.2.3.4:70000", "!"},
    };
    for (const auto& c : cases) {
        OnboardBind b = parse_onboard_setting(c.text);
        std::optional<std::string> got;
        if (auto* bound = std::get_if<onboard::Bind>(&b)) got = socket_address_text(bound->addr);
        else if (auto* bad = std::get_if<onboard::Invalid>(&b)) {
            got = "!";
            EXPECT_NE(bad->message.find("Invalid QX_LOCAL_STATUS '"), std::string::npos);
        }
        EXPECT_EQ(got, c.bind) << c.text;
    }
}

TEST(SetupPageLocalStatus, RemoteSettingFileAndEffective) {
    test::TempDir d;
    EXPECT_EQ(load_remote_setting(d.path()), std::nullopt);
    struct Case {
        const char* file;
        std::optional<RemoteSetting> want;
    } cases[] = {
        {R"({"site_name":"x","bind":"","enabled":true,"other":1})", RemoteSetting{true, "", "x"}},
        {R"([false,"1.2.3.4:1","s"])", RemoteSetting{false, "1.2.3.4:1", "s"}},
        {R"({"enabled":"true","bind":"","site_name":""})", {}},
        {R"({"enabled":true,"enabled":true,"bind":"","site_name":""})", {}},
        {R"({"enabled":true,"bind":""})", {}},
        {R"({"enabled":true,"bind":"","site_name":""} x)", {}},
    };
    for (const auto& c : cases) {
        put_file(d / "local_status.json", c.file);
        EXPECT_EQ(load_remote_setting(d.path()), c.want) << c.file;
    }
    auto s = effective_onboard_setting({true, " ", "  "});
    ASSERT_TRUE(s.bind);
    EXPECT_EQ(socket_address_text(*s.bind), "0.0.0.0:9210");
    EXPECT_FALSE(s.site_name);
    EXPECT_FALSE(effective_onboard_setting({true, "off", ""}).bind);
    EXPECT_FALSE(effective_onboard_setting({true, "bogus", ""}).bind);
    EXPECT_FALSE(effective_onboard_setting({false, "1.2.3.4:5", ""}).bind);
    EXPECT_EQ(effective_onboard_setting({false, "", " a "}).site_name, " a ");
}

TEST(SetupPageLogs, ReadLogTailWindow) {
    test::TempDir d;
    put_file(d / "exact", std::string(262144, 'a'));
    EXPECT_EQ(read_log_tail(d / "exact")->size(), 262144u);
    put_file(d / "over", "b" + std::string(262144, 'a'));
    EXPECT_EQ(*read_log_tail(d / "over"), std::string(262144, 'a'));
    put_file(d / "bad", "ok\xff\n");
    EXPECT_EQ(*read_log_tail(d / "bad"), "ok\xEF\xBF\xBD\n");
    EXPECT_EQ(read_log_tail(d / "missing"), std::nullopt);
}

std::string numbered(const char* prefix, int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += fmt::format("{}{}\n", prefix, i);
    return s;
}

TEST(SetupPageLogs, PageGoldens) {
    test::TempDir d;
    const std::string shell_head = "<meta http-equiv=\"refresh\" content=\"10\">";
    const std::string back = "<div class=\"links\"><a href=\"/\">← Back</a></div>";
    EXPECT_EQ(render_logs_page(d / "logs"),
              page("<h1>Logs</h1><div class=\"sub\">No log lines found in " + (d / "logs").string() +
                       " - if the service runs with QX_LOG_DIR set, the daemon writes there instead.</div>" + back,
                   shell_head, true));

    // A link to a pipe where collector.log goes (as /dev/stdout in a
    // container): named, with where the log goes instead.
    std::filesystem::create_directories(d / "logs");
    ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
    std::filesystem::create_symlink(d / "pipe", d / "logs/collector.log");
    EXPECT_EQ(render_logs_page(d / "logs"),
              page("<h1>Logs</h1><div class=\"sub\">" + (d / "logs/collector.log").string() +
                       " is a symbolic link to " + (d / "pipe").string() +
                       ", not a regular file: the collector logs to the console only, and no log lines are kept "
                       "here.</div>" + back,
                   shell_head, true));
    std::filesystem::remove(d / "logs/collector.log");

    put_file(d / "logs/collector.log", numbered("new ", 150));
    put_file(d / "logs/collector.log.1", numbered("old ", 500));
    std::string want;
    for (int i = 452; i <= 500; ++i) want += fmt::format("old {}\n", i);
    want += "\n";
    for (int i = 1; i <= 150; ++i) want += fmt::format("new {}{}", i, i < 150 ? "\n" : "");
    EXPECT_EQ(render_logs_page(d / "logs"),
              page("<h1>Logs</h1><div class=\"sub\">Newest 200 lines - refreshes every 10 seconds. Read-only; the full "
                   "history rides the <a href=\"/bundle\">support bundle</a>.</div><pre>" +
                       want + "</pre>" + back,
                   shell_head, true));

    // Lines are escaped whole; a line holding class="card" stays as written.
    put_file(d / "logs/collector.log", numbered("x ", 199) + "<b>&\"class=\"card\"\r\n");
    const std::string p = render_logs_page(d / "logs");
    EXPECT_NE(p.find("x 199\n&#60;b&#62;&#38;&#34;class=&#34;card&#34;</pre>"), std::string::npos) << p;
    EXPECT_EQ(p.find("old 500"), std::string::npos);

    put_file(d / "logs/collector.log", numbered("n ", 200));
    EXPECT_EQ(render_logs_page(d / "logs").find("old"), std::string::npos);
}

// ---- Over HTTP ----

TEST_F(RouterTest, FormThenNotFoundAndMethods) {
    start();
    auto c = client();
    auto r = c.Get("/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r->body, form_page(""));

    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* allow;
    } cases[] = {
        {"GET", "/enrol", 405, "POST"},    {"POST", "/", 405, "GET"},       {"PUT", "/logs", 405, "GET"},
        {"DELETE", "/bundle", 405, "GET"}, {"POST", "/api/status", 405, "GET"}, {"PATCH", "/enrol", 405, "POST"},
        {"GET", "/nope", 404, ""},         {"POST", "/nope", 404, ""},      {"GET", "/enrol/", 404, ""},
    };
    for (const auto& k : cases) {
        httplib::Client cc("127.0.0.1", port_);
        httplib::Result res = std::string(k.method) == "GET"      ? cc.Get(k.path)
                              : std::string(k.method) == "POST"   ? cc.Post(k.path, "a=b", "text/plain")
                              : std::string(k.method) == "PUT"    ? cc.Put(k.path, "a=b", "text/plain")
                              : std::string(k.method) == "PATCH"  ? cc.Patch(k.path, "a=b", "text/plain")
                                                                  : cc.Delete(k.path);
        ASSERT_TRUE(res) << k.method << " " << k.path;
        EXPECT_EQ(res->status, k.status) << k.method << " " << k.path;
        EXPECT_EQ(res->get_header_value("Allow"), k.allow) << k.method << " " << k.path;
        if (k.status == 405) {
            EXPECT_EQ(res->body, "") << k.method << " " << k.path;
        }
    }
}

TEST_F(RouterTest, DecoderTable) {
    // Decoding runs whatever the state.
    put_file(data() / "enrolled.json", R"({"collector_id":"c","poll_interval":0})");
    test::write_identity_fixture(data());
    start();
    struct Case {
        const char* name;
        std::string content_type;
        std::string body;
        int status;
        std::string text;
    } cases[] = {
        {"no type", "", "server=a&token=b", 415,
         "Form requests must have `Content-Type: application/x-www-form-urlencoded`"},
        {"json", "application/json", "{}", 415,
         "Form requests must have `Content-Type: application/x-www-form-urlencoded`"},
        {"type with parameters and case", "Application/X-WWW-Form-Urlencoded; charset=UTF-8", "server=a&token=b", 200,
         ""},
        {"missing server", "application/x-www-form-urlencoded", "token=b", 422,
         "Failed to deserialize form body: missing field `server`"},
        {"missing token", "application/x-www-form-urlencoded", "server=a", 422,
         "Failed to deserialize form body: missing field `token`"},
        {"duplicate", "application/x-www-form-urlencoded", "server=a&token=b&name=x&name=y", 422,
         "Failed to deserialize form body: duplicate field `name`"},
        {"2 MiB", "application/x-www-form-urlencoded", "server=a&token=b&pad=" + std::string(2097152 - 21, 'p'), 200,
         ""},
        {"2 MiB + 1", "application/x-www-form-urlencoded", "server=a&token=b&pad=" + std::string(2097152 - 20, 'p'),
         413, "Failed to buffer the request body: length limit exceeded"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = client();
        httplib::Headers h;
        if (!k.content_type.empty()) h.emplace("Content-Type", k.content_type);
        httplib::Request req;
        req.method = "POST";
        req.path = "/enrol";
        req.headers = h;
        req.body = k.body;
        auto r = c.send(req);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status);
        if (k.status == 200) {
            EXPECT_NE(r->body.find("<h1>Already enrolled</h1>"), std::string::npos);
        } else {
            EXPECT_EQ(r->body, k.text);
            EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
        }
    }
    // Query parameters are not form fields.
    auto c = client();
    auto r = c.Post("/enrol?server=a&token=b", "name=x", "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422);
    EXPECT_EQ(r->body, "Failed to deserialize form body: missing field `server`");
}

// A browser asks for /favicon.ico on every load: no content, kept for a
// day, not a 404 it logs as an error; behind the same Host check as the
// page itself.
TEST_F(RouterTest, IconIsNoContentBehindTheHostCheck) {
    start();
    struct Case {
        const char* name;
        bool head;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"GET", false, {}, 204},
        {"HEAD", true, {}, 204},
        {"GET through localhost", false, {{"Host", "localhost:41700"}}, 204},
        {"rebinding host", false, {{"Host", "evil.example:41700"}}, 403},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = client();
        auto r = k.head ? c.Head("/favicon.ico", k.headers) : c.Get("/favicon.ico", k.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status);
        if (k.status != 204) continue;
        EXPECT_EQ(r->get_header_value("Cache-Control"), "max-age=86400");
        EXPECT_FALSE(r->has_header("Content-Type"));
        EXPECT_EQ(r->body, "");
    }
}

TEST_F(RouterTest, HostAndOriginRefusals) {
    // Counted on the server's thread, read on this one.
    std::atomic<int> enrols{0};
    enrol_ = [&](auto&&...) -> Result<EnrolledConfig> {
        ++enrols;
        return Error("no fleet here");
    };
    start();
    struct Case {
        const char* name;
        std::string method;
        httplib::Headers headers;
        int status;
        std::string text;  // empty: not refused
    } cases[] = {
        {"rebinding host", "GET", {{"Host", "evil.example:41700"}}, 403, "Request refused: unexpected Host header.\n"},
        {"host with path-like port", "GET", {{"Host", "127.0.0.1:x"}}, 403, "Request refused: unexpected Host header.\n"},
        {"localhost any case", "GET", {{"Host", "LocalHost:1"}}, 200, ""},
        {"loopback host", "GET", {{"Host", "127.0.0.1"}}, 200, ""},
        {"foreign origin", "POST", {{"Origin", "http://evil.example"}}, 403, "Request refused: cross-site form post.\n"},
        {"null origin", "POST", {{"Origin", "null"}}, 403, "Request refused: cross-site form post.\n"},
        {"other port", "POST", {{"Origin", "http://127.0.0.1:1"}}, 403, "Request refused: cross-site form post.\n"},
        {"foreign referer", "POST", {{"Referer", "http://evil.example/x"}}, 403, "Request refused: cross-site form post.\n"},
        {"own origin", "POST", {{"Origin", origin()}}, 200, ""},
        {"own referer", "POST", {{"Referer", "http://localhost:" + std::to_string(port_) + "/"}}, 200, ""},
        {"neither", "POST", {}, 200, ""},
        // Reached through a forwarded port (ssh -L 8080:127.0.0.1:<port>):
        // the browser states the origin it sent the request to.
        {"forwarded port", "POST", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}}, 200, ""},
        {"forwarded port, referer", "POST", {{"Host", "localhost:8080"}, {"Referer", "http://localhost:8080/"}}, 200,
         ""},
        {"forwarded port, name in another case", "POST", {{"Host", "LocalHost:8080"}, {"Origin", "http://localhost:8080"}},
         200, ""},
        {"forwarded to port 80", "POST", {{"Host", "localhost"}, {"Origin", "http://localhost"}}, 200, ""},
        {"forwarded port, another port's page", "POST", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8081"}},
         403, "Request refused: cross-site form post.\n"},
        {"forwarded port, origin without the port", "POST", {{"Host", "localhost:8080"}, {"Origin", "http://localhost"}},
         403, "Request refused: cross-site form post.\n"},
        {"forwarded port, other name", "POST", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://localhost:8080"}}, 403,
         "Request refused: cross-site form post.\n"},
        {"forwarded port, https page", "POST", {{"Host", "127.0.0.1:8080"}, {"Origin", "https://127.0.0.1:8080"}}, 403,
         "Request refused: cross-site form post.\n"},
        {"forwarded port, foreign origin", "POST", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://evil.example:8080"}},
         403, "Request refused: cross-site form post.\n"},
        {"forwarded port, foreign referer", "POST", {{"Host", "127.0.0.1:8080"}, {"Referer", "http://evil.example/"}},
         403, "Request refused: cross-site form post.\n"},
        {"forwarded port, null origin", "POST", {{"Host", "127.0.0.1:8080"}, {"Origin", "null"}}, 403,
         "Request refused: cross-site form post.\n"},
    };
    int expected_enrols = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = client();
        auto r = k.method == "GET" ? c.Get("/api/status", k.headers)
                                   : c.Post("/enrol", k.headers, "server=a&token=b", "application/x-www-form-urlencoded");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status);
        if (!k.text.empty()) {
            EXPECT_EQ(r->body, k.text);
        }
        if (k.method == "POST" && k.status == 200) ++expected_enrols;
    }
    EXPECT_EQ(enrols.load(), expected_enrols);
}

TEST_F(RouterTest, EnrolAgainstFleetPeer) {
    test::EnvGuard certs("SSL_CERT_FILE", nullptr);
    put_file(dir_ / "roots.pem", test::shared_pki().transport_root.cert_pem);
    test::EnvGuard env({{"SSL_CERT_FILE", (dir_ / "roots.pem").c_str()}, {"QX_DEVICE_NAME", nullptr}});
    test::EnrolPeer peer(test::shared_pki());
    start();
    const std::string secret = "SECRET-SEGMENT-4471";
    const std::string token = "tok9." + secret + "." + test::shared_pki().transport_root.fingerprint();
    auto form = [&](const std::string& extra) {
        return "server=" + peer.url() + "&token=" + token + extra;
    };

    // The fleet refuses with markup in its answer: shown escaped, nothing written.
    peer.script({{.kind = test::EnrolPeer::Status, .status = 400, .body = "<script>alert(1)</script> " + token}});
    auto r = post_form(form("&loc=off"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.find("<script>"), std::string::npos);
    EXPECT_NE(r->body.find("&#60;script&#62;alert(1)&#60;/script&#62;"), std::string::npos) << r->body;
    EXPECT_FALSE(std::filesystem::exists(data() / "location.json"));

    peer.script({{.kind = test::EnrolPeer::Status, .status = 401, .body = ""}});
    r = post_form(form(""));
    ASSERT_TRUE(r);
    const std::string typed = " value=\"" + html_escape(peer.url()) + "\"";
    EXPECT_EQ(r->body, form_page(err_box("Enrolment failed: invalid or revoked token"), typed));

    // Unusable fixed coordinates: refused before anything else.
    const size_t before = peer.requests().size();
    r = post_form(form("&loc=fixed&lat=91&lon=0"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, form_page(err_box("Fixed coordinates need a latitude from -90 to 90 and a longitude from -180 "
                                         "to 180."),
                                 typed));
    EXPECT_EQ(peer.requests().size(), before);
    r = post_form(form("&loc=fixed&lat=51%2C4769&lon=-0%2C0005"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, form_page(err_box("Fixed coordinates need a latitude from -90 to 90 and a longitude from -180 "
                                         "to 180. Write the decimals with a point, as in 51.4769, not a comma."),
                                 typed));
    EXPECT_EQ(peer.requests().size(), before);

    // Success.
    peer.script({});
    r = post_form(form("&loc=fixed&lat=+51.5+&lon=-0.1&starlink_addr=192.168.100.1&name=++"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, page("<h1>Enrolled ✓</h1><div class=\"sub\">This collector is now <b>col-test-1</b>. The "
                            "collector is restarting and appears on your fleet dashboard when it reconnects. You can "
                            "close this page.</div>"));
    EXPECT_EQ(exits_.load(), 1);
    EXPECT_EQ(load_location_override(data()), LocationSource(location::Fixed{51.5, -0.1}));
    EXPECT_NE(fs::read_file(dir_ / "collector.toml")->find("starlink_addr = \"http://192.168.100.1:9200\""),
              std::string::npos);
    EXPECT_TRUE(peer.problems().empty());

    // Now enrolled: the next submission (the page sent again) touches
    // nothing, and shows the success.
    const size_t sent = peer.requests().size();
    r = post_form(form(""));
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("<h1>Enrolled ✓</h1>"), std::string::npos);
    EXPECT_EQ(peer.requests().size(), sent);
    EXPECT_EQ(exits_.load(), 1);

    // The token appears nowhere the page can show.
    for (const char* p : {"/logs", "/bundle", "/api/status", "/"}) {
        auto g = client().Get(p);
        ASSERT_TRUE(g);
        EXPECT_EQ(g->body.find(secret), std::string::npos) << p;
    }
}

// Each box is cleaned as `enrol` cleans its values: the blanks and the
// straight or curly quotes a paste brings along are dropped before the
// values are checked, sent or written.
TEST_F(RouterTest, PastedQuotesAreDroppedFromEachBox) {
    test::EnvGuard certs("SSL_CERT_FILE", nullptr);
    put_file(dir_ / "roots.pem", test::shared_pki().transport_root.cert_pem);
    test::EnvGuard env({{"SSL_CERT_FILE", (dir_ / "roots.pem").c_str()}, {"QX_DEVICE_NAME", nullptr}});
    test::EnrolPeer peer(test::shared_pki());
    start();
    const std::string token = "tok9.s3cret." + test::shared_pki().transport_root.fingerprint();
    const auto encoded = [](std::string_view v) {
        std::string out;
        for (unsigned char ch : v) out += fmt::format("%{:02X}", ch);
        return out;
    };
    auto r = post_form("server=" + encoded(" \u201C" + peer.url() + "\u201D ") + "&token=" + encoded("'" + token + "'\r") +
                       "&name=" + encoded("\"Site 4\"") + "&starlink_addr=" + encoded("\u2018192.168.100.1\u2019"));
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("<h1>Enrolled ✓</h1>"), std::string::npos) << r->body;
    const auto sent = peer.requests();
    ASSERT_EQ(sent.size(), 1u);
    auto body = json::parse_strict(sent[0].body);
    ASSERT_TRUE(body.ok()) << sent[0].body;
    EXPECT_EQ((*body)["token"], token);
    EXPECT_EQ((*body)["display_name"], "Site 4");
    EXPECT_NE(fs::read_file(dir_ / "collector.toml")->find("starlink_addr = \"http://192.168.100.1:9200\""),
              std::string::npos);
    EXPECT_TRUE(peer.problems().empty());
}

// A submission while another still retries (a typo corrected, the page sent
// again) takes its place: the earlier one is abandoned and answered so, and
// the newer one goes ahead, its dish address written.
TEST_F(RouterTest, NewSubmissionAbandonsTheOneRetrying) {
    std::promise<void> entered;
    std::atomic<int> calls{0};
    enrol_ = [&](auto&&, const std::string& server, auto&&, auto&&, const EnrolControl& control) -> Result<EnrolledConfig> {
        if (++calls == 1) {
            entered.set_value();
            // Retries until abandoned (not for ever: the test must end).
            if (!test::eventually([&] { return control.stop.stop_requested(); }, 30s)) return Error("never abandoned");
            return Error(std::string(kEnrolAbandoned));
        }
        return Error("fleet unreachable at " + server);
    };
    start();
    auto first = std::async(std::launch::async, [&] { return post_form("server=https://f:1&token=b"); });
    entered.get_future().wait();
    auto second = post_form("server=https://f:443&token=b&starlink_addr=10.0.0.1");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, form_page(err_box("fleet unreachable at https://f:443"), " value=\"https://f:443\""));
    EXPECT_NE(fs::read_file(dir_ / "collector.toml")->find("starlink_addr = \"http://10.0.0.1:9200\""),
              std::string::npos);
    auto r = first.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, form_page(err_box("This enrolment was stopped: a newer submission took its place.")));
    EXPECT_EQ(calls.load(), 2);
}

// The page sent twice behind a slow link, with a token good once: the first
// submission's request has gone out when the second comes, so its answer
// is kept and installed, and the second waits for it and shows its result
// rather than spending the token again.
TEST_F(RouterTest, ASecondSubmissionKeepsTheEnrolmentInFlight) {
    test::EnvGuard certs("SSL_CERT_FILE", nullptr);
    put_file(dir_ / "roots.pem", test::shared_pki().transport_root.cert_pem);
    test::EnvGuard env({{"SSL_CERT_FILE", (dir_ / "roots.pem").c_str()}, {"QX_DEVICE_NAME", nullptr}});
    test::EnrolPeer peer(test::shared_pki());
    peer.tokens_good_once();
    peer.script({{.kind = test::EnrolPeer::SlowAnswer}});
    // The first enrolment's stop, as the second submission requests it.
    std::mutex mu;
    std::vector<std::stop_token> stops;
    enrol_ = [&](const std::optional<std::string>& n, const std::string& server, const std::string& token,
                 const path& d, const EnrolControl& control) {
        {
            std::lock_guard lock(mu);
            stops.push_back(control.stop);
        }
        EnrolSeams seams;
        seams.sleep = [](std::stop_token, std::chrono::seconds) { return true; };
        seams.attempt_limit = 60s;
        return enrol_collector_with(n, server, token, d, seams, control);
    };
    start();
    const std::string form =
        "server=" + peer.url() + "&token=tok9.once." + test::shared_pki().transport_root.fingerprint();
    auto first = std::async(std::launch::async, [&] { return post_form(form); });
    ASSERT_TRUE(test::eventually([&] { return !peer.requests().empty(); }, 30s));
    auto second = std::async(std::launch::async, [&] { return post_form(form); });
    ASSERT_TRUE(test::eventually(
        [&] {
            std::lock_guard lock(mu);
            return !stops.empty() && stops.front().stop_requested();
        },
        30s));
    peer.release();

    const std::string enrolled =
        page("<h1>Enrolled ✓</h1><div class=\"sub\">This collector is now <b>col-test-1</b>. The collector is "
             "restarting and appears on your fleet dashboard when it reconnects. You can close this page.</div>");
    auto r1 = first.get();
    auto r2 = second.get();
    ASSERT_TRUE(r1);
    ASSERT_TRUE(r2);
    EXPECT_EQ(r1->body, enrolled);
    EXPECT_EQ(r2->body, enrolled);
    EXPECT_EQ(peer.requests().size(), 1u);
    EXPECT_TRUE(read_setup_page_enrolment(data()).enrolled());
    EXPECT_EQ(exits_.load(), 1);
    EXPECT_TRUE(peer.problems().empty());
}

// A browser that gives up (closes its connection) abandons its enrolment:
// nothing retries on for an answer no one waits for.
TEST_F(RouterTest, ABrowserThatLeavesAbandonsItsEnrolment) {
    std::atomic<bool> abandoned{false};
    std::promise<void> ended;
    enrol_ = [&](auto&&...args) -> Result<EnrolledConfig> {
        const EnrolControl& control = std::get<4>(std::forward_as_tuple(args...));
        const bool left = control.abandon && test::eventually([&] { return control.abandon(); }, 30s);
        abandoned = left;
        ended.set_value();
        return Error(left ? std::string(kEnrolAbandoned) : std::string("still waited on"));
    };
    start();
    {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(1s);  // the browser gives up
        auto r = c.Post("/enrol", "server=https://f:1&token=b", "application/x-www-form-urlencoded");
        EXPECT_FALSE(r);
    }
    ASSERT_EQ(ended.get_future().wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(abandoned.load());
}

// A server that cannot be reached is answered within the page's limit, with
// the last attempt's cause, not after the whole schedule.
TEST_F(RouterTest, AnUnreachableServerIsAnsweredWithinTheLimit) {
    // What the enrolment saw, handed over from the page's thread when it ends.
    struct Seen {
        std::optional<std::chrono::seconds> limit;
        uint64_t waited = 0;
    };
    std::promise<Seen> seen;
    enrol_ = [&](const std::optional<std::string>& n, const std::string& server, const std::string& token,
                 const path& d, const EnrolControl& control) {
        // Time passes with the waits alone.
        const auto start = std::chrono::steady_clock::now();
        uint64_t waited = 0;
        EnrolSeams seams;
        seams.sleep = [&](std::stop_token, std::chrono::seconds s) {
            waited += static_cast<uint64_t>(s.count());
            return true;
        };
        seams.now = [&] { return start + std::chrono::seconds(waited); };
        seams.draw = [](uint64_t, uint64_t hi) { return hi; };
        auto result = enrol_collector_with(n, server, token, d, seams, control);
        seen.set_value(Seen{control.time_limit, waited});
        return result;
    };
    start();
    auto r = post_form("server=https://127.0.0.1:" + std::to_string(test::free_tcp_port()) + "&token=b");
    ASSERT_TRUE(r);
    auto enrolment = seen.get_future();
    ASSERT_EQ(enrolment.wait_for(60s), std::future_status::ready);
    const Seen got = enrolment.get();
    EXPECT_EQ(got.limit, kPageEnrolTimeLimit);
    EXPECT_LE(got.waited, 80u);
    EXPECT_NE(r->body.find("<div class=\"err\">Enrolment failed: fleet server unreachable after 4 attempts: "),
              std::string::npos)
        << r->body;
    EXPECT_NE(r->body.find("Couldn&#39;t connect to server"), std::string::npos) << r->body;
}

TEST_F(RouterTest, DishAddressErrors) {
    enrol_ = [&](auto&&...) -> Result<EnrolledConfig> { return Error("must not enrol"); };
    config_.config_path.reset();
    start();
    auto r = post_form("server=a&token=b&starlink_addr=10.0.0.1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, form_page(err_box("No config file to write the terminal address to. Set QX_STARLINK_ADDR in "
                                         "the service&#39;s environment instead."),
                                 " value=\"a\""));
}

// A form post the page never answers, sent slowly as over a poor link, is
// logged with why it ended: the browser left before its whole body, the
// body came slower than the page takes, or it ran past the form's limit.
TEST_F(RouterTest, AFormPostEndedUnansweredIsLoggedWithWhy) {
    test::LogCapture log;
    const std::string body = "server=https%3A%2F%2Ffleet.example.net&token=tok1.abcdefgh";
    const std::string head = "POST /enrol HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\n";
    enum class Send { HalfThenLeave, Trickle, ChunkedPastLimit };
    struct Case {
        const char* name;
        Send send;
        // The body's window: long where the body must not end for its pace.
        std::chrono::milliseconds window;
        const char* message;
        const char* reason;
        int status;  // 0: no answer
    };
    const Case cases[] = {
        {"half the body, then the browser left", Send::HalfThenLeave, 60s, "HTTP connection ended",
         "the client went before the whole request body", 0},
        {"a body slower than the page takes", Send::Trickle, 500ms, "HTTP connection ended", "request body too slow",
         0},
        {"a body past the form's limit", Send::ChunkedPastLimit, 60s, "HTTP request refused",
         "request body refused by its route", 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // The window's bytes are the page's.
        start([&](http::Site& site) { site.limits.body_window = c.window; });
        auto fd = test::tcp_connect(static_cast<uint16_t>(port_), {.from = "127.0.0.1"});
        ASSERT_TRUE(fd);
        std::string got;
        if (c.send == Send::ChunkedPastLimit) {
            ASSERT_TRUE(test::send_all(fd.get(), head + "Transfer-Encoding: chunked\r\n\r\n"));
            const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 65536, std::string(65536, 'a'));
            for (int i = 0; i < 64 && test::send_all(fd.get(), chunk); ++i) {
            }
            got = test::read_until_closed(fd.get(), 20s);
        } else {
            ASSERT_TRUE(
                test::send_all(fd.get(), head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
            // A byte at a time, as a link of a few hundred bits a second
            // brings it.
            const size_t upto = c.send == Send::HalfThenLeave ? body.size() / 2 : body.size();
            for (size_t i = 0; i < upto && !test::wait_peer_closed(fd.get(), 100ms); ++i)
                if (!test::send_all(fd.get(), body.substr(i, 1))) break;
            if (c.send == Send::HalfThenLeave) ASSERT_EQ(::shutdown(fd.get(), SHUT_WR), 0);
        }
        EXPECT_TRUE(test::eventually([&] {
            for (const auto& e : log.with_message(c.message))
                if (e.target == log::kSetupPageLogTarget && e.level == "WARN" && e.field("reason") == c.reason)
                    return true;
            return false;
        })) << "nothing logged";
        if (c.status != 0)
            EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << got.substr(0, 200);
        stop();
    }
}

// A failed submission comes back with the fleet address typed in its box,
// escaped as the outside input it is, so that only the token is typed again;
// an address that holds a credential (the token pasted there, a password)
// is not put back at all, and the token never is.
TEST_F(RouterTest, AFailedSubmissionKeepsTheAddressTypedNeverTheToken) {
    const std::string token = "tok9.SECRET-SEGMENT-7731.abc";
    enrol_ = [&](auto&&...) -> Result<EnrolledConfig> { return Error("fleet unreachable"); };
    start();
    auto encoded = [](std::string_view text) {
        std::string out;
        for (unsigned char ch : text)
            out += std::isalnum(ch) ? std::string(1, static_cast<char>(ch)) : fmt::format("%{:02X}", ch);
        return out;
    };
    struct Case {
        const char* name;
        std::string server;  // sent encoded
        std::string value;   // the box's value attribute as written; empty: none
    };
    const Case cases[] = {
        {"an address", "https://fleet.example.net:8443", " value=\"https://fleet.example.net:8443\""},
        {"markup in it", "https://f\"><script>alert(1)</script>",
         " value=\"https://f&#34;&#62;&#60;script&#62;alert(1)&#60;/script&#62;\""},
        {"the token pasted there", token, ""},
        {"the token glued to the address", "https://f:443" + token, ""},
        {"a password in it", "https://site:S3cretPass@fleet.example.net", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = post_form("server=" + encoded(c.server) + "&token=" + token);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, form_page(err_box("fleet unreachable"), c.value));
        EXPECT_EQ(r->body.find("SECRET-SEGMENT-7731"), std::string::npos) << r->body;
        EXPECT_EQ(r->body.find("S3cretPass"), std::string::npos) << r->body;
    }
}

TEST_F(RouterTest, StatusViewGoldens) {
    put_file(data() / "enrolled.json",
             R"({"collector_id":"col-<1>","poll_interval":0,"server_url":"https://fleet.test/"})");
    test::write_identity_fixture(data());
    put_file(data() / "location.json", R"({"source":"fixed","lat":51.47691,"lon":-0.00049})");
    onboard_ = SocketAddress{"0.0.0.0", 9210};
    start();
    auto body_of = [&] {
        auto r = client().Get("/");
        EXPECT_TRUE(r);
        return r ? r->body : std::string();
    };
    auto between = [](const std::string& s, const std::string& a, const std::string& b) {
        size_t i = s.find(a);
        if (i == std::string::npos) return std::string("<missing>");
        size_t j = s.find(b, i + a.size());
        return s.substr(i + a.size(), j - i - a.size());
    };

    std::string p = body_of();
    EXPECT_EQ(between(p, "<span>State</span>", "</div>"), "<span class=\"warn\">starting</span>");
    const std::string head = kShellStart + kStyle + "<div class=\"card\"><h1>Quarvel Telemetry Fleet Collector</h1>";
    EXPECT_EQ(p.substr(0, head.size()), head);
    EXPECT_NE(p.find("<div class=\"kv\"><span>Collector</span><span>col-&#60;1&#62;</span></div><div "
                     "class=\"kv\"><span>Fleet</span><span><a href=\"https://fleet.test/\">https://fleet.test/</a>"
                     "</span></div><div class=\"kv\"><span>Version</span><span>0.0.1-beta.16</span></div><div "
                     "class=\"kv\"><span>Location source</span><span>Fixed 51.4769, -0.0005</span></div><h2>Resources"
                     "</h2><div class=\"kv\"><span>Telemetry store</span><span>0 B</span></div>"),
              std::string::npos)
        << p;
    EXPECT_NE(p.find("<div class=\"links\"><a href=\"/logs\">Logs</a><a href=\"/bundle\">Download support bundle</a>"
                     "<a href=\"http://127.0.0.1:9210/\">Onboard status page</a></div><div class=\"sub\" "
                     "style=\"margin-top:20px\">Settings, naming and lifecycle live in the <a "
                     "href=\"https://fleet.test/\">fleet dashboard</a>.</div></div></body></html>"),
              std::string::npos)
        << p;
    EXPECT_NE(p.find("<span>Logs</span><span>0 B of 50.0 MiB max</span>"), std::string::npos);

    struct Case {
        int64_t age_ms;
        bool connected;
        std::string state;
    } cases[] = {
        {119'000, false, "<span class=\"warn\">connecting</span>"},
        {119'999, false, "<span class=\"warn\">connecting</span>"},
        {120'000, false, "<span class=\"warn\">offline, last alive 120s ago</span>"},
        {999'000, true, "<span class=\"ok\">streaming</span>"},
        {-5'000, false, "<span class=\"warn\">connecting</span>"},
    };
    for (const auto& c : cases) {
        put_file(data() / "status.json",
                 serialize_status_snapshot({.snapshot_ms = kNowMs - c.age_ms, .connected = c.connected}));
        EXPECT_EQ(between(body_of(), "<span>State</span>", "</div>"), c.state) << c.age_ms;
    }

    // A page served on one address; a fleet address that is not http(s).
    stop();
    onboard_ = SocketAddress{"192.168.1.20", 9210};
    put_file(data() / "enrolled.json",
             R"j({"collector_id":"c","poll_interval":0,"server_url":"javascript:alert(1)"})j");
    start();
    p = body_of();
    EXPECT_NE(p.find("<a href=\"http://192.168.1.20:9210/\">Onboard status page</a>"), std::string::npos);
    EXPECT_NE(p.find("<span>Fleet</span><span>javascript:alert(1)</span>"), std::string::npos);
    EXPECT_EQ(p.find("href=\"javascript"), std::string::npos);
    EXPECT_NE(p.find("Settings, naming and lifecycle live in the fleet dashboard.</div>"), std::string::npos);

    // An empty server_url gives no fleet row.
    for (const char* doc : {R"({"collector_id":"c","poll_interval":0,"server_url":""})"}) {
        put_file(data() / "enrolled.json", doc);
        p = body_of();
        EXPECT_NE(p.find("<h1>Quarvel Telemetry Fleet Collector</h1>"), std::string::npos) << doc;
        EXPECT_EQ(p.find("<span>Fleet</span>"), std::string::npos) << doc;
        EXPECT_NE(p.find("Settings, naming and lifecycle live in the fleet dashboard.</div>"), std::string::npos);
    }
    EXPECT_NE(body_of().find("<span>Collector</span><span>c</span>"), std::string::npos);
    // A record the daemon cannot read (another shape, a missing member, not
    // JSON) is no enrolment here either: the form.
    for (const char* doc : {"[1,2]", R"({"collector_id":"c"})", "{not json"}) {
        put_file(data() / "enrolled.json", doc);
        EXPECT_EQ(body_of(), form_page("")) << doc;
    }

    // A setting for the page, but nothing served (it failed to bind): no link.
    stop();
    onboard_.reset();
    env_["QX_LOCAL_STATUS"] = "1";
    config_.local_status = "127.0.0.1:9210";
    put_file(data() / "enrolled.json", R"({"collector_id":"c","poll_interval":0})");
    start();
    p = body_of();
    EXPECT_NE(p.find("<div class=\"links\"><a href=\"/logs\">Logs</a><a href=\"/bundle\">Download support "
                     "bundle</a></div>"),
              std::string::npos)
        << p;
    EXPECT_EQ(p.find("Onboard status page"), std::string::npos) << p;
}

// The page's "enrolled" is the daemon's (and `status`'s): the enrolment
// record and every identity file. With the record kept and a file lost, the
// daemon waits for an enrolment, so the page offers the form, naming what is
// missing, and an enrolment through it goes ahead.
TEST_F(RouterTest, EnrolledOnlyWithEveryIdentityFile) {
    // Counted on the server's thread, read here.
    std::atomic<int> enrols = 0;
    enrol_ = [&](auto&&...) -> Result<EnrolledConfig> {
        ++enrols;
        return Error("fleet unreachable");
    };
    const path certs = data() / "certs";
    auto missing = [](const std::string& files, const char* verb) {
        return form_page(err_box(html_escape("This collector is not enrolled: " + files + " " + verb +
                                             " missing. Enrol it again with a token from your fleet dashboard.")));
    };
    struct Case {
        const char* name;
        std::vector<const char*> lost;
        std::string page;  // empty: the status view
    };
    const std::vector<Case> cases = {
        {"every file there", {}, ""},
        {"ca.crt", {"ca.crt"}, missing((certs / "ca.crt").string(), "is")},
        {"collector.key.enc", {"collector.key.enc"}, missing((certs / "collector.key.enc").string(), "is")},
        {"transport-root.crt and collector.crt",
         {"transport-root.crt", "collector.crt"},
         missing((certs / "collector.crt").string() + ", " + (certs / "transport-root.crt").string(), "are")},
        {"the whole of certs/",
         {"collector.crt", "collector.key.enc", "ca.crt", "transport-root.crt"},
         missing((certs / "collector.crt").string() + ", " + (certs / "collector.key.enc").string() + ", " +
                     (certs / "ca.crt").string() + ", " + (certs / "transport-root.crt").string(),
                 "are")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data());
        put_file(data() / "enrolled.json", R"({"collector_id":"c-kept","poll_interval":0})");
        test::write_identity_fixture(data());
        for (const char* f : c.lost) std::filesystem::remove(certs / f);
        enrols = 0;
        start();
        auto r = client().Get("/");
        ASSERT_TRUE(r);
        if (c.page.empty()) EXPECT_NE(r->body.find("<span>Collector</span><span>c-kept</span>"), std::string::npos);
        else EXPECT_EQ(r->body, c.page);

        r = post_form("server=a&token=b");
        ASSERT_TRUE(r);
        if (c.page.empty()) {
            EXPECT_NE(r->body.find("<h1>Already enrolled</h1>"), std::string::npos) << r->body;
            EXPECT_EQ(enrols.load(), 0);
        } else {
            EXPECT_EQ(r->body, form_page(err_box("fleet unreachable"), " value=\"a\""));
            EXPECT_EQ(enrols.load(), 1);
        }
        stop();
    }
}

// The store's size is that of the store at db_path with its companions,
// wherever it lies, as `status` counts it; a collector.db in the data
// directory that is not the configured store does not count.
TEST_F(RouterTest, TelemetryStoreIsTheStoreAtDbPath) {
    put_file(data() / "enrolled.json", R"({"collector_id":"c","poll_interval":0})");
    test::write_identity_fixture(data());
    put_file(data() / "collector.db", std::string(100'000, 'x'));
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, size_t>> files;  // beside db_path's name: suffix, size
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"store and its write-ahead log", {{"", 3000}, {"-wal", 2000}}, "4.9 KiB"},
        {"with the shared-memory file", {{"", 1'048'576}, {"-wal", 524'288}, {"-shm", 32'768}}, "1.5 MiB"},
        {"no store yet", {}, "0 B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_ / "elsewhere");
        config_.db_path = (dir_ / "elsewhere" / "site.db").string();
        for (const auto& [suffix, size] : c.files) put_file(config_.db_path + suffix, std::string(size, 's'));
        start();
        auto r = client().Get("/");
        ASSERT_TRUE(r);
        EXPECT_NE(r->body.find("<span>Telemetry store</span><span>" + c.shown + "</span>"), std::string::npos)
            << r->body;
        stop();
    }
}

// With db_path a symbolic link, or a chain of them, SQLite keeps the
// write-ahead log and its index beside the final target: the size shown is
// that of the three files there, a real store's open log included.
TEST_F(RouterTest, TelemetryStoreBehindLinksIsMeasuredWhereItLies) {
    put_file(data() / "enrolled.json", R"({"collector_id":"c","poll_interval":0})");
    test::write_identity_fixture(data());
    const path target = dir_ / "real" / "site.db";
    const path db = data() / "collector.db";
    struct Case {
        const char* name;
        std::vector<std::pair<path, path>> links;  // (link, target as written), from db_path on
    };
    const Case cases[] = {
        {"one link", {{db, target}}},
        {"a chain of relative links",
         {{db, "hop"}, {data() / "hop", "../real/again"}, {dir_ / "real/again", "site.db"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_ / "real");
        std::filesystem::remove(db);
        std::filesystem::remove(data() / "hop");
        std::filesystem::create_directories(target.parent_path());
        for (const auto& [link, to] : c.links) std::filesystem::create_symlink(to, link);
        config_.db_path = db.string();

        // Opened through db_path and kept open, its log unmerged.
        auto store = open_encrypted_store(db, test::kFixtureDekHex);
        ASSERT_TRUE(store.ok()) << store.error().compact();
        ASSERT_TRUE(store->execute_batch("CREATE TABLE filler(b BLOB); INSERT INTO filler "
                                         "SELECT randomblob(300000) FROM (SELECT 1 UNION SELECT 2)")
                        .ok());
        ASSERT_FALSE(std::filesystem::exists(db.string() + "-wal"));
        uint64_t size = 0;
        for (const char* suffix : {"", "-wal", "-shm"}) size += std::filesystem::file_size(target.string() + suffix);
        ASSERT_NE(text::size_text(size), text::size_text(std::filesystem::file_size(target)));

        start();
        auto r = client().Get("/");
        ASSERT_TRUE(r);
        EXPECT_NE(r->body.find("<span>Telemetry store</span><span>" + text::size_text(size) + "</span>"),
                  std::string::npos)
            << r->body;
        stop();
    }
}

// The fleet address is shown redacted and linked without its user
// information: a redacted password in a link would be sent as the password.
TEST_F(RouterTest, FleetLinkCarriesNoUserinfo) {
    test::write_identity_fixture(data());
    start();
    struct Case {
        const char* server_url;
        const char* shown;
        const char* href;
    };
    const Case cases[] = {
        {"https://eu:PASSWORD@fleet.test:8443/org", "https://eu:***@fleet.test:8443/org", "https://fleet.test:8443/org"},
        {"https://TOKEN@fleet.test", "https://***@fleet.test", "https://fleet.test"},
        {"https://u:it's-PASSWORD@fleet.test/", "https://u:***@fleet.test/", "https://fleet.test/"},
        {"HTTP://u:p@ss:PASSWORD@[::1]:8/a@b", "HTTP://u:***@[::1]:8/a@b", "HTTP://[::1]:8/a@b"},
        // A password holding "#", "/" or "?" as it is.
        {"https://u:PASSWORD#PASSWORD@fleet.test:8443/org", "https://u:***@fleet.test:8443/org",
         "https://fleet.test:8443/org"},
        {"https://u:PASSWORD/PASSWORD@fleet.test", "https://u:***@fleet.test", "https://fleet.test"},
        {"https://u:PASSWORD?PASSWORD@fleet.test/", "https://u:***@fleet.test/", "https://fleet.test/"},
        {"https://fleet.test/", "https://fleet.test/", "https://fleet.test/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server_url);
        json::Value doc = json::Value::object();
        doc["collector_id"] = "c";
        doc["poll_interval"] = 0;
        doc["server_url"] = c.server_url;
        put_file(data() / "enrolled.json", json::write_compact(doc));
        auto r = client().Get("/");
        ASSERT_TRUE(r);
        const std::string shown = html_escape(c.shown), href = html_escape(c.href);
        EXPECT_NE(r->body.find("<span>Fleet</span><span><a href=\"" + href + "\">" + shown + "</a></span>"),
                  std::string::npos)
            << r->body;
        EXPECT_NE(r->body.find("Settings, naming and lifecycle live in the <a href=\"" + href +
                               "\">fleet dashboard</a>."),
                  std::string::npos)
            << r->body;
        EXPECT_EQ(r->body.find("PASSWORD"), std::string::npos);
        EXPECT_EQ(r->body.find("TOKEN"), std::string::npos);
    }
}

// The onboard page is offered while it is served, at the address a browser
// on this machine reaches it by, whatever the settings say.
TEST_F(RouterTest, ApiStatusCases) {
    const std::string kRecord = R"({"collector_id":"c","poll_interval":0})";
    struct Case {
        const char* name;
        std::optional<std::string> enrolled;
        std::optional<SocketAddress> served;      // where the onboard page is served
        std::optional<std::string> local_status;  // the configured setting
        std::optional<std::string> pushed;        // local_status.json
        std::optional<std::string> status;
        std::string want;
        bool ca_lost = false;  // certs/ca.crt missing beside the record
    } cases[] = {
        // The daemon waiting for an enrolment serves no onboard page.
        {"nothing", {}, {}, {}, {}, {},
         R"({"collector_id":null,"enrolled":false,"onboard_available":false,"onboard_url":null,"server_url":null,"snapshot_age_secs":null,"streaming":false,"version":"0.0.1-beta.16"})"},
        {"served on every address", kRecord, SocketAddress{"0.0.0.0", 9210}, "0.0.0.0:9210", {},
         serialize_status_snapshot({.snapshot_ms = kNowMs - 5500}),
         R"({"collector_id":"c","enrolled":true,"onboard_available":true,"onboard_url":"http://127.0.0.1:9210/","server_url":null,"snapshot_age_secs":5,"streaming":false,"version":"0.0.1-beta.16"})"},
        {"served on one address", kRecord, SocketAddress{"192.168.1.20", 9210}, "192.168.1.20:9210", {}, {},
         R"({"collector_id":"c","enrolled":true,"onboard_available":true,"onboard_url":"http://192.168.1.20:9210/","server_url":null,"snapshot_age_secs":null,"streaming":false,"version":"0.0.1-beta.16"})"},
        {"served on IPv6 loopback", kRecord, SocketAddress{"::1", 8080}, "[::1]:8080", {}, {},
         R"({"collector_id":"c","enrolled":true,"onboard_available":true,"onboard_url":"http://[::1]:8080/","server_url":null,"snapshot_age_secs":null,"streaming":false,"version":"0.0.1-beta.16"})"},
        {"empty server url, off", R"({"collector_id":"c","poll_interval":0,"server_url":""})", {}, "off", {},
         serialize_status_snapshot({.snapshot_ms = kNowMs + 2000, .connected = true}),
         R"({"collector_id":"c","enrolled":true,"onboard_available":false,"onboard_url":null,"server_url":"","snapshot_age_secs":-2,"streaming":true,"version":"0.0.1-beta.16"})"},
        {"set on, not served", kRecord, {}, "on", {}, {},
         R"({"collector_id":"c","enrolled":true,"onboard_available":false,"onboard_url":null,"server_url":null,"snapshot_age_secs":null,"streaming":false,"version":"0.0.1-beta.16"})"},
        {"pushed address, not served", {}, {}, {}, R"({"enabled":true,"bind":"10.0.0.2:8080","site_name":""})",
         R"({"snapshot_ms":1.5})",
         R"({"collector_id":null,"enrolled":false,"onboard_available":false,"onboard_url":null,"server_url":null,"snapshot_age_secs":null,"streaming":false,"version":"0.0.1-beta.16"})"},
        // The record without every identity file is no enrolment, as for the daemon and `status`.
        {"record kept, ca.crt lost", R"({"collector_id":"c","poll_interval":0,"server_url":"https://f.test"})",
         SocketAddress{"127.0.0.1", 9210}, {}, {}, {},
         R"({"collector_id":null,"enrolled":false,"onboard_available":true,"onboard_url":"http://127.0.0.1:9210/","server_url":null,"snapshot_age_secs":null,"streaming":false,"version":"0.0.1-beta.16"})",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data());
        std::filesystem::create_directories(data());
        if (c.enrolled) {
            put_file(data() / "enrolled.json", *c.enrolled);
            test::write_identity_fixture(data());
            if (c.ca_lost) std::filesystem::remove(data() / "certs/ca.crt");
        }
        if (c.pushed) put_file(data() / "local_status.json", *c.pushed);
        if (c.status) put_file(data() / "status.json", *c.status);
        config_.local_status = c.local_status;
        stop();
        onboard_ = c.served;
        start();
        auto r = client().Get("/api/status");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
        EXPECT_EQ(r->body, c.want);
    }
}

TEST_F(RouterTest, LogsAndBundle) {
    std::filesystem::create_directories(data() / "logs");
    put_file(data() / "logs/collector.log", "line <1>\n");
    start();
    auto r = client().Get("/logs");
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("<pre>line &#60;1&#62;</pre>"), std::string::npos);
    EXPECT_NE(r->body.find("<div class=\"card card--wide\">"), std::string::npos);
    r = client().Get("/bundle");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->get_header_value("Content-Disposition"),
              "attachment; filename=\"" + bundle_file_name(kNowMs) + "\"");
    EXPECT_EQ(bundle_file_name(kNowMs), "qx-diagnose-20270115-080000.txt");
    EXPECT_NE(r->body.find("line <1>"), std::string::npos);
}

// ---- Serving ----

TEST_F(RouterTest, WaitingModeOnTakenPortFails) {
    test::TcpListener held;
    env_["QX_SETUP_PAGE"] = std::to_string(held.port());
    Error e = run_setup_page_waiting(state(), std::stop_token{});
    ASSERT_GE(e.chain().size(), 2u);
    EXPECT_EQ(e.chain()[0], "bind face at 127.0.0.1:" + std::to_string(held.port()));
    EXPECT_NE(e.compact().find("in use"), std::string::npos) << e.compact();

    env_["QX_SETUP_PAGE"] = "off";
    EXPECT_EQ(run_setup_page_waiting(state(), std::stop_token{}).compact(), "face disabled");
}

TEST_F(RouterTest, CompanionRetriesWithCappedDelayThenServes) {
    SetupPageState s = state();
    auto run = test::run_logged([&] {
        auto held = std::make_unique<test::TcpListener>();
        const uint16_t port = held->port();
        std::vector<int64_t> waits;
        std::stop_source stop;
        std::atomic<bool> freed{false};
        s.seams.sleep = [&](std::stop_token, std::chrono::seconds d) {
            waits.push_back(d.count());
            if (waits.size() == 7) held.reset(), freed = true;
            return true;
        };
        std::thread t([&] { serve_setup_page(stop.get_token(), s, SetupPageAddress{port}); });
        // After seven failed binds the port frees and the page serves.
        int status = 0;
        (void)test::eventually([&] {
            if (!freed) return false;
            httplib::Client c("127.0.0.1", port);
            if (auto r = c.Get("/api/status")) status = r->status;
            return status != 0;
        });
        stop.request_stop();
        t.join();
        if (status != 200) return 1;
        if (waits != std::vector<int64_t>{2, 4, 8, 16, 32, 60, 60, 60}) return 2;
        return 0;
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto warns = run.with_message("Face page could not bind - retrying until it can");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0]["level"], "WARN");
    EXPECT_TRUE(warns[0].contains("error")) << warns[0].dump();
    auto debugs = run.with_message("Face bind retry failed");
    ASSERT_EQ(debugs.size(), 6u);
    EXPECT_EQ(debugs[0]["level"], "DEBUG");
    EXPECT_EQ(run.with_message("Face page serving (localhost only)").size(), 1u);
}

// In waiting mode, an identity written beside the page (by the enrol
// command) ends the wait as an enrolment through the page does, and the log
// says which it was.
TEST_F(RouterTest, WaitingModeRestartsOnceAnIdentityAppears) {
    env_["QX_SETUP_PAGE"] = std::to_string(test::free_tcp_port());
    SetupPageState s = state();
    auto run = test::run_logged([&] {
        std::stop_source stop;
        int looks = 0;
        int exits = 0;
        s.seams.sleep = [&](std::stop_token st, std::chrono::seconds d) {
            // Not for ever: a wait that never ends fails below.
            if (d != kIdentityPollInterval || looks >= 100) return false;
            if (++looks == 3) {
                // Written as enrol writes it: the certificates, then the record.
                test::write_identity_fixture(data());
                put_file(data() / "enrolled.json", R"({"collector_id":"col-cli-7","poll_interval":60})");
            }
            return !st.stop_requested();
        };
        s.seams.exit_after_setup = [&] {
            ++exits;
            stop.request_stop();
        };
        Error e = run_setup_page_waiting(s, stop.get_token());
        if (exits != 1) return 1;
        if (looks != 3) return 2;
        return e.compact() == "face serve: the setup page server stopped" ? 0 : 3;
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto found = run.with_message(
        "An identity was written to the data directory (qx-collector enrol) - restarting into service");
    ASSERT_EQ(found.size(), 1u) << run.err;
    EXPECT_EQ(found[0]["collector_id"], "col-cli-7");
}

// The waiting page on a manual clock, with an enrolment that succeeds at
// once: what a browser sees after the success, and when the process ends.
class WaitingPageTest : public RouterTest {
protected:
    void SetUp() override {
        RouterTest::SetUp();
        page_port_ = test::free_tcp_port();
        env_["QX_SETUP_PAGE"] = std::to_string(page_port_);
        enrol_ = [](const std::optional<std::string>&, const std::string&, const std::string&, const path& d,
                    const EnrolControl&) -> Result<EnrolledConfig> {
            test::write_identity_fixture(d);
            put_file(d / "enrolled.json", R"({"collector_id":"col-page-1","poll_interval":60})");
            return EnrolledConfig{.collector_id = "col-page-1"};
        };
        SetupPageState s = state();
        s.seams.clock = &clock_;
        s.seams.exit_after_setup = [this] {
            ++exits_;
            stop_.request_stop();
        };
        waiting_ = std::jthread([this, s] { ended_ = run_setup_page_waiting(s, stop_.get_token()).compact(); });
        ASSERT_TRUE(test::eventually(
            [&] {
                httplib::Client c("127.0.0.1", page_port_);
                return static_cast<bool>(c.Get("/api/status"));
            },
            20s));
    }
    void TearDown() override {
        stop_.request_stop();
        if (waiting_.joinable()) waiting_.join();
        RouterTest::TearDown();
    }

    httplib::Result post(const std::string& path = "/enrol") {
        httplib::Client c("127.0.0.1", page_port_);
        c.set_read_timeout(30s);
        return c.Post(path, "server=https%3A%2F%2Ff&token=t", "application/x-www-form-urlencoded");
    }

    // Moves the clock one look of the lingering page at a time, each once
    // the page waits on it, until `done` holds or `most` has gone by; the
    // time moved.
    template <typename F>
    std::chrono::milliseconds advance_until(F done, std::chrono::milliseconds most) {
        std::chrono::milliseconds moved{0};
        while (!done() && moved < most) {
            if (!test::eventually([&] { return clock_.waiters() > 0 || done(); }, 20s)) break;
            if (done()) break;
            const uint64_t begun = clock_.waits_begun();
            clock_.advance(kSetupLingerLook);
            moved += kSetupLingerLook;
            // The look after the move has run once the page waits again, or
            // the page has ended.
            if (!test::eventually([&] { return clock_.waits_begun() > begun || done() || exits_.load() > 0; }, 20s))
                break;
        }
        return moved;
    }

    ManualClock clock_;
    uint16_t page_port_ = 0;
    std::stop_source stop_;
    std::jthread waiting_;
    std::string ended_;
};

const char* const kEnrolledWords = "<h1>Enrolled ✓</h1><div class=\"sub\">This collector is now <b>col-page-1</b>.";

// A submission sent again after the success (the browser dropped the first
// answer over a slow link, or Back and send) is answered with the success,
// and the process ends only once no request has been in progress for the
// quiet time: never while one is being answered.
TEST_F(WaitingPageTest, EverySubmissionAfterTheSuccessIsAnsweredBeforeTheProcessEnds) {
    auto first = post();
    ASSERT_TRUE(first);
    EXPECT_NE(first->body.find(kEnrolledWords), std::string::npos) << first->body;
    EXPECT_EQ(first->get_header_value("Connection"), "close");

    // Sent again: the success, not "Already enrolled" or a dropped connection.
    auto second = post();
    ASSERT_TRUE(second) << httplib::to_string(second.error());
    EXPECT_NE(second->body.find(kEnrolledWords), std::string::npos) << second->body;
    httplib::Client c("127.0.0.1", page_port_);
    auto reload = c.Get("/");
    ASSERT_TRUE(reload);
    EXPECT_NE(reload->body.find(kEnrolledWords), std::string::npos) << reload->body;

    // A third whose body is still on its way when the quiet time has gone
    // by: the page waits for it.
    auto held = test::tcp_connect(page_port_);
    ASSERT_TRUE(held);
    const std::string body = "server=https%3A%2F%2Ff&token=t";
    ASSERT_TRUE(test::send_all(held.get(), "POST /enrol HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                           "application/x-www-form-urlencoded\r\nContent-Length: " +
                                               std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 7)));
    const auto past_quiet = std::chrono::duration_cast<std::chrono::milliseconds>(kSetupLingerQuiet) + 2s;
    advance_until([] { return false; }, past_quiet);
    EXPECT_EQ(exits_.load(), 0) << "ended with a request in progress";
    ASSERT_TRUE(test::send_all(held.get(), body.substr(7)));
    const test::HttpAnswer third = test::parse_answer(test::read_until_closed(held.get(), 20s));
    EXPECT_EQ(third.status, 200) << third.head;
    EXPECT_NE(third.body.find(kEnrolledWords), std::string::npos) << third.body;
    EXPECT_EQ(exits_.load(), 0);
    held.reset();  // as a browser does after "Connection: close"

    // Then the quiet time, and the process ends with the page stopped.
    const auto waited = advance_until([&] { return exits_.load() > 0; }, 30s);
    ASSERT_EQ(exits_.load(), 1);
    EXPECT_GE(waited, kSetupLingerQuiet);
    EXPECT_LE(waited, kSetupLingerQuiet + kSetupLingerLook * 2);
    EXPECT_FALSE(test::tcp_connect(page_port_, {.timeout = 2s})) << "the page still listens once it has ended";
    waiting_.join();
    EXPECT_EQ(ended_, "face serve: the setup page server stopped");
}

// A request that never ends holds the process for kSetupLingerMost at most.
TEST_F(WaitingPageTest, ARequestThatNeverEndsHoldsTheProcessForTheBoundOnly) {
    auto first = post();
    ASSERT_TRUE(first);
    EXPECT_NE(first->body.find(kEnrolledWords), std::string::npos) << first->body;
    auto held = test::tcp_connect(page_port_);
    ASSERT_TRUE(held);
    ASSERT_TRUE(test::send_all(held.get(), "POST /enrol HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    const auto waited = advance_until([&] { return exits_.load() > 0; }, 60s);
    ASSERT_EQ(exits_.load(), 1);
    EXPECT_GE(waited, kSetupLingerMost - kSetupLingerLook);
    EXPECT_LE(waited, kSetupLingerMost + kSetupLingerLook * 2);
}

TEST_F(RouterTest, RefusalsWarnAtMostOnceAMinute) {
    SetupPageState s = state();
    auto run = test::run_logged([&] {
        auto svr = http::Server::start("127.0.0.1", 0, setup_page_router(s));
        if (!svr) return 100;
        const int port = (*svr)->port();
        int bad = 0;
        for (int i = 0; i < 3; ++i) {
            httplib::Client c("127.0.0.1", port);
            auto r = c.Get("/logs", {{"Host", "rebind.example"}});
            if (!r || r->status != 403) ++bad;
            auto p = c.Post("/enrol", {{"Origin", "null"}}, "server=a&token=b", "application/x-www-form-urlencoded");
            if (!p || p->status != 403) ++bad;
        }
        (*svr)->stop();
        return bad;
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto warns = run.with_message("Setup page request refused");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0]["reason"], "unexpected Host header") << warns[0].dump();
}

}  // namespace
}  // namespace qx::collector
