// FrameRing: the image regions a video run sends frame after frame. A fixed
// number of slots, each an input frame region (BGR888, "memfd:krel-frame")
// and, when annotated output is asked for, an output region of the same size
// ("memfd:krel-frame-out"), all made once when the run starts and reused for
// every frame: a slot is taken for a frame, its input is rewritten with the
// frame's pixels, the process call reads it, and the slot is given back once
// the frame's result (and output picture) has been used.
//
// Why reuse is safe. The regions are the SDK's (SharedRegion): sealed against
// shrinking and growing, never against writing, since their bytes change per
// frame. The host's mapping cache keeps a mapping per region (keyed by the
// region's identity, not its bytes), and a mapping is shared memory, so every
// call reads the bytes the client wrote last. Nothing else of a call outlives
// it in the host. The one rule is the client's: a slot's bytes must not be
// rewritten while a call that uses it is in flight, which Acquire/Release
// enforce here.
//
// Threading: Acquire and Release may be called from any threads at once
// (free_ is guarded by mutex_). Slot(i) may be used only by the thread that
// holds slot i between Acquire and Release. Ownership: the ring owns every
// region (descriptor and mapping) and frees them when it goes; it must
// outlive every call that uses them.
#ifndef KREL_TOOLS_KREL_FRAME_RING_H_
#define KREL_TOOLS_KREL_FRAME_RING_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "krel/client/tensor_regions.h"
#include "krel/platform/mutex.h"
#include "krel/platform/status.h"
#include "krel/platform/thread_annotations.h"

namespace krel {
namespace cli {

struct FrameSlot {
  client::ImageTensor input;                  // BGR888, the frame
  std::optional<client::ImageTensor> output;  // BGR888, what the engine draws
};

class FrameRing {
 public:
  // `slots` (at least 1) slots of width x height; kInvalidArgument for a bad
  // geometry, kSystem when a region could not be made.
  static StatusOr<std::unique_ptr<FrameRing>> Create(size_t slots, int32_t width, int32_t height, bool withOutput);

  FrameRing(const FrameRing&) = delete;
  FrameRing& operator=(const FrameRing&) = delete;

  size_t Size() const { return slots_.size(); }

  // The index of a free slot, the one given back longest ago; blocks until
  // one is free.
  size_t Acquire() KREL_EXCLUDES(mutex_);
  // Gives slot `index` back.
  void Release(size_t index) KREL_EXCLUDES(mutex_);

  FrameSlot& Slot(size_t index) { return slots_[index]; }

 private:
  FrameRing() = default;

  std::vector<FrameSlot> slots_;  // fixed after Create
  Mutex mutex_;
  CondVar released_;
  std::vector<size_t> free_ KREL_GUARDED_BY(mutex_);  // oldest first
};

}  // namespace cli
}  // namespace krel

#endif  // KREL_TOOLS_KREL_FRAME_RING_H_
