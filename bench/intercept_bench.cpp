// Costs of the interception library: a call through a diverted function
// whose replacement calls the trampoline, against a direct call of the same
// code undiverted; and the time of one attach and of one detach transaction.
// Both patch forms: the hot-patch form (the trampoline is the entry's own
// code two bytes in) and the plain form (the first instructions moved into a
// trampoline that jumps back).
#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "intercept/intercept.h"
#include "intercept/thread_hold.h"
#include "harness.h"

namespace {

using Fn = int(WINAPI*)(int);
PVOID real = nullptr;

int WINAPI PassThrough(int x) { return reinterpret_cast<Fn>(real)(x); }

#if defined(__aarch64__)
// x + 7 with x in w0, a nop first: its b replaces a nop, which threads may
// run through while it is written, so the attach holds none.
const unsigned char kHotPatchEntry[] = {0x1F, 0x20, 0x03, 0xD5, 0x00, 0x1C, 0x00, 0x11, 0xC0, 0x03, 0x5F, 0xD6};
// add w0, w0, #7; ret: the add is moved, and the attach holds the other
// threads for its write.
const unsigned char kPlainEntry[] = {0x00, 0x1C, 0x00, 0x11, 0xC0, 0x03, 0x5F, 0xD6};
#elif defined(__x86_64__)
// x + 7 with x in ecx, with lea rsp, [rsp+0] first and filler before it.
const unsigned char kHotPatchEntry[] = {0x48, 0x8D, 0xA4, 0x24, 0, 0, 0, 0, 0x55, 0x48,
                                        0x89, 0xE5, 0x8D, 0x41, 0x07, 0x5D, 0xC3};
// The same without it: push rbp; mov rbp, rsp; lea eax, [rcx+7] are moved.
const unsigned char kPlainEntry[] = {0x55, 0x48, 0x89, 0xE5, 0x8D, 0x41, 0x07, 0x5D, 0xC3};
#else
// x + 7 as a small stdcall function, with the two-byte no-op first and
// padding before it.
const unsigned char kHotPatchEntry[] = {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x8B, 0x45, 0x08,
                                        0x83, 0xC0, 0x07, 0x5D, 0xC2, 0x04, 0x00};
// The same without it: push ebp; mov ebp, esp; mov eax, [ebp+8] are moved.
const unsigned char kPlainEntry[] = {0x55, 0x8B, 0xEC, 0x8B, 0x45, 0x08, 0x83,
                                     0xC0, 0x07, 0x5D, 0xC2, 0x04, 0x00};
#endif

template <std::size_t N>
unsigned char* Place(unsigned char* page, std::size_t offset, const unsigned char (&code)[N]) {
  // Filler above, as much as either processor's hot patch wants.
  for (int i = 1; i <= 8; ++i) page[offset - i] = 0xCC;
  // Code right above the plain entry, so that it is not taken for one with
  // filler above.
  if (code[0] == 0x55) page[offset - 1] = 0xC3;
  CopyMemory(page + offset, code, N);
  return page + offset;
}

LONG Transact(bool attach) {
  DetourTransactionBegin();
  DetourUpdateThread(GetCurrentThread());
  if (attach) {
    DetourAttach(&real, reinterpret_cast<PVOID>(PassThrough));
  } else {
    DetourDetach(&real, reinterpret_cast<PVOID>(PassThrough));
  }
  return DetourTransactionCommit();
}

void MeasureForm(const char* form, Fn diverted, Fn plain, unsigned char* page) {
  real = reinterpret_cast<PVOID>(diverted);
  if (Transact(true) != NO_ERROR) {
    bench::Note(std::string("intercept: the ") + form + " form cannot be attached");
    return;
  }
  volatile int sink = 0;
  int i = 0;
  bench::Figure f;
  f.group = 6;
  f.name = std::string("call through a diverted function, ") + form + " form";
  f.baseline = "direct call of the same code, not diverted";
  bench::Report(f, bench::Compare([&] { sink = diverted(++i); }, [&] { sink = plain(++i); }, 41,
                                  200000));
  if (Transact(false) != NO_ERROR) return;

  // One transaction at a time, each timed on its own; the baseline is the
  // least any code change needs: the page made writable and restored.
  std::vector<double> attach, detach, protect;
  for (int n = 0; n < 41 * 50; ++n) {
    const double a = bench::NowNs();
    Transact(true);
    const double b = bench::NowNs();
    Transact(false);
    const double c = bench::NowNs();
    DWORD old, ignored;
    VirtualProtect(page, 4096, PAGE_EXECUTE_READWRITE, &old);
    VirtualProtect(page, 4096, old, &ignored);
    const double d = bench::NowNs();
    attach.push_back((b - a) / 1e3);
    detach.push_back((c - b) / 1e3);
    protect.push_back((d - c) / 1e3);
  }
  f.unit = "us";
  f.baseline = "VirtualProtect of the page to writable and back";
  f.name = std::string("attach transaction, ") + form + " form";
  bench::Report(f, bench::PairOf(attach, protect));
  f.name = std::string("detach transaction, ") + form + " form";
  bench::Report(f, bench::PairOf(detach, protect));
}

// ----- Attach and detach beside other threads -----
//
// One attach-and-detach round of each entry form, in a process with 0, 4, 8
// or 32 other threads, idle (waiting) or busy (spinning), against an engine that
// freezes every thread of the process around each transaction: a thread
// snapshot, then every other thread opened, suspended and its context read,
// the same writes, and every thread resumed.

#if defined(__x86_64__)
using RoundFn = int (*)(int);
#else
using RoundFn = int(__fastcall*)(int);
#endif
PVOID roundReal = nullptr;
#if defined(__x86_64__)
int RoundReplacement(int x) { return reinterpret_cast<RoundFn>(roundReal)(x) + 1000; }
#else
int __fastcall RoundReplacement(int x) { return reinterpret_cast<RoundFn>(roundReal)(x) + 1000; }
#endif

struct RoundForm {
  const char* name;
  std::vector<unsigned char> above;  // the bytes right before the entry
  std::vector<unsigned char> code;   // x + 7, x in ecx
};

const std::vector<unsigned char> kFiller(5, 0xCC);
const std::vector<unsigned char> kCodeAbove = {0x5D, 0xC3};

#if defined(__aarch64__)
// Under a slot in reach both are one instruction: over a nop (nothing held)
// and over an add (threads held). The several-instruction form needs an
// entry with no slot in reach, which this page does not give.
const RoundForm kRoundForms[] = {
    {"one instruction over a nop", {}, {0x1F, 0x20, 0x03, 0xD5, 0x00, 0x1C, 0x00, 0x11, 0xC0, 0x03, 0x5F, 0xD6}},
    {"one instruction (holds threads)", {}, {0x00, 0x1C, 0x00, 0x11, 0xC0, 0x03, 0x5F, 0xD6}},
};
#elif defined(__x86_64__)
const RoundForm kRoundForms[] = {
    {"hot patch", std::vector<unsigned char>(6, 0xCC), {0x48, 0x8D, 0xA4, 0x24, 0, 0, 0, 0, 0x8D, 0x41, 0x07, 0xC3}},
    {"generalised hot patch", kFiller, {0x89, 0xC8, 0x83, 0xC0, 0x07, 0xC3}},
    {"one instruction", kCodeAbove, {0x8D, 0x81, 0x07, 0, 0, 0, 0xC3}},
    {"several instructions (holds threads)", kCodeAbove, {0x55, 0x48, 0x89, 0xE5, 0x8D, 0x41, 0x07, 0x5D, 0xC3}},
    {"short function (holds threads)", kCodeAbove, {0x8D, 0x41, 0x07, 0xC3}},
};
#else
const RoundForm kRoundForms[] = {
    {"hot patch", kFiller, {0x8B, 0xFF, 0x8D, 0x41, 0x07, 0xC3}},
    {"generalised hot patch", kFiller, {0x8B, 0xC1, 0x83, 0xC0, 0x07, 0xC3}},
    {"one instruction", kCodeAbove, {0x8D, 0x81, 0x07, 0, 0, 0, 0xC3}},
    {"several instructions (holds threads)", kCodeAbove, {0x55, 0x8B, 0xEC, 0x8D, 0x41, 0x07, 0x5D, 0xC3}},
    {"short function (holds threads)", kCodeAbove, {0x8D, 0x41, 0x07, 0xC3}},
};
#endif

LONG RoundTransact(bool attach) {
  DetourTransactionBegin();
  DetourUpdateThread(GetCurrentThread());
  if (attach) {
    DetourAttach(&roundReal, reinterpret_cast<PVOID>(RoundReplacement));
  } else {
    DetourDetach(&roundReal, reinterpret_cast<PVOID>(RoundReplacement));
  }
  return DetourTransactionCommit();
}

// Whether a thread has begun to run: the system gives it its thread block as
// it starts (a 32-bit process under WoW64 sees its own block 0x2000 past the
// 64-bit one, so a thread without one shows an address in the first 64 KB).
// Under Wine a suspended thread delivers its context itself, and one listed
// before its creator has started it delivers none until its creator runs
// on: a freeze that read it, with its creator frozen, would wait forever.
bool HasStarted(HANDLE thread) {
  using QueryFn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  static const auto query = reinterpret_cast<QueryFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
  struct {
    LONG exitStatus;
    PVOID teb;
    PVOID process, thread;
    ULONG_PTR affinity;
    LONG priority, basePriority;
  } basics = {};
  return query == nullptr || query(thread, 0, &basics, sizeof basics, nullptr) != 0 ||
         reinterpret_cast<std::uintptr_t>(basics.teb) >= 0x10000;
}

// The other engine's freeze: every other thread of the process stopped, and
// the context of each that has begun to run read.
std::vector<HANDLE> FreezeEveryThread() {
  std::vector<HANDLE> frozen;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return frozen;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  const DWORD process = GetCurrentProcessId();
  const DWORD self = GetCurrentThreadId();
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != process || entry.th32ThreadID == self) continue;
    HANDLE thread = OpenThread(THREAD_ALL_ACCESS, FALSE, entry.th32ThreadID);
    if (thread == nullptr) continue;
    if (SuspendThread(thread) == static_cast<DWORD>(-1)) {
      CloseHandle(thread);
      continue;
    }
    CONTEXT context{};
    context.ContextFlags = CONTEXT_FULL;
    if (HasStarted(thread)) GetThreadContext(thread, &context);
    frozen.push_back(thread);
  }
  CloseHandle(snapshot);
  return frozen;
}

