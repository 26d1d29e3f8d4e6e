// Export macro of the platform stand-in libraries. Every project target is
// built with -fvisibility=hidden; what a library offers to others is marked
// with KREL_PLATFORM_EXPORT.
#ifndef KREL_PLATFORM_VISIBILITY_H_
#define KREL_PLATFORM_VISIBILITY_H_

#define KREL_PLATFORM_EXPORT __attribute__((visibility("default")))

#endif  // KREL_PLATFORM_VISIBILITY_H_
