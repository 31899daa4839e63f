#pragma once
// A thread-local slot read and written in the thread's own block. Only the
// slots every thread has from its start (an index below
// TLS_MINIMUM_AVAILABLE) live there: reading and writing one is a plain
// memory access that neither allocates nor takes a lock nor touches the
// thread's last-error value (TlsGetValue would clear it). TlsAlloc leaves the
// slot null in every thread that exists already and in every later one.
#include <windows.h>
#include <winternl.h>

inline void*& ThreadSlot(DWORD slot) noexcept {
  // GCC takes the segment read inside NtCurrentTeb for an access to an empty
  // array.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
  TEB* const teb = reinterpret_cast<TEB*>(NtCurrentTeb());
#pragma GCC diagnostic pop
  return teb->TlsSlots[slot];
}

// A slot of the thread's own block, or TLS_OUT_OF_INDEXES: one from
// TlsAlloc that lies beyond them is given back.
inline DWORD AllocateThreadSlot() noexcept {
  const DWORD slot = TlsAlloc();
  if (slot == TLS_OUT_OF_INDEXES) return slot;
  if (slot >= TLS_MINIMUM_AVAILABLE) {
    TlsFree(slot);
    return TLS_OUT_OF_INDEXES;
  }
  return slot;
}