void Thaw(std::vector<HANDLE>& frozen) {
  for (HANDLE thread : frozen) {
    ResumeThread(thread);
    CloseHandle(thread);
  }
  frozen.clear();
}

// The freezing engine's round: every other thread frozen around each of the
// two transactions.
void FreezeAroundRound() {
  std::vector<HANDLE> held = FreezeEveryThread();
  RoundTransact(true);
  Thaw(held);
  held = FreezeEveryThread();
  RoundTransact(false);
  Thaw(held);
}

std::atomic<bool> othersStop{false};
HANDLE othersWake = nullptr;

DWORD WINAPI BusyThread(LPVOID) {
  while (!othersStop.load(std::memory_order_relaxed)) {
  }
  return 0;
}
DWORD WINAPI IdleThread(LPVOID) {
  WaitForSingleObject(othersWake, INFINITE);
  return 0;
}
DWORD WINAPI ShortThread(LPVOID) { return 0; }
// Starts short-lived threads without pause, one after the other.
DWORD WINAPI StartingThread(LPVOID) {
  while (!othersStop.load(std::memory_order_relaxed)) {
    HANDLE h = CreateThread(nullptr, 0, ShortThread, nullptr, 0, nullptr);
    if (h == nullptr) continue;
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
  }
  return 0;
}

