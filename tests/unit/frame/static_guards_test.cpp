// Function-local statics under the module's guards: constructed once however
// many threads arrive together, constructed again after a constructor threw,
// and free to construct another static from inside a constructor.
#include <windows.h>

#include <gtest/gtest.h>

#include <cxxabi.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "threads_together.h"

namespace {

std::atomic<int> slowConstructions{0};

struct Slow {
  Slow() {
    slowConstructions.fetch_add(1);
    Sleep(50);  // long enough for every other thread to arrive and wait
    value = 42;
  }
  int value = 0;
};

const Slow& SharedSlow() {
  static const Slow slow;
  return slow;
}

DWORD WINAPI ReadSlow(LPVOID result) {
  *static_cast<int*>(result) = SharedSlow().value;
  return 0;
}

TEST(StaticGuards, ThreadsArrivingTogetherSeeOneConstruction) {
  const std::vector<int> seen = ReadOnThreadsTogether(16, ReadSlow);
  EXPECT_EQ(slowConstructions.load(), 1);
  for (int value : seen) EXPECT_EQ(value, 42);
}

int throwingAttempts = 0;

struct FailsOnce {
  FailsOnce() {
    if (++throwingAttempts == 1) throw std::runtime_error("first attempt");
  }
};

const FailsOnce& SharedFailsOnce() {
  static const FailsOnce once;
  return once;
}

TEST(StaticGuards, AConstructorThatThrewIsRunAgainByTheNextCaller) {
  EXPECT_THROW(SharedFailsOnce(), std::runtime_error);
  EXPECT_NO_THROW(SharedFailsOnce());
  EXPECT_NO_THROW(SharedFailsOnce());
  EXPECT_EQ(throwingAttempts, 2);
}

int Inner() {
  // Not a constant: constructed at run time, under its own guard.
  static const int inner = GetCurrentProcessId() != 0 ? 7 : 0;
  return inner;
}

struct Outer {
  int value = Inner() * 6;
};

TEST(StaticGuards, AConstructorMayConstructAnotherStatic) {
  static const Outer outer;
  EXPECT_EQ(outer.value, 42);
}

int reentries = 0;

struct ReachesItself;
const ReachesItself& SharedReachesItself();

struct ReachesItself {
  ReachesItself() {
    if (++reentries == 1) SharedReachesItself();
  }
};

const ReachesItself& SharedReachesItself() {
  static const ReachesItself itself;
  return itself;
}

// As with the runtime's guard: the recursion error, which cannot leave the
// guard's call and so ends the process, rather than a thread waiting for
// itself for ever (under the loader lock, the whole process with it).
TEST(StaticGuardsDeathTest, AConstructorReachingItsOwnStaticEndsTheProcess) {
  EXPECT_DEATH(SharedReachesItself(), "recursive_init_error");
}

}  // namespace
