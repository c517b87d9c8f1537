#include "i4min/threads/linux/linux_threads.h"

#include <cxxabi.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>

#include "i4min/error/error.h"

namespace {

// Holds a mutex that exit never destroys; constant-initialised, so usable
// from any static constructor.
union NeverDestroyed {
  constexpr NeverDestroyed() : mutex() {}
  ~NeverDestroyed() {}
  i4_mutex_class mutex;
};
constinit NeverDestroyed countMutexHolder;
constinit NeverDestroyed startMutexHolder;

}  // namespace

i4_mutex_class& i4_thread_count_mutex = countMutexHolder.mutex;
i4_mutex_class& i4_thread_start_mutex = startMutexHolder.mutex;

namespace {

// Changed under i4_thread_count_mutex; atomic so that waiting may read it
// without the lock.
std::atomic<uint32_t> threadCount{0};

// Hand-off of the entry function to the thread being started. The creator
// keeps i4_thread_start_mutex until the new thread has taken it.
pthread_mutex_t handoffMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t handoffCond = PTHREAD_COND_INITIALIZER;
i4_thread_func_type entrySlot = nullptr;
bool entryTaken = false;

void countThread(int delta) {
  i4_lock guard(i4_thread_count_mutex);
  threadCount += delta;
}

// Ends the process after a thread's error. Other threads still run, so the
// global objects are not destroyed under them; only the standard streams
// are flushed.
[[noreturn]] void endProcessAfterThreadError() {
  fflush(stdout);
  fflush(stderr);
  _exit(i4_thread_error_status);
}

// The trampoline every library thread begins in.
void* i4_thread_start(void* arg) {
  pthread_mutex_lock(&handoffMutex);
  i4_thread_func_type fn = entrySlot;
  entryTaken = true;
  pthread_cond_signal(&handoffCond);
  pthread_mutex_unlock(&handoffMutex);
  try {
    fn(arg);
  } catch (abi::__forced_unwind&) {
    countThread(-1);
    throw;
  } catch (i4_err& e) {
    i4_debug_printf("Thread error : %s\n", e.text());
    endProcessAfterThreadError();
  } catch (...) {
    i4_debug_printf("Thread unkown error\n");
    endProcessAfterThreadError();
  }
  countThread(-1);
  return nullptr;
}

// Blocks until the thread just created has taken its entry function.
void awaitHandoff() {
  pthread_mutex_lock(&handoffMutex);
  while (!entryTaken) pthread_cond_wait(&handoffCond, &handoffMutex);
  pthread_mutex_unlock(&handoffMutex);
}

}  // namespace

i4_event_class::i4_event_class() {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Waits measure on the monotonic clock: setting the wall clock must not
  // stretch or cut a time-out.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&cond_, &attr);
  pthread_condattr_destroy(&attr);
}

i4_event_class::~i4_event_class() { pthread_cond_destroy(&cond_); }

timespec i4_event_class::deadline(int64_t sec, int64_t usec, uint32_t timeout_ms) {
  int64_t ms = usec / 1000 + timeout_ms % 1000;
  sec += timeout_ms / 1000;
  if (ms >= 1000) {
    sec++;
    ms -= 1000;
  }
  timespec t;
  t.tv_sec = static_cast<time_t>(sec);
  t.tv_nsec = static_cast<long>(ms * 1000000);
  return t;
}

int i4_event_class::wait(uint32_t timeout_ms) {
  i4_lock guard(mutex_);
  if (pending_ > 0) {
    pending_--;
    return 1;
  }
  waiting_++;
  // A wake-up without a handed-out signal is spurious: keep waiting, on the
  // same absolute deadline.
  if (timeout_ms == 0) {
    while (wakeups_ == 0) pthread_cond_wait(&cond_, mutex_.native());
  } else {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec until = deadline(now.tv_sec, now.tv_nsec / 1000, timeout_ms);
    while (wakeups_ == 0)
      if (pthread_cond_timedwait(&cond_, mutex_.native(), &until) == ETIMEDOUT) break;
  }
  if (wakeups_ > 0) {  // a signal arrived, possibly together with the time-out
    wakeups_--;
    return 1;
  }
  waiting_--;
  return 0;
}

void i4_event_class::signal() { give(false); }

void i4_event_class::signal_once() { give(true); }

void i4_event_class::give(bool collapse) {
  i4_lock guard(mutex_);
  if (waiting_ > 0) {
    waiting_--;
    wakeups_++;
    pthread_cond_signal(&cond_);
  } else if (!collapse || pending_ == 0) {
    pending_++;
  }
}

int i4_create_thread(i4_thread_func_type fn, int /*stack_size*/, void* arg) {
  countThread(1);
  i4_lock start(i4_thread_start_mutex);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (err) i4_debug_printf("pthread_attr_setdetachstate error %d\n", err);
  pthread_mutex_lock(&handoffMutex);
  entrySlot = fn;
  entryTaken = false;
  pthread_mutex_unlock(&handoffMutex);
  pthread_t thread;
  err = pthread_create(&thread, &attr, i4_thread_start, arg);
  pthread_attr_destroy(&attr);
  if (err) {
    // The trampoline never runs, so nothing would uncount this thread.
    i4_debug_printf("pthread_create error %d\n", err);
    countThread(-1);
    return err;
  }
  awaitHandoff();
  return 0;
}

void i4_wait_for_threads() {
  while (threadCount.load() != 0) i4_thread_yield();
}

uint32_t i4_get_thread_count() { return threadCount.load(); }

void i4_thread_yield() { sched_yield(); }

i4_thread_id i4_current_thread_id() { return pthread_self(); }

int i4_set_thread_priority(i4_thread_id, int) { return 1; }

i4_thread_key i4_thread_key_create() {
  pthread_key_t key;
  pthread_key_create(&key, nullptr);
  return key;
}

void i4_thread_key_set(i4_thread_key key, void* value) { pthread_setspecific(key, value); }
void* i4_thread_key_get(i4_thread_key key) { return pthread_getspecific(key); }
void i4_thread_key_delete(i4_thread_key key) { pthread_key_delete(key); }

void i4_sleep(int seconds) { i4_sleep_ms(seconds * 1000); }

void i4_sleep_ms(int milliseconds) {
  if (milliseconds <= 0) return;
  timespec left{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

uint32_t i4_rand(uint32_t n) {
  return static_cast<uint32_t>((static_cast<uint64_t>(rand()) * n) >> 31);
}

bool i4_chance(double p) { return rand() / 2147483647.0 < p; }

namespace {
// 0: seed from the process id and the clock.
std::atomic<unsigned> fixedSeed{0};
}  // namespace

void i4_seed_random() {
  unsigned fixed = fixedSeed.load();
  srand(fixed != 0 ? fixed : static_cast<unsigned>(getpid()) * static_cast<unsigned>(time(nullptr)));
}

void i4_fix_random_seed(unsigned seed) {
  fixedSeed = seed;
  srand(seed);
}

uint64_t i4_hash_seed() {
  if (unsigned fixed = fixedSeed.load()) return fixed;
  static const uint64_t drawn = [] {
    std::random_device device;
    return (uint64_t{device()} << 32) ^ device();
  }();
  return drawn;
}