// `samples` attach-and-detach rounds, each beside one round of `other`, in
// microseconds; `failed` counts the transactions that failed.
template <class Other>
bench::Pair TimeRounds(int samples, Other&& other, int& failed) {
  std::vector<double> ours, theirs;
  for (int n = 0; n < samples; ++n) {
    const double a = bench::NowNs();
    if (RoundTransact(true) != NO_ERROR) ++failed;
    if (RoundTransact(false) != NO_ERROR) ++failed;
    const double b = bench::NowNs();
    other();
    const double c = bench::NowNs();
    ours.push_back((b - a) / 1e3);
    theirs.push_back((c - b) / 1e3);
  }
  return bench::PairOf(ours, theirs);
}

void ReportRound(const std::string& name, const char* baseline, double target, const bench::Pair& pair,
                 int failed, int samples) {
  bench::Figure f;
  f.group = 6;
  f.unit = "us";
  f.target = target;
  f.baseline = baseline;
  f.name = name;
  bench::Report(f, pair);
  if (failed != 0) {
    bench::Note("intercept: " + std::to_string(failed) + " of " + std::to_string(2 * samples) +
                " transactions failed in: " + name);
  }
}

// ----- Where a round that holds threads spends its time -----
//
// The hold's system calls stood in for by timed ones (ReplaceThreadCalls):
// the walk of the process's threads, the queries of a thread (its id and
// block, the reader's suspend count, whether it ends), the suspends and the
// context reads (made by the hold's reader). What is left of the round is
// the resumes, the reader's signal-and-wait, the page protections, the cache
// flush and the planning. Beside them, the floor of any engine that stops
// these threads: each suspended, read and resumed around each write that
// holds them, with the same page protections and flush.
struct StepClock {
  std::atomic<long long> ns{0};
  std::atomic<long> calls{0};
  void Add(double from) {
    ns.fetch_add(static_cast<long long>(bench::NowNs() - from), std::memory_order_relaxed);
    calls.fetch_add(1, std::memory_order_relaxed);
  }
  void Reset() {
    ns = 0;
    calls = 0;
  }
};
StepClock walkClock, queryClock, suspendClock, readClock;
intercept::ThreadCalls systemCalls;

