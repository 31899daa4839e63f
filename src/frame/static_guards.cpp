// One-time construction of the module's function-local statics (the
// settings, the process's role, the plug-in list), in place of the C++
// runtime's. The runtime's guard takes a thread library's once-flag and
// recursive mutex, and that library's first call on a thread creates its
// record of the thread: an event, a duplicated thread handle and a query of
// the thread's priority, each a round trip to Wine's server, at every start
// of a 64-bit process. These guards use the system's slim reader/writer lock
// and condition variable, which need nothing from the server unless a second
// thread has to wait.
//
// The guard's first byte says "constructed"; compiled code reads it before it
// calls in here. The second says "under construction": other threads wait
// for it to clear, and construction of one static may construct another (the
// lock is not held while a constructor runs). Its second half names the
// constructing thread: a constructor that reaches its own static again gets
// the runtime's recursive_init_error, as with the runtime's guard, rather
// than waiting for itself for ever. Part of qorn.dll alone.
#include <windows.h>

#include <cxxabi.h>

namespace {

SRWLOCK guardLock = SRWLOCK_INIT;
CONDITION_VARIABLE guardSettled = CONDITION_VARIABLE_INIT;

unsigned char* Constructed(__cxxabiv1::__guard* guard) {
  return reinterpret_cast<unsigned char*>(guard);
}
unsigned char* UnderConstruction(__cxxabiv1::__guard* guard) {
  return reinterpret_cast<unsigned char*>(guard) + 1;
}
DWORD* Constructor(__cxxabiv1::__guard* guard) {
  return reinterpret_cast<DWORD*>(guard) + 1;
}

// Ends a construction, finished or abandoned (its constructor threw: the
// next caller tries again).
void Settle(__cxxabiv1::__guard* guard, bool finished) {
  AcquireSRWLockExclusive(&guardLock);
  *UnderConstruction(guard) = 0;
  *Constructor(guard) = 0;
  if (finished) __atomic_store_n(Constructed(guard), 1, __ATOMIC_RELEASE);
  ReleaseSRWLockExclusive(&guardLock);
  WakeAllConditionVariable(&guardSettled);
}

}  // namespace

namespace __cxxabiv1 {

extern "C" int __cxa_guard_acquire(__guard* guard) {
  if (__atomic_load_n(Constructed(guard), __ATOMIC_ACQUIRE) != 0) return 0;
  const DWORD self = GetCurrentThreadId();
  AcquireSRWLockExclusive(&guardLock);
  while (*UnderConstruction(guard) != 0) {
    if (*Constructor(guard) == self) {
      ReleaseSRWLockExclusive(&guardLock);
      throw __gnu_cxx::recursive_init_error();
    }
    SleepConditionVariableSRW(&guardSettled, &guardLock, INFINITE, 0);
  }
  const bool constructed = __atomic_load_n(Constructed(guard), __ATOMIC_RELAXED) != 0;
  if (!constructed) {
    *UnderConstruction(guard) = 1;
    *Constructor(guard) = self;
  }
  ReleaseSRWLockExclusive(&guardLock);
  return constructed ? 0 : 1;
}

extern "C" void __cxa_guard_release(__guard* guard) noexcept { Settle(guard, true); }

extern "C" void __cxa_guard_abort(__guard* guard) noexcept { Settle(guard, false); }

}  // namespace __cxxabiv1
