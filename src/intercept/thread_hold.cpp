#include "intercept/thread_hold.h"

#include <atomic>
#include <cstring>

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
  // Read once: it has begun to run in the process.
  bool started;
  // Shown with its thread block when the walk found it: it has begun to run.
  bool block;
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
constexpr ULONG kThreadSuspendCount = 35;

// The system calls the hold makes, looked up once; a test may stand in for
// them.
ThreadCalls calls = {};
bool lookedUp = false;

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

// Contexts of held threads are read by a thread of the hold's own, those of
// one pass in one request, and the hold waits a bounded time for each.
// Under Wine a suspended thread delivers its context itself, and one that
// cannot run yet (the system has listed it, but its creator was held before
// it could start it) delivers none until it can: read by the committing
// thread itself, that would block the commit for good. A read that does
// not come back in time lets every thread go and starts the hold again
// once the read has come back.
// The reader runs only system calls on handles and waits; it is started
// before anything is held, without the thread-attach notifications of the
// process's DLLs (their DllMain and TLS callbacks may call anything, the
// function being patched too), and is left out of a hold only once it
// stands in its loop: before that it is held like any other thread. Until
// it runs (a hold under the loader's lock, where a new thread cannot start
// yet), and while someone else holds it, reads are made directly.
struct Reader {
  HANDLE thread;
  DWORD id;
  HANDLE ask;   // auto-reset: read the first `count` of `targets`
  HANDLE done;  // auto-reset: every one read, `ips` and `errors` set
  std::size_t count;
  HANDLE targets[kMaxHeld];
  ThreadCalls::GetContextFn getContext;
  // Per target: where it stopped, or the read's error.
  std::uintptr_t ips[kMaxHeld];
  DWORD errors[kMaxHeld];
  // How many of the targets have been read: a hold that waits the bound
  // and sees it grow waits on.
  std::atomic<std::size_t> progress;
  // A request that did not come back within the bound is under way: the
  // next hold waits for it first.
  bool late;
  bool tried;
  std::atomic<bool> running;
  alignas(16) CONTEXT context;
};
Reader reader = {};

std::uintptr_t InstructionPointer(const CONTEXT& c) {
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(c.Rip);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(c.Pc);
#else
  return static_cast<std::uintptr_t>(c.Eip);
#endif
}

// A read that takes longer than the bound is taken for one that may never
// come. A read comes back in well under a millisecond once its thread runs,
// but a busy machine may leave that thread waiting for a processor: each
// start of the same hold doubles the bound.
constexpr DWORD kFirstReadBoundMs = 50;
DWORD readBoundMs = kFirstReadBoundMs;

DWORD WINAPI ReadContexts(LPVOID) {
  reader.running.store(true, std::memory_order_release);
  // Telling that a request is done and waiting for the next is one call.
  for (DWORD asked = WaitForSingleObject(reader.ask, INFINITE); asked == WAIT_OBJECT_0;
       asked = SignalObjectAndWait(reader.done, reader.ask, INFINITE, FALSE)) {
    for (std::size_t i = 0; i < reader.count; ++i) {
      reader.context.ContextFlags = CONTEXT_CONTROL;
      const BOOL ok = reader.getContext(reader.targets[i], &reader.context);
      const DWORD error = ok ? NO_ERROR : GetLastError();
      reader.ips[i] = ok ? InstructionPointer(reader.context) : 0;
      reader.errors[i] = ok ? NO_ERROR : error != NO_ERROR ? error : ERROR_GEN_FAILURE;
      reader.progress.store(i + 1, std::memory_order_release);
    }
  }
  reader.running.store(false, std::memory_order_release);
  return 0;
}

// The system's own thread creation, which can leave out the thread-attach
// notifications; the thread starts at the routine itself.
using CreateThreadExFn = LONG(NTAPI*)(PHANDLE thread, ACCESS_MASK access, PVOID attributes,
                                      HANDLE process, PVOID start, PVOID argument, ULONG flags,
                                      SIZE_T zeroBits, SIZE_T stackSize, SIZE_T maxStackSize,
                                      PVOID attributeList);
constexpr ULONG kSkipThreadAttach = 0x2;
CreateThreadExFn createThreadEx = nullptr;

// Before anything is held: it allocates. Without a reader, reads are made
// directly.
void StartReader() {
  if (reader.tried) return;
  reader.tried = true;
  reader.ask = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  reader.done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (reader.ask != nullptr && reader.done != nullptr && createThreadEx != nullptr &&
      createThreadEx(&reader.thread, THREAD_ALL_ACCESS, nullptr, GetCurrentProcess(),
                     reinterpret_cast<PVOID>(ReadContexts), nullptr, kSkipThreadAttach, 0, 0, 0,
                     nullptr) != 0) {
    reader.thread = nullptr;
  }
  if (reader.ask != nullptr && reader.done != nullptr && reader.thread == nullptr) {
    reader.thread = CreateThread(nullptr, 0, ReadContexts, nullptr, 0, nullptr);
  }
  if (reader.thread != nullptr) reader.id = GetThreadId(reader.thread);
  if (reader.thread == nullptr) {
    if (reader.ask != nullptr) CloseHandle(reader.ask);
    if (reader.done != nullptr) CloseHandle(reader.done);
    reader.ask = reader.done = nullptr;
    reader.id = 0;
  }
}