LONG NTAPI TimedNextThread(HANDLE process, HANDLE thread, ACCESS_MASK access, ULONG attributes, ULONG flags,
                           PHANDLE next) {
  const double a = bench::NowNs();
  const LONG r = systemCalls.nextThread(process, thread, access, attributes, flags, next);
  walkClock.Add(a);
  return r;
}
LONG NTAPI TimedQuery(HANDLE thread, ULONG infoClass, PVOID info, ULONG length, PULONG returned) {
  const double a = bench::NowNs();
  const LONG r = systemCalls.query(thread, infoClass, info, length, returned);
  queryClock.Add(a);
  return r;
}
DWORD WINAPI TimedSuspend(HANDLE thread) {
  const double a = bench::NowNs();
  const DWORD r = systemCalls.suspend(thread);
  suspendClock.Add(a);
  return r;
}
BOOL WINAPI TimedGetContext(HANDLE thread, LPCONTEXT context) {
  const double a = bench::NowNs();
  const BOOL r = systemCalls.getContext(thread, context);
  readClock.Add(a);
  return r;
}

// The holds of a round: on AArch64 the detach of a patch that held threads
// holds them too; on x86 and x64 it goes back in one store.
#if defined(__aarch64__)
constexpr int kHoldsPerRound = 2;
#else
constexpr int kHoldsPerRound = 1;
#endif

