#include "intercept/thread_hold.h"

namespace intercept {
namespace {

// Only the thread holding the open transaction comes here, so nothing takes
// a lock of its own.
constexpr std::size_t kMaxHeld = 512;
constexpr std::size_t kMaxKnown = 512;

// A thread an earlier walk found, in the order the walks found them, with
// the walk's handle (kept open, which keeps the thread listed).
struct KnownThread {
  HANDLE handle;
  DWORD id;
  bool ended;
  bool started;  // its stop has been read once
};

KnownThread known[kMaxKnown];
std::size_t knownCount = 0;

struct HeldThread {
  HANDLE handle;  // the caller's or a known thread's: never closed here
  DWORD id;
  bool read;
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
bool lookedUp = false;
// Whether the calling thread is the process's only one: one system call.
using QueryThreadFn = LONG(NTAPI*)(HANDLE thread, ULONG infoClass, PVOID info, ULONG length,
                                   PULONG returned);
QueryThreadFn queryThread = nullptr;
constexpr ULONG kThreadAmILastThread = 12;

// The system calls that start a thread. Under Wine a suspended thread's
// context comes from the thread itself, so one whose creator was stopped
// inside such a call before the thread could run never delivers it: a hold
// that finds a creator stopped there reads no thread that has never been
// read, and starts again.
struct CodeRange {
  std::uintptr_t begin;
  std::uintptr_t end;
};
CodeRange creatingThread[2] = {};
// A system call entry is a few instructions; a wider range only costs a
// needless new start.
constexpr std::uintptr_t kCallEntryBytes = 32;
constexpr int kMaxStarts = 100;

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

alignas(16) CONTEXT context;

std::uintptr_t InstructionPointer(const CONTEXT& c) {
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(c.Rip);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(c.Pc);
#else
  return static_cast<std::uintptr_t>(c.Eip);
#endif
}

void SetInstructionPointer(CONTEXT& c, std::uintptr_t ip) {
#if defined(__x86_64__)
  c.Rip = ip;
#elif defined(__aarch64__)
  c.Pc = ip;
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

bool IsKnown(DWORD id) {
  for (std::size_t i = 0; i < knownCount; ++i) {
    if (known[i].id == id) return true;
  }
  return false;
}

bool KnowsOtherLiveThread(DWORD self) {
  for (std::size_t i = 0; i < knownCount; ++i) {
    if (!known[i].ended && known[i].id != self) return true;
  }
  return false;
}

// The newest thread a walk has returned, by the walk's handle: the next walk
// goes on from it. Open, it stays listed, ended or not. Either a remembered
// thread's handle or one of its own (`anchorAlone`), closed when the anchor
// moves on.
HANDLE anchor = nullptr;
bool anchorAlone = false;

void MoveAnchor(HANDLE to, bool alone) {
  if (anchor != nullptr && anchorAlone) CloseHandle(anchor);
  anchor = to;
  anchorAlone = alone;
}

// Closes the handles of remembered threads that `forget` picks (but the
// anchor's), keeping the others in their order.
template <typename Pick>
void Forget(Pick forget) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < knownCount; ++i) {
    if (!forget(known[i])) {
      known[kept++] = known[i];
    } else if (known[i].handle == anchor) {
      anchorAlone = true;
    } else {
      CloseHandle(known[i].handle);
    }
  }
  knownCount = kept;
}

void Release() {
  for (std::size_t i = 0; i < heldCount; ++i) ResumeThread(held[i].handle);
  heldCount = 0;
}

bool StartedThread(DWORD id) {
  for (std::size_t i = 0; i < knownCount; ++i) {
    if (known[i].id == id) return known[i].started;
  }
  return false;
}

void NoteStarted(DWORD id) {
  for (std::size_t i = 0; i < knownCount; ++i) {
    if (known[i].id == id) known[i].started = true;
  }
}

// Suspends `thread` and notes it; ERROR_NO_MORE_ITEMS for a thread that
// has ended.
DWORD Hold(HANDLE thread, DWORD id) {
  if (heldCount == kMaxHeld) return ERROR_NOT_ENOUGH_MEMORY;
  if (SuspendThread(thread) == static_cast<DWORD>(-1)) {
    return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0 ? ERROR_NO_MORE_ITEMS : GetLastError();
  }
  held[heldCount++] = HeldThread{thread, id, false, 0};
  return NO_ERROR;
}

bool StoppedStartingAThread() {
  for (std::size_t i = 0; i < heldCount; ++i) {
    if (!held[i].read) continue;
    for (const CodeRange& r : creatingThread) {
      if (held[i].ip >= r.begin && held[i].ip < r.end) return true;
    }
  }
  return false;
}

// Where a held thread stopped. Reading a thread's context also waits until
// it has really stopped, which SuspendThread alone does not. An exiting
// thread runs none of the code and is left with no address.
DWORD ReadStop(HeldThread& thread) {
  if (!StartedThread(thread.id) && StoppedStartingAThread()) return ERROR_RETRY;
  context.ContextFlags = CONTEXT_CONTROL;
  if (GetThreadContext(thread.handle, &context)) {
    thread.ip = InstructionPointer(context);
    NoteStarted(thread.id);
  } else if (WaitForSingleObject(thread.handle, 0) != WAIT_OBJECT_0) {
    return GetLastError();
  }
  thread.read = true;
  return NO_ERROR;
}

// Where each thread held and not read yet stopped; asked only once they are
// all suspended, so that they stop side by side. Threads read before come
// first, then the others in the order they were started, so that a thread's
// creator is read before it.
DWORD ReadStops() {
  DWORD result = NO_ERROR;
  for (std::size_t i = 0; i < heldCount && result == NO_ERROR; ++i) {
    if (!held[i].read && StartedThread(held[i].id)) result = ReadStop(held[i]);
  }
  for (std::size_t k = 0; k < knownCount && result == NO_ERROR; ++k) {
    for (std::size_t i = 0; i < heldCount && result == NO_ERROR; ++i) {
      if (!held[i].read && held[i].id == known[k].id) result = ReadStop(held[i]);
    }
  }
  for (std::size_t i = 0; i < heldCount && result == NO_ERROR; ++i) {
    if (!held[i].read) result = ReadStop(held[i]);
  }
  return result;
}

// Suspends every remembered thread but the calling one; those found ended
// are marked.
DWORD HoldKnownThreads(DWORD self) {
  for (std::size_t i = 0; i < knownCount; ++i) {
    KnownThread& thread = known[i];
    if (thread.ended || thread.id == self || IsHeld(thread.id)) continue;
    const DWORD result = Hold(thread.handle, thread.id);
    if (result == ERROR_NO_MORE_ITEMS) {
      thread.ended = true;
    } else if (result != NO_ERROR) {
      return result;
    }
  }
  return NO_ERROR;
}

// One walk over the threads listed after the anchor, remembering and
// holding each one. `added` tells whether any was held.
DWORD HoldNewThreads(DWORD self, bool& added) {
  added = false;
  for (;;) {
    HANDLE next = nullptr;
    if (nextThread(GetCurrentProcess(), anchor, kThreadAccess, 0, 0, &next) != 0) return NO_ERROR;
    const DWORD id = GetThreadId(next);
    // A thread whose id cannot be read cannot be told from this one: it is
    // not held.
    if (id == 0 || IsKnown(id)) {
      MoveAnchor(next, true);
      continue;
    }
    // Not past a thread that is not remembered: a later walk finds it.
    if (knownCount == kMaxKnown) {
      CloseHandle(next);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    known[knownCount++] = KnownThread{next, id, false, false};
    MoveAnchor(next, false);
    if (id == self || IsHeld(id)) continue;
    const DWORD result = Hold(next, id);
    if (result == ERROR_NO_MORE_ITEMS) {
      known[knownCount - 1].ended = true;
    } else if (result != NO_ERROR) {
      return result;
    } else {
      added = true;
    }
  }
}

DWORD HoldEveryOther(DWORD self) {
  DWORD result = HoldKnownThreads(self);
  if (result == NO_ERROR) result = ReadStops();
  // Until a walk after every held thread has really stopped finds none new:
  // a thread that one of them was starting is listed by then.
  for (bool added = true; result == NO_ERROR && added;) {
    result = HoldNewThreads(self, added);
    if (result == NO_ERROR) result = ReadStops();
  }
  return result;
}

}  // namespace

DWORD HoldThreads(const EnlistedThread* enlisted, std::size_t count, bool everyOther) {
  if (!lookedUp) {
    // Looked up before any thread is held: the lookup takes the loader's lock.
    lookedUp = true;
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const char* const creating[] = {"NtCreateThreadEx", "NtCreateThread"};
    for (std::size_t i = 0; i < 2; ++i) {
      const auto entry = reinterpret_cast<std::uintptr_t>(GetProcAddress(ntdll, creating[i]));
      if (entry != 0) creatingThread[i] = CodeRange{entry, entry + kCallEntryBytes};
    }
    queryThread = reinterpret_cast<QueryThreadFn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationThread")));
    nextThread = reinterpret_cast<NextThreadFn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "NtGetNextThread")));
  }
  if (everyOther && nextThread == nullptr) return ERROR_NOT_SUPPORTED;
  const DWORD self = GetCurrentThreadId();
  // Alone in the process: nothing to hold, and no walk. Every other thread
  // remembered has ended.
  if (everyOther && count == 0 && !KnowsOtherLiveThread(self) && OnlyThread()) {
    Forget([self](const KnownThread& t) { return t.id != self; });
    return NO_ERROR;
  }
  DWORD result = ERROR_RETRY;
  for (int start = 0; result == ERROR_RETRY && start < kMaxStarts; ++start) {
    // Lets the creator that stopped the last start run on.
    if (start != 0) Sleep(1);
    result = NO_ERROR;
    for (std::size_t i = 0; i < count && result == NO_ERROR; ++i) {
      if (enlisted[i].id == self || IsHeld(enlisted[i].id)) continue;
      result = Hold(enlisted[i].handle, enlisted[i].id);
      if (result == ERROR_NO_MORE_ITEMS) result = NO_ERROR;
    }
    if (result == NO_ERROR) result = everyOther ? HoldEveryOther(self) : ReadStops();
    if (result != NO_ERROR) Release();
  }
  // No thread held runs on a handle of an ended one.
  Forget([](const KnownThread& t) { return t.ended; });
  return result == ERROR_RETRY ? ERROR_BUSY : result;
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
