// Holding the other threads for a patch over several instructions, on every
// processor: the undo of a failed commit writes under the hold it needs,
// and a hold that cannot be sure of every thread writes nothing.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "code_buffer.h"
#include "several_instructions.h"
#include "intercept/intercept.h"
#include "intercept/thread_hold.h"

namespace {

using namespace intercept_test;

constexpr std::size_t kFirst = 0x200, kSecond = 0x300, kSpinAt = 0x400;

int Replacement(int x) { return x; }

std::uintptr_t Ip(const CONTEXT& c) {
#if defined(__x86_64__)
  return c.Rip;
#elif defined(__aarch64__)
  return c.Pc;
#else
  return c.Eip;
#endif
}

DWORD WINAPI Idle(LPVOID self);

// A thread of the process waiting on an event, with a handle of every right.
struct IdleThread {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> started{false};
  DWORD id = 0;
  HANDLE handle = CreateThread(nullptr, 0, Idle, this, 0, &id);
  // Until it runs: a thread that has not is held without being read.
  void WaitStarted() const {
    while (!started.load()) Sleep(1);
  }
  ~IdleThread() {
    SetEvent(event);
    WaitForSingleObject(handle, 10000);
    CloseHandle(handle);
    CloseHandle(event);
  }
  // Its suspend count, which the probe leaves as it was.
  DWORD SuspendCount() const {
    const DWORD count = SuspendThread(handle);
    ResumeThread(handle);
    return count;
  }
};

DWORD WINAPI Idle(LPVOID self) {
  auto* thread = static_cast<IdleThread*>(self);
  thread->started = true;
  WaitForSingleObject(thread->event, INFINITE);
  return 0;
}

class ThreadHoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(code.Valid());
    code.Put(kFirst - kEndOfAnother.size(), kEndOfAnother);
    code.Put(kFirst, kSeveral);
    code.Put(kSecond - kEndOfAnother.size(), kEndOfAnother);
    code.Put(kSecond, kSeveral);
    code.Put(kSpinAt, kSpin);
    first = code.At(kFirst);
    second = code.At(kSecond);
  }

  // One transaction of one step on this thread alone.
  static LONG Transact(bool attach, PVOID* variable) {
    DetourTransactionBegin();
    DetourUpdateThread(GetCurrentThread());
    const auto replacement = reinterpret_cast<PVOID>(Replacement);
    const LONG step = attach ? DetourAttach(variable, replacement) : DetourDetach(variable, replacement);
    const LONG committed = DetourTransactionCommit();
    return step != NO_ERROR ? step : committed;
  }
  static LONG Attach(PVOID* variable) { return Transact(true, variable); }
  static LONG Detach(PVOID* variable) { return Transact(false, variable); }

  CodeBuffer code;
  PVOID first = nullptr;
  PVOID second = nullptr;
};

// A thread that has run the first entry's first instruction, stopped right
// before the second one, as if it had entered while a detach had the entry
// restored; it returns to a spin loop with the function's result in eax.
// It starts as a thread that spins, and its frames are built on its own
// stack, below where it was stopped.
DWORD WINAPI SpinUntilParked(LPVOID running) {
  static_cast<std::atomic<bool>*>(running)->store(true);
  for (;;) YieldProcessor();
}

struct ParkedThread {
  std::atomic<bool> running{false};
  HANDLE handle = CreateThread(nullptr, 0, SpinUntilParked, &running, 0, nullptr);
  std::uintptr_t* frame = nullptr;

  bool Park(std::uintptr_t at, std::uintptr_t returnTo, int x) {
    if (handle == nullptr) return false;
    while (!running) Sleep(1);
    SuspendThread(handle);
    alignas(16) CONTEXT c = {};
    c.ContextFlags = CONTEXT_FULL;
    if (!GetThreadContext(handle, &c)) return false;
#if defined(__x86_64__)
    frame = reinterpret_cast<std::uintptr_t*>(((c.Rsp - 256) & ~std::uintptr_t{15}));
#elif defined(__aarch64__)
    frame = reinterpret_cast<std::uintptr_t*>(((c.Sp - 256) & ~std::uintptr_t{15}));
#else
    frame = reinterpret_cast<std::uintptr_t*>(((c.Esp - 256) & ~std::uintptr_t{15}));
#endif
    frame[0] = 0;         // the frame pointer the first instruction pushed
    frame[1] = returnTo;  // the caller
#if defined(__x86_64__)
    c.Rip = at;
    c.Rsp = reinterpret_cast<std::uintptr_t>(frame);
    c.Rcx = static_cast<DWORD64>(x);
#elif defined(__aarch64__)
    // No frame pushed there: the caller is in lr.
    c.Pc = at;
    c.Sp = reinterpret_cast<std::uintptr_t>(frame);
    c.Lr = returnTo;
    c.X0 = static_cast<DWORD64>(x);
#else
    c.Eip = at;
    c.Esp = reinterpret_cast<std::uintptr_t>(frame);
    c.Ecx = static_cast<DWORD>(x);
#endif
    return SetThreadContext(handle, &c) != FALSE;
  }

