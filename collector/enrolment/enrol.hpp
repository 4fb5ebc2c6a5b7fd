// Enrolment with the fleet server: a fresh key pair and signing request, the
// POST to "{server}/api/enrol" over HTTPS with its retry schedule, the check
// of the answer against the token's pins, and the new identity installed as
// one swap: the four certificate files and enrolled.json are staged beside
// their targets and renamed into place only once all are written,
// enrolled.json last, under an exclusive lock of certs/.
//
// Each failed attempt that is retried goes to the caller as it happens, with
// its cause and the wait before the next, and so does each warning (a token
// that pins no transport root, a deny list refused...), beside the log; the
// caller may cut the schedule short or abandon the enrolment at any wait, or
// during an attempt whose request has not gone out (EnrolControl). Once a
// request has gone out its answer is kept: the server may have acted on it,
// and a success installs the identity it issued.
//
// Thread contract: enrol_collector runs on its caller's thread and blocks
// for the whole enrolment (minutes, when the server cannot be reached,
// unless the control cuts it short). EnrolControl::stop may be requested and
// `abandon` answered from any thread; `on_retry` and `on_warning` run on
// the enrolment's thread. Two enrolments of one data directory, in one process or two,
// serialise on the lock of certs/ while they install, and one that cannot
// have the lock within EnrolSeams::lock_wait fails; nothing else is shared.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/backoff.hpp"
#include "collector/enrolment/identity.hpp"
#include "collector/enrolment/identity_swap.hpp"
#include "core/error.hpp"

namespace qx::collector {

// The fleet's answer to a successful enrolment.
struct EnrolResponse {
    std::string collector_id;
    std::string signed_cert;
    std::string ca_cert;
    std::string transport_root;          // absent: empty
    std::string root_signed_deny_list;   // absent: empty
    uint64_t poll_interval = 0;
    std::optional<std::string> stream_url;
};

// Strict: unknown keys ignored, a repeated key, a missing required key, a
// null anywhere but `stream_url`, a wrong type or trailing text refused.
Result<EnrolResponse> parse_enrol_response(std::string_view body);

// "503 Service Unavailable": the code and its registered reason phrase; the
// number alone for a code without one.
std::string status_with_reason(long code);

// Body text as the "bad request" error quotes it: invalid UTF-8 as U+FFFD,
// at most `max_bytes`, cut at a character.
std::string quoted_body(std::string_view body, size_t max_bytes);

// Waits after attempts 1 to 5, in seconds; every later wait is 300.
inline constexpr uint64_t enrol_retry_delays_secs[] = {5, 10, 30, 60, 300};
// At most this much of a response body is read.
inline constexpr size_t kEnrolBodyCap = 4u << 20;

// The outermost message of an enrolment its caller abandoned.
inline constexpr std::string_view kEnrolAbandoned = "Enrolment abandoned";

// One failed attempt, about to be retried.
struct EnrolRetry {
    uint32_t attempt = 0;
    // What failed: "fleet server unreachable: <transport error>" (a
    // certificate that cannot be verified says so, with its remedy; one not
    // valid yet names this machine's clock first, with its reading and the
    // certificate's start), or "the fleet server answered HTTP 503 Service
    // Unavailable".
    std::string cause;
    // Before the next attempt.
    std::chrono::seconds wait{0};
};

// How a caller runs one enrolment; the default runs the whole schedule.
struct EnrolControl {
    // Abandons the enrolment at its next wait, or within a second during an
    // attempt whose request has not gone out whole: it ends with
    // kEnrolAbandoned, nothing installed. An attempt whose request went out
    // runs on to its answer (within EnrolSeams::attempt_limit), and that
    // answer stands: a success is installed, a refusal is the enrolment's
    // error, and one to be retried ends the enrolment at its wait.
    std::stop_token stop;
    // Asked at the same points (at least once a second while waiting); true
    // abandons the enrolment as a stop does. Empty: never.
    std::function<bool()> abandon;
    // The longest the attempts and waits may take together: no attempt runs
    // and no wait ends past it; the enrolment then fails as after its last
    // attempt, with that attempt's cause. Empty: the whole schedule.
    std::optional<std::chrono::seconds> time_limit;
    // Each failed attempt that will be retried, before its wait.
    std::function<void(const EnrolRetry&)> on_retry;
    // Each warning of the enrolment as it is raised (it is logged too), as
    // a sentence for the person enrolling: "Enrolment token does not pin a
    // transport-root fingerprint — …". Empty: logged only.
    std::function<void(const std::string&)> on_warning;
};

// What tests replace.
struct EnrolSeams {
    // Sleeps between attempts (the real one blocks the thread); false when
    // `stop` was requested first.
    std::function<bool(std::stop_token, std::chrono::seconds)> sleep;
    // Steady time, for EnrolControl::time_limit.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    // The random part of jittered_delay.
    UniformDraw draw = thread_uniform;
    // From connecting until the response body has been read.
    std::chrono::milliseconds attempt_limit{std::chrono::seconds(30)};
    // How long the install waits for the lock of certs/ before it gives up.
    std::chrono::milliseconds lock_wait = kCertDirLockWait;
    // The clock that wait and the pauses between its tries run on.
    const SteadyClock* lock_clock = &system_steady_clock();
    // Renames a staged identity file into place.
    fs::RenameFile rename_file = rename_identity_file;
};

// Enrols this collector and returns the record written to enrolled.json.
// A display name given but blank means none (QX_DEVICE_NAME is read only
// when none is given). The data directory must exist. On failure the old
// identity, if any, is left whole; device.id may have been created and the
// deny-list files may have been tightened. A server address that is not a
// URL fails at once, without an attempt; so does one curl finds malformed,
// and so does a token whose pin was not copied whole (enrol_token.hpp), so
// that a token cut short is not spent on an enrolment that must fail.
Result<EnrolledConfig> enrol_collector(const std::optional<std::string>& display_name, const std::string& server,
                                       const std::string& token, const std::filesystem::path& data_dir,
                                       const EnrolControl& control = {});
// The same with its seams given.
Result<EnrolledConfig> enrol_collector_with(const std::optional<std::string>& display_name,
                                            const std::string& server, const std::string& token,
                                            const std::filesystem::path& data_dir, const EnrolSeams& seams,
                                            const EnrolControl& control = {});

// The fleet address as messages and logs show it: its password redacted
// (url::redacted_url), its control characters visible (a CR that a CRLF
// environment file leaves at its end reads "\r") and a token pasted into it
// hidden (url::hide_tokens_in_text).
std::string shown_server_address(std::string_view server);

// Whether `e` is an enrolment its caller abandoned.
bool enrol_abandoned(const Error& e);

}  // namespace qx::collector
