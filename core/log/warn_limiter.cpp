/*
 * Keeps the time each key was last allowed in a mutex-guarded map; a key passes again once
 * every_ms_ has gone by.
 */
#include "core/log/warn_limiter.hpp"

#include <algorithm>

namespace qx::log {

bool WarnLimiter::allow(std::string_view key, int64_t now_ms) {
    MutexLock g(mu_);
    const std::string k(key);
    if (auto it = warned_at_.find(k); it != warned_at_.end()) {
        if (now_ms - it->second < every_ms_) return false;
        it->second = now_ms;
        return true;
    }
    // At capacity, a linear scan removes the key allowed longest ago.
    if (!warned_at_.empty() && warned_at_.size() >= remembered_)
        warned_at_.erase(std::min_element(warned_at_.begin(), warned_at_.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; }));
    warned_at_.emplace(k, now_ms);
    return true;
}

}  // namespace qx::log
