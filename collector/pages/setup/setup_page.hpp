// The localhost setup page: its address setting, the router that serves the
// enrolment form, the status view, the log view, the support bundle and a
// browser's icon request (204), and the two ways the daemon runs it (waiting for enrolment, or beside an
// enrolled daemon).
//
// A submission of the form enrols for at most kPageEnrolTimeLimit, so that
// its answer (the form with the error and its cause) reaches the browser;
// a newer submission abandons the one still retrying, and so does a browser
// that has closed its connection, but only before a request has gone out:
// the answer to one sent is kept (a token may be good once), and a newer
// submission waits for it and answers with its success, or enrols in turn
// when it failed. Once this router has enrolled the collector, every page
// request is answered with the success. A submission holds the claim on enrolling
// the collector (enrolment/enrol_lock.hpp), as `enrol` does, so the two
// never enrol at once. A failed submission's cause is logged as well as
// shown; a successful one's answer shows the enrolment's warnings.
//
// Thread contract: the router's handlers run concurrently on the HTTP
// server's request threads (see http_server.hpp); an enrolment holds its
// thread while it runs. They share only the read-only router state, the
// router's record of the enrolment in flight (under its own lock), and read
// every file afresh. The view functions are pure or read files only, and are
// safe from any thread. Everything returned is the caller's.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "collector/config.hpp"
#include "collector/enrolment/enrol.hpp"
#include "collector/enrolment/identity.hpp"
#include "collector/pages/http/http_server.hpp"
#include "collector/pages/onboard/onboard_page.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"

