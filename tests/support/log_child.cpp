#include "tests/support/log_child.hpp"

namespace qx::test {

std::atomic<bool> in_forked_child{false};

}  // namespace qx::test

// The leak checker's own switch, asked when a process ends. A forked child
// of a threaded test skips the check: another thread may have held the
// checker's allocator lock at the fork, and the child would wait on it for
// ever.
extern "C" int __lsan_is_turned_off() { return qx::test::in_forked_child.load() ? 1 : 0; }
