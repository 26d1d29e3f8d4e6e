/*
 * Makes a fixed set of shared frame regions once and lends them out by index. Create fills the
 * slots and then queues their indices in free_; Acquire takes the front one, waiting on released_
 * while there is none, and Release appends it again. With three slots, free_ starts as 0, 1, 2,
 * and taking and returning 0 leaves 1, 2, 0.
 */
#include "frame_ring.h"

#include <utility>


namespace krel {
namespace cli {

namespace {

// Asks for the byte size first, so a geometry that ImageByteSize refuses returns before the stride
// is worked out; a width of 640 gives 640 * 3 = 1920 bytes per row.
StatusOr<client::ImageTensor> MakeFrame(int32_t width, int32_t height, const char* name) {
  StatusOr<size_t> bytes = client::ImageByteSize(width, height, PixelFormat::BGR888);
  if (!bytes.ok()) return bytes.status();
  client::ImageTensor image;
  image.record = ImageBufferSerializeInfo{width, height, width * 3, static_cast<int32_t>(PixelFormat::BGR888), 0, 0};
  StatusOr<std::string> description = client::BuildImageDescription({image.record});
  if (!description.ok()) return description.status();
  image.description = std::move(description).value();
  StatusOr<client::SharedRegion> region = client::SharedRegion::Create(bytes.value(), name);
  if (!region.ok()) return region.status();
  image.region = std::move(region).value();
  return image;
}

}  // namespace

StatusOr<std::unique_ptr<FrameRing>> FrameRing::Create(size_t slots, int32_t width, int32_t height,
                                                       bool withOutput) {
  if (slots == 0) return Status(StatusCode::kInvalidArgument, "a frame ring needs at least one slot");
  std::unique_ptr<FrameRing> ring(new FrameRing());
  ring->slots_.resize(slots);
  for (FrameSlot& slot : ring->slots_) {
    StatusOr<client::ImageTensor> input = MakeFrame(width, height, "krel-frame");
    if (!input.ok()) return input.status();
    slot.input = std::move(input).value();
    if (withOutput) {
      StatusOr<client::ImageTensor> output = MakeFrame(width, height, "krel-frame-out");
      if (!output.ok()) return output.status();
      slot.output = std::move(output).value();
    }
  }
  MutexLock lock(&ring->mutex_);
  for (size_t i = 0; i < slots; ++i) ring->free_.push_back(i);
  return ring;
}

size_t FrameRing::Acquire() {
  MutexLock lock(&mutex_);
  while (free_.empty()) released_.Wait(&mutex_);
  const size_t index = free_.front();
  free_.erase(free_.begin());
  return index;
}

// An index must come from Acquire and be given back once. A second Release would queue it twice,
// and two callers could then hold the same slot.
void FrameRing::Release(size_t index) {
  MutexLock lock(&mutex_);
  free_.push_back(index);
  released_.Signal();
}

}  // namespace cli
}  // namespace krel
