// ModelSlot: the model an image engine's adapter has in force (a detector, or
// a detector with its recogniser), shared and immutable, swapped by Init and
// Deinit while Process calls read it.
//
// Threading: every member may be called from any thread, also concurrently.
// The pointer is swapped under mutex_; a Process that took the model before a
// re-Init finishes with it, and the model is released on the thread that drops
// its last reference, never under mutex_.
// Ownership: the slot holds one reference to the model in force; each
// Current() caller holds another for as long as it keeps the pointer.
#ifndef KREL_ENGINES_COMMON_MODEL_SLOT_H_
#define KREL_ENGINES_COMMON_MODEL_SLOT_H_

#include <memory>
#include <utility>

#include "krel/platform/mutex.h"
#include "krel/platform/thread_annotations.h"

namespace krel {
namespace engine_image {

template <typename Model>
class ModelSlot {
 public:
  ModelSlot() = default;
  ModelSlot(const ModelSlot&) = delete;
  ModelSlot& operator=(const ModelSlot&) = delete;

  // Puts `model` in force (null: none). The model it replaces goes after the
  // lock is dropped; a Process still using it keeps its own reference.
  void Replace(std::shared_ptr<const Model> model) KREL_EXCLUDES(mutex_) {
    std::shared_ptr<const Model> previous;
    {
      krel::MutexLock lock(&mutex_);
      previous = std::exchange(model_, std::move(model));
    }
  }

  // The model in force; null before the first Replace and after Clear.
  std::shared_ptr<const Model> Current() const KREL_EXCLUDES(mutex_) {
    krel::MutexLock lock(&mutex_);
    return model_;
  }

  void Clear() KREL_EXCLUDES(mutex_) { Replace(nullptr); }

 private:
  mutable krel::Mutex mutex_;
  std::shared_ptr<const Model> model_ KREL_GUARDED_BY(mutex_);
};

}  // namespace engine_image
}  // namespace krel

#endif  // KREL_ENGINES_COMMON_MODEL_SLOT_H_
