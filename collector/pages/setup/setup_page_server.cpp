// The setup page's router and the two ways of serving it.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "collector/report/support_bundle.hpp"
#include "collector/config_edit.hpp"
#include "collector/enrolment/enrol.hpp"
#include "collector/enrolment/enrol_lock.hpp"
#include "collector/location/location.hpp"
#include "core/host_port.hpp"
#include "core/log/log_targets.hpp"
#include "collector/pages/http/html.hpp"
#include "collector/pages/http/http_server.hpp"
#include "collector/pages/http/port_holder.hpp"
#include "collector/pages/http/page_request.hpp"
#include "collector/pages/setup/setup_form.hpp"
#include "collector/pages/setup/setup_page.hpp"
#include "collector/service/run_recorder.hpp"
#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/log/log.hpp"
#include "core/log/warn_limiter.hpp"
#include "core/sync.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "source/dish/dish_address.hpp"

namespace qx::collector {
namespace {

constexpr size_t kFormLimit = 2097152;
constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kPlain = "text/plain; charset=utf-8";

// The router's enrolment in flight: a newer submission abandons it, unless
// its request has gone out, and then waits for it.
struct PageEnrolment {
    Mutex mu;
    std::stop_source current QX_GUARDED_BY(mu);
    // Submissions between their start and their answer.
    size_t running QX_GUARDED_BY(mu) = 0;
    // The answer of the enrolment this router made, for the submissions
    // that waited for it and every request after it.
    std::optional<std::string> enrolled_answer QX_GUARDED_BY(mu);

