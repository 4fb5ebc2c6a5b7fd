// How often one warning is logged: at most once a period per key (a source
// address, a refusal's reason, or one key for all), for the keys warned of
// most recently; past `remembered` keys the one warned of longest ago is
// forgotten, so that a new key is never kept silent and a flood of keys
// holds bounded memory.
//
// Thread contract: allow() is safe from several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/sync.hpp"

namespace qx::log {

class WarnLimiter {
public:
    explicit WarnLimiter(size_t remembered = 256, std::chrono::milliseconds every = std::chrono::minutes(1))
        : remembered_(remembered), every_ms_(every.count()) {}

    // Whether a warning keyed `key` may be logged at `now_ms`, on a clock
    // that never goes back; when it may, it counts as logged then.
    bool allow(std::string_view key, int64_t now_ms);

private:
    const size_t remembered_;
    const int64_t every_ms_;
    Mutex mu_;
    std::unordered_map<std::string, int64_t> warned_at_ QX_GUARDED_BY(mu_);
};

}  // namespace qx::log
