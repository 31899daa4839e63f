/*
 * Counts the allocations one thread makes while a body runs, and can fail a chosen one, by routing
 * the global new operators through a shared check before they reach the C heap. Count and FailAt
 * arm the calling thread, run the body and disarm again, even when it throws. The tallies are
 * shared by the whole program and reset at each arming, so two runs must not nest or overlap.
 * Direct malloc calls are not counted.
 */
#include "alloc_hook.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>

namespace {

// Atomic because allocations on other threads read it too. 0 matches no running thread, so it
// means disarmed; the plain tallies below are touched only by the armed thread.
std::atomic<DWORD> armedThread{0};
long counted = 0;
long failAt = 0;  // 0: never
bool failed = false;

// False when this allocation is the one to fail.
bool Admit() noexcept {
  if (armedThread.load(std::memory_order_relaxed) != GetCurrentThreadId()) return true;
  ++counted;
  // Equality makes this a single failure: with failAt 2, allocations 1 and 3 succeed.
  if (failAt != 0 && counted == failAt) {
    failed = true;
    return false;
  }
  return true;
}

void* Plain(std::size_t size) noexcept {
  if (!Admit()) return nullptr;
  // malloc(0) may return null, which the callers would take for a failure, so an empty request
  // asks for one byte.
  return std::malloc(size ? size : 1);
}

void* Aligned(std::size_t size, std::align_val_t alignment) noexcept {
  if (!Admit()) return nullptr;
  return _aligned_malloc(size ? size : 1, static_cast<std::size_t>(alignment));
}

void Arm(long n) {
  counted = 0;
  failAt = n;
  failed = false;
  // Stored last, so counting starts from tallies already reset.
  armedThread.store(GetCurrentThreadId(), std::memory_order_relaxed);
}

void Disarm() { armedThread.store(0, std::memory_order_relaxed); }

}  // namespace

namespace alloc_hook {

long Count(const std::function<void()>& body) {
  Arm(0);
  try {
    body();
  } catch (...) {
    // Disarmed before rethrowing, so the caller's own allocations are neither counted nor failed.
    Disarm();
    throw;
  }
  Disarm();
  return counted;
}

bool FailAt(long n, const std::function<void()>& body) {
  Arm(n);
  try {
    body();
  } catch (...) {
    Disarm();
    throw;
  }
  Disarm();
  return failed;
}

}  // namespace alloc_hook

void* operator new(std::size_t size) {
  void* p = Plain(size);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) {
  void* p = Plain(size);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Plain(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Plain(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  void* p = Aligned(size, alignment);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  void* p = Aligned(size, alignment);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return Aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
  return Aligned(size, alignment);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
// Memory from _aligned_malloc must go back through _aligned_free, not free, so the aligned forms
// stay apart from those above.
void operator delete(void* p, std::align_val_t) noexcept { _aligned_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { _aligned_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { _aligned_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { _aligned_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  _aligned_free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  _aligned_free(p);
}
