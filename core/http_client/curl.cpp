/*
 * Wraps a libcurl that is opened by name on first use rather than linked, and runs one HTTPS-only
 * GET per https_get call on a fresh easy handle. https_get loads the library through library(),
 * sets the handle's options, and points the write and progress callbacks at a Transfer on its own
 * stack. The callbacks record why they aborted in that Transfer. After easy_perform returns, the
 * response code and those flags decide the outcome. Free and the other helpers reach the library
 * through loaded(), which relies on a handle having existed.
 */
#include "core/http_client/curl.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <openssl/x509.h>

#include "core/url.hpp"
#include "platform/shared_library.hpp"

namespace qx::curl {

namespace {

// A variable that is set but empty counts as unset, so OpenSSL's compiled-in default is used.
std::string verify_path(const char* env_name, const char* fallback) {
    if (const char* v = std::getenv(env_name); v && *v) return v;
    return fallback;
}

bool is_https(std::string_view url) {
    constexpr std::string_view https = "https://";
    if (url.size() < https.size()) return false;
    for (size_t i = 0; i < https.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != https[i]) return false;
    }
    return true;
}

// The scheme of `url` for a message (never the rest: it may hold a password).
std::string scheme_of(std::string_view url) {
    // A prefix longer than 16 bytes or holding a character no scheme has is not quoted, since it
    // may not be a scheme at all.
    const size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 16) return "an address without a scheme";
    for (char c : url.substr(0, colon))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.'))
            return "an address without a scheme";
    return "'" + std::string(url.substr(0, colon)) + ":'";
}

// Takes every function of the table and initialises libcurl once.
std::string fill(const platform::SharedLibrary& so, Library& lib) {
    std::string error;
    // The && chain stops at the first symbol not found, leaving its text in `error`; global_init
    // runs only once every function has been taken.
    const bool ok = so.take(lib.global_init, "curl_global_init", error) &&
                    so.take(lib.easy_init, "curl_easy_init", error) &&
                    so.take(lib.easy_cleanup, "curl_easy_cleanup", error) &&
                    so.take(lib.easy_setopt, "curl_easy_setopt", error) &&
                    so.take(lib.easy_getinfo, "curl_easy_getinfo", error) &&
                    so.take(lib.easy_perform, "curl_easy_perform", error) &&
                    so.take(lib.easy_strerror, "curl_easy_strerror", error) &&
                    so.take(lib.slist_append, "curl_slist_append", error) &&
                    so.take(lib.slist_free_all, "curl_slist_free_all", error) &&
                    so.take(lib.url, "curl_url", error) &&
                    so.take(lib.url_cleanup, "curl_url_cleanup", error) &&
                    so.take(lib.url_set, "curl_url_set", error) &&
                    so.take(lib.url_strerror, "curl_url_strerror", error);
    if (!ok) return error;
    if (lib.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return "curl_global_init failed";
    return {};
}

platform::LibraryOnFirstUse<Library>& libcurl() {
    // A function-local static, so the wrapper is built on the first call and C++ makes that
    // construction thread-safe.
    static platform::LibraryOnFirstUse<Library> lib(kLibraryName, fill);
    return lib;
}

// The library of a handle that exists: it was opened to make the handle.
const Library& loaded() { return libcurl().opened(); }

// Shared between on_body and on_progress through WRITEDATA and XFERINFODATA; it lives on
// https_get's stack only for the duration of easy_perform.
struct Transfer {
    CURL* handle = nullptr;
    const BodySink* sink = nullptr;
    uint64_t max_body = 0;
    uint64_t received = 0;
    std::stop_token stop;
    bool not_wanted = false;  // a status whose body is not read
    bool too_long = false;
    bool stopped = false;
    std::optional<Error> sink_error;
};

// Returning anything but n makes libcurl abort the transfer with a write error, so each early
// return first sets the flag that says why. The status is checked on every chunk, so a 3xx or
// error body is dropped at its first chunk. With max_body 1048576, 1048000 received and a
// 1000-byte chunk, the sum 1049000 exceeds the limit and nothing of that chunk reaches the sink.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    long status = 0;
    loaded().easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300) {
        t->not_wanted = true;
        return 0;
    }
    if (t->received + n > t->max_body) {
        t->too_long = true;
        return 0;
    }
    t->received += n;
    if (auto st = (*t->sink)(std::string_view(data, n)); !st) {
        t->sink_error = std::move(st).error();
        return 0;
    }
    return n;
}

// A non-zero return aborts the transfer; libcurl calls this periodically even while no data moves.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->stop.stop_requested()) return 0;
    t->stopped = true;
    return 1;
}

Error stopped_error() { return Error("the transfer was stopped"); }

}  // namespace

Result<const Library*> library(std::string_view needed_by) {
    std::string soname, why;
    // On failure, get fills soname and why, which become the context and the cause.
    if (const Library* lib = libcurl().get(soname, why)) return lib;
    return Error(why).context(
        fmt::format("{} needs libcurl ({}, of the libcurl4 package), which could not be loaded", needed_by, soname));
}

