// Export macro of the engine server library. The library is built with
// -fvisibility=hidden and a version script; only what engines and hosts link
// against carries KREL_EXPORT.
#ifndef KREL_EXPORT_H_
#define KREL_EXPORT_H_

#define KREL_EXPORT __attribute__((visibility("default")))

#endif  // KREL_EXPORT_H_
