// Library threads, locks, events, thread keys and random numbers.
#include "i4min/threads/linux/linux_threads.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "i4min/error/error.h"

// The system's thread and condition calls are wrapped here so that a test can
// make thread creation fail or a condition wait wake up without a signal.
namespace {
std::atomic<int> refusedCreates{0};
std::atomic<int> spuriousWakeups{0};

template <typename F>
F nextDefinition(const char* name, const char* version) {
  void* f = version ? dlvsym(RTLD_NEXT, name, version) : nullptr;
  return reinterpret_cast<F>(f ? f : dlsym(RTLD_NEXT, name));
}

bool takeOne(std::atomic<int>& counter) {
  int n = counter.load();
  while (n > 0)
    if (counter.compare_exchange_weak(n, n - 1)) return true;
  return false;
}
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*start)(void*), void* arg) noexcept {
  using F = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static F real = nextDefinition<F>("pthread_create", nullptr);
  if (takeOne(refusedCreates)) return EAGAIN;
  return real(thread, attr, start, arg);
}

// The thread sanitizer must see every condition wait, so it keeps the
// system's calls and the false wake-up test is skipped there.
#ifndef TESSMAR_TSAN
extern "C" int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  using F = int (*)(pthread_cond_t*, pthread_mutex_t*);
  static F real = nextDefinition<F>("pthread_cond_wait", "GLIBC_2.3.2");
  if (takeOne(spuriousWakeups)) return 0;
  return real(cond, mutex);
}

extern "C" int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                                      const struct timespec* until) {
  using F = int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
  static F real = nextDefinition<F>("pthread_cond_timedwait", "GLIBC_2.3.2");
  if (takeOne(spuriousWakeups)) return 0;
  return real(cond, mutex, until);
}
#endif

namespace {

// Makes descriptor 0 a non-terminal, so debug output goes to descriptor 2.
void detachTerminal() {
  int devnull = open("/dev/null", O_RDONLY);
  dup2(devnull, 0);
  close(devnull);
}

// A thread body that waits for its release and records what it saw.
struct Gate {
  i4_event_class release;
  std::atomic<int> started{0};
  std::atomic<int> detached{0};
};

void gatedBody(void* arg) {
  Gate* gate = static_cast<Gate*>(arg);
  pthread_attr_t attr;
  int state = PTHREAD_CREATE_JOINABLE;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getdetachstate(&attr, &state);
    pthread_attr_destroy(&attr);
  }
  if (state == PTHREAD_CREATE_DETACHED) gate->detached++;
  gate->started++;
  gate->release.wait();
}

TEST(Threads, DetachedCountedAndAwaited) {
  i4_wait_for_threads();  // returns at once with no library thread running
  ASSERT_EQ(i4_get_thread_count(), 0u);
  Gate gate;
  const int kThreads = 5;
  for (int i = 0; i < kThreads; i++) ASSERT_EQ(i4_create_thread(gatedBody, 51200, &gate), 0);
  while (gate.started < kThreads) i4_thread_yield();
  EXPECT_EQ(i4_get_thread_count(), uint32_t(kThreads));
  EXPECT_EQ(gate.detached.load(), kThreads);
  for (int i = 0; i < kThreads; i++) gate.release.signal();
  i4_wait_for_threads();
  EXPECT_EQ(i4_get_thread_count(), 0u);
}

// Two entry functions started concurrently from many threads: each must run
// with its own argument, which only holds when starts do not overlap.
std::atomic<int> mismatches{0};
std::atomic<int> ran{0};
void bodyA(void* arg) {
  if (*static_cast<char*>(arg) != 'A') mismatches++;
  ran++;
}
void bodyB(void* arg) {
  if (*static_cast<char*>(arg) != 'B') mismatches++;
  ran++;
}

