#pragma once
// A thread-local slot read and written in the thread's own block. Only the
// slots every thread has from its start (an index below
// TLS_MINIMUM_AVAILABLE) live there: reading and writing one is a plain
// memory access that neither allocates nor takes a lock nor touches the
// thread's last-error value (TlsGetValue would clear it). TlsAlloc leaves the
// slot null in every thread that exists already and in every later one.
#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <cstddef>

#if defined(__aarch64__)
// Windows keeps a thread's block in x18. The code that calls ours may not
// keep it there (Wine built as ELF for arm64 runs its own code with x18 a
// scratch register, and leaves it 0 in ours), so the block comes from
// ntdll's own NtCurrentTeb, looked up when a slot is taken; x18 only until
// then.
using CurrentBlockFn = void*(NTAPI*)();
inline std::atomic<CurrentBlockFn> currentBlock{nullptr};
#endif

inline TEB* CurrentBlock() noexcept {
#if defined(__aarch64__)
  if (const CurrentBlockFn read = currentBlock.load(std::memory_order_relaxed)) {
    return static_cast<TEB*>(read());
  }
#endif
  // GCC takes the segment read inside NtCurrentTeb for an access to an empty
  // array.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
  return reinterpret_cast<TEB*>(NtCurrentTeb());
#pragma GCC diagnostic pop
}

inline void*& ThreadSlot(DWORD slot) noexcept { return CurrentBlock()->TlsSlots[slot]; }

// The slot's value read in one access relative to the thread's block (the
// segment register that addresses it), rather than through the block's
// address first: what the load path reads on every request. The slots lie
// at a fixed offset of the block on each processor.
#if defined(__x86_64__)
static_assert(offsetof(TEB, TlsSlots) == 0x1480);
#elif defined(__i386__)
static_assert(offsetof(TEB, TlsSlots) == 0xE10);
#elif defined(__aarch64__)
static_assert(offsetof(TEB, TlsSlots) == 0x1480);
#endif
inline void* ReadThreadSlot(DWORD slot) noexcept {
#if defined(__GNUC__) && defined(__x86_64__)
  void* value;
  __asm__ volatile("movq %%gs:0x1480(,%q1,8), %0" : "=r"(value) : "r"(static_cast<unsigned long long>(slot)));
  return value;
#elif defined(__GNUC__) && defined(__i386__)
  void* value;
  __asm__ volatile("movl %%fs:0xE10(,%1,4), %0" : "=r"(value) : "r"(slot));
  return value;
#else
  return ThreadSlot(slot);
#endif
}

// A slot of the thread's own block, or TLS_OUT_OF_INDEXES: one from
// TlsAlloc that lies beyond them is given back.
inline DWORD AllocateThreadSlot() noexcept {
#if defined(__aarch64__)
  if (currentBlock.load(std::memory_order_relaxed) == nullptr) {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const FARPROC read = ntdll != nullptr ? GetProcAddress(ntdll, "NtCurrentTeb") : nullptr;
    currentBlock.store(reinterpret_cast<CurrentBlockFn>(reinterpret_cast<void*>(read)),
                       std::memory_order_relaxed);
  }
#endif
  const DWORD slot = TlsAlloc();
  if (slot == TLS_OUT_OF_INDEXES) return slot;
  if (slot >= TLS_MINIMUM_AVAILABLE) {
    TlsFree(slot);
    return TLS_OUT_OF_INDEXES;
  }
  return slot;
}