  std::uintptr_t StoppedAt() const {
    alignas(16) CONTEXT c = {};
    c.ContextFlags = CONTEXT_FULL;
    return GetThreadContext(handle, &c) ? Ip(c) : 0;
  }

  // Lets it run until it spins at `spin`, and holds it there; its eax then,
  // or -1.
  long long RunTo(std::uintptr_t spin) const {
    ResumeThread(handle);
    for (int i = 0; i < 5000; ++i) {
      Sleep(1);
      SuspendThread(handle);
      alignas(16) CONTEXT c = {};
      c.ContextFlags = CONTEXT_FULL;
      if (GetThreadContext(handle, &c) && Ip(c) == spin) {
#if defined(__x86_64__)
        return static_cast<int>(c.Rax);
#elif defined(__aarch64__)
        return static_cast<int>(c.X0);
#else
        return static_cast<int>(c.Eax);
#endif
      }
      ResumeThread(handle);
    }
    return -1;
  }

  // Sent to ExitThread(0) from where it is held.
  ~ParkedThread() {
    if (handle == nullptr) return;
    alignas(16) CONTEXT c = {};
    c.ContextFlags = CONTEXT_FULL;
    if (frame != nullptr && GetThreadContext(handle, &c)) {
      // As right after a call: 8 past a 16-byte boundary on x64.
      std::uintptr_t* exitFrame = frame - 8 - (sizeof(void*) == 8 ? 1 : 0);
      exitFrame[0] = 0;  // a return address ExitThread never uses
      exitFrame[1] = 0;  // its argument (32-bit)
#if defined(__x86_64__)
      c.Rip = reinterpret_cast<std::uintptr_t>(&ExitThread);
      c.Rsp = reinterpret_cast<std::uintptr_t>(exitFrame);
      c.Rcx = 0;
#elif defined(__aarch64__)
      c.Pc = reinterpret_cast<std::uintptr_t>(&ExitThread);
      c.Sp = reinterpret_cast<std::uintptr_t>(frame - 8);
      c.X0 = 0;
      c.Lr = 0;
#else
      c.Eip = reinterpret_cast<std::uintptr_t>(&ExitThread);
      c.Esp = reinterpret_cast<std::uintptr_t>(exitFrame);
#endif
      SetThreadContext(handle, &c);
    }
    while (ResumeThread(handle) > 1) {
    }
    WaitForSingleObject(handle, 10000);
    CloseHandle(handle);
  }
};