// Whether this start of a hold reads through the reader: it runs, and no
// one else holds it (code that suspends every other thread of the process
// and then commits, as another engine or a debugger may, holds the reader
// too, and the threads it holds have stopped already).
bool useReader = false;

// The reader is left out of a hold only when this start reads through it:
// then it stands in its loop. Otherwise it is held like any other thread.
bool IsReader(DWORD id) { return useReader && id == reader.id; }

bool ReaderAnswers() {
  if (reader.thread == nullptr || !reader.running.load(std::memory_order_acquire)) return false;
  // One call where the system tells the count.
  ULONG suspended = 0;
  if (calls.query != nullptr &&
      calls.query(reader.thread, kThreadSuspendCount, &suspended, sizeof suspended, nullptr) == 0) {
    return suspended == 0;
  }
  const DWORD count = SuspendThread(reader.thread);
  if (count == static_cast<DWORD>(-1)) return false;
  ResumeThread(reader.thread);
  return count == 0;
}

// Waits up to `ms` for a late read to come back; whether none is under way.
bool ReaderFree(DWORD ms) {
  if (reader.late && WaitForSingleObject(reader.done, ms) == WAIT_OBJECT_0) reader.late = false;
  return !reader.late;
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

constexpr ULONGLONG kMaxRetryMs = 1000;

// Where each read of a pass found its thread stopped, or the read's error:
// the committing thread's own, since a late request of the reader may still
// be writing the reader's.
std::uintptr_t readIps[kMaxHeld];
DWORD readErrors[kMaxHeld];

// Reads where each of the `count` held threads of `order` stopped, into
// `readIps` and `readErrors`: NO_ERROR, or ERROR_RETRY when a read did
// not come back within the bound. By the reader when it runs, also for a
// thread read before: under Wine a thread stops only where it may take a
// signal, and one waiting with signals blocked (exiting, or inside the
// system's own code on a lock that a held thread has) answers only once it
// gets past that.
DWORD ReadInstructionPointers(const std::size_t* order, std::size_t count) {
  if (!useReader) {
    for (std::size_t i = 0; i < count; ++i) {
      context.ContextFlags = CONTEXT_CONTROL;
      const bool ok = calls.getContext(held[order[i]].handle, &context) != FALSE;
      readIps[i] = ok ? InstructionPointer(context) : 0;
      const DWORD error = ok ? NO_ERROR : GetLastError();
      readErrors[i] = ok ? NO_ERROR : error != NO_ERROR ? error : ERROR_GEN_FAILURE;
    }
    return NO_ERROR;
  }
  if (reader.late) return ERROR_RETRY;
  for (std::size_t i = 0; i < count; ++i) reader.targets[i] = held[order[i]].handle;
  reader.count = count;
  reader.getContext = calls.getContext;
  reader.progress.store(0, std::memory_order_relaxed);
  // Each read has the bound: a wait that ends with more of them done goes on.
  DWORD waited = SignalObjectAndWait(reader.ask, reader.done, readBoundMs, FALSE);
  for (std::size_t seen = 0; waited != WAIT_OBJECT_0;
       waited = WaitForSingleObject(reader.done, readBoundMs)) {
    const std::size_t now = reader.progress.load(std::memory_order_acquire);
    if (waited != WAIT_TIMEOUT || now == seen) {
      reader.late = true;
      return ERROR_RETRY;
    }
    seen = now;
  }
  std::memcpy(readIps, reader.ips, count * sizeof readIps[0]);
  std::memcpy(readErrors, reader.errors, count * sizeof readErrors[0]);
  return NO_ERROR;
}

// Where each thread held and not read yet stopped; asked only once they are
// all suspended, so that they stop side by side. Reading a thread's context
// also waits until it has really stopped, which SuspendThread alone does
// not. Threads that have run before come first, which tells which of them
// are starting threads; then the others in the order they were started, so
// that a thread's creator is read before it. A thread that has not begun to
// run is not read (it runs nothing before it is resumed); a read that does
// not come back in time makes the hold start again (ERROR_RETRY). An exiting
// thread runs none of the code and is left with no address.
std::size_t order[kMaxHeld];
bool queued[kMaxHeld];

DWORD ReadStops() {
  std::size_t count = 0;
  for (std::size_t i = 0; i < heldCount; ++i) queued[i] = held[i].read;
  const auto queueIf = [&count](auto pick) {
    for (std::size_t i = 0; i < heldCount; ++i) {
      if (queued[i] || !pick(held[i])) continue;
      queued[i] = true;
      KnownThread* remembered = FindKnown(held[i].id);
      // The walk's handle carries the query right; an enlisted one may not.
      if (remembered != nullptr && (remembered->started || remembered->block)) {
        order[count++] = i;
      } else if (HasStarted(remembered != nullptr ? remembered->handle : held[i].handle)) {
        order[count++] = i;
      } else {
        held[i].read = true;
      }
    }
  };
  queueIf([](const HeldThread& t) {
    const KnownThread* k = FindKnown(t.id);
    return k != nullptr && k->started;
  });
  for (std::size_t k = 0; k < knownCount; ++k) {
    const DWORD id = known[k].id;
    queueIf([id](const HeldThread& t) { return t.id == id; });
  }
  queueIf([](const HeldThread&) { return true; });
  if (count == 0) return NO_ERROR;
  const DWORD result = ReadInstructionPointers(order, count);
  if (result != NO_ERROR) return result;
  for (std::size_t n = 0; n < count; ++n) {
    HeldThread& thread = held[order[n]];
    if (readErrors[n] == NO_ERROR) {
      thread.ip = readIps[n];
      if (KnownThread* remembered = FindKnown(thread.id)) remembered->started = true;
    } else if (WaitForSingleObject(thread.handle, 0) != WAIT_OBJECT_0) {
      return readErrors[n];
    }
    thread.read = true;
  }
  return NO_ERROR;
}

// Suspends every remembered thread but the calling one; those found ended
// are marked.
DWORD HoldKnownThreads(DWORD self) {
  for (std::size_t i = 0; i < knownCount; ++i) {
    KnownThread& thread = known[i];
    if (thread.ended || thread.id == self || IsReader(thread.id) || IsHeld(thread.id)) continue;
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
    // Its id, and whether it has its thread block already, in one query.
    ThreadBasics basics = {};
    DWORD id = 0;
    bool block = false;
    if (calls.query != nullptr &&
        calls.query(next, kThreadBasicInformation, &basics, sizeof basics, nullptr) == 0) {
      id = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(basics.thread));
      block = reinterpret_cast<std::uintptr_t>(basics.teb) >= kLowestMapped;
    } else {
      id = GetThreadId(next);
    }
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
    known[knownCount++] = KnownThread{next, id, false, false, block};
    MoveAnchor(next, false);
    if (id == self || IsReader(id) || IsHeld(id)) continue;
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

// Whether the last hold's walks found threads started since the one
// before: where threads are being started, the next hold walks before its
// first read too, so that the threads the walk holds are read in the same
// request to the reader as the remembered ones. Where none start, the one
// walk after the read is all the hold needs. Reads made directly keep the
// order of remembered threads first.
bool walkBeforeRead = false;

DWORD HoldEveryOther(DWORD self) {
  DWORD result = HoldKnownThreads(self);
  bool found = false;
  if (result == NO_ERROR && walkBeforeRead && useReader) result = HoldNewThreads(self, found);
  if (result == NO_ERROR) result = ReadStops();
  // Until a walk after every held thread has really stopped finds none new:
  // a thread that one of them was starting is listed by then.
  for (bool added = true; result == NO_ERROR && added;) {
    result = HoldNewThreads(self, added);
    found = found || added;
    if (result == NO_ERROR) result = ReadStops();
  }
  if (result == NO_ERROR) walkBeforeRead = found;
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
  calls.getContext = GetThreadContext;
  createThreadEx = reinterpret_cast<CreateThreadExFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtCreateThreadEx")));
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
  bool holdsAny = everyOther;
  for (std::size_t i = 0; i < count; ++i) holdsAny = holdsAny || enlisted[i].id != self;
  if (holdsAny) StartReader();
  // Each start holds them all again, once the read that made the last one
  // give up has come back (its thread runs once every thread is let go).
  // About a second at most, then ERROR_BUSY.
  const ULONGLONG began = GetTickCount64();
  DWORD result = ERROR_RETRY;
  readBoundMs = kFirstReadBoundMs;
  for (int start = 0; result == ERROR_RETRY; ++start) {
    const ULONGLONG spent = GetTickCount64() - began;
    if (start != 0 && spent > kMaxRetryMs) break;
    if (start != 0) readBoundMs *= 2;
    useReader = ReaderAnswers();
    if (useReader && !ReaderFree(static_cast<DWORD>(kMaxRetryMs - (spent < kMaxRetryMs ? spent : kMaxRetryMs)))) {
      break;
    }
    result = NO_ERROR;
    for (std::size_t i = 0; i < count && result == NO_ERROR; ++i) {
      if (enlisted[i].id == self || IsReader(enlisted[i].id) || IsHeld(enlisted[i].id)) continue;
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