void MeasureHoldSteps(const std::string& setting, const std::vector<HANDLE>& threads, unsigned char* entry) {
  constexpr int kSamples = 15;
  StepClock* const clocks[] = {&walkClock, &queryClock, &suspendClock, &readClock};
  const char* const steps[] = {"the thread walk (NtGetNextThread)",
                               "the thread queries (id and block, the reader's suspend count, ending)",
                               "the suspends", "the context reads (by the hold's reader)"};
  std::vector<double> round, parts[4], rest, floor, floorPart[3], freeze, bare;
  systemCalls = intercept::ReplaceThreadCalls({});
  intercept::ReplaceThreadCalls({TimedNextThread, TimedQuery, TimedSuspend, TimedGetContext});
  long calls[4] = {};
  const auto write = [entry] {
    DWORD was, ignored;
    VirtualProtect(entry, 4, PAGE_EXECUTE_READWRITE, &was);
    VirtualProtect(entry, 4, was, &ignored);
    FlushInstructionCache(GetCurrentProcess(), entry, 4);
  };
  const auto stopAndRead = [&threads] {
    for (HANDLE thread : threads) SuspendThread(thread);
    for (HANDLE thread : threads) {
      CONTEXT context{};
      context.ContextFlags = CONTEXT_CONTROL;
      GetThreadContext(thread, &context);  // each has run for a while
    }
  };
  const auto resume = [&threads] {
    for (HANDLE thread : threads) ResumeThread(thread);
  };
  int failed = 0;
  for (int n = 0; n < kSamples; ++n) {
    for (StepClock* c : clocks) c->Reset();
    const double a = bench::NowNs();
    if (RoundTransact(true) != NO_ERROR) ++failed;
    if (RoundTransact(false) != NO_ERROR) ++failed;
    const double b = bench::NowNs();
    double spent = 0;
    for (int i = 0; i < 4; ++i) {
      const double us = static_cast<double>(clocks[i]->ns.load()) / 1e3;
      parts[i].push_back(us);
      // The reads overlap the committing thread's wait for them.
      spent += us;
      calls[i] += clocks[i]->calls.load();
    }
    round.push_back((b - a) / 1e3);
    rest.push_back((b - a) / 1e3 - spent);
    double floorParts[3] = {};
    for (int w = 0; w < 2; ++w) {
      const bool stops = w < kHoldsPerRound;
      const double t0 = bench::NowNs();
      if (stops) stopAndRead();
      const double t1 = bench::NowNs();
      write();
      const double t2 = bench::NowNs();
      if (stops) resume();
      const double t3 = bench::NowNs();
      floorParts[0] += (t1 - t0) / 1e3;
      floorParts[1] += (t2 - t1) / 1e3;
      floorParts[2] += (t3 - t2) / 1e3;
    }
    const double d = bench::NowNs();
    for (int i = 0; i < 3; ++i) floorPart[i].push_back(floorParts[i]);
    floor.push_back(floorParts[0] + floorParts[1] + floorParts[2]);
    FreezeAroundRound();
    const double e = bench::NowNs();
    freeze.push_back((e - d) / 1e3);
    // The freezing engine's own work alone: its freeze around the page writes, without the
    // transaction (whose hold, with everything frozen, suspends and reads the threads again).
    for (int w = 0; w < 2; ++w) {
      std::vector<HANDLE> held = FreezeEveryThread();
      write();
      Thaw(held);
    }
    bare.push_back((bench::NowNs() - e) / 1e3);
  }
  intercept::ReplaceThreadCalls(systemCalls);
  bench::Figure f;
  f.group = 6;
  f.unit = "us";
  f.baseline = "the whole round";
  std::string counts;
  for (int i = 0; i < 4; ++i) {
    f.name = "hold step, " + setting + ": " + steps[i] + ", per round";
    bench::Report(f, bench::PairOf(parts[i], round));
    counts += (i ? ", " : "") + std::to_string(calls[i] / kSamples);
  }
  f.name = "hold step, " + setting +
           ": the rest (resumes, the reader's signal-and-wait, page protections, cache flush, planning), per round";
  bench::Report(f, bench::PairOf(rest, round));
  f.name = "floor, " + setting + ": " + std::to_string(threads.size()) +
           " threads suspended, read and resumed around each write that holds them, the page made writable and back";
  f.baseline = "the same writes with every other thread frozen around each transaction";
  bench::Report(f, bench::PairOf(floor, freeze));
  const char* const floorSteps[] = {"each suspended, then each read", "the page made writable and back, and flushed",
                                     "each resumed"};
  f.baseline = "the floor's whole";
  for (int i = 0; i < 3; ++i) {
    f.name = "floor step, " + setting + ": " + floorSteps[i] + ", per round";
    bench::Report(f, bench::PairOf(floorPart[i], floor));
  }
  f.baseline = "the same writes with every other thread frozen around each transaction";
  f.name = "attach and detach round, " + setting + ", with its steps timed";
  bench::Report(f, bench::PairOf(round, freeze));
  f.baseline = "every other thread frozen around the same page writes alone";
  f.name = "attach and detach round, " + setting + ", against the freeze alone";
  bench::Report(f, bench::PairOf(round, bare));
  f.name = "floor, " + setting + ": " + std::to_string(threads.size()) +
           " threads suspended, read and resumed around each write that holds them, against the freeze alone";
  bench::Report(f, bench::PairOf(floor, bare));
  bench::Note("intercept: hold steps, " + setting + ": calls per round (walk, queries, suspends, reads): " + counts +
              (failed ? "; " + std::to_string(failed) + " transactions failed" : ""));
}

#if defined(__aarch64__)
// The floor of the four-instruction round for a hold that is safe for
// threads it has never seen and for reads that may not come back: the
// simple engine's round, and per hold the three calls such a hold makes
// beyond it (one step of the walk of the process's threads, the query of
// its reader's suspend count, one request answered by a waiting thread),
// against the simple engine's round alone, and the round against it.
HANDLE answerAsk = nullptr;
HANDLE answerDone = nullptr;
std::atomic<bool> answerStop{false};
DWORD WINAPI Answerer(LPVOID) {
  for (DWORD w = WaitForSingleObject(answerAsk, INFINITE); w == WAIT_OBJECT_0 && !answerStop.load();
       w = SignalObjectAndWait(answerDone, answerAsk, INFINITE, FALSE)) {
  }
  return 0;
}

