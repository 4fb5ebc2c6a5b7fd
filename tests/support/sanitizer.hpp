// Which sanitizer, if any, this test program was built under: a test of the
// C library's allocator or of how a crash is reported has nothing to check
// where a sanitizer replaces the one or rewrites the other.
#pragma once

namespace qx::test {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// Either of the two, both of which bring an allocator of their own.
inline constexpr bool kUnderSanitizer = kThreadSanitizer || kAddressSanitizer;

}  // namespace qx::test

// ThreadSanitizer's own switch for the checks of one thread's reads and
// writes (its locks and the threads it starts still count).
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();

namespace qx::test {

// Runs `f` on this thread with its own reads and writes unchecked under
// ThreadSanitizer, as those of a library built without it are (gRPC calling
// into our code from its threads); elsewhere it only runs `f`.
template <class F>
void run_unchecked_by_tsan(F&& f) {
    if constexpr (kThreadSanitizer) {
        __tsan_ignore_thread_begin();
        f();
        __tsan_ignore_thread_end();
    } else {
        f();
    }
}

}  // namespace qx::test
