/*
 * Implements the probe and speed-test endpoints around one process-wide permit table and one
 * random payload. A download runs inside limit_onboard_requests, reads its `mb`, sizes the answer
 * with speed_download_bytes and streams the payload from the start again at each pass. An upload
 * calls limited_onboard_upload, which takes a permit, checks the announced length and hands the
 * permit to an UploadSink that keeps it until the sink is destroyed. Both routes take from the
 * same SpeedTestPermits, so they share its four slots.
 */
#include "collector/pages/onboard/onboard_speed.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "collector/pages/http/http_server.hpp"
#include "core/sync.hpp"
#include "core/text.hpp"

#include "collector/pages/http/page_request.hpp"

namespace qx::collector {
namespace {

constexpr uint64_t kBytesPerMb = 1'048'576;
constexpr const char* kNoStore = "no-store";

using Permit = SpeedTestPermits::Permit;

}  // namespace

// Removes the entry that try_take added for this peer, under the table's lock, so the slot is free
// for the next try_take.
SpeedTestPermits::Permit::~Permit() {
    MutexLock g(from_.mu_);
    auto& holders = from_.holders_;
    holders.erase(std::find(holders.begin(), holders.end(), peer_));
}

std::unique_ptr<SpeedTestPermits::Permit> SpeedTestPermits::try_take(const std::string& peer) {
    MutexLock g(mu_);
    // A peer already listed is refused, so each address appears at most once and the table never
    // grows past kSpeedTestPermits.
    if (holders_.size() >= kSpeedTestPermits || std::find(holders_.begin(), holders_.end(), peer) != holders_.end())
        return nullptr;
    holders_.push_back(peer);
    return std::make_unique<Permit>(*this, peer);
}

size_t SpeedTestPermits::held() const {
    MutexLock g(mu_);
    return holders_.size();
}

std::shared_ptr<const std::vector<unsigned char>> speed_test_payload() {
    // A function-local static is built once, and concurrent first callers wait for it; if
    // sodium_init fails the throw leaves it unbuilt, so a later call tries again.
    static const std::shared_ptr<const std::vector<unsigned char>> payload = [] {
        if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
        auto bytes = std::make_shared<std::vector<unsigned char>>(kSpeedPayloadBytes);
        randombytes_buf(bytes->data(), bytes->size());
        return std::shared_ptr<const std::vector<unsigned char>>(std::move(bytes));
    }();
    return payload;
}

Result<std::optional<uint64_t>> read_speed_query(const std::multimap<std::string, std::string>& params) {
    const auto [first, last] = params.equal_range("mb");
    // An absent `mb` yields an empty optional, which speed_download_bytes turns into the 16 MiB
    // default.
    if (first == last) return std::optional<uint64_t>();
    if (std::next(first) != last) return Error("duplicate field `mb`");
    std::string_view text = first->second;
    if (text.empty()) return Error("mb: cannot parse integer from empty string");
    // One leading '+' is accepted; "+" alone, "-5" or "1.5" fail as invalid digits.
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return Error("mb: invalid digit found in string");
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return Error("mb: invalid digit found in string");
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // value * 10 + digit fits exactly when value <= (UINT64_MAX - digit) / 10, so the check
        // runs before the multiply and no step can wrap.
        if (value > (UINT64_MAX - digit) / 10) return Error("mb: number too large to fit in target type");
        value = value * 10 + digit;
    }
    return std::optional<uint64_t>(value);
}

uint64_t speed_download_bytes(std::optional<uint64_t> mb) {
    const uint64_t n = mb.value_or(kSpeedDefaultMb);
    // Traced: absent gives 16 MiB (16,777,216 bytes), 0 gives 1 MiB, 100 is capped to 64 MiB
    // (67,108,864 bytes). The cap comes before the multiply, which keeps the product small.
    return n == 0 ? kBytesPerMb : std::min(n, kSpeedMaxMb) * kBytesPerMb;
}

SpeedTestPermits& speed_test_permits() {
    static SpeedTestPermits permits;
    return permits;
}


