#include "intercept/thread_hold.h"

namespace intercept {
namespace {

// Only the thread holding the open transaction comes here, so nothing takes
// a lock of its own.
constexpr std::size_t kMaxHeld = 512;

struct HeldThread {
  HANDLE handle;
  DWORD id;
  bool owned;  // opened here, closed on release
  std::uintptr_t ip;
};

HeldThread held[kMaxHeld];
std::size_t heldCount = 0;

// The next thread of a process after `thread` (null: the first), by a new
// handle: one system call that fills no buffer, so the threads can be walked
// while others are held. Present since Windows Vista.
using NextThreadFn = LONG(NTAPI*)(HANDLE process, HANDLE thread, ACCESS_MASK access,
                                  ULONG attributes, ULONG flags, PHANDLE next);
NextThreadFn nextThread = nullptr;
// Whether the calling thread is the process's only one: one system call.
using QueryThreadFn = LONG(NTAPI*)(HANDLE thread, ULONG infoClass, PVOID info, ULONG length,
                                   PULONG returned);
QueryThreadFn queryThread = nullptr;
constexpr ULONG kThreadAmILastThread = 12;

bool OnlyThread() {
  ULONG last = 0;
  return queryThread != nullptr &&
         queryThread(GetCurrentThread(), kThreadAmILastThread, &last, sizeof last, nullptr) == 0 &&
         last != 0;
}

// SYNCHRONIZE: a thread that cannot be stopped or read is let go only when
// waiting on it shows that it has ended.
constexpr ACCESS_MASK kThreadAccess = THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT |
                                      THREAD_SET_CONTEXT | THREAD_QUERY_LIMITED_INFORMATION |
                                      SYNCHRONIZE;

// The instruction pointer of a suspended thread. Reading it also waits until
// the thread has really stopped, which SuspendThread alone does not.
alignas(16) CONTEXT context;

std::uintptr_t InstructionPointer(const CONTEXT& c) {
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(c.Rip);
#else
  return static_cast<std::uintptr_t>(c.Eip);
#endif
}

void SetInstructionPointer(CONTEXT& c, std::uintptr_t ip) {
#if defined(__x86_64__)
  c.Rip = ip;
#else
  c.Eip = static_cast<DWORD>(ip);
#endif
}

bool IsHeld(DWORD id) {
  for (std::size_t i = 0; i < heldCount; ++i) {
    if (held[i].id == id) return true;
  }
  return false;
}

void Release() {
  for (std::size_t i = 0; i < heldCount; ++i) {
    ResumeThread(held[i].handle);
    if (held[i].owned) CloseHandle(held[i].handle);
  }
  heldCount = 0;
}

// Suspends `thread` and notes it; ERROR_NO_MORE_ITEMS for a thread that
// has ended meanwhile.
DWORD Hold(HANDLE thread, DWORD id, bool owned) {
  if (heldCount == kMaxHeld) return ERROR_NOT_ENOUGH_MEMORY;
  if (SuspendThread(thread) == static_cast<DWORD>(-1)) {
    return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0 ? ERROR_NO_MORE_ITEMS : GetLastError();
  }
  held[heldCount++] = HeldThread{thread, id, owned, 0};
  return NO_ERROR;
}

// Where each held thread stopped. Reading a thread's context also waits
// until it has really stopped, which SuspendThread alone does not; asked
// only once all are suspended, so that they stop side by side. An exiting
// thread runs none of the code and is left with no address.
DWORD ReadStops() {
  for (std::size_t i = 0; i < heldCount; ++i) {
    context.ContextFlags = CONTEXT_CONTROL;
    if (GetThreadContext(held[i].handle, &context)) {
      held[i].ip = InstructionPointer(context);
    } else if (WaitForSingleObject(held[i].handle, 0) != WAIT_OBJECT_0) {
      return GetLastError();
    }
  }
  return NO_ERROR;
}

// One walk over the process's threads, holding each one not held yet.
// `added` tells whether any was.
DWORD HoldNewThreads(bool& added) {
  added = false;
  const DWORD self = GetCurrentThreadId();
  HANDLE current = nullptr;
  bool currentHeld = false;
  DWORD result = NO_ERROR;
  for (;;) {
    HANDLE next = nullptr;
    const LONG status = nextThread(GetCurrentProcess(), current, kThreadAccess, 0, 0, &next);
    if (current != nullptr && !currentHeld) CloseHandle(current);
    current = nullptr;
    if (status != 0) break;
    current = next;
    currentHeld = false;
    const DWORD id = GetThreadId(next);
    if (id == 0 || id == self || IsHeld(id)) continue;
    const DWORD outcome = Hold(next, id, true);
    currentHeld = IsHeld(id);
    added = added || currentHeld;
    if (outcome != NO_ERROR && outcome != ERROR_NO_MORE_ITEMS) {
      result = outcome;
      break;
    }
  }
  if (current != nullptr && !currentHeld) CloseHandle(current);
  return result;
}

}  // namespace

DWORD HoldThreads(const HANDLE* enlisted, std::size_t count, bool everyOther) {
  if (everyOther && nextThread == nullptr) {
    // Looked up before any thread is held: the lookup takes the loader's lock.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    nextThread = reinterpret_cast<NextThreadFn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "NtGetNextThread")));
    if (nextThread == nullptr) return ERROR_NOT_SUPPORTED;
    queryThread = reinterpret_cast<QueryThreadFn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationThread")));
  }
  // Alone in the process: nothing to hold, and no walk.
  if (everyOther && count == 0 && OnlyThread()) return NO_ERROR;
  const DWORD self = GetCurrentThreadId();
  for (std::size_t i = 0; i < count; ++i) {
    const DWORD id = GetThreadId(enlisted[i]);
    if (id == 0 || id == self || IsHeld(id)) continue;
    const DWORD result = Hold(enlisted[i], id, false);
    if (result != NO_ERROR && result != ERROR_NO_MORE_ITEMS) {
      Release();
      return result;
    }
  }
  // Until a whole walk finds no thread that is not held: a thread that was
  // being started while the others were suspended shows in the next walk.
  for (bool added = everyOther; added;) {
    const DWORD result = HoldNewThreads(added);
    if (result != NO_ERROR) {
      Release();
      return result;
    }
  }
  const DWORD read = ReadStops();
  if (read != NO_ERROR) Release();
  return read;
}

bool HoldingThreads() { return heldCount != 0; }

void MoveAndReleaseThreads(const ThreadMove* moves, std::size_t count) {
  for (std::size_t t = 0; t < heldCount; ++t) {
    const std::uintptr_t ip = held[t].ip;
    if (ip == 0) continue;
    std::uintptr_t moved = 0;
    for (std::size_t m = 0; m < count && moved == 0; ++m) {
      const NativePlan& plan = *moves[m].plan;
      // At the first instruction a thread runs the jump, or the entry again.
      for (std::size_t i = moves[m].intoTrampoline ? 1 : 0; i < plan.movedCount; ++i) {
        const std::uintptr_t inEntry = plan.target + plan.movedOffsets[i];
        const std::uintptr_t inTrampoline = plan.slot + plan.trampolineOffsets[i];
        if (moves[m].intoTrampoline && ip == inEntry) moved = inTrampoline;
        if (!moves[m].intoTrampoline && ip == inTrampoline) moved = inEntry;
      }
    }
    if (moved == 0) continue;
    context.ContextFlags = CONTEXT_CONTROL;
    if (GetThreadContext(held[t].handle, &context)) {
      SetInstructionPointer(context, moved);
      SetThreadContext(held[t].handle, &context);
    }
  }
  Release();
}

}  // namespace intercept
