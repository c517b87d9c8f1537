// The 32-bit numbers by which a GUI knows downloads and upload slots. A
// handle is made the first time an object is named and stays the object's
// until it is released; no two objects held here ever share one, and a
// handle is never derived from an address, so nothing is cut from a 64-bit
// pointer. A released handle may go to a later object.
//
// Keys: a download by its Download address, an upload slot by its
// UploadSlotInterface address. Whoever tells the GUI that an object went
// releases it there (the remote UI on downloadRemoved; the binding that
// turns a dropped slot into TransferUI::uploadRemoved passes the handle
// that release answers), so the table holds live objects only. An object
// that goes unannounced (the pool's shut-down) leaves its entry, which a
// later object at that address takes over: still no two live objects share
// a handle.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

class UploadSlotInterface;

class GuiHandles {
 public:
  // An upload slot is always keyed by its interface, whichever class the
  // caller holds it as (a caller that sees the slot's class gets these).
  uint32_t of(const UploadSlotInterface* slot) { return of(static_cast<const void*>(slot)); }
  uint32_t find(const UploadSlotInterface* slot) { return find(static_cast<const void*>(slot)); }
  uint32_t release(const UploadSlotInterface* slot) { return release(static_cast<const void*>(slot)); }

  // The object's handle, made on first use; never 0. Any thread.
  uint32_t of(const void* object);
  // The object's handle, or 0 when it has none. Any thread.
  uint32_t find(const void* object);
  // Forgets the object (its handle may name a later object); answers the
  // handle it had, 0 when none. Call it when the object goes. Any thread.
  uint32_t release(const void* object);
  // Objects that hold a handle now.
  size_t size();
  // The next handle tried (tests reach the wrap-around this way).
  void setNext(uint32_t next);

 private:
  std::mutex lock_;
  std::unordered_map<const void*, uint32_t> byObject_;  // guarded by lock_
  std::unordered_set<uint32_t> used_;                   // guarded by lock_
  uint32_t next_ = 1;                                   // guarded by lock_
};

// The handles of the program's downloads and upload slots.
extern GuiHandles guiHandles;
