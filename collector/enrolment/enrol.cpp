#include "collector/enrolment/enrol.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "collector/data_dir/data_files.hpp"
#include "collector/data_dir/remedy.hpp"
#include "collector/enrolment/deny_list_install.hpp"
#include "collector/enrolment/enrol_token.hpp"
#include "collector/enrolment/identity_swap.hpp"
#include "collector/version.hpp"
#include "core/log/log_targets.hpp"
#include "core/clock.hpp"
#include "core/http_client/curl.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/keys/certs.hpp"
#include "core/keys/csr.hpp"
#include "core/keys/dek.hpp"
#include "core/keys/sealed_key.hpp"
#include "core/log/log.hpp"
#include "core/secret.hpp"
#include "core/sync.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace qx::collector {

namespace {

using std::filesystem::path;

constexpr size_t kQuotedBodyMax = 4096;
constexpr uint32_t kLastUnreachableAttempt = 11;
constexpr uint32_t kLastRetryableStatusAttempt = 6;

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#elif defined(__arm__)
constexpr std::string_view kArch = "arm";
#elif defined(__i386__)
constexpr std::string_view kArch = "x86";
#else
constexpr std::string_view kArch = "unknown";
#endif

bool starts_with_https(std::string_view s) {
    constexpr std::string_view https = "https://";
    if (s.size() < https.size()) return false;
    for (size_t i = 0; i < https.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != https[i]) return false;
    }
    return true;
}

std::string_view without_trailing_slashes(std::string_view s) {
    while (s.ends_with('/')) s.remove_suffix(1);
    return s;
}

// ---- the response ---------------------------------------------------------

Result<std::string> required_text(const json::Value& obj, const char* key) {
    auto m = json::member(obj, key);
    if (!m) return std::move(m).error();
    return json::as_string(**m, key);
}

Result<std::string> optional_text(const json::Value& obj, const char* key) {
    const json::Value* v = json::find(obj, key);
    if (!v) return std::string();
    return json::as_string(*v, key);
}

// ---- the HTTP client --------------------------------------------------------

struct BodySink {
    std::string body;
    bool over_cap = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const size_t len = size * n;
    if (sink->body.size() + len > kEnrolBodyCap) {
        sink->over_cap = true;
        return 0;  // ends the transfer
    }
    sink->body.append(data, len);
    return len;
}

// One attempt's outcome: no response at all, or a status with its body
// (body_ok false when the body could not be read whole).
struct Exchange {
    long status = 0;  // 0: no response
    CURLcode code = CURLE_OK;
    std::string transport_error;
    // The start (Unix seconds) of a certificate of the server's chain that
    // this machine's clock found not yet valid.
    std::optional<int64_t> cert_starts;
    std::string body;
    bool body_ok = false;
    std::string body_error;
};

bool enrolment_abandoned(const EnrolControl& control) {
    return control.stop.stop_requested() || (control.abandon && control.abandon());
}

// What the progress callback of one attempt knows.
struct AttemptProgress {
    const EnrolControl* control = nullptr;
    // The whole request has gone out: the server may act on it (spend the
    // token, issue a certificate), so its answer is awaited whatever the
    // caller asks meanwhile.
    bool request_sent = false;
    // Exchange::cert_starts, as the chain's verification found it.
    std::optional<int64_t> cert_starts;
};

// Where the verification of a connection's chain finds its attempt.
int attempt_ex_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Notes the start of a certificate not yet valid; the verdict stays
// OpenSSL's (and curl's).
int note_early_certificate(int preverify_ok, X509_STORE_CTX* store) {
    if (preverify_ok || X509_STORE_CTX_get_error(store) != X509_V_ERR_CERT_NOT_YET_VALID) return preverify_ok;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* progress =
        ssl ? static_cast<AttemptProgress*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), attempt_ex_index())) : nullptr;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    struct tm start {};
    if (progress && cert && ASN1_TIME_to_tm(X509_get0_notBefore(cert), &start) == 1)
        progress->cert_starts = static_cast<int64_t>(timegm(&start));
    return preverify_ok;
}

