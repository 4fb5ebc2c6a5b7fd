// Messages a process says once: the first time a condition is seen (a tool
// that cannot run, a default in use), not each time it recurs. A flag is a
// static of the code that says the message; what it has said is forgotten
// only by forget_said_once, for a process that starts over.
//
// Thread contract: first() is safe from several threads at once; of the
// calls that race on a flag not said yet, exactly one gets true.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/sync.hpp"

namespace qx::log {

class SaidOnce {
public:
    // True for the first call in this process (since the last
    // forget_said_once), false for the later ones.
    bool first();

private:
    std::atomic<uint64_t> said_in_{0};  // the round it was said in; 0: never
};

// The same, once per key (a port's path): true for a key's first call.
// Holds every key it was given, so for keys of a small, fixed set only.
class SaidOncePerKey {
public:
    bool first(std::string_view key);

private:
    Mutex mu_;
    uint64_t round_ QX_GUARDED_BY(mu_) = 0;
    std::set<std::string, std::less<>> said_ QX_GUARDED_BY(mu_);
};

// Every flag as when the process started, so that each says its message
// again: for a process that sets itself up afresh, such as a child forked
// to run a program's start-up again.
void forget_said_once();

}  // namespace qx::log