// A commit detaches two patches over several instructions with another
// thread enlisted; the second detach fails, since someone changed that
// patch's jump, and the commit writes the first patch again. A thread
// stopped between the first entry's instructions, which only a hold of
// every thread finds, must then be moved into the trampoline.
TEST_F(ThreadHoldTest, UndoOfADetachHoldsEveryThreadAlsoWithAnotherThreadEnlisted) {
  ASSERT_EQ(Attach(&first), NO_ERROR);
  ASSERT_EQ(Attach(&second), NO_ERROR);
  PVOID firstTrampoline = first;
  ASSERT_NE(firstTrampoline, code.At(kFirst));
  const Bytes firstPatched = code.Read(kFirst, 16);
  const Bytes secondPatched = code.Read(kSecond, 16);

  IdleThread enlisted;
  HANDLE enlistedHandle = OpenThread(THREAD_ALL_ACCESS, FALSE, enlisted.id);
  ASSERT_NE(enlistedHandle, nullptr);
  ParkedThread parked;
  ASSERT_TRUE(parked.Park(code.AddressAt(kFirst + kSecondInstruction), code.AddressAt(kSpinAt), 5));

  ASSERT_EQ(DetourTransactionBegin(), NO_ERROR);
  EXPECT_EQ(DetourUpdateThread(GetCurrentThread()), NO_ERROR);
  EXPECT_EQ(DetourUpdateThread(enlistedHandle), NO_ERROR);
  EXPECT_EQ(DetourDetach(&first, reinterpret_cast<PVOID>(Replacement)), NO_ERROR);
  EXPECT_EQ(DetourDetach(&second, reinterpret_cast<PVOID>(Replacement)), NO_ERROR);
  code.Put(kSecond + 1, {static_cast<std::uint8_t>(secondPatched[1] ^ 0x40)});
  EXPECT_NE(DetourTransactionCommit(), NO_ERROR);

  EXPECT_EQ(first, firstTrampoline) << "the first detach is undone";
  EXPECT_EQ(code.Read(kFirst, 16), firstPatched);
  const std::uintptr_t ip = parked.StoppedAt();
  EXPECT_FALSE(ip > code.AddressAt(kFirst) && ip < code.AddressAt(kFirst + kMovedEnd))
      << "the parked thread was left inside the jump, at +" << ip - code.AddressAt(kFirst);
  EXPECT_EQ(enlisted.SuspendCount(), 0u);
  if (!HasFailure()) {
    EXPECT_EQ(parked.RunTo(code.AddressAt(kSpinAt)), 12) << "it ran the moved instructions";
  }
  CloseHandle(enlistedHandle);

  code.Put(kSecond, secondPatched);
  EXPECT_EQ(Detach(&second), NO_ERROR);
  EXPECT_EQ(Detach(&first), NO_ERROR);
  EXPECT_EQ(code.Read(kFirst, kSeveral.size()), kSeveral);
}

#if defined(__aarch64__)
// The absolute branch over several instructions is two instructions and an
// address: a thread held after its `ldr x16` when the patch is taken back
// has run nothing of the function, and goes back to the entry (left where
// it was, it would run the second original instruction without the first).
TEST_F(ThreadHoldTest, ADetachSendsAThreadInsideTheAbsoluteBranchBackToTheEntry) {
  ASSERT_EQ(Attach(&first), NO_ERROR);
  ASSERT_NE(first, code.At(kFirst));
  ParkedThread parked;
  ASSERT_TRUE(parked.Park(code.AddressAt(kFirst + 4), code.AddressAt(kSpinAt), 5));
  EXPECT_EQ(Detach(&first), NO_ERROR);
  EXPECT_EQ(code.Read(kFirst, kSeveral.size()), kSeveral);
  EXPECT_EQ(parked.StoppedAt(), code.AddressAt(kFirst));
  if (!HasFailure()) {
    EXPECT_EQ(parked.RunTo(code.AddressAt(kSpinAt)), 12) << "it ran the function from its start";
  }
}
#endif

// Stand-ins for the hold's system calls, each failing for one case.
intercept::ThreadCalls realCalls;
std::atomic<int> walks{0};
int walksBeforeFailure = 0;
DWORD victim = 0;
bool victimTerminating = false;

LONG NTAPI WalkFailingLater(HANDLE process, HANDLE thread, ACCESS_MASK access, ULONG attributes,
                            ULONG flags, PHANDLE next) {
  if (walks++ >= walksBeforeFailure) return static_cast<LONG>(0xC0000022);  // access denied
  return realCalls.nextThread(process, thread, access, attributes, flags, next);
}

DWORD WINAPI SuspendRefusingVictim(HANDLE thread) {
  if (GetThreadId(thread) == victim) {
    SetLastError(ERROR_ACCESS_DENIED);
    return static_cast<DWORD>(-1);
  }
  return realCalls.suspend(thread);
}

LONG NTAPI QuerySayingVictimTerminates(HANDLE thread, ULONG infoClass, PVOID info, ULONG length,
                                       PULONG returned) {
  if (infoClass == 20 && GetThreadId(thread) == victim && length >= sizeof(ULONG)) {
    *static_cast<ULONG*>(info) = victimTerminating ? 1 : 0;
    return 0;
  }
  return realCalls.query(thread, infoClass, info, length, returned);
}

intercept::ThreadCalls SystemCalls() {
  const intercept::ThreadCalls system = intercept::ReplaceThreadCalls({});
  intercept::ReplaceThreadCalls(system);
  return system;
}

struct CallsReplaced {
  explicit CallsReplaced(const intercept::ThreadCalls& with) {
    realCalls = intercept::ReplaceThreadCalls(with);
  }
  ~CallsReplaced() { intercept::ReplaceThreadCalls(realCalls); }
};

#if defined(__aarch64__)
std::atomic<int> suspends{0};
DWORD WINAPI CountingSuspend(HANDLE thread) {
  ++suspends;
  return realCalls.suspend(thread);
}

