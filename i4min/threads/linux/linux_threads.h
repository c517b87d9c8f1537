// Threads, locks, events, sleeping and random numbers of the base library.
//
// Every library thread is detached and counted from before it starts until
// its entry function returns; i4_wait_for_threads waits until none is left.
// Starts are serialised: a second i4_create_thread waits until the thread
// started before it has begun running.
#pragma once

#include <pthread.h>

#include <cstdint>

typedef pthread_t i4_thread_id;
typedef pthread_key_t i4_thread_key;
typedef void (*i4_thread_func_type)(void* arg);

// A plain, non-recursive mutex: a thread that locks it twice blocks for ever.
// Constant-initialised, so global mutexes work during static construction.
class i4_mutex_class {
 public:
  constexpr i4_mutex_class() = default;
  ~i4_mutex_class() { pthread_mutex_destroy(&mutex_); }
  i4_mutex_class(const i4_mutex_class&) = delete;
  i4_mutex_class& operator=(const i4_mutex_class&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }
  pthread_mutex_t* native() { return &mutex_; }

 private:
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

// Holds the mutex for the guard's lifetime.
class i4_lock {
 public:
  explicit i4_lock(i4_mutex_class* m) : mutex_(m) { mutex_->lock(); }
  explicit i4_lock(i4_mutex_class& m) : i4_lock(&m) {}
  ~i4_lock() { mutex_->unlock(); }
  i4_lock(const i4_lock&) = delete;
  i4_lock& operator=(const i4_lock&) = delete;

 private:
  i4_mutex_class* mutex_;
};

// A counting wake-up signal: a signal wakes one waiter, or is kept for the
// next wait when nobody waits (n kept signals satisfy the next n waits).
// Any thread may wait or signal.
class i4_event_class {
 public:
  i4_event_class();
  ~i4_event_class();
  i4_event_class(const i4_event_class&) = delete;
  i4_event_class& operator=(const i4_event_class&) = delete;

  // Waits for a signal, at most timeout_ms milliseconds (0: no limit).
  // Answers 1 when a signal was taken, 0 when the time ran out.
  int wait(uint32_t timeout_ms = 0);
  // Wakes one waiting thread, or keeps the signal for the next wait.
  void signal();
  // Like signal, but keeps at most one signal for the next wait: wake-ups
  // given while nobody waits collapse into one, so a thread woken from a
  // pause by many posts pauses again after one quick return.
  void signal_once();

  // The absolute deadline of a wait of timeout_ms begun at (sec, usec):
  // whole milliseconds of the start plus the time-out, the sub-millisecond
  // part dropped; the nanoseconds always stay below one second.
  static timespec deadline(int64_t sec, int64_t usec, uint32_t timeout_ms);

 private:
  // Wakes a waiter or keeps the signal; collapse: keep none beyond one.
  void give(bool collapse);

  pthread_cond_t cond_;
  i4_mutex_class mutex_;
  uint32_t waiting_ = 0;  // threads in wait() not yet signalled
  uint32_t pending_ = 0;  // signals given while nobody waited
  uint32_t wakeups_ = 0;  // signals handed to waiters, not yet taken
};

// Guards the thread count; serialises thread starts. Never destroyed: a
// detached thread may still be releasing them while the process exits.
extern i4_mutex_class& i4_thread_count_mutex;
extern i4_mutex_class& i4_thread_start_mutex;

// Starts a detached, counted thread running fn(arg). The stack size is not
// applied. Answers 0 when the thread started; when the system refuses it
// prints "pthread_create error %d\n", leaves nothing counted or locked and
// answers the system's error number (fn never runs). An i4_err escaping fn
// prints "Thread error : %s\n", any other exception "Thread unkown error\n",
// and the process ends with a failure status.
int i4_create_thread(i4_thread_func_type fn, int stack_size, void* arg);
// Returns once no library thread is running, yielding between looks.
void i4_wait_for_threads();
// Library threads started and not yet ended.
uint32_t i4_get_thread_count();
// The exit status of a process ended by a thread's error.
constexpr int i4_thread_error_status = 1;

void i4_thread_yield();
i4_thread_id i4_current_thread_id();
// Has no effect on this platform; answers 1 (not done).
int i4_set_thread_priority(i4_thread_id id, int level);

// Thread-specific values without destructors; a key never set in a thread
// reads null there.
i4_thread_key i4_thread_key_create();
void i4_thread_key_set(i4_thread_key key, void* value);
void* i4_thread_key_get(i4_thread_key key);
void i4_thread_key_delete(i4_thread_key key);

// Sleep the calling thread.
void i4_sleep(int seconds);
void i4_sleep_ms(int milliseconds);

// A random integer in 0..n-1 (0 for n 0 or 1) from the process-wide
// generator; any thread.
uint32_t i4_rand(uint32_t n);
// True with probability p.
bool i4_chance(double p);
// Seeds the generator with process id times the time in seconds (or the
// fixed seed, once one is set); restarts the sequence for every thread.
void i4_seed_random();
// Seeds the generator with seed (not 0), now and at every later
// i4_seed_random, so that a run draws the same sequence each time (fuzz
// targets replaying an input).
void i4_fix_random_seed(unsigned seed);
// A 64-bit secret for seeding hashes of what strangers choose: drawn once
// from the system's entropy, or the fixed seed once one is set (so that a
// fuzz input takes the same buckets at every run). Any thread.
uint64_t i4_hash_seed();
