// The attributes of Clang's thread-safety analysis, which checks at compile
// time that what a lock guards is reached only with the lock held: the
// build configured with -DQX_THREAD_SAFETY=ON (Clang, -Wthread-safety
// -Werror) fails on a field read without its lock, a function entered
// without the lock it requires, or a lock taken twice or never let go.
// Under GCC they expand to nothing.
//
// The locks are core/sync.hpp's Mutex and SharedMutex (std::mutex carries
// no attributes in libstdc++); a lock held through a handle (Guarded<>,
// StoreCell) is the handle's, which the analysis does not follow out of the
// function that returns it: there the type is the check.
//
// Thread contract: macros only.
#pragma once

#if defined(__clang__)
#define QX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QX_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define QX_CAPABILITY(x) QX_THREAD_ANNOTATION(capability(x))
// A type whose object holds a lock from its construction to its end.
#define QX_SCOPED_CAPABILITY QX_THREAD_ANNOTATION(scoped_lockable)

// A field read or written only with the lock held.
#define QX_GUARDED_BY(x) QX_THREAD_ANNOTATION(guarded_by(x))
// A pointer field whose target is reached only with the lock held.
#define QX_PT_GUARDED_BY(x) QX_THREAD_ANNOTATION(pt_guarded_by(x))

// The lock order, on the lock fields (Clang parses it; only its
// -Wthread-safety-beta checks it).
#define QX_ACQUIRED_BEFORE(...) QX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define QX_ACQUIRED_AFTER(...) QX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// A function called with the lock held (shared: at least its shared side).
#define QX_REQUIRES(...) QX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QX_REQUIRES_SHARED(...) QX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// A function that takes the lock and returns holding it, or lets go of it.
#define QX_ACQUIRE(...) QX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QX_ACQUIRE_SHARED(...) QX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define QX_RELEASE(...) QX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QX_RELEASE_SHARED(...) QX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define QX_RELEASE_GENERIC(...) QX_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// Takes the lock when it returns `x` (the first argument).
#define QX_TRY_ACQUIRE(...) QX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// A function called without the lock (it takes it itself).
#define QX_EXCLUDES(...) QX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// Tells the analysis the lock is held here (nothing is checked at run time).
#define QX_ASSERT_CAPABILITY(x) QX_THREAD_ANNOTATION(assert_capability(x))
// A function that returns the lock named.
#define QX_RETURN_CAPABILITY(x) QX_THREAD_ANNOTATION(lock_returned(x))

// A function the analysis leaves alone; each use says why.
#define QX_NO_THREAD_SAFETY_ANALYSIS QX_THREAD_ANNOTATION(no_thread_safety_analysis)
