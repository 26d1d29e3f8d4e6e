// Export macro of libkrel_client.so. The library is built with
// -fvisibility=hidden; what client programs link against carries
// KREL_CLIENT_EXPORT. A macro only: no state, no threads, no descriptors.
#ifndef KREL_CLIENT_CLIENT_EXPORT_H_
#define KREL_CLIENT_CLIENT_EXPORT_H_

#define KREL_CLIENT_EXPORT __attribute__((visibility("default")))

#endif  // KREL_CLIENT_CLIENT_EXPORT_H_