// Watches the verification of each connection's chain, in the mode curl set.
CURLcode on_enrol_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    if (attempt_ex_index() < 0 || SSL_CTX_set_ex_data(ctx, attempt_ex_index(), user) != 1) return CURLE_OK;
    SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), note_early_certificate);
    return CURLE_OK;
}

// Ends a transfer whose enrolment was abandoned while its request has not
// gone out whole (a server cannot act on a body cut short); curl asks about
// once a second while it waits, and more often while bytes flow.
int on_enrol_progress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
    auto* progress = static_cast<AttemptProgress*>(user);
    if (ultotal > 0 && ulnow >= ultotal) progress->request_sent = true;
    if (progress->request_sent) return 0;
    return enrolment_abandoned(*progress->control) ? 1 : 0;
}

class EnrolClient {
public:
    static Result<EnrolClient> make(const EnrolControl& control) {
        auto opened = curl::library("Enrolment");
        if (!opened) return std::move(opened).error();
        const curl::Library& lib = **opened;
        EnrolClient c;
        c.lib_ = &lib;
        c.progress_->control = &control;
        c.handle_.reset(lib.easy_init());
        c.headers_.reset(lib.slist_append(nullptr, "Content-Type: application/json"));
        if (c.headers_) c.headers_.reset(lib.slist_append(c.headers_.release(), "Expect:"));
        if (!c.handle_ || !c.headers_) return Error("libcurl could not make a handle");
        CURL* h = c.handle_.get();
        // The system trust store.
        bool ok = curl::verify_with(h, curl::TrustStore::system()).ok() &&
                  lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
                  lib.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
                  lib.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
                  lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                  lib.easy_setopt(h, CURLOPT_HTTPHEADER, c.headers_.get()) == CURLE_OK &&
                  lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
                  lib.easy_setopt(h, CURLOPT_ERRORBUFFER, c.errbuf_.get()) == CURLE_OK &&
                  lib.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_enrol_progress) == CURLE_OK &&
                  lib.easy_setopt(h, CURLOPT_XFERINFODATA, c.progress_.get()) == CURLE_OK &&
                  lib.easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_enrol_ssl_ctx) == CURLE_OK &&
                  lib.easy_setopt(h, CURLOPT_SSL_CTX_DATA, c.progress_.get()) == CURLE_OK &&
                  lib.easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
        if (!ok) return Error("libcurl refused a setting");
        return c;
    }

    // POSTs `body` to `url` once, within `limit`.
    Exchange post(const std::string& url, std::string_view body, std::chrono::milliseconds limit) {
        CURL* h = handle_.get();
        const curl::Library& lib = *lib_;
        BodySink sink;
        errbuf_[0] = '\0';
        progress_->request_sent = false;
        progress_->cert_starts.reset();
        lib.easy_setopt(h, CURLOPT_URL, url.c_str());
        lib.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(limit.count(), 1)));
        lib.easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        lib.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        lib.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
        const CURLcode rc = lib.easy_perform(h);
        lib.easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);  // the body holds the token: drop the reference
        long status = 0;
        lib.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        const std::string error = errbuf_[0] ? std::string(errbuf_.get()) : std::string(lib.easy_strerror(rc));
        Exchange out;
        out.code = rc;
        if (status < 200) {  // no final status line arrived
            out.transport_error = error;
            out.cert_starts = progress_->cert_starts;
            return out;
        }
        out.status = status;
        out.body = std::move(sink.body);
        out.body_ok = rc == CURLE_OK && !sink.over_cap;
        if (sink.over_cap)
            out.body_error = fmt::format("the response body exceeds {} bytes", kEnrolBodyCap);
        else if (rc != CURLE_OK)
            out.body_error = error;
        return out;
    }

private:
    const curl::Library* lib_ = nullptr;
    curl::Easy handle_;
    curl::HeaderList headers_;
    std::unique_ptr<char[]> errbuf_ = std::make_unique<char[]>(CURL_ERROR_SIZE + 1);
    // Where curl's callback finds it, wherever the client is moved.
    std::unique_ptr<AttemptProgress> progress_ = std::make_unique<AttemptProgress>();
};

