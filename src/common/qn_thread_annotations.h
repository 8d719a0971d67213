#pragma once
// Clang's thread-safety attributes under the names LevelDB and Abseil use.
// Under clang with -Wthread-safety every member marked GUARDED_BY is checked
// at compile time: reading or writing it without holding its mutex is an
// error. Under GCC the macros expand to nothing.

#if defined(__clang__)
#define QN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QN_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QN_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) QN_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) QN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QN_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) QN_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) QN_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QN_THREAD_ANNOTATION(no_thread_safety_analysis)