TEST(Threads, ConcurrentStartsKeepTheirEntryFunction) {
  static char tagA = 'A';
  static char tagB = 'B';
  const int kCreators = 8;
  const int kEach = 25;
  ran = 0;  // counts from this run alone, not from an earlier repeat
  mismatches = 0;
  std::vector<std::thread> creators;
  for (int c = 0; c < kCreators; c++)
    creators.emplace_back([c] {
      for (int i = 0; i < kEach; i++)
        (c % 2) ? i4_create_thread(bodyA, 0, &tagA) : i4_create_thread(bodyB, 0, &tagB);
    });
  for (std::thread& t : creators) t.join();
  i4_wait_for_threads();
  EXPECT_EQ(ran.load(), kCreators * kEach);
  EXPECT_EQ(mismatches.load(), 0);
}

void neverRuns(void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); }

TEST(Threads, RefusedCreationUndoesEverything) {
  std::atomic<int> runs{0};
  int saved = dup(0);
  detachTerminal();
  testing::internal::CaptureStderr();
  refusedCreates = 1;
  int result = i4_create_thread(neverRuns, 0, &runs);
  std::string printed = testing::internal::GetCapturedStderr();
  dup2(saved, 0);
  close(saved);
  EXPECT_EQ(result, EAGAIN);
  EXPECT_EQ(printed, "pthread_create error 11\n");
  EXPECT_EQ(i4_get_thread_count(), 0u);
  // The start lock was released: the next start goes through.
  EXPECT_EQ(i4_create_thread(neverRuns, 0, &runs), 0);
  i4_wait_for_threads();
  EXPECT_EQ(runs.load(), 1);
}

void raisesError(void*) { i4_error("worker %s", "failed"); }
void throwsOther(void*) { throw 5; }

TEST(ThreadsDeathTest, EscapingErrorsEndTheProcessWithFailure) {
  struct Case {
    i4_thread_func_type body;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{{raisesError, "^Thread error : worker failed\n$"},
                                         {throwsOther, "^Thread unkown error\n$"}}) {
    EXPECT_EXIT(
        {
          detachTerminal();
          i4_create_thread(c.body, 0, nullptr);
          for (;;) i4_sleep_ms(1000);
        },
        testing::ExitedWithCode(i4_thread_error_status), c.message);
  }
}

TEST(Locks, MutexSerialisesUpdates) {
  i4_mutex_class mutex;
  long total = 0;
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; w++)
    workers.emplace_back([&] {
      for (int i = 0; i < 20000; i++) {
        i4_lock guard(&mutex);
        total++;
      }
    });
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(total, 80000);
  // The guard released it: it can be taken again.
  mutex.lock();
  mutex.unlock();
}

TEST(Events, SignalsGivenBeforeWaitsAreKept) {
  i4_event_class event;
  event.signal();
  event.signal();
  EXPECT_EQ(event.wait(), 1);
  EXPECT_EQ(event.wait(10), 1);
  EXPECT_EQ(event.wait(20), 0);  // the third wait finds nothing
}

// What a wait without limit on another thread answers when the event is
// given (most often while that thread already waits).
int waitWokenBy(i4_event_class& event, void (i4_event_class::*give)()) {
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = event.wait(); });
  i4_sleep_ms(20);
  (event.*give)();
  waiter.join();
  return result.load();
}

TEST(Events, SignalWakesOneWaiter) {
  i4_event_class event;
  std::atomic<int> woken{0};
  std::atomic<int> timedOut{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; i++)
    waiters.emplace_back([&] { (event.wait(300) ? woken : timedOut)++; });
  i4_sleep_ms(50);
  event.signal();
  for (std::thread& t : waiters) t.join();
  // One signal satisfies exactly one waiter, whether it came before or
  // during the wait.
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(timedOut.load(), 1);
  EXPECT_EQ(event.wait(1), 0);

  EXPECT_EQ(waitWokenBy(event, &i4_event_class::signal), 1);
}