// ---- the identity files' folder ----------------------------------------------

Status make_cert_dir(const path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error::from_errno(ec.value()).context(fmt::format("Failed to create {}", dir.string()));
    if (::chmod(dir.c_str(), 0700) != 0)
        return Error::from_errno().context(fmt::format("Failed to restrict {}", dir.string()));
    return {};
}

// ---- the request loop ----------------------------------------------------------

// What the remedy of a certificate this machine cannot verify is (its
// words for the service, with the command that edits a drop-in, are the
// remedy module's).
const std::string kUnverifiedRemedy = unverified_certificate_remedy().text();

// An address that parses as no URL, the password hidden; a password's
// special characters are the usual cause when the address has one.
Error malformed_address(const std::string& shown_server, std::string_view why, bool has_userinfo) {
    std::string m = fmt::format("Enrolment failed: the server address {} is not a valid URL ({})", shown_server, why);
    if (has_userinfo)
        m += " — special characters in a user name or password must be percent-encoded: # as %23, / as %2F, "
             "? as %3F, @ as %40, : as %3A, % as %25";
    return Error(std::move(m));
}

// The address parsed as libcurl will parse it; the reason when it cannot.
std::optional<std::string> url_fault(const curl::Library& lib, const std::string& url) {
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(lib.url(), lib.url_cleanup);
    if (!u) return std::string("out of memory");
    const CURLUcode rc = lib.url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK) return std::string(lib.url_strerror(rc));
    return std::nullopt;
}

// "1 attempt", "11 attempts".
std::string attempts(uint32_t n) { return fmt::format("{} attempt{}", n, n == 1 ? "" : "s"); }

// A certificate not yet valid has one cause: this machine's clock is
// behind its start (a fleet does not issue certificates dated ahead). Said
// first, with both dates; the clock may yet be set (NTP at boot), so the
// attempts go on.
std::string clock_behind(int64_t now_ms, int64_t cert_starts) {
    return fmt::format(
        "this machine's clock is behind: it reads {}, and the fleet server's certificate is valid only from {}",
        format_utc_minute(now_ms), format_utc_minute(cert_starts * 1000));
}
constexpr std::string_view kSetTheClock = "set the clock right (timedatectl set-ntp true, or date -s)";

// Why an attempt failed: its summary, and the detail beneath it.
struct AttemptFailure {
    enum Kind { Unreachable, Unverified, ClockBehind, Answered } kind = Unreachable;
    std::string detail;  // Unreachable, Unverified, ClockBehind: the transport error
    long status = 0;     // Answered
    // ClockBehind: this machine's clock (Unix ms) and the certificate's start (Unix seconds).
    int64_t now_ms = 0;
    int64_t cert_starts = 0;

    std::string cause() const {
        switch (kind) {
            case Unreachable: return fmt::format("fleet server unreachable: {}", detail);
            case Unverified:
                return fmt::format("the fleet server's certificate could not be verified: {} — {}", detail,
                                   kUnverifiedRemedy);
            case ClockBehind:
                return fmt::format("{} ({}) — {}", clock_behind(now_ms, cert_starts), detail, kSetTheClock);
            case Answered: return fmt::format("the fleet server answered HTTP {}", status_with_reason(status));
        }
        return {};
    }
    // The enrolment's error when this was its last attempt.
    Error final_error(uint32_t attempt) const {
        switch (kind) {
            case Unreachable:
                return Error(detail).context(
                    fmt::format("Enrolment failed: fleet server unreachable after {}", attempts(attempt)));
            case Unverified:
                return Error(fmt::format("{} — {}", detail, kUnverifiedRemedy))
                    .context(fmt::format(
                        "Enrolment failed after {}: the fleet server's certificate could not be verified",
                        attempts(attempt)));
            case ClockBehind:
                return Error(detail).context(fmt::format("Enrolment failed after {}: {} — {}, then enrol again",
                                                         attempts(attempt), clock_behind(now_ms, cert_starts),
                                                         kSetTheClock));
            case Answered:
                return make_error("Enrolment failed after {} (HTTP {})", attempts(attempt), status_with_reason(status));
        }
        return Error("Enrolment failed");
    }
};

