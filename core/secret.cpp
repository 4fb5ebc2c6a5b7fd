/*
 * Wraps libsodium for zeroing memory and initialising it once.
 */
#include "core/secret.hpp"

#include <sodium.h>

namespace qx {

void wipe(void* p, size_t n) {
    if (p && n) sodium_memzero(p, n);
}

bool ensure_sodium() {
    // Initialised on the first call only; later calls return that first result.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace qx
