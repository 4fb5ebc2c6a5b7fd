#include "core/log/said_once.hpp"

namespace qx::log {

namespace {

// Rounds start at 1, so that a flag's 0 is "never said".
std::atomic<uint64_t> g_round{1};

}  // namespace

bool SaidOnce::first() {
    const uint64_t round = g_round.load(std::memory_order_acquire);
    return said_in_.exchange(round, std::memory_order_acq_rel) != round;
}

bool SaidOncePerKey::first(std::string_view key) {
    const uint64_t round = g_round.load(std::memory_order_acquire);
    MutexLock lock(mu_);
    if (round_ != round) {
        said_.clear();
        round_ = round;
    }
    return said_.emplace(key).second;
}

void forget_said_once() { g_round.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace qx::log