// Waits `s`, in one-second slices when the caller may abandon; false when
// the enrolment was abandoned meanwhile.
bool wait_out(std::chrono::seconds s, const EnrolSeams& seams, const EnrolControl& control) {
    const std::chrono::seconds slice = control.abandon ? std::chrono::seconds(1) : s;
    for (std::chrono::seconds left = s; left.count() > 0;) {
        const std::chrono::seconds d = std::min(left, slice);
        if (!seams.sleep(control.stop, d)) return false;
        left -= d;
        if (enrolment_abandoned(control)) return false;
    }
    return !enrolment_abandoned(control);
}

// Runs attempts until one gets a 2xx status, and returns its exchange.
Result<Exchange> request_loop(EnrolClient& client, const std::string& url, const std::string& shown_server,
                              std::string_view body, const EnrolSeams& seams, const EnrolControl& control) {
    using std::chrono::milliseconds;
    const auto start = seams.now();
    auto left = [&]() -> std::optional<milliseconds> {
        if (!control.time_limit) return std::nullopt;
        return std::chrono::duration_cast<milliseconds>(start + *control.time_limit - seams.now());
    };
    for (uint32_t attempt = 1;; ++attempt) {
        milliseconds limit = seams.attempt_limit;
        if (auto l = left()) limit = std::min(limit, *l);
        Exchange ex = client.post(url, body, limit);
        // An answer is kept whatever the caller asked meanwhile: the server
        // may have spent a token good once on it, and a success installs
        // the identity it issued. Only an attempt that got no answer ends
        // here; one answered for a retry ends at its wait.
        if (ex.status == 0 && enrolment_abandoned(control)) return Error(std::string(kEnrolAbandoned));
        AttemptFailure failure;
        uint32_t last_attempt = kLastUnreachableAttempt;
        if (ex.status == 0) {
            if (ex.code == CURLE_URL_MALFORMAT)
                return malformed_address(shown_server, ex.transport_error, shown_server.find('@') != std::string::npos);
            if (ex.code == CURLE_PEER_FAILED_VERIFICATION && ex.cert_starts) {
                failure = {AttemptFailure::ClockBehind, ex.transport_error, 0, system_wall_clock().now_ms(),
                           *ex.cert_starts};
                QX_WARN(log::kEnrolLogTarget, "This machine's clock is behind the start of the fleet server's certificate",
                        {"clock", format_utc_minute(failure.now_ms)},
                        {"certificate_valid_from", format_utc_minute(failure.cert_starts * 1000)},
                        {"error", ex.transport_error}, {"attempt", attempt});
            } else if (ex.code == CURLE_PEER_FAILED_VERIFICATION) {
                failure = {AttemptFailure::Unverified, ex.transport_error, 0};
                QX_WARN(log::kEnrolLogTarget, fmt::format("Fleet server's certificate could not be verified — {}", kUnverifiedRemedy),
                        {"error", ex.transport_error}, {"attempt", attempt});
            } else {
                failure = {AttemptFailure::Unreachable, ex.transport_error, 0};
                QX_WARN(log::kEnrolLogTarget, "Fleet server unreachable", {"error", ex.transport_error},
                        {"attempt", attempt});
            }
        } else {
            if (ex.status >= 200 && ex.status <= 299) return ex;
            const std::string text = ex.body_ok ? ex.body : std::string();
            switch (ex.status) {
                case 400: return make_error("Enrolment failed: bad request — {}", quoted_body(text, kQuotedBodyMax));
                case 401: return Error("Enrolment failed: invalid or revoked token");
                case 410: return Error("Enrolment failed: token expired or exhausted");
                default: break;
            }
            QX_WARN(log::kEnrolLogTarget, "Enrolment request failed", {"status", static_cast<int64_t>(ex.status)});
            failure = {AttemptFailure::Answered, {}, ex.status};
            last_attempt = kLastRetryableStatusAttempt;
        }
        if (attempt >= last_attempt) return failure.final_error(attempt);

        const uint64_t d = attempt <= std::size(enrol_retry_delays_secs) ? enrol_retry_delays_secs[attempt - 1] : 300;
        const std::chrono::seconds wait(jittered_delay(d, seams.draw));
        // Cut short: no wait that would end past the limit, nor an attempt
        // of less than a second after it.
        if (auto l = left(); l && *l < wait + std::chrono::seconds(1)) return failure.final_error(attempt);
        QX_INFO(log::kEnrolLogTarget, "Retrying enrolment", {"retry_in_secs", static_cast<uint64_t>(wait.count())},
                {"attempt", attempt});
        if (control.on_retry) control.on_retry(EnrolRetry{attempt, failure.cause(), wait});
        if (!wait_out(wait, seams, control)) return Error(std::string(kEnrolAbandoned));
    }
}

