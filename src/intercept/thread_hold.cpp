#include "intercept/thread_hold.h"

#include "intercept/code_memory.h"
#include "intercept/system_call_stub.h"

#if defined(__x86_64__)
#include "intercept/x64_decode.h"
namespace intercept { namespace decode = x64; }
#elif defined(__i386__)
#include "intercept/x86_decode.h"
namespace intercept { namespace decode = intercept; }
#endif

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
  // Read once while no thread held was inside a call that starts a thread:
  // it has begun to run, so a later read of it always comes.
  bool started;
};

KnownThread known[kMaxKnown];
std::size_t knownCount = 0;

struct HeldThread {
  HANDLE handle;  // the caller's or a known thread's: never closed here
  DWORD id;
  bool read;
  std::uintptr_t ip;  // 0: runs none of the code (not started, or exiting)
};

HeldThread held[kMaxHeld];
std::size_t heldCount = 0;
// Whether the threads held are every other thread of the process, or only
// the enlisted ones.
bool everyOtherHeld = false;

constexpr LONG kNoMoreEntries = static_cast<LONG>(0x8000001A);
constexpr ULONG kThreadBasicInformation = 0;
constexpr ULONG kThreadAmILastThread = 12;
constexpr ULONG kThreadIsTerminated = 20;

// The system calls the hold makes, looked up once; a test may stand in for
// them.
ThreadCalls calls = {};
bool lookedUp = false;

// The return points of the system calls that start a thread: a thread held
// at one of them is starting one, which under Wine cannot deliver its
// context until its creator has run on.
std::uintptr_t creatingReturns[2 * kMaxSystemCallReturns] = {};
std::size_t creatingReturnCount = 0;

// Under Wine a suspended thread delivers its context itself, so a thread
// held before it could run (its creator held inside the call that starts
// it) never delivers one. Wine's 64-bit processes show such a thread
// without a thread block; its 32-bit ones show the block from the start,
// and there a creator held at a return point stands for a thread that may
// not have run.
bool creatorsBlockReads = false;

bool CreatingAThread(std::uintptr_t ip) {
  for (std::size_t i = 0; i < creatingReturnCount; ++i) {
    if (creatingReturns[i] == ip) return true;
  }
  return false;
}

bool OnlyThread() {
  ULONG last = 0;
  return calls.query != nullptr &&
         calls.query(GetCurrentThread(), kThreadAmILastThread, &last, sizeof last, nullptr) == 0 &&
         last != 0;
}

// SYNCHRONIZE: a thread that cannot be stopped or read is let go only when
// waiting on it shows that it has ended. Query: whether it has started, or
// is terminating.
constexpr ACCESS_MASK kThreadAccess = THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT |
                                      THREAD_SET_CONTEXT | THREAD_QUERY_INFORMATION |
                                      THREAD_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;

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

KnownThread* FindKnown(DWORD id) {
  for (std::size_t i = 0; i < knownCount; ++i) {
    if (known[i].id == id) return &known[i];
  }
  return nullptr;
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
  everyOtherHeld = false;
}

// A thread that could not be suspended and is on its way out runs none of
// the code again: Windows refuses to suspend a thread that is terminating,
// before waiting on it shows that it has ended.
bool Ending(HANDLE thread) {
  if (WaitForSingleObject(thread, 0) == WAIT_OBJECT_0) return true;
  ULONG terminated = 0;
  return calls.query != nullptr &&
         calls.query(thread, kThreadIsTerminated, &terminated, sizeof terminated, nullptr) == 0 &&
         terminated != 0;
}

// Suspends `thread` and notes it; ERROR_NO_MORE_ITEMS for a thread that
// has ended or is ending.
DWORD Hold(HANDLE thread, DWORD id) {
  if (heldCount == kMaxHeld) return ERROR_NOT_ENOUGH_MEMORY;
  if (calls.suspend(thread) == static_cast<DWORD>(-1)) {
    const DWORD error = GetLastError();
    return Ending(thread) ? ERROR_NO_MORE_ITEMS : error;
  }
  held[heldCount++] = HeldThread{thread, id, false, 0};
  return NO_ERROR;
}