// add w0, w0, #7; ret: a first instruction that may not change under a
// running thread, and a slot in reach, so the one-instruction form holds
// the other threads for its `b`; its detach writes the add back over the
// `b` and must hold them as well. Over a nop neither holds any.
TEST_F(ThreadHoldTest, AOneInstructionDetachHoldsWhatItsAttachHeld) {
  IdleThread other;
  other.WaitStarted();
  const struct {
    Bytes code;
    bool holds;
  } cases[] = {{Words({0x11001C00, 0xD65F03C0}), true}, {Words({0xD503201F, 0x11001C00, 0xD65F03C0}), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holds);
    PVOID entry = code.Put(kSpinAt + 0x100, c.code);
    int attached = 0, detached = 0;
    {
      CallsReplaced replaced({SystemCalls().nextThread, SystemCalls().query, CountingSuspend,
                              SystemCalls().getContext});
      suspends = 0;
      ASSERT_EQ(Attach(&entry), NO_ERROR);
      attached = suspends.exchange(0);
      ASSERT_EQ(Detach(&entry), NO_ERROR);
      detached = suspends.load();
    }
    EXPECT_EQ(code.Read(kSpinAt + 0x100, c.code.size()), c.code);
    EXPECT_EQ(attached > 0, c.holds);
    EXPECT_EQ(detached > 0, c.holds);
    EXPECT_EQ(other.SuspendCount(), 0u);
  }
}
#endif

// Only the end of the list ends a walk of the threads: one that fails
// halfway fails the commit, with every thread let go and nothing written.
TEST_F(ThreadHoldTest, AWalkOfTheThreadsThatFailsHalfwayWritesNothing) {
  IdleThread a, b;
  for (int before : {0, 1, 2}) {
    SCOPED_TRACE(before);
    walks = 0;
    walksBeforeFailure = before;
    {
      CallsReplaced replaced({WalkFailingLater, SystemCalls().query, SystemCalls().suspend, SystemCalls().getContext});
      EXPECT_EQ(Attach(&first), ERROR_BUSY);
    }
    EXPECT_GT(walks.load(), before);
    EXPECT_EQ(first, code.At(kFirst));
    EXPECT_EQ(code.Read(kFirst, kSeveral.size()), kSeveral);
    EXPECT_EQ(a.SuspendCount(), 0u);
    EXPECT_EQ(b.SuspendCount(), 0u);
  }
  ASSERT_EQ(Attach(&first), NO_ERROR) << "with the system's walk again";
  EXPECT_EQ(Detach(&first), NO_ERROR);
}

// A thread that the system will not suspend because it is terminating runs
// none of the code again and is passed over; any other refusal fails the
// commit and nothing is written.
TEST_F(ThreadHoldTest, AThreadThatCannotBeSuspendedIsPassedOverOnlyWhenItIsTerminating) {
  IdleThread other;
  for (bool terminating : {true, false}) {
    SCOPED_TRACE(terminating);
    // A thread passed over as terminating is forgotten: each case has its own.
    IdleThread refusing;
    victim = refusing.id;
    victimTerminating = terminating;
    LONG attached;
    {
      CallsReplaced replaced({SystemCalls().nextThread, QuerySayingVictimTerminates, SuspendRefusingVictim,
                                SystemCalls().getContext});
      attached = Attach(&first);
    }
    EXPECT_EQ(other.SuspendCount(), 0u);
    if (terminating) {
      EXPECT_EQ(attached, NO_ERROR);
      EXPECT_NE(first, code.At(kFirst));
      EXPECT_EQ(Detach(&first), NO_ERROR);
    } else {
      EXPECT_EQ(attached, ERROR_ACCESS_DENIED);
      EXPECT_EQ(first, code.At(kFirst));
    }
    EXPECT_EQ(code.Read(kFirst, kSeveral.size()), kSeveral);
  }
}

// A context read that blocks, made by the hold's reader: of `blockedThread`
// only, and only the first time, for `blockMs` or until `unblock` is set.
std::atomic<DWORD> blockedThread{0};
std::atomic<int> blockedReads{0};
HANDLE unblock = nullptr;
DWORD blockMs = 0;
DWORD committing = 0;
std::atomic<int> readsByAnother{0};

