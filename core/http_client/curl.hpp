// libcurl as the daemon's HTTP clients share it: the library itself, opened
// on first use, owned easy handles, the trust store, curl's failures as
// Error values, and a streamed GET that speaks HTTPS only and follows no
// redirect.
//
// libcurl is not linked: enrolment, the self-update and the connection
// source's public-address lookups use it, a site with the default sources
// never does after enrolment, and linked it brought a family of libraries
// into every process and every command. Its header gives the types and
// constants; its functions are called through library()'s table.
//
// Thread contract: every function may be called from any thread. A handle
// belongs to one thread at a time; https_get makes its own handle per call,
// so concurrent calls share nothing. The sink runs on the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "core/error.hpp"

namespace qx::curl {

// The versioned name the library is opened by.
inline constexpr const char* kLibraryName = "libcurl.so.4";

// The functions the daemon calls, taken from the opened library.
struct Library {
    CURLcode (*global_init)(long flags) = nullptr;
    CURL* (*easy_init)() = nullptr;
    void (*easy_cleanup)(CURL*) = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
    CURLcode (*easy_perform)(CURL*) = nullptr;
    const char* (*easy_strerror)(CURLcode) = nullptr;
    curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
    void (*slist_free_all)(curl_slist*) = nullptr;
    CURLU* (*url)() = nullptr;
    void (*url_cleanup)(CURLU*) = nullptr;
    CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
    const char* (*url_strerror)(CURLUcode) = nullptr;
};

// libcurl, opened and globally initialised once per process by the first
// call. When it cannot be opened (or lacks a function), the error names the
// library and `needed_by` ("Enrolment", the start of its sentence), says
// which package holds it, and has the loader's text as its cause; every
// later call gives the same error.
Result<const Library*> library(std::string_view needed_by);

// The file the first library() call opens instead of kLibraryName; a call
// after that first one changes nothing. For tests of a missing library.
void open_instead(std::string soname);

// Handles are only made through a loaded library, so freeing one reaches
// the library without asking again.
struct Free {
    void operator()(CURL* h) const;
    void operator()(curl_slist* l) const;
};
using Easy = std::unique_ptr<CURL, Free>;
using HeaderList = std::unique_ptr<curl_slist, Free>;

// The certificates a peer's chain must lead to.
struct TrustStore {
    std::string ca_file;  // a PEM bundle
    std::string ca_dir;   // a hashed directory; empty: none
    // OpenSSL's default verify paths, SSL_CERT_FILE and SSL_CERT_DIR
    // honoured as OpenSSL itself honours them.
    static TrustStore system();
    // Only the certificates of one PEM file.
    static TrustStore file(std::string path) { return {std::move(path), {}}; }
};

// Peer and host verification on, against `trust`.
Status verify_with(CURL* handle, const TrustStore& trust);

// A failed transfer: curl's detailed text when there is one, else the code's
// text; kind Timeout for a time limit, Refused for a refused connection.
Error error(CURLcode code, const char* detail = nullptr);

struct HttpsGetOptions {
    // What the transfer is for, named when libcurl cannot be loaded.
    std::string_view needed_by = "The download";
    TrustStore trust = TrustStore::system();
    std::chrono::milliseconds connect_limit{std::chrono::seconds(30)};
    // The whole exchange, body included.
    std::chrono::milliseconds total_limit{std::chrono::minutes(2)};
    // A longer body is refused (before any of it arrives when the length is
    // announced).
    uint64_t max_body = 1024 * 1024;
    // Aborts the transfer within about a second.
    std::stop_token stop;
};

struct HttpsReply {
    long status = 0;
    // Whether the sink received the whole body; for a status of 400 and
    // above the body is not read.
    Status body;
};

// Receives the body piece by piece; an error ends the transfer.
using BodySink = std::function<Status(std::string_view)>;

// GET `url` once. Fails (nothing was answered) for an address that is not
// https://, a transport failure before a final status, a stop, or a
// redirect (3xx), which is never followed. Otherwise the status, and for a
// status below 400 the body handed to `sink`.
Result<HttpsReply> https_get(const std::string& url, const HttpsGetOptions& options, const BodySink& sink);

}  // namespace qx::curl
