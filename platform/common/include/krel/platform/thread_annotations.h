// Lock annotations for clang's -Wthread-safety analysis (the `thread-safety`
// preset builds the whole tree with it as an error). Under gcc they expand to
// nothing and only document which mutex guards what.
//
// Guarded members carry KREL_GUARDED_BY(mu_); helpers that expect a lock to be
// held end in "Locked" and carry KREL_REQUIRES(mu_). The capability itself is
// krel::Mutex (krel/platform/mutex.h): std::mutex carries no annotations in
// libstdc++, so the analysis cannot see through it.
#ifndef KREL_PLATFORM_THREAD_ANNOTATIONS_H_
#define KREL_PLATFORM_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define KREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KREL_THREAD_ANNOTATION(x)
#endif

#define KREL_CAPABILITY(x) KREL_THREAD_ANNOTATION(capability(x))
#define KREL_SCOPED_CAPABILITY KREL_THREAD_ANNOTATION(scoped_lockable)
#define KREL_GUARDED_BY(x) KREL_THREAD_ANNOTATION(guarded_by(x))
#define KREL_PT_GUARDED_BY(x) KREL_THREAD_ANNOTATION(pt_guarded_by(x))
#define KREL_ACQUIRED_BEFORE(...) KREL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define KREL_ACQUIRED_AFTER(...) KREL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define KREL_REQUIRES(...) KREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KREL_REQUIRES_SHARED(...) KREL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define KREL_ACQUIRE(...) KREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KREL_ACQUIRE_SHARED(...) KREL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define KREL_RELEASE(...) KREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KREL_RELEASE_SHARED(...) KREL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define KREL_TRY_ACQUIRE(...) KREL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define KREL_EXCLUDES(...) KREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KREL_ASSERT_CAPABILITY(x) KREL_THREAD_ANNOTATION(assert_capability(x))
#define KREL_RETURN_CAPABILITY(x) KREL_THREAD_ANNOTATION(lock_returned(x))
#define KREL_NO_THREAD_SAFETY_ANALYSIS KREL_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // KREL_PLATFORM_THREAD_ANNOTATIONS_H_