BOOL WINAPI GetContextBlockingOnce(HANDLE thread, LPCONTEXT context) {
  if (GetCurrentThreadId() != committing) ++readsByAnother;
  if (GetThreadId(thread) == blockedThread.load() && GetCurrentThreadId() != committing &&
      blockedReads++ == 0) {
    WaitForSingleObject(unblock, blockMs);
  }
  return GetThreadContext(thread, context);
}

// A thread that does not show where it stopped within a bound (under Wine,
// one listed before its creator has started it) never blocks the commit:
// every thread is let go and the hold starts again once the read has come
// back, and when it does not come back within about a second the commit
// fails with ERROR_BUSY, every thread resumed and nothing written.
TEST_F(ThreadHoldTest, AContextReadThatDoesNotComeBackLetsEveryThreadGo) {
  const intercept::ThreadCalls system = SystemCalls();
  committing = GetCurrentThreadId();
  unblock = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // A first hold with a thread to hold starts the reader; it reads once it
  // runs.
  {
    IdleThread warmUp;
    blockedThread = 0;
    readsByAnother = 0;
    CallsReplaced replaced({system.nextThread, system.query, system.suspend, GetContextBlockingOnce});
    for (int i = 0; i < 500 && readsByAnother.load() == 0; ++i) {
      ASSERT_EQ(Attach(&first), NO_ERROR);
      ASSERT_EQ(Detach(&first), NO_ERROR);
      Sleep(10);
    }
    ASSERT_GT(readsByAnother.load(), 0) << "the reader never ran";
  }
  const struct {
    DWORD ms;
    LONG attached;
  } cases[] = {{150, NO_ERROR}, {INFINITE, ERROR_BUSY}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    IdleThread other, slow;  // never read before: read by the reader
    other.WaitStarted();
    slow.WaitStarted();
    ResetEvent(unblock);
    blockMs = c.ms;
    blockedReads = 0;
    blockedThread = slow.id;
    LONG attached;
    const ULONGLONG began = GetTickCount64();
    {
      CallsReplaced replaced({system.nextThread, system.query, system.suspend, GetContextBlockingOnce});
      attached = Attach(&first);
    }
    const ULONGLONG took = GetTickCount64() - began;
    EXPECT_EQ(attached, c.attached);
    EXPECT_GE(blockedReads.load(), 1);
    EXPECT_EQ(other.SuspendCount(), 0u);
    EXPECT_EQ(slow.SuspendCount(), 0u);
    if (attached == NO_ERROR) {
      EXPECT_NE(first, code.At(kFirst));
      EXPECT_EQ(Detach(&first), NO_ERROR);
    } else {
      EXPECT_GE(took, 900u);
      EXPECT_EQ(first, code.At(kFirst));
      EXPECT_EQ(code.Read(kFirst, kSeveral.size()), kSeveral);
      // Once the read comes back, the next commit goes through.
      SetEvent(unblock);
      EXPECT_EQ(Attach(&first), NO_ERROR);
      EXPECT_EQ(Detach(&first), NO_ERROR);
    }
  }
  blockedThread = 0;
  CloseHandle(unblock);
}

// Code that suspends every other thread of the process and then commits, as
// another engine or a debugger may, holds the hold's reader too: the
// threads it holds have stopped, and they are read directly.
TEST_F(ThreadHoldTest, ACommitWhileSomeoneHoldsEveryOtherThreadGoesThrough) {
  IdleThread other;
  ASSERT_EQ(Attach(&first), NO_ERROR);  // starts the reader
  ASSERT_EQ(Detach(&first), NO_ERROR);
  Sleep(100);
  std::vector<HANDLE> frozen;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != GetCurrentProcessId() || entry.th32ThreadID == GetCurrentThreadId()) continue;
    HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
    if (thread == nullptr) continue;
    if (SuspendThread(thread) == static_cast<DWORD>(-1)) {
      CloseHandle(thread);
      continue;
    }
    frozen.push_back(thread);
  }
  CloseHandle(snapshot);
  EXPECT_GE(frozen.size(), 2u);  // the idle thread and the reader
  const ULONGLONG began = GetTickCount64();
  const LONG attached = Attach(&first);
  const LONG detached = attached == NO_ERROR ? Detach(&first) : attached;
  const ULONGLONG took = GetTickCount64() - began;
  for (HANDLE thread : frozen) {
    ResumeThread(thread);
    CloseHandle(thread);
  }
  EXPECT_EQ(attached, NO_ERROR);
  EXPECT_EQ(detached, NO_ERROR);
  EXPECT_LT(took, 500u) << "no read waited for the reader";
  EXPECT_EQ(other.SuspendCount(), 0u);
}

}  // namespace
