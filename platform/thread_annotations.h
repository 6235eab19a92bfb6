#pragma once
// Lock annotations that clang's -Wthread-safety checks: which mutex guards a
// field, which a function needs held, takes or must not hold. Other compilers
// read them as nothing.

#if defined(__clang__)
#define BRANTEL_TSA(x) __attribute__((x))
#else
#define BRANTEL_TSA(x)
#endif

#define CAPABILITY(x) BRANTEL_TSA(capability(x))
#define SCOPED_CAPABILITY BRANTEL_TSA(scoped_lockable)
#define GUARDED_BY(x) BRANTEL_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) BRANTEL_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) BRANTEL_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) BRANTEL_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) BRANTEL_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) BRANTEL_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) BRANTEL_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) BRANTEL_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) BRANTEL_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) BRANTEL_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) BRANTEL_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS BRANTEL_TSA(no_thread_safety_analysis)
