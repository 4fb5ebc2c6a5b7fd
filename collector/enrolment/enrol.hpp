// Enrolment with the fleet server: a fresh key pair and signing request, the
// POST to "{server}/api/enrol" over HTTPS with its retry schedule, the check
// of the answer against the token's pins, and the new identity installed as
// one swap: the four certificate files and enrolled.json are staged beside
// their targets and renamed into place only once all are written,
// enrolled.json last, under an exclusive lock of certs/.
//
// Thread contract: enrol_collector runs on its caller's thread and blocks
// for the whole enrolment (minutes, when the server cannot be reached). Two
// enrolments of one data directory, in one process or two, serialise on the
// lock of certs/ while they install, and one that cannot have the lock
// within EnrolSeams::lock_wait fails; nothing else is shared.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "collector/state/backoff.hpp"
#include "collector/enrolment/identity.hpp"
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

// What tests replace.
struct EnrolSeams {
    // Sleeps between attempts (the real one blocks the thread).
    std::function<void(std::chrono::seconds)> sleep;
    // The random part of jittered_delay.
    UniformDraw draw = thread_uniform;
    // From connecting until the response body has been read.
    std::chrono::milliseconds attempt_limit{std::chrono::seconds(30)};
    // How long the install waits for the lock of certs/ before it gives up.
    std::chrono::milliseconds lock_wait = kCertDirLockWait;
    // Renames a staged identity file into place (::rename).
    std::function<int(const char* from, const char* to)> rename_file = ::rename;
};

// Enrols this collector and returns the record written to enrolled.json.
// A display name given but blank means none (QX_DEVICE_NAME is read only
// when none is given). The data directory must exist. On failure the old
// identity, if any, is left whole; device.id may have been created and the
// deny-list files may have been tightened.
Result<EnrolledConfig> enrol_collector(const std::optional<std::string>& display_name, const std::string& server,
                                       const std::string& token, const std::filesystem::path& data_dir);
// The same with its seams given.
Result<EnrolledConfig> enrol_collector_with(const std::optional<std::string>& display_name,
                                            const std::string& server, const std::string& token,
                                            const std::filesystem::path& data_dir, const EnrolSeams& seams);

}  // namespace qx::collector