// A warning of the enrolment for its caller (it is logged where raised).
void tell_caller(const EnrolControl& control, std::string_view warning, const std::optional<Error>& error = {}) {
    if (!control.on_warning) return;
    control.on_warning(error ? fmt::format("{}: {}", warning, error->compact()) : std::string(warning));
}

std::optional<std::string> display_name_in_effect(const std::optional<std::string>& given) {
    if (given) {
        std::string_view t = text::trim(*given);
        if (t.empty()) return std::nullopt;
        return std::string(t);
    }
    if (auto env = env_utf8("QX_DEVICE_NAME")) {
        std::string_view t = text::trim(*env);
        if (!t.empty()) return std::string(t);
    }
    return std::nullopt;
}

}  // namespace

Result<EnrolResponse> parse_enrol_response(std::string_view body) {
    auto doc = json::parse_strict(body);
    if (!doc) return std::move(doc).error();
    const json::Value& obj = *doc;
    if (!obj.is_object()) return make_error("invalid type: {}, expected struct EnrolResponse", obj.type_name());
    EnrolResponse r;
    auto take = [](Result<std::string> v, std::string& dest) -> Status {
        if (!v) return std::move(v).error().context("struct EnrolResponse");
        dest = std::move(*v);
        return {};
    };
    QX_TRY(take(required_text(obj, "collector_id"), r.collector_id));
    QX_TRY(take(required_text(obj, "signed_cert"), r.signed_cert));
    QX_TRY(take(required_text(obj, "ca_cert"), r.ca_cert));
    QX_TRY(take(optional_text(obj, "transport_root"), r.transport_root));
    QX_TRY(take(optional_text(obj, "root_signed_deny_list"), r.root_signed_deny_list));
    auto poll = json::member(obj, "poll_interval");
    if (!poll) return std::move(poll).error().context("struct EnrolResponse");
    auto secs = json::as_u64(**poll, "poll_interval");
    if (!secs) return std::move(secs).error().context("struct EnrolResponse");
    r.poll_interval = *secs;
    if (const json::Value* url = json::find(obj, "stream_url"); url && !url->is_null()) {
        std::string s;
        QX_TRY(take(json::as_string(*url, "stream_url"), s));
        r.stream_url = std::move(s);
    }
    return r;
}

