/*
 * Serves the onboard page's speed test: a ping, a download streamed from one random payload made
 * once per process, and an upload that is counted and thrown away. Two process-wide counting
 * semaphores bound the work. limit_onboard_requests holds a permit for the whole wrapped handler,
 * and a download also holds a stream slot for as long as its content provider lives.
 * read_speed_query and speed_download_bytes turn the `mb` query into a byte count. A request that
 * finds no permit or slot is answered 503 at once, never queued.
 */
#include "collector/pages/onboard_speed.hpp"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

#include <httplib.h>

#include "collector/pages/page_request.hpp"

namespace qx::collector {
namespace {

// The unit of the `mb` query: every download is a whole number of these.
constexpr uint64_t kMiB = 1'048'576;
constexpr const char* kNoStore = "no-store";

// Gives back a stream slot when the download's response goes.
struct StreamSlot {
    StreamSlot() = default;
    // Not copyable, so each object releases once, matching the single try_acquire that preceded
    // its construction.
    StreamSlot(const StreamSlot&) = delete;
    StreamSlot& operator=(const StreamSlot&) = delete;
    ~StreamSlot() { speed_download_streams().release(); }
};

// Gives back a permit when the limited handler ends, whichever way.
struct Permit {
    Permit() = default;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { speed_test_permits().release(); }
};

}  // namespace

std::shared_ptr<const std::vector<unsigned char>> speed_test_payload() {
    // A function-local static is built once and thread-safely; if sodium_init fails the throw
    // leaves it unbuilt, and the next call tries again.
    static const std::shared_ptr<const std::vector<unsigned char>> payload = [] {
        if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
        auto bytes = std::make_shared<std::vector<unsigned char>>(kSpeedPayloadBytes);
        randombytes_buf(bytes->data(), bytes->size());
        return std::shared_ptr<const std::vector<unsigned char>>(std::move(bytes));
    }();
    return payload;
}

// Strict parse: no `mb` gives an empty optional, two give an error, one leading '+' is allowed,
// then digits only. For example "+12" gives 12, while "", "+", "-1" and "1e3" are errors.
Result<std::optional<uint64_t>> read_speed_query(const std::multimap<std::string, std::string>& params) {
    const auto [first, last] = params.equal_range("mb");
    if (first == last) return std::optional<uint64_t>();
    if (std::next(first) != last) return Error("duplicate field `mb`");
    std::string_view text = first->second;
    if (text.empty()) return Error("mb: cannot parse integer from empty string");
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return Error("mb: invalid digit found in string");
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return Error("mb: invalid digit found in string");
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // value*10 + digit fits exactly when value <= (UINT64_MAX - digit) / 10 in integer
        // division, so the check runs before the multiply and nothing wraps.
        if (value > (UINT64_MAX - digit) / 10) return Error("mb: number too large to fit in target type");
        value = value * 10 + digit;
    }
    return std::optional<uint64_t>(value);
}

uint64_t speed_download_bytes(std::optional<uint64_t> mb) {
    const uint64_t n = mb.value_or(kSpeedDefaultMb);
    // An absent `mb` takes the default, 0 still sends one MiB, and larger values are capped. For
    // example, mb=3 below the cap sends 3 * 1,048,576 = 3,145,728 bytes.
    return n == 0 ? kMiB : std::min(n, kSpeedMaxMb) * kMiB;
}

// Function-local statics exist from first use, whatever order files are initialised in.
std::counting_semaphore<>& speed_test_permits() {
    static std::counting_semaphore<> permits(kSpeedTestPermits);
    return permits;
}

std::counting_semaphore<>& speed_download_streams() {
    static std::counting_semaphore<> streams(kSpeedDownloadStreams);
    return streams;
}

void onboard_api_ping(httplib::Response& res) {
    res.status = 204;
    res.set_header("Cache-Control", kNoStore);
}

void onboard_speedtest_down(const httplib::Request& req, httplib::Response& res,
                            std::shared_ptr<const std::atomic<bool>> stopping) {
    auto mb = read_speed_query(req.params);
    if (!mb) {
        res.status = 400;
        res.set_content("Failed to deserialize query string: " + mb.error().message(), "text/plain; charset=utf-8");
        return;
    }
    // try_acquire rather than acquire: when every stream is busy the request thread answers at
    // once instead of blocking.
    if (!speed_download_streams().try_acquire()) {
        res.status = 503;
        return;
    }
    // Shared and captured by the provider lambda, so the slot is released only when the last copy
    // of that lambda goes, whether the stream finished or stopped early.
    auto slot = std::make_shared<StreamSlot>();
    auto payload = speed_test_payload();
    const uint64_t bytes = speed_download_bytes(*mb);
    res.status = 200;
    res.set_header("Cache-Control", kNoStore);
    // Each call writes the rest of the current payload pass straight from
    // the shared buffer; the stream ends early when the server stops.
    res.set_content_provider(
        static_cast<size_t>(bytes), "application/octet-stream",
        [payload, slot, stopping](size_t offset, size_t length, httplib::DataSink& sink) {
            // Returning false makes httplib end the stream. A null `stopping` never ends it.
            if (stopping && stopping->load(std::memory_order_relaxed)) return false;
            const size_t at = offset % kSpeedPayloadBytes;
            // The offset wraps around the payload, and a write never crosses its end. With a
            // 1000-byte payload, offset 2500 gives at=500 and at most 500 bytes; httplib asks
            // again for the rest.
            const size_t n = std::min(length, kSpeedPayloadBytes - at);
            return sink.write(reinterpret_cast<const char*>(payload->data() + at), n);
        });
}

void onboard_speedtest_up(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    uint64_t total = 0;
    bool too_large = false;
    // reader returns false both when the callback stopped it and when reading failed; too_large
    // tells the two apart.
    const bool read = reader([&](const char*, size_t len) {
        total += len;
        if (total > kSpeedUploadLimit) {
            too_large = true;
            return false;
        }
        return true;
    });
    if (too_large) {
        // The body was left partly unread, so the connection must not be reused.
        close_after(req);
        res.status = 413;
        return;
    }
    if (!read) {
        close_after(req);
        res.status = 400;
        return;
    }
    res.status = 204;
    res.set_header("Cache-Control", kNoStore);
}

void limit_onboard_requests(const httplib::Request& req, httplib::Response& res, const std::function<void()>& inner) {
    // A request with no permit never runs `inner`, and its body, if any, stays unread.
    if (!speed_test_permits().try_acquire()) {
        // The body is left unread: the connection cannot carry another request.
        if (carries_body(req)) close_after(req);
        res.status = 503;
        return;
    }
    // Built only after a successful try_acquire; its destructor releases even if `inner` throws.
    Permit permit;
    inner();
}

}  // namespace qx::collector