namespace qx::collector {

inline constexpr uint16_t kSetupPagePort = 41700;
// The longest an enrolment through the page retries before it answers.
inline constexpr std::chrono::seconds kPageEnrolTimeLimit{80};
// How often the waiting page looks for an identity written beside it (by
// the `enrol` command).
inline constexpr std::chrono::seconds kIdentityPollInterval{1};
// After an enrolment through it, the waiting page goes on answering until no
// request has been in progress for kSetupLingerQuiet, and for at most
// kSetupLingerMost, before the process ends; after an identity written
// beside it, until no request is in progress, within the same bound. It
// looks whether one is every kSetupLingerLook.
inline constexpr std::chrono::seconds kSetupLingerQuiet{3};
inline constexpr std::chrono::seconds kSetupLingerMost{10};
inline constexpr std::chrono::milliseconds kSetupLingerLook{100};

// The setup page always listens on 127.0.0.1.
struct SetupPageAddress {
    uint16_t port = kSetupPagePort;
    std::string to_string() const;
    bool operator==(const SetupPageAddress&) const = default;
};

// QX_SETUP_PAGE when set (even empty), else the `setup_page` setting, else on.
// "0", "off" and "false" disable the page; a port number (optionally with
// "+") picks the port; anything else is the default port.
std::optional<SetupPageAddress> setup_page_bind(const Config& config, const EnvLookup& env);
std::optional<SetupPageAddress> setup_page_bind(const Config& config);

// What tests replace.
struct SetupPageSeams {
    // The enrolment (display name, server, token, data directory, control).
    std::function<Result<EnrolledConfig>(const std::optional<std::string>&, const std::string&,
                                         const std::string&, const std::filesystem::path&, const EnrolControl&)>
        enrol;
    // Called after a successful enrolment beside an enrolled daemon, and in
    // waiting mode once the page has stopped after an enrolment or an
    // identity that appeared; the real one ends the process with status 0
    // half a second later.
    std::function<void()> exit_after_setup;
    EnvLookup env;
    // Wall-clock Unix milliseconds.
    std::function<int64_t()> now_ms;
    // The companion task's wait between binds, and the waiting mode's
    // between looks for an identity; false when stopped.
    std::function<bool(std::stop_token, std::chrono::seconds)> sleep;
    // The clock of the waiting page's last answers after an enrolment.
    const SteadyClock* clock = &system_steady_clock();
};
// The real ones.
SetupPageSeams default_setup_page_seams();

struct SetupPageState {
    std::filesystem::path data_dir;
    Config config;
    SetupPageSeams seams = default_setup_page_seams();
    // The address the onboard page is served on now, none while it is not:
    // the page offers it only then. The daemon waiting for an enrolment
    // serves none; an enrolled one reads what its onboard page bound. Safe
    // from any thread.
    std::function<std::optional<SocketAddress>()> onboard_served = [] { return std::optional<SocketAddress>(); };
};

// Sleeps 500 ms on a thread of its own and then ends the process with
// status 0 without flushing anything.
void exit_after_setup();

// The router: GET /, POST /enrol, GET /logs, GET /bundle, GET /api/status.
// Another method on these paths gets 405 with Allow; a request whose Host is
// neither 127.0.0.1 nor localhost gets 403. Serve it with http::Server.
http::Site setup_page_router(SetupPageState state);

// The page's bounds: two request threads, 64 connections.
http::Limits setup_page_http_limits();

// Waiting mode: serves the page for a collector that is not enrolled, and
// looks for an identity written beside it once a second. After an
// enrolment through the page every request, a submission sent again
// included, is answered with its success page (and the connection closed)
// until the page stops, as kSetupLingerQuiet says; then it stops and ends
// the process (exit_after_setup). An identity that appeared is logged as
// such and ends it the same way. It ends only with the process, so it
// returns only an error ("bind face at {}", "face serve", "face disabled").
Error run_setup_page_waiting(const Config& config, const std::filesystem::path& data_dir);
Error run_setup_page_waiting(const SetupPageState& state, std::stop_token stop);

// Companion mode: binds and serves until `stop`; a failed bind waits (2 s
// doubling to 60 s, never reset) and binds again, until `stop`.
void serve_setup_page(std::stop_token stop, Config config, std::filesystem::path data_dir,
                      SetupPageAddress addr);
void serve_setup_page(std::stop_token stop, const SetupPageState& state, SetupPageAddress addr);

void log_setup_waiting(const SetupPageAddress& addr);

// ---- Views and readers (exposed for tests and the benchmarks) ----

// The shell every page shares, with its extra head content and body.
std::string render_setup_shell(std::string_view head, std::string_view body, bool wide = false);
// The enrolment form, with an error text (escaped here) when given, and the
// fleet address box filled with `server` (escaped here) when it is not empty.
std::string render_setup_form(const std::optional<std::string>& error, std::string_view server = {});

// Whether the page treats the collector as enrolled, by the daemon's rule:
// the enrolment record and every identity file (missing_identity_files, the
// list `status` reports). With the record but a file missing, the daemon
// starts as not enrolled and waits for an enrolment, so the page offers it.
struct SetupPageEnrolment {
    std::optional<EnrolledConfig> record;         // load_enrolled_config; none when unreadable
    std::vector<std::filesystem::path> missing;   // looked for only with a record
    bool enrolled() const { return record && missing.empty(); }
};
SetupPageEnrolment read_setup_page_enrolment(const std::filesystem::path& data_dir);

// The enrolment form for a collector whose record was kept while identity
// files were lost: the form, headed by the files that are missing.
std::string render_setup_form_missing(const std::vector<std::filesystem::path>& missing);

struct StatusBrief {
    int64_t age_secs = 0;
    bool connected = false;
    bool operator==(const StatusBrief&) const = default;
};
std::optional<StatusBrief> read_status_json_brief(const std::filesystem::path& data_dir, int64_t now_ms);

// Sizes of everything under `dir`, links not followed; unreadable parts count 0.
uint64_t dir_size_bytes(const std::filesystem::path& dir);
// The mount point among `mounts` (/proc/self/mounts text) that is the
// longest whole-component prefix of `dir`.
std::optional<std::string> mount_point_for(const std::filesystem::path& dir, std::string_view mounts);
// Available bytes on the volume holding `dir`; none when no volume is found.
std::optional<uint64_t> free_space_bytes(const std::filesystem::path& dir);

// The status view's body and page, and the /api/status document.
std::string render_status_page(const SetupPageState& state, const EnrolledConfig& enrolled);
std::string api_status_json(const SetupPageState& state);

// At most the last 262,144 bytes of a file, invalid UTF-8 as U+FFFD; none
// when it cannot be read.
std::optional<std::string> read_log_tail(const std::filesystem::path& file);
// The log page for the log directory.
std::string render_logs_page(const std::filesystem::path& log_dir);

}  // namespace qx::collector
