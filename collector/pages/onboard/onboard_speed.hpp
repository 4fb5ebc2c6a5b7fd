// The onboard page's probe and speed-test endpoints: the latency probe, the
// download source (one random 256 KiB payload made once and handed out
// again and again, never past the download's length), the upload sink
// (counted and dropped), and the limiter in front of the two speed-test
// routes: the process's permits, one at most per peer address, so that no
// device holds more than one and a check refused for want of one can say
// the test is busy.
//
// Thread contract: every function is safe from any thread. The payload is
// made once (concurrent first callers wait for it) and is read-only after.
// The permits are taken without waiting (SpeedTestPermits is safe from any
// thread). A download holds one only while its handler runs: once its answer
// streams it holds none, and the server's per-peer and table limits and
// an answer's minimum rate bound the downloads in flight. An upload's
// permit is held by its body sink until its request ends, and an upload
// whose body is still coming when its time is up is ended (the server's
// minimum body rate, the same as its answers', brings it a piece at least
// every two of its windows, and each piece is where the time is checked);
// one slower than that rate is ended by the server, with a reset, as a
// download taken too slowly is.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/sync.hpp"

namespace qx::collector {

namespace http {
struct Request;
struct Response;
class BodySink;
}  // namespace http

inline constexpr size_t kSpeedPayloadBytes = 262'144;
inline constexpr uint64_t kSpeedUploadLimit = 33'554'432;
inline constexpr uint64_t kSpeedDefaultMb = 16;
inline constexpr uint64_t kSpeedMaxMb = 64;
// Limited requests being answered at once, both routes together; one at
// most per peer address.
inline constexpr size_t kSpeedTestPermits = 4;
// The longest an upload holds its permit. The page's own test sends 4 MiB:
// 34 s over a 1 Mbit/s satellite uplink, 67 s over 500 kbit/s; two minutes
// let it finish down to 280 kbit/s, while a body trickled just above the
// server's minimum rate (which would take hours over 32 MiB) gives its
// permit back within a body window or two of the two minutes.
inline constexpr std::chrono::milliseconds kSpeedUploadHold{120'000};

// The random payload, made on first use.
std::shared_ptr<const std::vector<unsigned char>> speed_test_payload();

// The download route's `mb`: none when absent, else its value, else the
// reason it cannot be read (empty, not a plain decimal, too large, given
// twice). Other keys are ignored.
Result<std::optional<uint64_t>> read_speed_query(const std::multimap<std::string, std::string>& params);

// Bytes a download sends for `mb`: whole MiB from 1 to 64, 16 by default.
uint64_t speed_download_bytes(std::optional<uint64_t> mb);

// The permits of the two speed-test routes: `kSpeedTestPermits` in all,
// one at most per peer address, taken without waiting.
class SpeedTestPermits {
public:
    // Gives its permit back when destroyed.
    class Permit {
    public:
        Permit(SpeedTestPermits& from, std::string peer) : from_(from), peer_(std::move(peer)) {}
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit();

    private:
        SpeedTestPermits& from_;
        const std::string peer_;
    };

    // A permit for `peer`; null when it holds one already or none is free.
    std::unique_ptr<Permit> try_take(const std::string& peer);
    // The permits held now.
    size_t held() const;

private:
    mutable Mutex mu_;
    std::vector<std::string> holders_ QX_GUARDED_BY(mu_);
};

// The process's permits.
SpeedTestPermits& speed_test_permits();

// 204 no-store, no body.
void onboard_api_ping(http::Response& res);

// The download: 400 on a bad query, else 200 with the payload streamed. The stream ends early once `stopping`
// is set.
void onboard_speedtest_down(const http::Request& req, http::Response& res,
                            std::shared_ptr<const std::atomic<bool>> stopping);

// The upload, holding one permit: answers 503 with an empty body when none
// is free or its peer holds one, 413 when the announced length passes 32 MiB, else returns the
// sink that reads and drops the body (204, or 413 once it passes 32 MiB,
// or 408 once a piece arrives more than `hold` after the headers, on
// `clock`). A 503 with a body, a 413 and a 408 end the connection; so does
// a broken body (400, from the server).
std::unique_ptr<http::BodySink> limited_onboard_upload(const http::Request& req, http::Response& res,
                                                       std::chrono::milliseconds hold = kSpeedUploadHold,
                                                       const SteadyClock& clock = system_steady_clock());

// Runs `inner` holding one permit, or answers 503 with an empty body when
// none is free or the request's peer holds one. The permit returns when
// `inner` returns.
void limit_onboard_requests(const http::Request& req, http::Response& res, const std::function<void()>& inner);

}  // namespace qx::collector
