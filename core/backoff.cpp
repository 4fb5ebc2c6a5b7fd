/*
 * Per-thread random draws, a delay jittered between its half and its whole, and a
 * refused-connection test over the error's kind and every message of its chain.
 */
#include "core/backoff.hpp"

#include <algorithm>
#include <random>
#include <string>

namespace qx {

uint64_t thread_uniform(uint64_t lo, uint64_t hi) {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    return std::uniform_int_distribution<uint64_t>(lo, hi)(gen);
}

uint64_t jittered_delay(uint64_t d, const UniformDraw& draw) {
    const uint64_t half = d / 2;
    // For d = 1001, half is 500 and the result lies from 500 to 1000; d of 0 or 1 gives 0.
    return half + draw(0, half);
}

bool is_connection_refused(const Error& e) {
    if (e.kind() == ErrorKind::Refused) return true;
    return std::any_of(e.chain().begin(), e.chain().end(), [](const std::string& m) {
        return m.find("Connection refused") != std::string::npos;
    });
}

}  // namespace qx
