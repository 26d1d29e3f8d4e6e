// What the BenchEcho engine and the benchmark's peers leave in a call's
// output: a stamp at the start of each output tensor and one Context key. The
// benchmark checks both after each measured run, so a path that stopped
// doing the work cannot pass for a fast one.
//
// Constants only: no state, no descriptors.
#ifndef KREL_BENCH_HOST_BENCH_ECHO_STAMP_H_
#define KREL_BENCH_HOST_BENCH_ECHO_STAMP_H_

#include <cstddef>

namespace krel_bench {

constexpr char kStamp[] = "KRELBNCH";
constexpr size_t kStampLength = sizeof(kStamp) - 1;
// Output Context key: the number of output tensors stamped, in decimal.
constexpr char kStampedKey[] = "stamped";
// The service type of the engine ("Create_" + this is its creator).
constexpr char kEngineType[] = "BenchEcho";
// How long the creator of "BenchSlowCreate" takes, in milliseconds.
constexpr int kSlowCreateMs = 100;

}  // namespace krel_bench

#endif  // KREL_BENCH_HOST_BENCH_ECHO_STAMP_H_
