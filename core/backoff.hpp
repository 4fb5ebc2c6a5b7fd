// Backoff between attempts that the fleet stream and enrolment share: the
// jittered delay, its source of randomness, and the test for a refused
// connection.
//
// Thread contract: pure functions, safe from any thread; thread_uniform
// draws from a generator of the calling thread.
#pragma once

#include <cstdint>
#include <functional>

#include "core/error.hpp"

namespace qx {

// A uniformly distributed whole number from lo to hi inclusive.
using UniformDraw = std::function<uint64_t(uint64_t lo, uint64_t hi)>;
// Draws from a generator of the calling thread.
uint64_t thread_uniform(uint64_t lo, uint64_t hi);

// d/2 (rounded down) plus a uniform whole number from 0 to d/2.
uint64_t jittered_delay(uint64_t d, const UniformDraw& draw = thread_uniform);

// True when an error of the chain is a refused connection: of that kind, or
// with a message that holds "Connection refused".
bool is_connection_refused(const Error& e);

}  // namespace qx
