/*
 * Keeps a map from object address to handle and a set of the same handles, so that a wrapped
 * counter can tell which numbers are still taken; each method holds the one lock throughout, so
 * the two change together.
 */
#include "ui/remote/GuiHandles.h"

GuiHandles guiHandles;

uint32_t GuiHandles::of(const void* object) {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = byObject_.find(object);
  if (found != byObject_.end()) return found->second;
  // Skips 0 and every handle still held; the set is far smaller than the
  // number space, so the walk ends.
  while (next_ == 0 || used_.count(next_)) ++next_;
  // After 4,294,967,295 the counter wraps to 0, which the next walk skips.
  uint32_t handle = next_++;
  byObject_.emplace(object, handle);
  used_.insert(handle);
  return handle;
}

uint32_t GuiHandles::find(const void* object) {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = byObject_.find(object);
  return found == byObject_.end() ? 0 : found->second;
}

uint32_t GuiHandles::release(const void* object) {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = byObject_.find(object);
  if (found == byObject_.end()) return 0;
  uint32_t handle = found->second;
  used_.erase(handle);
  byObject_.erase(found);
  return handle;
}

size_t GuiHandles::size() {
  std::lock_guard<std::mutex> hold(lock_);
  return byObject_.size();
}

void GuiHandles::setNext(uint32_t next) {
  std::lock_guard<std::mutex> hold(lock_);
  next_ = next;
}