void onboard_api_ping(http::Response& res) {
    res.status = 204;
    res.set_header("Cache-Control", kNoStore);
}

void onboard_speedtest_down(const http::Request& req, http::Response& res,
                            std::shared_ptr<const std::atomic<bool>> stopping) {
    auto mb = read_speed_query(req.params);
    if (!mb) {
        res.text(400, "Failed to deserialize query string: " + mb.error().message(), "text/plain; charset=utf-8");
        return;
    }
    auto payload = speed_test_payload();
    const uint64_t bytes = speed_download_bytes(*mb);
    res.status = 200;
    res.content_type = "application/octet-stream";
    res.set_header("Cache-Control", kNoStore);
    // Each call copies at most the rest of the current payload pass; the
    // server never asks past `bytes`. The stream ends early when the server
    // stops.
    res.source = http::ContentSource{
        bytes, [payload, stopping](uint64_t offset, char* out, size_t max) -> std::optional<size_t> {
            if (stopping && stopping->load(std::memory_order_relaxed)) return std::nullopt;
            // Traced: at offset 300,000 the pass position is 300,000 - 262,144 = 37,856, so at
            // most 224,288 bytes are copied; the next call starts at position 0.
            const size_t at = static_cast<size_t>(offset % kSpeedPayloadBytes);
            const size_t n = std::min(max, kSpeedPayloadBytes - at);
            std::memcpy(out, payload->data() + at, n);
            return n;
        }};
}

namespace {

// Counts the upload's bytes and drops them; holds its permit until the
// request ends, or its time is up.
class UploadSink : public http::BodySink {
public:
    // The deadline is fixed when the sink is made, right after the permit and length checks, not
    // when the first piece arrives.
    UploadSink(std::unique_ptr<Permit> permit, std::chrono::milliseconds hold, const SteadyClock& clock)
        : permit_(std::move(permit)), clock_(clock), until_(clock.now() + hold) {}
    bool take(std::string_view piece, http::Response& res) override {
        total_ += piece.size();
        // The size is checked before the time, so a late piece that also passes 32 MiB is answered
        // 413, not 408.
        if (total_ > kSpeedUploadLimit) {
            res.status = 413;
            res.close = true;
            return false;
        }
        if (clock_.now() > until_) {
            res.status = 408;
            res.close = true;
            return false;
        }
        return true;
    }
    void finish(http::Response& res) override {
        res.status = 204;
        res.set_header("Cache-Control", kNoStore);
    }

private:
    std::unique_ptr<Permit> permit_;
    const SteadyClock& clock_;
    const SteadyClock::time_point until_;
    uint64_t total_ = 0;
};

}  // namespace

std::unique_ptr<http::BodySink> limited_onboard_upload(const http::Request& req, http::Response& res,
                                                       std::chrono::milliseconds hold, const SteadyClock& clock) {
    // The permit is taken before the length check; on that 413 it is freed as `permit` goes out of
    // scope.
    auto permit = speed_test_permits().try_take(req.remote_addr);
    if (!permit) {
        res.status = 503;
        // Only a request whose body will go unread loses its connection; a bodiless refusal keeps
        // the connection open.
        if (req.carries_body()) res.close = true;
        return nullptr;
    }
    // A body announced past the limit is refused before any of it is read.
    if (req.content_length > kSpeedUploadLimit) {
        res.status = 413;
        res.close = true;
        return nullptr;
    }
    return std::make_unique<UploadSink>(std::move(permit), hold, clock);
}

void limit_onboard_requests(const http::Request& req, http::Response& res, const std::function<void()>& inner) {
    // The permit lives in this frame, so it is held for all of `inner` and given back as soon as
    // it returns, before any streamed answer is sent.
    const auto permit = speed_test_permits().try_take(req.remote_addr);
    if (!permit) {
        // The body is left unread: the connection cannot carry another request.
        if (req.carries_body()) res.close = true;
        res.status = 503;
        return;
    }
    inner();
}

}  // namespace qx::collector