template <class Engine>
void MeasureSafeHoldFloor(std::size_t threadCount, Engine&& engine) {
  using NextThreadFn = LONG(NTAPI*)(HANDLE, HANDLE, ACCESS_MASK, ULONG, ULONG, PHANDLE);
  using QueryFn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto nextThread =
      reinterpret_cast<NextThreadFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtGetNextThread")));
  const auto query =
      reinterpret_cast<QueryFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationThread")));
  answerAsk = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  answerDone = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  answerStop = false;
  // The newest thread: a walk from it finds none after it, as a hold's last step does.
  HANDLE answerer = CreateThread(nullptr, 0, Answerer, nullptr, 0, nullptr);
  if (nextThread == nullptr || query == nullptr || answerer == nullptr) return;
  const auto safeHold = [&](bool attach) {
    ULONG count = 0;
    query(answerer, 35, &count, sizeof count, nullptr);
    HANDLE next = nullptr;
    if (nextThread(GetCurrentProcess(), answerer, THREAD_QUERY_INFORMATION, 0, 0, &next) == 0) CloseHandle(next);
    SignalObjectAndWait(answerAsk, answerDone, INFINITE, FALSE);
    engine(attach);
  };
  constexpr int kSamples = 41;
  std::vector<double> floor, simple;
  for (int n = 0; n < kSamples; ++n) {
    const double a = bench::NowNs();
    safeHold(true);
    safeHold(false);
    const double b = bench::NowNs();
    engine(true);
    engine(false);
    simple.push_back((bench::NowNs() - b) / 1e3);
    floor.push_back((b - a) / 1e3);
  }
  answerStop = true;
  SetEvent(answerAsk);
  WaitForSingleObject(answerer, INFINITE);
  CloseHandle(answerer);
  CloseHandle(answerAsk);
  CloseHandle(answerDone);
  bench::Figure f;
  f.group = 6;
  f.unit = "us";
  f.name = "floor, four instructions (no memory within reach), " + std::to_string(threadCount) +
           " busy other threads: the simple engine's round, and per hold one step of the walk, one query and one "
           "request answered by a waiting thread";
  f.baseline = "the same bytes written with every known thread suspended and read around each write";
  bench::Report(f, bench::PairOf(floor, simple));
}
#endif