// Whether a thread has begun to run in the process: the system gives it its
// thread block as it starts. One that has not is at its start and runs
// nothing until it is resumed, so it cannot be between replaced
// instructions; and under Wine its context would never come, since a
// suspended thread delivers its context itself (its creator may be held
// before the thread could run at all). A 32-bit process under WoW64 is shown
// its 32-bit block, 0x2000 past the 64-bit one, so a thread without a block
// shows that distance: any address in the first 64 KB, where the system
// maps nothing, means none. An unanswered query counts as started: on
// Windows every thread has its block from its creation.
struct ThreadBasics {
  LONG exitStatus;
  PVOID teb;
  PVOID process;
  PVOID thread;
  ULONG_PTR affinity;
  LONG priority;
  LONG basePriority;
};
constexpr std::uintptr_t kLowestMapped = 0x10000;

bool HasStarted(HANDLE thread) {
  ThreadBasics basics = {};
  if (calls.query == nullptr ||
      calls.query(thread, kThreadBasicInformation, &basics, sizeof basics, nullptr) != 0) {
    return true;
  }
  return reinterpret_cast<std::uintptr_t>(basics.teb) >= kLowestMapped;
}

constexpr ULONGLONG kMaxRetryMs = 250;

bool HoldsACreator() {
  for (std::size_t i = 0; i < heldCount; ++i) {
    if (held[i].read && CreatingAThread(held[i].ip)) return true;
  }
  return false;
}

// Where a held thread stopped. Reading a thread's context also waits until
// it has really stopped, which SuspendThread alone does not; under Wine the
// thread delivers it itself, so a thread is read only once it can: it has
// begun to run, or no thread held is starting one (ERROR_RETRY: the hold
// lets every thread go and starts again). An exiting thread runs none of
// the code and is left with no address.
DWORD ReadStop(HeldThread& thread) {
  KnownThread* remembered = FindKnown(thread.id);
  const bool started = remembered != nullptr && remembered->started;
  if (!started) {
    // The walk's handle carries the query right; an enlisted one may not.
    if (!HasStarted(remembered != nullptr ? remembered->handle : thread.handle)) {
      thread.read = true;
      return NO_ERROR;
    }
    // A creator held in the middle of starting a thread may not let go of
    // anything while the others are held (its own locks, the runtime's):
    // it runs on with all of them.
    if (creatorsBlockReads && HoldsACreator()) return ERROR_RETRY;
  }
  context.ContextFlags = CONTEXT_CONTROL;
  if (GetThreadContext(thread.handle, &context)) {
    thread.ip = InstructionPointer(context);
    if (remembered != nullptr) remembered->started = true;
  } else if (WaitForSingleObject(thread.handle, 0) != WAIT_OBJECT_0) {
    return GetLastError();
  }
  thread.read = true;
  return NO_ERROR;
}

