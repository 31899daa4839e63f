// The runtime's once-only initialisation as qorn.dll links it (pthread_once
// redirected to the module's own): one run however many threads arrive
// together, every caller back only after that run has finished, and an
// initialiser free to run another once-only step.
#include <windows.h>

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "threads_together.h"

namespace {

std::atomic<int> slowRuns{0};
std::atomic<int> slowValue{0};
pthread_once_t slowOnce = PTHREAD_ONCE_INIT;

void SlowInit() {
  slowRuns.fetch_add(1);
  Sleep(50);  // long enough for every other thread to arrive and wait
  slowValue.store(42);
}

DWORD WINAPI RunSlowOnce(LPVOID seen) {
  pthread_once(&slowOnce, SlowInit);
  *static_cast<int*>(seen) = slowValue.load();
  return 0;
}

TEST(RuntimeOnce, ThreadsArrivingTogetherSeeOneFinishedRun) {
  const std::vector<int> seen = ReadOnThreadsTogether(16, RunSlowOnce);
  EXPECT_EQ(slowRuns.load(), 1);
  for (int value : seen) EXPECT_EQ(value, 42);
  // Later calls find it done.
  pthread_once(&slowOnce, SlowInit);
  EXPECT_EQ(slowRuns.load(), 1);
}

pthread_once_t outerOnce = PTHREAD_ONCE_INIT;
pthread_once_t innerOnce = PTHREAD_ONCE_INIT;
int innerRuns = 0;
int outerRuns = 0;
void InnerInit() { ++innerRuns; }
void OuterInit() {
  ++outerRuns;
  pthread_once(&innerOnce, InnerInit);
}

TEST(RuntimeOnce, AnInitialiserRunsAnotherOnceOnlyStep) {
  pthread_once(&outerOnce, OuterInit);
  pthread_once(&outerOnce, OuterInit);
  pthread_once(&innerOnce, InnerInit);
  EXPECT_EQ(outerRuns, 1);
  EXPECT_EQ(innerRuns, 1);
}

// The program's calls reach the module's version, not the thread library's.
extern "C" int __wrap_pthread_once(pthread_once_t*, void (*)(void));
TEST(RuntimeOnce, CallsAreRedirected) {
  // Read back through volatile: the compiler takes two names for two
  // addresses, and only the link makes them one.
  int (*volatile called)(pthread_once_t*, void (*)(void)) = &pthread_once;
  int (*volatile own)(pthread_once_t*, void (*)(void)) = &__wrap_pthread_once;
  EXPECT_EQ(reinterpret_cast<void*>(called), reinterpret_cast<void*>(own));
}

}  // namespace
