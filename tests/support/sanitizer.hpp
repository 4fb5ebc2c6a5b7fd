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
