// The registry of library modules that need set-up before use.
//
// Global objects derived from i4_init_class register themselves while the
// program's static objects are built; i4_init runs their init() by priority
// level 0..9 and i4_uninit their uninit() from 9 down to 0. Within a level the
// most recently built object comes first. A priority outside 0..9 is never
// run. Registration, i4_init and i4_uninit happen on the main thread while no
// other library thread runs; nothing here is locked.
#pragma once

class i4_init_class {
 public:
  // Pushes the object at the head of the initialiser list.
  i4_init_class();
  // Unlinks the object from the initialiser list.
  virtual ~i4_init_class();
  i4_init_class(const i4_init_class&) = delete;
  i4_init_class& operator=(const i4_init_class&) = delete;

  // The level 0..9 at which the object is set up.
  virtual int priority() { return 9; }
  virtual void init() {}
  virtual void uninit() {}

 private:
  friend void i4_init();
  friend void i4_uninit();
  i4_init_class* next_init_ = nullptr;
};

// An initialiser that also prepares the main thread: init_thread() after
// every level of i4_init, uninit_thread() before every level of i4_uninit.
// Threads started later do not run them.
class i4_thread_init_class : public i4_init_class {
 public:
  i4_thread_init_class();
  ~i4_thread_init_class() override;

  int priority() override { return 1; }
  virtual void init_thread() {}
  virtual void uninit_thread() {}

 private:
  friend void i4_init_threads();
  friend void i4_uninit_threads();
  i4_thread_init_class* next_thread_init_ = nullptr;
};

// Sets up every registered object (levels 0..9, the initialised flag set once
// level 0 is done), then runs i4_init_threads. Main thread, once.
void i4_init();
// i4_uninit_threads, then levels 9..0, then clears the flag. Main thread, once.
void i4_uninit();
// init_thread() / uninit_thread() of every thread initialiser, newest first.
void i4_init_threads();
void i4_uninit_threads();
// True from the end of level 0 of i4_init to the end of i4_uninit.
bool i4_is_initialised();