TEST(Events, SignalOnceKeepsAtMostOneSignalForTheNextWait) {
  // 's' signal, 'o' signal_once, all given while nobody waits.
  struct Case {
    const char* given;
    int keptWaits;
  } cases[] = {
      {"", 0}, {"o", 1}, {"ooo", 1}, {"ss", 2}, {"sso", 2}, {"oss", 3}, {"oso", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    i4_event_class event;
    for (const char* g = c.given; *g; ++g) (*g == 's') ? event.signal() : event.signal_once();
    for (int i = 0; i < c.keptWaits; ++i) EXPECT_EQ(event.wait(), 1);
    EXPECT_EQ(event.wait(1), 0);
  }
  // A waiter is woken by it like by a signal, and nothing is kept after.
  i4_event_class event;
  EXPECT_EQ(waitWokenBy(event, &i4_event_class::signal_once), 1);
  EXPECT_EQ(event.wait(1), 0);
}

TEST(Events, SpuriousWakeupsAreNotSignals) {
#ifdef TESSMAR_TSAN
  GTEST_SKIP() << "condition waits are not wrapped under the thread sanitizer";
#endif
  i4_event_class event;
  spuriousWakeups = 3;
  EXPECT_EQ(event.wait(100), 0);
  EXPECT_EQ(spuriousWakeups.load(), 0);

  std::atomic<int> result{-1};
  spuriousWakeups = 2;
  std::thread waiter([&] { result = event.wait(); });
  while (spuriousWakeups.load() > 0) i4_thread_yield();
  i4_sleep_ms(20);
  EXPECT_EQ(result.load(), -1);  // still waiting after the false wake-ups
  event.signal();
  waiter.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(event.wait(1), 0);  // the signal was taken, not kept
}

TEST(Events, DeadlineCarriesWholeMilliseconds) {
  struct Case {
    int64_t seconds;
    int64_t microseconds;
    uint32_t timeout;
    time_t deadlineSeconds;
    long deadlineNanoseconds;
  };
  for (const Case& c : std::vector<Case>{
           {100, 600000, 1500, 102, 100000000},
           {100, 500000, 1500, 102, 0},  // the milliseconds sum to exactly 1000
           {100, 999999, 1, 101, 0},
           {100, 123456, 250, 100, 373000000},  // below a millisecond is dropped
           {5, 999000, 999, 6, 998000000},
           {7, 0, 60000, 67, 0},
           {4294967296LL, 1000, 2, 4294967296LL, 3000000},
       }) {
    timespec t = i4_event_class::deadline(c.seconds, c.microseconds, c.timeout);
    EXPECT_EQ(t.tv_sec, c.deadlineSeconds) << c.seconds << "." << c.microseconds << "+" << c.timeout;
    EXPECT_EQ(t.tv_nsec, c.deadlineNanoseconds) << c.seconds << "." << c.microseconds << "+" << c.timeout;
  }
}

TEST(ThreadKeys, ValuesArePerThread) {
  i4_thread_key key = i4_thread_key_create();
  int mine = 1;
  i4_thread_key_set(key, &mine);
  void* seenElsewhere = &mine;
  std::thread other([&] { seenElsewhere = i4_thread_key_get(key); });
  other.join();
  EXPECT_EQ(i4_thread_key_get(key), &mine);
  EXPECT_EQ(seenElsewhere, nullptr);
  i4_thread_key_delete(key);
  EXPECT_EQ(i4_set_thread_priority(i4_current_thread_id(), 3), 1);
}

TEST(Random, RangesOfDraws) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 5000; i++) {
    EXPECT_EQ(i4_rand(0), 0u);
    EXPECT_EQ(i4_rand(1), 0u);
    uint32_t r = i4_rand(25);
    ASSERT_LT(r, 25u);
    seen.insert(r);
    EXPECT_LT(i4_rand(4000000000u), 4000000000u);
  }
  EXPECT_EQ(seen.size(), 25u);

  int chancesHalf = 0;
  for (int i = 0; i < 5000; i++) {
    EXPECT_FALSE(i4_chance(0.0));
    chancesHalf += i4_chance(0.5);
  }
  int chancesOne = 0;
  for (int i = 0; i < 5000; i++) chancesOne += i4_chance(1.0);
  EXPECT_GE(chancesOne, 4999);  // only the generator's largest value is not below 1
  EXPECT_GT(chancesHalf, 0);
  EXPECT_LT(chancesHalf, 5000);
}

}  // namespace