// Where each thread held and not read yet stopped; asked only once they are
// all suspended, so that they stop side by side. Threads that have run
// before come first, which tells which of them are starting threads; then
// the others in the order they were started, so that a thread's creator is
// read before it.
DWORD ReadStops() {
  const auto readIf = [](auto pick) {
    for (std::size_t i = 0; i < heldCount; ++i) {
      if (held[i].read || !pick(held[i])) continue;
      const DWORD result = ReadStop(held[i]);
      if (result != NO_ERROR) return result;
    }
    return static_cast<DWORD>(NO_ERROR);
  };
  DWORD result = readIf([](const HeldThread& t) {
    const KnownThread* k = FindKnown(t.id);
    return k != nullptr && k->started;
  });
  for (std::size_t k = 0; k < knownCount && result == NO_ERROR; ++k) {
    const DWORD id = known[k].id;
    result = readIf([id](const HeldThread& t) { return t.id == id; });
  }
  if (result == NO_ERROR) result = readIf([](const HeldThread&) { return true; });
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
// holding each one. `added` tells whether any was held. Only the end of the
// list ends it: a thread after one the walk could not pass would be left
// running.
DWORD HoldNewThreads(DWORD self, bool& added) {
  added = false;
  for (;;) {
    HANDLE next = nullptr;
    const LONG status = calls.nextThread(GetCurrentProcess(), anchor, kThreadAccess, 0, 0, &next);
    if (status == kNoMoreEntries) return NO_ERROR;
    if (status != 0) return ERROR_BUSY;
    const DWORD id = GetThreadId(next);
    // A thread whose id cannot be read cannot be told from this one: it is
    // not held.
    if (id == 0 || FindKnown(id) != nullptr) {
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

void LookUp() {
  // Before any thread is held: the lookup takes the loader's lock.
  lookedUp = true;
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  calls.query = reinterpret_cast<ThreadCalls::QueryFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationThread")));
  calls.nextThread = reinterpret_cast<ThreadCalls::NextThreadFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtGetNextThread")));
  calls.suspend = SuspendThread;
  creatorsBlockReads = sizeof(void*) == 4 && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#if defined(__x86_64__) || defined(__i386__)
  for (const char* name : {"NtCreateThreadEx", "NtCreateThread"}) {
    const auto entry = reinterpret_cast<std::uintptr_t>(GetProcAddress(ntdll, name));
    std::uint8_t stub[kSystemCallStubWindow];
    if (entry == 0 || !ReadCode(entry, stub, sizeof stub)) continue;
    std::uint8_t returns[kMaxSystemCallReturns];
    const std::size_t count = SystemCallReturns(
        std::span<const std::uint8_t>(stub), [](std::span<const std::uint8_t> code) { return decode::DecodeInstruction(code); },
        returns);
    for (std::size_t i = 0; i < count; ++i) creatingReturns[creatingReturnCount++] = entry + returns[i];
  }
#endif
}

}  // namespace

ThreadCalls ReplaceThreadCalls(const ThreadCalls& with) {
  if (!lookedUp) LookUp();
  const ThreadCalls before = calls;
  calls = with;
  return before;
}

DWORD HoldThreads(const EnlistedThread* enlisted, std::size_t count, bool everyOther) {
  if (!lookedUp) LookUp();
  if (everyOther && calls.nextThread == nullptr) return ERROR_NOT_SUPPORTED;
  const DWORD self = GetCurrentThreadId();
  // Alone in the process: nothing to hold, and no walk. Every other thread
  // remembered has ended.
  if (everyOther && count == 0 && heldCount == 0 && !KnowsOtherLiveThread(self) && OnlyThread()) {
    Forget([self](const KnownThread& t) { return t.id != self; });
    everyOtherHeld = true;
    return NO_ERROR;
  }
  // Each start holds them all again; after a few that only yield the
  // processor to a creator, each sleeps. About 250 ms at most, then
  // ERROR_BUSY.
  const ULONGLONG began = GetTickCount64();
  DWORD result = ERROR_RETRY;
  for (int start = 0; result == ERROR_RETRY; ++start) {
    if (start != 0) {
      if (GetTickCount64() - began > kMaxRetryMs) break;
      if (start < 16) {
        SwitchToThread();
      } else {
        Sleep(1);
      }
    }
    result = NO_ERROR;
    for (std::size_t i = 0; i < count && result == NO_ERROR; ++i) {
      if (enlisted[i].id == self || IsHeld(enlisted[i].id)) continue;
      result = Hold(enlisted[i].handle, enlisted[i].id);
      if (result == ERROR_NO_MORE_ITEMS) result = NO_ERROR;
    }
    if (result == NO_ERROR) result = everyOther ? HoldEveryOther(self) : ReadStops();
    if (result != NO_ERROR) Release();
  }
  if (result == NO_ERROR && everyOther) everyOtherHeld = true;
  if (result == ERROR_RETRY) result = ERROR_BUSY;
  // No thread held runs on a handle of an ended one.
  Forget([](const KnownThread& t) { return t.ended; });
  return result;
}

bool HoldingThreads(bool everyOther) {
  return everyOther ? everyOtherHeld : heldCount != 0 || everyOtherHeld;
}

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
      // Inside a removed patch that runs several instructions: what it ran
      // there (a load of the scratch register) is run again by nothing, and
      // the entry starts afresh.
      if (!moves[m].intoTrampoline && plan.RevertStopsThreads() && ip > plan.target &&
          ip < plan.ChangedEnd()) {
        moved = plan.target;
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