#if defined(__aarch64__)
// The AArch64 patch over four instructions, taken where no memory is free
// within `b` reach of the entry (here every 64 KB around it reserved, as
// thread stacks and mappings may leave it): mov w9, #7; add w0, w0, w9;
// nop; nop; ret. Against the simplest engine, which suspends every thread
// it knows (the busy ones, by their handles) and reads each, writes the
// same bytes as the attach or the detach, and resumes them.
void MeasureFourInstructionRound(const std::vector<HANDLE>& threads) {
  constexpr std::uintptr_t kAt = 0x200000000000;
  constexpr std::uintptr_t kReach = std::uintptr_t{1} << 27;
  constexpr std::uintptr_t kGranule = 0x10000;
  auto* code = static_cast<unsigned char*>(
      VirtualAlloc(reinterpret_cast<void*>(kAt), kGranule, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
  if (code == nullptr || reinterpret_cast<std::uintptr_t>(code) != kAt) {
    bench::Note("intercept: no memory at 0x200000000000 for the four-instruction round");
    if (code != nullptr) VirtualFree(code, 0, MEM_RELEASE);
    return;
  }
  std::vector<void*> taken;
  for (std::uintptr_t at = kAt - kReach - kGranule; at < kAt + kReach + 2 * kGranule; at += kGranule) {
    if (at == kAt) continue;
    if (void* p = VirtualAlloc(reinterpret_cast<void*>(at), kGranule, MEM_RESERVE, PAGE_NOACCESS)) taken.push_back(p);
  }
  const unsigned char entry[] = {0xE9, 0x00, 0x80, 0x52, 0x00, 0x00, 0x09, 0x0B, 0x1F, 0x20, 0x03, 0xD5,
                                 0x1F, 0x20, 0x03, 0xD5, 0xC0, 0x03, 0x5F, 0xD6};
  CopyMemory(code + 0x100, entry, sizeof entry);
  DWORD old;
  VirtualProtect(code, kGranule, PAGE_EXECUTE_READ, &old);
  FlushInstructionCache(GetCurrentProcess(), code, kGranule);
  roundReal = code + 0x100;
  const auto freezeKnown = [&threads] {
    for (HANDLE thread : threads) {
      SuspendThread(thread);
      CONTEXT context{};
      context.ContextFlags = CONTEXT_FULL;
      GetThreadContext(thread, &context);
    }
  };
  const auto thawKnown = [&threads] {
    for (HANDLE thread : threads) ResumeThread(thread);
  };
  unsigned char* at = code + 0x100;
  const auto write = [at](const unsigned char* bytes) {
    DWORD was, ignored;
    VirtualProtect(at, 16, PAGE_EXECUTE_READWRITE, &was);
    CopyMemory(at, bytes, 16);
    VirtualProtect(at, 16, was, &ignored);
    FlushInstructionCache(GetCurrentProcess(), at, 16);
  };
  unsigned char original[16], patched[16];
  CopyMemory(original, at, 16);
  const bool attached = RoundTransact(true) == NO_ERROR;
  CopyMemory(patched, at, 16);
  if (!attached || RoundTransact(false) != NO_ERROR) {
    bench::Note("intercept: the four-instruction form cannot be attached");
  } else {
    // Its spread is wide (busy threads under the emulator stop when they get a processor).
    constexpr int kSamples = 41;
    int failed = 0;
    const bench::Pair pair = TimeRounds(kSamples, [&] {
      freezeKnown();
      write(patched);
      thawKnown();
      freezeKnown();
      write(original);
      thawKnown();
    }, failed);
    ReportRound("attach and detach round, four instructions (no memory within reach), " +
                    std::to_string(threads.size()) + " busy other threads",
                "the same bytes written with every known thread suspended and read around each write", 1,
                pair, failed, kSamples);
    MeasureSafeHoldFloor(threads.size(), [&](bool attach) {
      freezeKnown();
      write(attach ? patched : original);
      thawKnown();
    });
  }
  for (void* p : taken) VirtualFree(p, 0, MEM_RELEASE);
  VirtualFree(code, 0, MEM_RELEASE);
}
#endif

void MeasureRounds(unsigned char* page) {
  othersWake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  enum Kind { kIdle, kBusy, kStarting };
  struct Others {
    int count;
    Kind kind;
  };
  // 4 busy: the setting in which the freezing engine's cost was first taken.
  // Threads starting threads: a commit then meets threads its walk has
  // never seen, some held before they could run.
  const Others configs[] = {{0, kIdle},  {4, kBusy},     {8, kIdle},    {8, kBusy},
                            {32, kIdle}, {32, kBusy},    {4, kStarting}, {8, kStarting}};
  const LPTHREAD_START_ROUTINE bodies[] = {IdleThread, BusyThread, StartingThread};
  const char* const kinds[] = {" idle other threads", " busy other threads", " other threads starting threads"};
  for (const Others& others : configs) {
    othersStop = false;
    ResetEvent(othersWake);
    std::vector<HANDLE> threads;
    for (int i = 0; i < others.count; ++i) {
      threads.push_back(CreateThread(nullptr, 0, bodies[others.kind], nullptr, 0, nullptr));
    }
    Sleep(50);
    std::size_t offset = 0x400;
    bool stepsTimed = false;
    for (const RoundForm& form : kRoundForms) {
      DWORD old;
      VirtualProtect(page, 4096, PAGE_EXECUTE_READWRITE, &old);
      // int3 filler after the code, as between functions.
      FillMemory(page + offset, 0x40 - 8, 0xCC);
      CopyMemory(page + offset - form.above.size(), form.above.data(), form.above.size());
      CopyMemory(page + offset, form.code.data(), form.code.size());
      VirtualProtect(page, 4096, old, &old);
      FlushInstructionCache(GetCurrentProcess(), page, 4096);
      roundReal = page + offset;
      offset += 0x40;
      if (RoundTransact(true) != NO_ERROR || RoundTransact(false) != NO_ERROR) {
        bench::Note(std::string("intercept: the ") + form.name + " form cannot be attached");
        continue;
      }

      const int samples = others.count == 0 ? 41 : 15;
      int failed = 0;
      const bench::Pair pair = TimeRounds(samples, FreezeAroundRound, failed);
      ReportRound(std::string("attach and detach round, ") + form.name + ", " + std::to_string(others.count) +
                      kinds[others.kind],
                  "the same writes with every other thread frozen around each transaction",
                  others.count == 0 ? 0 : others.count >= 32 ? 0.15 : 0.1, pair, failed, samples);
      // The first form that holds threads, beside 8 or 32 busy threads or 8 threads starting threads.
      const bool timed = others.kind == kBusy ? others.count >= 8 : others.kind == kStarting && others.count == 8;
      if (timed && !stepsTimed && std::string(form.name).find("holds") != std::string::npos) {
        stepsTimed = true;
        MeasureHoldSteps(std::string(form.name) + ", " + std::to_string(others.count) + kinds[others.kind], threads,
                         static_cast<unsigned char*>(roundReal));
      }
    }
#if defined(__aarch64__)
    if (others.count == 4 && others.kind == kBusy) MeasureFourInstructionRound(threads);
#endif
    othersStop = true;
    SetEvent(othersWake);
    for (HANDLE t : threads) {
      WaitForSingleObject(t, INFINITE);
      CloseHandle(t);
    }
  }
  CloseHandle(othersWake);
}

#if defined(__x86_64__)
// The entry of the several-instructions round in the program's own image,
// whose function table lists it (push rbp; mov rbp, rsp; lea eax, [rcx+7];
// pop rbp; ret, code right above): its attach decodes the code around it
// for branches into the bytes it replaces.
extern "C" int BenchInImage(int);
__asm__(
    ".text\n"
    ".p2align 4\n"
    "  ret\n"
    ".globl BenchInImage\n"
    ".def BenchInImage; .scl 2; .type 32; .endef\n"
    ".seh_proc BenchInImage\n"
    "BenchInImage:\n"
    "  pushq %rbp\n"
    "  .seh_pushreg %rbp\n"
    "  movq %rsp, %rbp\n"
    "  .seh_setframe %rbp, 0\n"
    "  .seh_endprologue\n"
    "  leal 7(%rcx), %eax\n"
    "  popq %rbp\n"
    "  ret\n"
    ".seh_endproc\n");

// What the scan for branches into the replaced bytes adds to a round: the
// same entry in the image against one in memory of no image, no other
// thread.
void MeasureBranchScan(unsigned char* page) {
  const RoundForm& several = kRoundForms[3];
  DWORD old;
  VirtualProtect(page, 4096, PAGE_EXECUTE_READWRITE, &old);
  CopyMemory(page + 0x800 - several.above.size(), several.above.data(), several.above.size());
  CopyMemory(page + 0x800, several.code.data(), several.code.size());
  VirtualProtect(page, 4096, old, &old);
  FlushInstructionCache(GetCurrentProcess(), page, 4096);
  auto round = [](void* entry) {
    roundReal = entry;
    const double a = bench::NowNs();
    const bool done = RoundTransact(true) == NO_ERROR && RoundTransact(false) == NO_ERROR;
    return done ? (bench::NowNs() - a) / 1e3 : -1.0;
  };
  if (round(reinterpret_cast<void*>(BenchInImage)) < 0 || round(page + 0x800) < 0) {
    bench::Note("intercept: the several-instructions entry in the image cannot be attached");
    return;
  }
  std::vector<double> scanned, unscanned;
  for (int n = 0; n < 41; ++n) {
    scanned.push_back(round(reinterpret_cast<void*>(BenchInImage)));
    unscanned.push_back(round(page + 0x800));
  }
  bench::Figure f;
  f.group = 6;
  f.unit = "us";
  f.name = "attach and detach round, several instructions in an image with a function table (its code scanned "
           "for branches into them), 0 other threads";
  f.baseline = "the same entry in memory of no image";
  bench::Report(f, bench::PairOf(scanned, unscanned));
}
#endif

}  // namespace

int main() {
  auto* page = static_cast<unsigned char*>(
      VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
  Fn hotDiverted = reinterpret_cast<Fn>(Place(page, 0x40, kHotPatchEntry));
  Fn hotPlain = reinterpret_cast<Fn>(Place(page, 0x80, kHotPatchEntry));
  Fn plainDiverted = reinterpret_cast<Fn>(Place(page, 0xC0, kPlainEntry));
  Fn plainPlain = reinterpret_cast<Fn>(Place(page, 0x100, kPlainEntry));
  DWORD old;
  VirtualProtect(page, 4096, PAGE_EXECUTE_READ, &old);
#if defined(__aarch64__)
  MeasureForm("one-instruction (over a nop)", hotDiverted, hotPlain, page);
  MeasureForm("one-instruction (holds threads)", plainDiverted, plainPlain, page);
#else
  MeasureForm("hot-patch", hotDiverted, hotPlain, page);
  MeasureForm("plain", plainDiverted, plainPlain, page);
#endif
  MeasureRounds(page);
#if defined(__x86_64__)
  MeasureBranchScan(page);
#endif
  return 0;
}
