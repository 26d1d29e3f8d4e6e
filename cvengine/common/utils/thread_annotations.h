// Lock annotations. Under clang they feed -Wthread-safety; under gcc they
// only document which mutex guards what. Helpers that expect a lock to be
// held end in "Locked" and carry KREL_REQUIRES.
#ifndef KREL_COMMON_UTILS_THREAD_ANNOTATIONS_H_
#define KREL_COMMON_UTILS_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define KREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KREL_THREAD_ANNOTATION(x)
#endif

#define KREL_GUARDED_BY(x) KREL_THREAD_ANNOTATION(guarded_by(x))
#define KREL_PT_GUARDED_BY(x) KREL_THREAD_ANNOTATION(pt_guarded_by(x))
#define KREL_REQUIRES(...) KREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KREL_EXCLUDES(...) KREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KREL_ACQUIRED_AFTER(...) KREL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

#endif  // KREL_COMMON_UTILS_THREAD_ANNOTATIONS_H_