std::string status_with_reason(long code) {
    static const std::pair<long, const char*> phrases[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
        {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
        {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
        {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
        {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
        {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
        {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
        {413, "Content Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {421, "Misdirected Request"},
        {422, "Unprocessable Content"}, {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"},
        {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
        {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    for (const auto& [c, phrase] : phrases)
        if (c == code) return fmt::format("{} {}", code, phrase);
    return fmt::format("{}", code);
}

std::string quoted_body(std::string_view body, size_t max_bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    size_t i = 0;
    while (i < body.size()) {
        const auto c = static_cast<unsigned char>(body[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        std::string_view ch;
        if (len > 0 && i + len <= body.size() && text::valid_utf8(body.substr(i, len))) {
            ch = body.substr(i, len);
        } else {
            ch = kReplacement;
            len = 1;
        }
        if (out.size() + ch.size() > max_bytes) break;
        out += ch;
        i += len;
    }
    return out;
}

std::string shown_server_address(std::string_view server) {
    return url::hide_tokens_in_text(text::shown_visibly(url::redacted_url(server)));
}

bool enrol_abandoned(const Error& e) { return !e.chain().empty() && e.message() == kEnrolAbandoned; }

Result<EnrolledConfig> enrol_collector(const std::optional<std::string>& display_name, const std::string& server,
                                       const std::string& token, const path& data_dir, const EnrolControl& control) {
    EnrolSeams seams;
    seams.sleep = [](std::stop_token stop, std::chrono::seconds s) { return sleep_for(stop, s); };
    return enrol_collector_with(display_name, server, token, data_dir, seams, control);
}

namespace {

// The enrolment URL of `server`, refused before anything is sent when the
// address cannot carry the token safely; `shown_server` is the address as
// errors quote it.
Result<std::string> checked_enrol_url(const std::string& server, const std::string& shown_server) {
    // A token where the address belongs: the two were swapped, or both
    // pasted into one field. Nothing was sent, so the token is still good.
    if (url::hide_tokens_in_text(server) != server)
        return make_error(
            "Enrolment failed: the server address {} holds an enrolment token (were the address and the token "
            "swapped, or pasted together?) — give only the fleet server's https:// address as the server; the "
            "token was not sent",
            shown_server);
    // The token goes nowhere but to an https:// address. One written
    // without a scheme ("127.0.0.1:8443") lacks only the https:// in front.
    if (!starts_with_https(server)) {
        if (!server.empty() && !url::has_scheme(server))
            return make_error(
                "Enrolment failed: the server address {} has no scheme — write https:// in front of it, as in "
                "https://{} — the token is sent over HTTPS only",
                shown_server, shown_server);
        return make_error(
            "Enrolment failed: the server address {} is not an https:// URL — refusing to send the token "
            "unencrypted",
            shown_server);
    }
    // An address that cannot parse never works: no attempt, no retry. A
    // "/", "?" or "#" in the password parses, but as a host (and a port)
    // made of the user information, which the token would be sent to.
    if (url::userinfo_cut_short(server))
        return malformed_address(shown_server,
                                 "its user information holds a \"/\", \"?\" or \"#\" as it is, which ends it early",
                                 true);
    std::string url = fmt::format("{}/api/enrol", without_trailing_slashes(server));
    auto curl_library = curl::library("Enrolment");
    if (!curl_library) return std::move(curl_library).error();
    if (auto fault = url_fault(**curl_library, url))
        return malformed_address(shown_server, *fault, server.find('@') != std::string::npos);
    return url;
}

SecretString enrol_request_body(const std::string& token, const std::string& csr_pem, const std::string& hostname,
                                const std::string& device_id, const std::optional<std::string>& display_name) {
    json::Value request = json::Value::object();
    request["token"] = token;
    request["csr"] = csr_pem;
    request["hostname"] = hostname;
    request["arch"] = kArch;
    request["version"] = collector_version;
    request["device_id"] = device_id;
    if (auto name = display_name_in_effect(display_name)) request["display_name"] = *name;
    return SecretString(json::write_compact(request));
}

// Sends the request until the server takes it, and reads its answer.
Result<EnrolResponse> exchange_enrolment(const std::string& url, const std::string& shown_server,
                                         std::string_view body, const EnrolSeams& seams,
                                         const EnrolControl& control) {
    auto client = EnrolClient::make(control);
    if (!client) return std::move(client).error().context("Failed to build HTTP client");
    auto exchange = request_loop(*client, url, shown_server, body, seams, control);
    if (!exchange) return std::move(exchange).error();
    if (!exchange->body_ok) return Error(exchange->body_error).context("Failed to parse enrolment response");
    auto response = parse_enrol_response(exchange->body);
    if (!response) return std::move(response).error().context("Failed to parse enrolment response");
    return response;
}

// The anchor the stream will pin, once the answer is known to fit: the
// transport root (checked against the token's `fingerprint`), and the
// signed certificate against the new key and the CA bundle.
Result<std::string> checked_transport_anchor(const std::optional<std::string>& fingerprint, const std::string& server,
                                             const std::string& shown_server, const EnrolResponse& r,
                                             std::string_view key_pem, const EnrolControl& control) {
    auto anchor = check_transport_root(fingerprint, server, r.transport_root, r.ca_cert);
    if (!anchor) return std::move(anchor).error();
    if (text::is_blank(r.transport_root)) {
        QX_WARN(log::kEnrolLogTarget, kNoTransportRootWarning);
        tell_caller(control, kNoTransportRootWarning);
    }
    if (auto fit = build_tls_configs(r.signed_cert, key_pem, r.ca_cert); !fit)
        return std::move(fit).error().context(fmt::format(
            "Enrolment aborted: the certificate from {} does not fit the new key and CA bundle", shown_server));
    if (pem_cert_fingerprints(*anchor).empty())
        return make_error("Enrolment aborted: the transport anchor received from {} holds no certificate",
                          shown_server);
    return anchor;
}

// The new key sealed with this machine's data key (made when there is none).
Result<std::string> sealed_collector_key(const path& data_dir, std::string_view key_pem) {
    auto dek_text = load_or_create_dek(data_file_path(data_dir, DataFile::Dek), *os_dek_keystore());
    if (!dek_text) return std::move(dek_text).error().context("Failed to load or generate DEK");
    auto dek = decode_dek(dek_text->view());
    if (!dek) return std::move(dek).error().context("Failed to decode DEK");
    auto sealed = seal_private_key(key_pem, *dek);
    if (!sealed) return std::move(sealed).error().context("Failed to encrypt collector key");
    return sealed;
}

Status stage_identity_files(IdentitySwap& identity, const IdentityPaths& paths, const EnrolResponse& r,
                            const std::string& sealed_key, const std::string& anchor) {
    struct File {
        const path& target;
        std::string_view bytes;
        mode_t mode;
        const char* failure;
    };
    const File files[] = {
        {paths.collector_crt, r.signed_cert, 0666, "Failed to write collector certificate"},
        {paths.collector_key_enc, sealed_key, 0600, "Failed to write encrypted collector key"},
        {paths.ca_crt, r.ca_cert, 0666, "Failed to write CA certificate"},
        {paths.transport_root_crt, anchor, 0666, "Failed to write transport root certificate"},
    };
    for (const File& f : files)
        if (auto st = identity.stage(f.target, f.bytes, f.mode); !st) return std::move(st).error().context(f.failure);
    return {};
}

// The token's deny-list floor and the deny-list the server delivered; a
// failure of either is a warning, not the enrolment's end.
void keep_deny_list_pins(const path& cert_dir, std::optional<uint64_t> floor, const std::string& anchor,
                         const std::string& root_signed_deny_list, const EnrolControl& control) {
    if (floor)
        if (auto st = pin_deny_list_floor(cert_dir, *floor); !st)
            tell_caller(control, "Failed to persist the enrolment-pinned deny-list floor", st.error());
    if (text::is_blank(root_signed_deny_list)) return;
    auto installed = install_signed_deny_list(cert_dir, anchor, root_signed_deny_list);
    constexpr std::string_view rejected =
        "Rejected the deny-list delivered at enrolment (verified against the pinned root)";
    if (!installed) {
        QX_WARN(log::kEnrolLogTarget, rejected, {"error", installed.error().compact()});
        tell_caller(control, rejected, installed.error());
    } else if (*installed)
        QX_INFO(log::kEnrolLogTarget, "Installed the root-signed deny-list delivered at enrolment");
}

void log_stream_endpoint(const std::optional<std::string>& stream_url) {
    if (stream_url)
        QX_INFO(log::kEnrolLogTarget, "Server advertised its stream endpoint",
                {"stream_url", url::redacted_url(*stream_url)});
    else
        QX_INFO(log::kEnrolLogTarget,
                "Server advertised no stream endpoint — the stream defaults to QX_STREAM_URL / https://localhost:9443");
}

EnrolledConfig enrolled_config(const EnrolResponse& r, const std::string& token, const std::string& server) {
    EnrolledConfig cfg;
    cfg.collector_id = r.collector_id;
    cfg.poll_interval = r.poll_interval;
    cfg.stream_url = r.stream_url;
    cfg.enrolled_via_token_id = std::string(token_id(token));
    cfg.server_url = std::string(without_trailing_slashes(server));
    return cfg;
}

Status stage_enrolled_config(IdentitySwap& identity, const path& data_dir, const EnrolledConfig& cfg) {
    auto cfg_text = serialize_enrolled_config(cfg);
    if (!cfg_text) return std::move(cfg_text).error().context("Failed to serialise enrolment config");
    if (auto st = identity.stage(enrolled_config_path(data_dir), *cfg_text, 0666); !st)
        return std::move(st).error().context(fmt::format("Failed to write {}", data_name::kEnrolledConfig));
    return {};
}

// The renames themselves reach the disk with the directories.
void sync_identity_dirs(const path& cert_dir, const path& data_dir, const EnrolControl& control) {
    for (const path& dir : {cert_dir, data_dir})
        if (auto st = fs::sync_dir(dir); !st) {
            QX_WARN(log::kEnrolLogTarget, "Failed to flush a directory of the new identity", {"path", dir.string()},
                    {"error", st.error().compact()});
            tell_caller(control, fmt::format("Failed to flush {}, a directory of the new identity", dir.string()),
                        st.error());
        }
}

}  // namespace

Result<EnrolledConfig> enrol_collector_with(const std::optional<std::string>& display_name,
                                            const std::string& server, const std::string& token,
                                            const path& data_dir, const EnrolSeams& seams,
                                            const EnrolControl& control) {
    // The address as logged and quoted in errors: a password in it stays out.
    const std::string shown_server = shown_server_address(server);
    auto url = checked_enrol_url(server, shown_server);
    if (!url) return std::move(url).error();

    const TokenPins pins = split_enrolment_token(token);
    QX_TRY(check_pin_copied_whole(pins));
    const std::string hostname = hostname_or_unknown();
    if (!pins.fingerprint) {
        QX_WARN(log::kEnrolLogTarget, kTrustOnFirstUseWarning);
        tell_caller(control, kTrustOnFirstUseWarning);
    }

    auto device_id = load_or_create_device_id(data_dir);
    if (!device_id) return std::move(device_id).error();
    QX_INFO(log::kEnrolLogTarget, "Starting enrolment", {"server", shown_server}, {"hostname", hostname},
            {"device_id", *device_id});

    auto key = generate_key_and_csr(hostname);
    if (!key) return std::move(key).error().context("Failed to generate key pair and CSR");
    const SecretString body = enrol_request_body(token, key->csr_pem, hostname, *device_id, display_name);
    auto response = exchange_enrolment(*url, shown_server, body.view(), seams, control);
    if (!response) return std::move(response).error();
    const EnrolResponse& r = *response;
    auto anchor = checked_transport_anchor(pins.fingerprint, server, shown_server, r, key->key_pem.view(), control);
    if (!anchor) return std::move(anchor).error();

    const IdentityPaths paths = identity_paths(data_dir);
    const path cert_dir = paths.collector_crt.parent_path();
    QX_TRY(make_cert_dir(cert_dir));
    auto lock = lock_cert_dir(cert_dir, seams.lock_wait, *seams.lock_clock);
    if (!lock) return std::move(lock).error().context(fmt::format("Failed to lock {}", cert_dir.string()));
    auto sealed = sealed_collector_key(data_dir, key->key_pem.view());
    if (!sealed) return std::move(sealed).error();

    IdentitySwap identity;
    QX_TRY(stage_identity_files(identity, paths, r, *sealed, *anchor));
    keep_deny_list_pins(cert_dir, pins.floor, *anchor, r.root_signed_deny_list, control);
    log_stream_endpoint(r.stream_url);
    EnrolledConfig cfg = enrolled_config(r, token, server);
    QX_TRY(stage_enrolled_config(identity, data_dir, cfg));
    if (auto swapped = identity.swap(seams.rename_file); !swapped)
        return std::move(swapped).error().context("Failed to install the new identity");
    sync_identity_dirs(cert_dir, data_dir, control);
    lock->reset();

    QX_INFO(log::kEnrolLogTarget, "Enrolment successful", {"collector_id", cfg.collector_id});
    return cfg;
}

}  // namespace qx::collector