void open_instead(std::string soname) { libcurl().open_instead(std::move(soname)); }

void Free::operator()(CURL* h) const { loaded().easy_cleanup(h); }
void Free::operator()(curl_slist* l) const { loaded().slist_free_all(l); }

TrustStore TrustStore::system() {
    return {verify_path(X509_get_default_cert_file_env(), X509_get_default_cert_file()),
            verify_path(X509_get_default_cert_dir_env(), X509_get_default_cert_dir())};
}

Status verify_with(CURL* h, const TrustStore& trust) {
    const Library& lib = loaded();
    // VERIFYHOST 2 requires the certificate to name the host; an empty ca_dir passes nullptr so
    // that no directory is used.
    const bool ok = lib.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
                    lib.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
                    lib.easy_setopt(h, CURLOPT_CAINFO, trust.ca_file.c_str()) == CURLE_OK &&
                    lib.easy_setopt(h, CURLOPT_CAPATH, trust.ca_dir.empty() ? nullptr : trust.ca_dir.c_str()) ==
                        CURLE_OK;
    if (!ok) return Error("libcurl refused the trust store settings");
    return {};
}

Error error(CURLcode code, const char* detail) {
    // An empty error buffer falls back to curl's generic text for the code.
    std::string text = detail && *detail ? detail : loaded().easy_strerror(code);
    const ErrorKind kind = code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout
                           : code == CURLE_COULDNT_CONNECT  ? ErrorKind::Refused
                                                            : ErrorKind::Other;
    return Error(std::move(text), kind, static_cast<int>(code));
}

Result<HttpsReply> https_get(const std::string& url, const HttpsGetOptions& options, const BodySink& sink) {
    // The scheme and a stop are checked before library() so that neither needs libcurl to be
    // loaded.
    if (!is_https(url)) return make_error("{} is not fetched - only https:// addresses are", scheme_of(url));
    if (options.stop.stop_requested()) return stopped_error();
    auto opened_library = library(options.needed_by);
    if (!opened_library) return std::move(opened_library).error();
    const Library& lib = **opened_library;
    Easy easy(lib.easy_init());
    if (!easy) return Error("libcurl could not make a handle");
    CURL* h = easy.get();
    // Zeroed so that the detail reads as empty unless curl writes into it; error() then uses the
    // code's text.
    char detail[CURL_ERROR_SIZE + 1] = {};
    Transfer t;
    t.handle = h;
    t.sink = &sink;
    t.max_body = options.max_body;
    t.stop = options.stop;
    // The limits are clamped to at least 1 ms because 0 would mean no limit to curl:
    // milliseconds(0) becomes 1 and times out at once.
    auto ms = [](std::chrono::milliseconds d) { return static_cast<long>(std::max<int64_t>(d.count(), 1)); };
    // NOPROGRESS 0 is what makes libcurl call on_progress; NOSIGNAL keeps curl from using signals
    // for timeouts when called from any thread.
    bool ok = lib.easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
              lib.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
              lib.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              lib.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms(options.connect_limit)) == CURLE_OK &&
              lib.easy_setopt(h, CURLOPT_TIMEOUT_MS, ms(options.total_limit)) == CURLE_OK &&
              lib.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body)) ==
                  CURLE_OK &&
              lib.easy_setopt(h, CURLOPT_ERRORBUFFER, detail) == CURLE_OK &&
              lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
              lib.easy_setopt(h, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
              lib.easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
              lib.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
              lib.easy_setopt(h, CURLOPT_XFERINFODATA, &t) == CURLE_OK;
    if (!ok) return Error("libcurl refused a setting");
    QX_TRY(verify_with(h, options.trust));

    const CURLcode rc = lib.easy_perform(h);
    HttpsReply reply;
    lib.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    // A stop is reported before curl's code; CURLE_OK without a final status is still turned into
    // a failure.
    if (reply.status < 200) {  // no final status line arrived
        if (t.stopped) return stopped_error();
        return error(rc == CURLE_OK ? CURLE_RECV_ERROR : rc, detail);
    }
    if (reply.status < 400 && reply.status >= 300) {
        const char* location = nullptr;
        lib.easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        return make_error("the server redirected ({}) to {} - redirects are not followed", reply.status,
                          location && *location ? "'" + url::redacted_url(location) + "'" : std::string("nowhere"));
    }
    // The reply itself succeeds; curl's write error from on_body's refusal is not reported.
    if (reply.status >= 400) {
        reply.body = make_error("not read after HTTP status {}", reply.status);
        return reply;
    }
    // The flags are checked before rc because each callback abort also leaves rc set to curl's
    // generic abort code, which would hide the reason.
    if (t.sink_error) {
        reply.body = std::move(*t.sink_error);
    } else if (t.too_long || rc == CURLE_FILESIZE_EXCEEDED) {
        reply.body = make_error("the body is larger than {} bytes", options.max_body);
    } else if (t.stopped) {
        reply.body = stopped_error();
    } else if (rc != CURLE_OK) {
        reply.body = error(rc, detail);
    }
    return reply;
}

}  // namespace qx::curl