    std::optional<std::string> answer_once_enrolled() {
        MutexLock lock(mu);
        return enrolled_answer;
    }
};

// Once this router has enrolled the collector, the process is about to end:
// every page request is answered with the success, and its connection
// closed, so that no request waits on a connection about to go.
bool answered_as_enrolled(PageEnrolment& in_flight, http::Response& res) {
    auto answer = in_flight.answer_once_enrolled();
    if (!answer) return false;
    res.text(200, std::move(*answer), kHtml);
    res.close = true;
    return true;
}

// Refusals log at most one warning a minute, per router, whatever the reason.
void warn_refused(log::WarnLimiter& limiter, std::string_view reason) {
    if (!limiter.allow("", system_steady_clock().now().time_since_epoch() / std::chrono::milliseconds(1))) return;
    QX_WARN(log::kSetupPageLogTarget, "Setup page request refused", {"reason", reason});
}

bool allowed_host_name(std::string_view h) {
    return h == "127.0.0.1" || text::ascii_iequals(h, "localhost");
}

// The host part of a Host header value must name this machine; any port.
bool host_header_ok(std::string_view v) {
    const HostPortSplit split = split_host_port(v);
    if (!split.ok()) return false;
    const std::optional<std::string_view>& port = split.parts.port;
    if (port && !port->empty() && !parse_port(*port)) return false;
    // As written: a name in brackets is no name of this machine.
    return allowed_host_name(split.parts.host);
}

// A form post's stated origin is this page's: the page at this machine's
// name or address on the port it listens on, or the Host the request was
// sent to (the page reached through a forwarded port, whose Host the guard
// has checked already).
bool origin_ok(std::string_view origin, const http::Request& req) {
    return origin == fmt::format("http://127.0.0.1:{}", req.local_port) ||
           origin == fmt::format("http://localhost:{}", req.local_port) || origin_is_plain_request_host(origin, req);
}

void plain(http::Response& res, int status, std::string body) { res.text(status, std::move(body), kPlain); }

void html(http::Response& res, std::string body) { res.text(200, std::move(body), kHtml); }

bool form_content_type(const http::Request& req) {
    const auto type = req.header("Content-Type");
    if (!type) return false;
    const std::string_view v = *type;
    return text::ascii_iequals(text::trim(std::string_view(v).substr(0, v.find(';'))),
                               "application/x-www-form-urlencoded");
}

std::optional<LocationSource> location_choice(const SetupForm& f) {
    if (f.loc == "off") return location::Off{};
    if (f.loc == "serial") return location::Serial{};
    if (f.loc == "fixed") {
        auto lat = text::parse_f64(text::trim(f.lat));
        auto lon = text::parse_f64(text::trim(f.lon));
        if (lat && lon && std::abs(*lat) <= 90 && *lon >= -180 && *lon <= 180) return location::Fixed{*lat, *lon};
    }
    return std::nullopt;
}

// The success page, with each warning the enrolment raised.
std::string enrolled_body(std::string_view id, const std::vector<std::string>& warnings) {
    std::string body = "<h1>Enrolled ✓</h1><div class=\"sub\">This collector is now <b>";
    html_escape_append(body, id);
    body += "</b>. The collector is restarting and appears on your fleet dashboard when it reconnects. You can close "
            "this page.</div>";
    for (const std::string& w : warnings) {
        body += "<div class=\"sub warn\">Warning: ";
        html_escape_append(body, w);
        body += "</div>";
    }
    return render_setup_shell("", body);
}

// How long a submission waits for the claim on enrolling before it names
// the holder: one it replaces lets go within a second, unless its request
// has gone out; then it is waited for until it ends, within its time limit.
constexpr std::chrono::seconds kPageEnrolClaimWait{5};
constexpr std::chrono::seconds kPageEnrolInFlightWait = kPageEnrolTimeLimit + kPageEnrolClaimWait;

// A token's secret (the part after its id) shorter than this cannot be told
// from the words around it, and is left to stand.
constexpr size_t kPageMinHiddenSecret = 8;

// `text` with the token, and its secret, each replaced by url::kRedacted: a
// fleet server may quote what it was sent.
std::string without_token(std::string text, std::string_view token) {
    std::string_view secret;
    if (const size_t dot = token.find('.'); dot != std::string_view::npos) {
        secret = token.substr(dot + 1);
        secret = secret.substr(0, secret.find('.'));
    }
    if (secret.size() < kPageMinHiddenSecret) secret = {};
    for (std::string_view hidden : {token, secret}) {
        if (hidden.empty()) continue;
        for (size_t at = text.find(hidden); at != std::string::npos; at = text.find(hidden, at + url::kRedacted.size()))
            text.replace(at, hidden.size(), url::kRedacted);
    }
    return text;
}

// The fleet address as typed, to be put back in the form: nothing when it
// holds a credential (the token pasted into the wrong box, a password in
// its user information), which a page never shows; the box is then empty.
std::string_view address_kept(std::string_view server, std::string_view token) {
    const std::string typed(server);
    if (without_token(typed, token) != typed || url::hide_tokens_in_text(typed) != typed ||
        url::redacted_url(typed) != typed)
        return {};
    return server;
}

// The form with the cause of a failed submission, which is logged too
// (addresses and the token hidden): the log and the support bundle show why
// the setup failed. The fleet address typed comes back in its box, the
// token never.
std::string failed_submission(const std::string& cause, std::string_view token, std::string_view server) {
    QX_WARN(log::kSetupPageLogTarget, "Enrolment through the setup page failed",
            {"error", url::redact_urls_in_text(without_token(cause, token))});
    return render_setup_form(cause, address_kept(server, token));
}

// A submission that a newer one replaced before its request went out.
std::string replaced_answer() {
    QX_INFO(log::kSetupPageLogTarget, "Enrolment through the setup page replaced by a newer submission");
    return render_setup_form("This enrolment was stopped: a newer submission took its place.");
}

const std::string& already_enrolled_page() {
    static const std::string page = render_setup_shell(
        "", "<h1>Already enrolled</h1><div class=\"sub\">This collector already has an identity. Manage it from the "
            "fleet dashboard.</div>");
    return page;
}

// The handler of a decoded form; the HTML answer. `peer_gone` is set once
// the browser has closed its connection.
std::string enrol_through_page(const SetupPageState& st, PageEnrolment& in_flight, const SetupForm& form,
                               const std::shared_ptr<const std::atomic<bool>>& peer_gone) {
    // Each box cleaned as `enrol` cleans its values: a paste may bring
    // blanks and quotes along.
    const std::string token = text::clean_pasted_value(form.token);
    const std::string server = text::clean_pasted_value(form.server);
    const std::string starlink_addr = text::clean_pasted_value(form.starlink_addr);
    // Enrolled by the daemon's rule only: a record kept while an identity
    // file was lost is no enrolment, and the daemon waits for this one.
    if (read_setup_page_enrolment(st.data_dir).enrolled()) return already_enrolled_page();
    // This submission takes the place of one still retrying (a typo
    // corrected, the page sent again). One whose request has gone out runs
    // on to its answer, and this one waits for it below.
    std::stop_source mine;
    bool another_running = false;
    {
        MutexLock lock(in_flight.mu);
        in_flight.current.request_stop();
        in_flight.current = mine;
        another_running = in_flight.running > 0;
        ++in_flight.running;
    }
    struct Running {
        PageEnrolment& in_flight;
        ~Running() {
            MutexLock lock(in_flight.mu);
            --in_flight.running;
        }
    } running{in_flight};

    // A fixed location with unusable coordinates is refused before anything
    // is written or enrolled, so the installer's choice is not lost.
    const std::optional<LocationSource> loc = location_choice(form);
    if (form.loc == "fixed" && !loc) {
        // "51,4769": the decimal comma of many languages.
        const bool comma = form.lat.find(',') != std::string::npos || form.lon.find(',') != std::string::npos;
        return failed_submission(
            std::string("Fixed coordinates need a latitude from -90 to 90 and a longitude from -180 to 180.") +
                (comma ? " " + std::string(kDecimalPointWords) : std::string()),
            token, form.server);
    }

    // One enrolment of this collector at a time, with `enrol` too: a second
    // would replace the first one's identity. An identity that an enrolment
    // which held it wrote meanwhile counts as one found above.
    auto claim = claim_enrolment(st.data_dir, another_running ? kPageEnrolInFlightWait : kPageEnrolClaimWait);
    if (!claim) return failed_submission(claim.error().compact(), token, form.server);
    if (read_setup_page_enrolment(st.data_dir).enrolled()) {
        // The submission waited for enrolled: its answer is this one's too
        // (the browser shows only the last submission's).
        MutexLock lock(in_flight.mu);
        return in_flight.enrolled_answer ? *in_flight.enrolled_answer : already_enrolled_page();
    }
    // A newer submission came while this one waited.
    if (mine.stop_requested()) return replaced_answer();

    if (!starlink_addr.empty()) {
        auto addr = parse_dish_address(starlink_addr);
        if (!addr) return failed_submission(addr.error().compact(), token, form.server);
        if (!st.config.config_path)
            return failed_submission(
                "No config file to write the terminal address to. Set QX_STARLINK_ADDR in the service's environment "
                "instead.",
                token, form.server);
        if (auto w = persist_starlink_addr(*st.config.config_path, *addr); !w)
            return failed_submission(
                fmt::format("Could not write the terminal address to {}: {}", *st.config.config_path, w.error().compact()),
                token, form.server);
        QX_INFO(log::kSetupPageLogTarget, "Setup-time Starlink terminal address written", {"addr", *addr},
                {"path", *st.config.config_path});
    }

    std::optional<std::string> name;
    if (std::string n = text::clean_pasted_value(form.name); !n.empty()) name = std::move(n);
    EnrolControl control;
    control.stop = mine.get_token();
    if (peer_gone) control.abandon = [peer_gone] { return peer_gone->load(std::memory_order_relaxed); };
    control.time_limit = kPageEnrolTimeLimit;
    std::vector<std::string> warnings;
    control.on_warning = [&warnings](const std::string& w) { warnings.push_back(w); };
    auto enrolled = st.seams.enrol(name, server, token, st.data_dir, control);
    if (!enrolled) {
        if (enrol_abandoned(enrolled.error())) {
            if (mine.stop_requested()) return replaced_answer();
            QX_INFO(log::kSetupPageLogTarget, "Enrolment through the setup page abandoned: the browser left");
            return render_setup_form("This enrolment was stopped: a newer submission took its place.");
        }
        return failed_submission(enrolled.error().compact(), token, form.server);
    }

    if (loc) {
        (void)save_location_override(st.data_dir, loc);
        QX_INFO(log::kSetupPageLogTarget, "Setup-time location persisted", {"src", location_source_name(*loc)});
    }
    QX_INFO(log::kSetupPageLogTarget, "Enrolled via the setup page - restarting into service",
            {"collector_id", enrolled->collector_id});
    st.seams.exit_after_setup();
    std::string answer = enrolled_body(enrolled->collector_id, warnings);
    MutexLock lock(in_flight.mu);
    in_flight.enrolled_answer = answer;
    return answer;
}

constexpr std::string_view kTooLong = "Failed to buffer the request body: length limit exceeded";

// Gathers the form body up to its limit, then enrols.
class FormSink : public http::BodySink {
public:
    FormSink(std::shared_ptr<const SetupPageState> st, std::shared_ptr<PageEnrolment> in_flight,
             std::shared_ptr<const std::atomic<bool>> peer_gone)
        : st_(std::move(st)), in_flight_(std::move(in_flight)), peer_gone_(std::move(peer_gone)) {}
    bool take(std::string_view piece, http::Response& res) override {
        if (piece.size() > kFormLimit - body_.size()) {
            plain(res, 413, std::string(kTooLong));
            res.close = true;
            return false;
        }
        body_.append(piece);
        return true;
    }
    void finish(http::Response& res) override {
        if (answered_as_enrolled(*in_flight_, res)) return;
        auto form = decode_setup_form(body_);
        if (!form) return plain(res, 422, fmt::format("Failed to deserialize form body: {}", form.error().message()));
        html(res, enrol_through_page(*st_, *in_flight_, *form, peer_gone_));
        res.close = in_flight_->answer_once_enrolled().has_value();
    }

private:
    std::shared_ptr<const SetupPageState> st_;
    std::shared_ptr<PageEnrolment> in_flight_;
    std::shared_ptr<const std::atomic<bool>> peer_gone_;
    std::string body_;
};

std::unique_ptr<http::BodySink> handle_enrol(const std::shared_ptr<const SetupPageState>& st,
                                             const std::shared_ptr<PageEnrolment>& in_flight,
                                             log::WarnLimiter& limiter, const http::Request& req,
                                             http::Response& res) {
    if (auto origin = stated_origin(req); origin && !origin_ok(*origin, req)) {
        warn_refused(limiter, "cross-site form post");
        plain(res, 403, "Request refused: cross-site form post.\n");
        res.close = true;
        return nullptr;
    }
    if (!form_content_type(req)) {
        plain(res, 415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`");
        res.close = true;
        return nullptr;
    }
    // A body announced past the limit is refused before any of it is read.
    if (req.content_length > kFormLimit) {
        plain(res, 413, std::string(kTooLong));
        res.close = true;
        return nullptr;
    }
    return std::make_unique<FormSink>(st, in_flight, req.peer_gone);
}

int64_t wall_now_ms() { return system_wall_clock().now_ms(); }

}  // namespace

void exit_after_setup() {
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::_Exit(0);
    }).detach();
}

SetupPageSeams default_setup_page_seams() {
    SetupPageSeams s;
    s.enrol = [](const std::optional<std::string>& name, const std::string& server, const std::string& token,
                 const std::filesystem::path& dir, const EnrolControl& control) {
        // Each failed attempt in the daemon's run record, for `status`; the
        // page waits again when the enrolment ends without an identity.
        EnrolControl recorded = control;
        recorded.on_retry = [dir, shown = control.on_retry](const EnrolRetry& r) {
            record_enrol_attempt(dir, static_cast<int>(r.attempt), url::hide_tokens_in_text(r.cause));
            if (shown) shown(r);
        };
        auto enrolled = enrol_collector(name, server, token, dir, recorded);
        if (!enrolled) record_page_enrolment_failed(dir);
        return enrolled;
    };
    s.exit_after_setup = [] { exit_after_setup(); };
    s.env = [](const char* name) { return env_utf8(name); };
    s.now_ms = wall_now_ms;
    s.sleep = [](std::stop_token stop, std::chrono::seconds d) { return sleep_for(stop, d); };
    return s;
}

http::Limits setup_page_http_limits() {
    http::Limits limits;
    // Every client is on this machine, so one peer may use every connection.
    limits.max_connections = 64;
    limits.max_per_peer = 64;
    limits.threads = 2;
    return limits;
}

http::Site setup_page_router(SetupPageState state) {
    http::Site site;
    site.limits = setup_page_http_limits();
    site.log_target = log::kSetupPageLogTarget;
    auto st = std::make_shared<const SetupPageState>(std::move(state));
    auto limiter = std::make_shared<log::WarnLimiter>();
    auto in_flight = std::make_shared<PageEnrolment>();
    site.guard = [limiter](const http::Request& req, http::Response& res) {
        auto host = req.header("Host");
        if (!host || host_header_ok(*host)) return false;
        warn_refused(*limiter, "unexpected Host header");
        plain(res, 403, "Request refused: unexpected Host header.\n");
        res.close = true;
        return true;
    };
    auto get = [&site](std::string path, http::Handler h) {
        site.routes.push_back(http::Route{"GET", std::move(path), std::move(h), nullptr});
    };

    get("/", [st, in_flight](const http::Request&, http::Response& res) {
        if (answered_as_enrolled(*in_flight, res)) return;
        const SetupPageEnrolment e = read_setup_page_enrolment(st->data_dir);
        if (e.enrolled()) html(res, render_status_page(*st, *e.record));
        else if (e.record) html(res, render_setup_form_missing(e.missing));
        else html(res, render_setup_form(std::nullopt));
    });
    site.routes.push_back(http::Route{
        "POST", "/enrol", nullptr,
        [st, in_flight, limiter](const http::Request& req, http::Response& res) {
            return handle_enrol(st, in_flight, *limiter, req, res);
        }});
    get("/logs", [st](const http::Request&, http::Response& res) {
        html(res, render_logs_page(resolve_log_dir(st->data_dir, st->seams.env)));
    });
    get("/bundle", [st](const http::Request&, http::Response& res) {
        std::string body;
        try {
            body = bundle_for_download(st->config, st->data_dir);
        } catch (const std::exception& e) {
            body = fmt::format("bundle assembly failed: {}", e.what());
        }
        res.set_header("Content-Disposition",
                       fmt::format("attachment; filename=\"{}\"", bundle_file_name(st->seams.now_ms())));
        plain(res, 200, std::move(body));
    });
    get("/api/status", [st](const http::Request&, http::Response& res) {
        res.text(200, api_status_json(*st), "application/json");
    });
    get(kFaviconPath, [](const http::Request&, http::Response& res) { answer_favicon(res); });
    return site;
}

namespace {

// Serves the router on 127.0.0.1:port; the OS error on failure.
Result<std::unique_ptr<http::Server>> bind_page(const SetupPageState& state, uint16_t port) {
    return http::Server::start("127.0.0.1", port, setup_page_router(state));
}

// Returns once `stop` is requested (never, for a token without a source).
void wait_for_stop(std::stop_token stop) {
    Mutex mu;
    std::condition_variable_any cv;
    MutexLock lock(mu);
    cv.wait(lock.waitable(), stop, [] { return false; });
}

// What to do when the setup page's port is taken.
std::string port_taken_remedy(const Config& config, uint16_t port) {
    const std::string holder = http::tcp_listener(port).value_or("another program");
    return fmt::format("{} listens on port {}: stop it, or move the setup page to a free port with QX_SETUP_PAGE or "
                       "setup_page in {} (a port number, as \"{}\")",
                       holder, port, config.config_path.value_or("the configuration file"),
                       port == 65535 ? port - 1 : port + 1);
}

// Returns once no request has been in progress on `svr` for `quiet`, or
// kSetupLingerMost from now, or on `stop`: a submission sent again after an
// enrolment (over a slow link, or Back and send) is answered with its
// success rather than cut off by the restart, and the process never ends
// while an answer is going out, within the bound.
void linger_after_enrolment(const http::Server& svr, const SteadyClock& clock, SteadyClock::duration quiet,
                            std::stop_token stop) {
    const auto since = clock.now();
    auto last_serving = since;
    for (;;) {
        const auto now = clock.now();
        const bool serving = svr.serving() > 0;
        if (serving) last_serving = now;
        if ((!serving && now - last_serving >= quiet) || now - since >= kSetupLingerMost) return;
        if (!sleep_for(stop, kSetupLingerLook, clock)) return;
    }
}

}  // namespace

void log_setup_waiting(const SetupPageAddress& addr) {
    QX_WARN(log::kSetupPageLogTarget,
            fmt::format("Not enrolled - serving the setup page and waiting (open http://{} on this machine)",
                        addr.to_string()),
            {"addr", addr.to_string()});
}

Error run_setup_page_waiting(const SetupPageState& state, std::stop_token stop) {
    auto addr = setup_page_bind(state.config, state.seams.env);
    if (!addr) return Error("face disabled");
    // Set once the page's own enrolment has scheduled the exit.
    auto exiting = std::make_shared<std::atomic<bool>>(false);
    // Stopped by the caller, or by the page's enrolment: ends the wait
    // between looks for an identity.
    std::stop_source woken;
    std::stop_callback forward(stop, [&woken] { woken.request_stop(); });
    SetupPageState served = state;
    served.seams.exit_after_setup = [exiting, woken]() mutable {
        exiting->store(true);
        woken.request_stop();
    };
    auto svr = bind_page(served, addr->port);
    if (!svr && svr.error().code() == EADDRINUSE) {
        // The system's words, then what to do: the holder, and the
        // settings that move the page.
        Error e(port_taken_remedy(state.config, addr->port), ErrorKind::Io, EADDRINUSE);
        const auto& chain = svr.error().chain();
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) e.context(*it);
        return std::move(e).context(fmt::format("bind face at {}", addr->to_string()));
    }
    if (!svr) return std::move(svr).error().context(fmt::format("bind face at {}", addr->to_string()));
    log_setup_waiting(*addr);
    // An identity written beside the page (by the enrol command) ends the
    // wait as one made through the page does.
    bool identity_appeared = false;
    while (!exiting->load() && state.seams.sleep(woken.get_token(), kIdentityPollInterval)) {
        if (exiting->load()) break;
        const SetupPageEnrolment e = read_setup_page_enrolment(state.data_dir);
        if (!e.enrolled()) continue;
        QX_INFO(log::kSetupPageLogTarget,
                "An identity was written to the data directory (qx-collector enrol) - restarting into service",
                {"collector_id", e.record->collector_id});
        identity_appeared = true;
        break;
    }
    if (exiting->load() || identity_appeared) {
        linger_after_enrolment(**svr, *state.seams.clock, exiting->load() ? kSetupLingerQuiet : std::chrono::seconds(0),
                               stop);
        (*svr)->stop();
        if (!stop.stop_requested()) {
            state.seams.exit_after_setup();
            wait_for_stop(stop);
        }
    }
    (*svr)->stop();
    return Error("the setup page server stopped").context("face serve");
}

Error run_setup_page_waiting(const Config& config, const std::filesystem::path& data_dir) {
    return run_setup_page_waiting(SetupPageState{data_dir, config}, std::stop_token{});
}

void serve_setup_page(std::stop_token stop, const SetupPageState& state, SetupPageAddress addr) {
    auto delay = std::chrono::seconds(2);
    bool warned = false;
    while (!stop.stop_requested()) {
        auto svr = bind_page(state, addr.port);
        if (svr) {
            QX_INFO(log::kSetupPageLogTarget, "Face page serving (localhost only)", {"addr", addr.to_string()});
            wait_for_stop(stop);
            (*svr)->stop();
        } else if (!warned) {
            warned = true;
            QX_WARN(log::kSetupPageLogTarget, "Face page could not bind - retrying until it can", {"addr", addr.to_string()},
                    {"held_by", svr.error().code() == EADDRINUSE ? http::tcp_listener(addr.port).value_or("another program")
                                                                 : std::string("-")},
                    {"error", svr.error().compact()});
        } else {
            QX_DEBUG(log::kSetupPageLogTarget, "Face bind retry failed", {"addr", addr.to_string()},
                     {"error", svr.error().compact()});
        }
        if (!state.seams.sleep(stop, delay)) return;
        delay = std::min(delay * 2, std::chrono::seconds(60));
    }
}

void serve_setup_page(std::stop_token stop, Config config, std::filesystem::path data_dir, SetupPageAddress addr) {
    serve_setup_page(stop, SetupPageState{std::move(data_dir), std::move(config)}, addr);
}

}  // namespace qx::collector
