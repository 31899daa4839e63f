// Once-only initialisation for the module's own copies of the C++ runtime
// and the unwinder (their calls of pthread_once, redirected here by the
// link). The thread library's version records the calling thread on its
// first use (an event, a duplicated thread handle and a query of the
// thread's priority, each a round trip to Wine's server); the 32-bit
// unwinder's registration of the module's tables, at the start of every
// process, was its first use. This one takes the system's slim lock and
// condition variable, which need the server only when a thread has to wait.
// Part of qorn.dll alone.
#include <windows.h>

// The thread library's flag values: 0 fresh, 1 done; 2 marks a run under way.
enum { kFresh = 0, kDone = 1, kRunning = 2 };

static SRWLOCK onceLock = SRWLOCK_INIT;
static CONDITION_VARIABLE onceSettled = CONDITION_VARIABLE_INIT;

int __wrap_pthread_once(volatile long* once, void (*init)(void));
int __wrap_pthread_once(volatile long* once, void (*init)(void)) {
  if (once == NULL || init == NULL) return 22;  // EINVAL
  if (__atomic_load_n(once, __ATOMIC_ACQUIRE) == kDone) return 0;
  AcquireSRWLockExclusive(&onceLock);
  while (*once == kRunning) SleepConditionVariableSRW(&onceSettled, &onceLock, INFINITE, 0);
  if (*once == kDone) {
    ReleaseSRWLockExclusive(&onceLock);
    return 0;
  }
  *once = kRunning;
  ReleaseSRWLockExclusive(&onceLock);
  // Not under the lock: an initialiser may run once-only steps of its own.
  init();
  AcquireSRWLockExclusive(&onceLock);
  __atomic_store_n(once, kDone, __ATOMIC_RELEASE);
  ReleaseSRWLockExclusive(&onceLock);
  WakeAllConditionVariable(&onceSettled);
  return 0;
}
