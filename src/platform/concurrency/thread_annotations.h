// Clang thread-safety annotations. Under Clang with -Wthread-safety the compiler checks that
// state marked GUARDED_BY(mu) is only touched while `mu` is held; other compilers see nothing.
#pragma once

#if defined(__clang__)
#define ZULN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZULN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ZULN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZULN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ZULN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZULN_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ZULN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ZULN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ZULN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ZULN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) ZULN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ZULN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ZULN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ZULN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZULN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ZULN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ZULN_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) ZULN_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ZULN_THREAD_ANNOTATION(no_thread_safety_analysis)
