// Compiled twice when the build checks its locks (QX_THREAD_SAFETY): as it
// is, it must compile; with QX_PROBE_UNLOCKED, which reads a guarded field
// without its lock, it must not. So a check that lets that through, or
// attributes that came to expand to nothing, fail the configure.
#include "core/sync.hpp"

namespace {

struct Counter {
    qx::Mutex mu;
    int count QX_GUARDED_BY(mu) = 0;

    int read() {
#ifdef QX_PROBE_UNLOCKED
        return count;
#else
        qx::MutexLock lock(mu);
        return count;
#endif
    }
};

}  // namespace

int main() {
    Counter c;
    return c.read();
}
